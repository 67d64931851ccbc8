// The Claude Code settings files that apply to an agent, read and parsed in
// the order they are given; a file that cannot be read or is no JSON is left
// out without a word, so the caller sees only the files that count. Reads go
// through the caller's reader (this computer's files or a host's).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace claude_config {

struct SettingsCandidate {
  std::filesystem::path path;
  std::string scope;  // "projectLocal", "project", "user", ...
};

struct ParsedCandidate {
  json::Value document;
  std::string scope;
};

// The bytes of a settings file, or none when it is missing or unreadable.
using ReadSettingsFile = std::function<std::optional<std::string>(const std::filesystem::path&)>;

// One parsed document per candidate whose file reads and parses as JSON, in
// order.
std::vector<ParsedCandidate> parsed_candidates(const std::vector<SettingsCandidate>& candidates,
                                               const ReadSettingsFile& read);

}  // namespace claude_config
