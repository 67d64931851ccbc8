/*
 * Reads the candidates one by one through the caller's reader and keeps those that parse. An empty
 * file is dropped at the parse, not at the read, and an array counts as a document just as an
 * object does.
 */
#include "agents-plugin/providers/claude/claude_config/candidates.hpp"

#include "json/parse_value.hpp"

namespace claude_config {

std::vector<ParsedCandidate> parsed_candidates(const std::vector<SettingsCandidate>& candidates,
                                               const ReadSettingsFile& read) {
  std::vector<ParsedCandidate> out;
  for (const SettingsCandidate& candidate : candidates) {
    const std::optional<std::string> bytes = read(candidate.path);
    if (!bytes) continue;
    std::optional<json::Value> document = json::parse_value(*bytes);
    if (!document) continue;
    out.push_back(ParsedCandidate{std::move(*document), candidate.scope});
  }
  return out;
}

}  // namespace claude_config
