// The start-up's steps, each as the time since the process began, for the one
// "startup.timing" line the shell logs when the window's page is drawn with
// what the start waits for. Steps may be marked from any thread; the first
// mark of a step stays, so a step the start passes again (a second page
// load, a setup run twice) keeps its first time.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace api {

class StartupSteps {
 public:
  using Clock = std::chrono::steady_clock;

  // `origin` is when the process began on the steady clock.
  explicit StartupSteps(Clock::time_point origin) : origin_(origin) {}
  StartupSteps(const StartupSteps&) = delete;
  StartupSteps& operator=(const StartupSteps&) = delete;

  // When the process began on the steady clock, when /proc tells it (to the
  // 10 ms of a clock tick), else now.
  static Clock::time_point process_start();

  void mark(std::string_view step, Clock::time_point at = Clock::now());
  bool has(std::string_view step) const;
  // "<step>_ms=<ms since the origin>" for each step in the order they were
  // first marked, separated by spaces.
  std::string fields() const;
  // Once: true for the first caller only, so the line is written once.
  bool take_log_turn();

 private:
  Clock::time_point origin_;
  mutable std::mutex mutex_;  // guards steps_ and logged_
  std::vector<std::pair<std::string, Clock::time_point>> steps_;
  bool logged_ = false;
};

// How long ago the process began, from its start time in /proc/self/stat
// (clock ticks since boot) against CLOCK_BOOTTIME; none when unreadable.
std::optional<std::chrono::nanoseconds> process_age();

}  // namespace api
