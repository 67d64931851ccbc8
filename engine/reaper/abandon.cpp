/*
 * Tests the facts in a fixed order, and the first match decides the result.
 */
#include "engine/reaper/abandon.hpp"

namespace reaper {

std::optional<std::string_view> abandon_reason(const AbandonFacts& facts) {
  if (facts.live_children != 0 || facts.unfinished_work) return std::nullopt;
  if (!facts.idle || *facts.idle < facts.abandon_grace) return std::nullopt;
  // Ahead of the role check, so a host gets this reason too.
  if (!facts.executable_present) return "binaryGone";
  if (facts.role == "host") return std::nullopt;
  if (facts.flavor == "dev" || facts.flavor == "devpeer") return "abandoned";
  return std::nullopt;
}

}  // namespace reaper
