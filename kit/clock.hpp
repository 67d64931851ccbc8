// The wall clock in milliseconds since the Unix epoch, as the engine stamps
// turns, outputs and requests: 0 when the clock reads before the epoch.
#pragma once

#include <chrono>
#include <cstdint>

namespace kit {

inline std::uint64_t now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace kit
