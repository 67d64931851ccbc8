// Thinning of progress updates before they reach the web interface: a change
// of step always goes through, repeats of the same step at most once per
// interval. The WSL distribution creation keeps one per run (250 ms).
//
// Not thread-safe: one coalescer per producer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace distro {

inline constexpr std::chrono::milliseconds kProgressInterval{250};

class ProgressCoalescer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ProgressCoalescer(Clock::duration interval = kProgressInterval) : interval_(interval) {}

  // True when the update of `step` at `now` is to be passed on. A dropped
  // update changes nothing, so a steady stream of one step is let through
  // once per interval. A clock that went backwards counts as no time passed.
  bool admit(std::string_view step, Clock::time_point now);

 private:
  Clock::time_point last_time_{};         // when the last update was admitted
  std::optional<std::string> last_step_;  // its step; none before the first
  Clock::duration interval_;              // least spacing of one step's updates
};

}  // namespace distro
