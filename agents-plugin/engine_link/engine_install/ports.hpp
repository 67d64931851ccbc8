// The local engine's ports: the two fixed slot ports, the port base of dev
// builds (VANTORY_PORT_BASE), the candidate ports where engines of earlier
// releases listened, and the install's once-per-message log.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace corrald_client {

inline constexpr std::uint16_t kSlotPorts[2] = {3044, 3045};
inline constexpr std::uint16_t kDefaultPortBase = 3000;
// The sibling install's engine ports.
inline constexpr std::uint16_t kPeerPorts[2] = {5026, 5036};

// VANTORY_PORT_BASE trimmed, read as an unsigned 16-bit decimal (one optional
// "+"); 3000 when unset or unusable. Never fails.
std::uint16_t engine_port_base();

// 3025, 3035, then VANTORY_PORT_BASE + 25 (saturating) when the variable is
// set and usable, leaving out 3044, 3045 and ports already listed.
std::vector<std::uint16_t> candidate_engine_ports();

// 3044, 3045, the candidate ports, 5026 and 5036: ascending, no duplicates.
// The ports whose engines' build ids the install keeps from pruning.
std::vector<std::uint16_t> known_engine_ports();

// Writes "[vantory] LEVEL <line>" (WARN when the line holds "outcome=failed",
// else INFO) unless it equals the last line written through here by this
// process. Serialised by one process-wide mutex, held while writing.
void log_once(std::string_view line);

}  // namespace corrald_client
