#include "engine/fleet/fleet.hpp"

namespace fleet {

// Placeholder until the probe runner lands: the count is unknown, which never
// refuses a spawn by itself.
std::optional<std::size_t> claude_procs() { return std::nullopt; }

}  // namespace fleet
