/*
 * Maps a port slot to a port number, with the cap decided before anything is multiplied.
 */
#include "agents-plugin/agents/state/thread_gate/records.hpp"

#include <algorithm>
#include <limits>

namespace thread_gate {

std::uint16_t agent_port(std::uint64_t port_slot) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint16_t>::max();
  // The bound is 62535 / 100 = 625, so larger slots return here and the product below cannot wrap.
  if (port_slot > (kMax - 3000) / 100) return static_cast<std::uint16_t>(kMax);
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(3000 + 100 * port_slot, kMax));
}

}  // namespace thread_gate
