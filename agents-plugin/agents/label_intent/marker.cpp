/*
 * Checks an agent id, then builds its marker path from it without touching the disk.
 */
#include "agents-plugin/agents/label_intent/marker.hpp"

namespace label_intent {

bool valid_agent_id(std::string_view agent_id) {
  if (agent_id.empty()) return false;
  for (const char c : agent_id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::filesystem::path, std::string> marker_path(const std::filesystem::path& data_dir,
                                                             std::string_view agent_id) {
  // Must precede the join: `/` with an absolute right side drops the left, so "/abs" would give
  // "/abs.stamp", outside data_dir.
  if (!valid_agent_id(agent_id)) return std::unexpected(std::string("invalid internal agent id"));
  return data_dir / "runtime" / "label-intents" / (std::string(agent_id) + ".stamp");
}

}  // namespace label_intent
