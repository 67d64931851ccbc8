// The wait between two connection attempts of an engine client's supervisor
// and of its peer threads: 250 ms doubled per failed attempt in a row, capped
// at 15 s, no jitter.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace corrald_client {

inline constexpr std::chrono::milliseconds kReconnectBase{250};
inline constexpr std::chrono::milliseconds kReconnectCap{15000};

// 250, 500, 1,000, 2,000, 4,000, 8,000, then 15,000 ms; the shift stops at
// 16, so any attempt count is safe.
inline std::chrono::milliseconds reconnect_delay(std::uint32_t attempt) {
  const std::uint64_t shifted = static_cast<std::uint64_t>(kReconnectBase.count())
                                << std::min<std::uint32_t>(attempt, 16);
  return std::chrono::milliseconds(std::min<std::uint64_t>(shifted, static_cast<std::uint64_t>(kReconnectCap.count())));
}

// A host's engine link waits at most 3 s between attempts, so a host that
// comes back is linked again within a few seconds; a failed attempt on a
// host that is away costs one ssh connect.
inline constexpr std::chrono::milliseconds kHostReconnectCap{3000};

inline std::chrono::milliseconds host_reconnect_delay(std::uint32_t attempt) {
  return std::min(reconnect_delay(attempt), kHostReconnectCap);
}

// Adds one to a count of failed attempts, stopping at its maximum.
inline std::uint32_t saturating_increment(std::uint32_t n) { return n == UINT32_MAX ? n : n + 1; }

}  // namespace corrald_client
