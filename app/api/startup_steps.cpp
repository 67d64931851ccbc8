/*
 * Works out when the process began and keeps named time points measured from an origin.
 * process_age compares the kernel's start time with the boot clock, and process_start takes that
 * age off the steady clock. The steps sit in a list in order of first marking, under one mutex
 * that marking, lookup and formatting share.
 */
#include "app/api/startup_steps.hpp"

#include <time.h>
#include <unistd.h>

#include <charconv>
#include <sstream>

#include "kit/posix_file.hpp"

namespace api {

std::optional<std::chrono::nanoseconds> process_age() {
  const std::string text = kit::read_regular_file("/proc/self/stat").value_or(std::string());
  // the command name may hold spaces and parentheses: the fields follow the last ')'
  const std::size_t close = text.rfind(')');
  // A failed read left the text empty, so it ends here too.
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // after ')' come state (field 3) ... starttime (field 22)
  for (int i = 3; i <= 22; ++i) {
    // Each pass overwrites `field`, so after the loop it holds the start time.
    if (!(fields >> field)) return std::nullopt;
  }
  unsigned long long ticks = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
  // The whole field must be a number; trailing characters count as a misread.
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  const long hz = ::sysconf(_SC_CLK_TCK);
  timespec now{};
  // This clock also counts time spent suspended, as the start time does; one that stops in suspend
  // would give too small an age.
  if (hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
  const std::chrono::nanoseconds since_boot = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  // At 100 ticks a second a tick is 10,000,000 ns, so 250 ticks are 2.5 s after boot.
  const std::chrono::nanoseconds started{static_cast<std::int64_t>(ticks) * (1'000'000'000 / hz)};
  // Keeps the age from going negative, so process_start is never later than its own reading of
  // now.
  if (started > since_boot) return std::chrono::nanoseconds::zero();
  return since_boot - started;
}

StartupSteps::Clock::time_point StartupSteps::process_start() {
  const Clock::time_point now = Clock::now();
  const auto age = process_age();
  // An age can be carried from one clock to another, where a time point cannot.
  return age ? now - std::chrono::duration_cast<Clock::duration>(*age) : now;
}

void StartupSteps::mark(std::string_view step, Clock::time_point at) {
  std::lock_guard lock(mutex_);
  for (const auto& [name, _] : steps_) {
    if (name == step) return;
  }
  steps_.emplace_back(std::string(step), at);
}

bool StartupSteps::has(std::string_view step) const {
  std::lock_guard lock(mutex_);
  for (const auto& [name, _] : steps_) {
    if (name == step) return true;
  }
  return false;
}

std::string StartupSteps::fields() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& [name, at] : steps_) {
    if (!out.empty()) out += ' ';
    // Part milliseconds are cut off: 12.9 ms is written as 12.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - origin_).count();
    out += name;
    out += "_ms=";
    out += std::to_string(ms);
  }
  return out;
}

bool StartupSteps::take_log_turn() {
  std::lock_guard lock(mutex_);
  // Test and set happen under one lock, so two threads cannot both get true.
  if (logged_) return false;
  logged_ = true;
  return true;
}

}  // namespace api
