// Small helpers of the engine client module that other parts of the
// application call: the plug-ins with hooks that the spawn check reads, the
// pretty JSON writer of the provider settings files, and the text form of the
// low-disk-space error.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/value.hpp"

namespace corrald_client {

// (name, directory) of every entry of <project>/.claude/skills that has a
// regular hooks/hooks.json and a .claude-plugin/plugin.json with a string
// "name"; sorted by name (byte order), the first of equal names kept. A
// missing or unreadable directory gives nothing.
std::vector<std::pair<std::string, std::filesystem::path>> list_plugins_with_hooks(
    const std::filesystem::path& project_dir);

// Two-space pretty JSON followed by one line feed; "configWriteFailed:" and
// the writer's error when the value cannot be written.
std::expected<std::string, std::string> json_to_string_pretty(const json::Value& value);

// The low-disk-space error: a message and the sizes, when known, in megabytes.
struct DiskSpaceError {
  std::string message;
  std::optional<std::uint64_t> needed_mb;
  std::optional<std::uint64_t> free_mb;
};
// The message, then " needed_mb=<n>" and " free_mb=<n>" for the known sizes.
std::string disk_space_error_display(const DiskSpaceError& error);

}  // namespace corrald_client
