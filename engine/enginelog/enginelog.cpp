/*
 * Builds each log line and hands it to the installed sink, or to standard error when no sink is
 * set or the sink reports failure. The sink pointer sits behind a mutex and the debug switch is a
 * separate atomic. write() formats the prefix and passes the line to write_line(), which calls the
 * sink after releasing the lock.
 */
#include "engine/enginelog/enginelog.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "kit/civil_time.hpp"

namespace enginelog {

namespace {

// The installed sink and the mutex that guards the pointer (the sink
// serialises its own writes). Both are never destroyed, so threads that still
// log while the process exits find them intact.
struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<LineSink> sink;
};
SinkSlot& slot() {
  static auto* s = new SinkSlot;
  return *s;
}
std::atomic<bool> g_debug{false};

void write_stderr(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  // Text and line feed share one buffer, so a line normally goes out in a single write call.
  buf.append(line).push_back('\n');
  std::string_view rest = buf;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report to
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

}  // namespace

std::string format_timestamp(std::int64_t unix_seconds) {
  // Clamped before the division, because a negative remainder would give negative clock fields.
  if (unix_seconds < 0) unix_seconds = 0;
  std::int64_t days = unix_seconds / 86400;
  // For example 1709208000 is 19782 days and 43200 seconds, which prints as 12:00:00.
  std::int64_t secs = unix_seconds % 86400;
  const kit::CivilDate date = kit::civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day, secs / 3600,
                     secs / 60 % 60, secs % 60);
}

std::string timestamp() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return format_timestamp(now.time_since_epoch().count());
}

void set_debug_enabled(bool on) { g_debug.store(on, std::memory_order_relaxed); }
bool debug_enabled() { return g_debug.load(std::memory_order_relaxed); }

std::shared_ptr<LineSink> install(std::shared_ptr<LineSink> sink) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  // The old sink leaves through the parameter, so its last release happens outside the lock.
  std::swap(s.sink, sink);
  return sink;
}

void write_line(std::string_view line) {
  std::shared_ptr<LineSink> sink;
  {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    // This copy keeps the sink alive through the call below even if another thread swaps it out
    // meanwhile.
    sink = s.sink;
  }
  if (sink && sink->write_line(line)) return;
  write_stderr(line);
}

void write(Level level, std::string_view event, std::string_view fields) {
  std::string line = fmt::format("[vantory] {} {} corrald.{}", timestamp(), level_name(level), event);
  if (!fields.empty()) {
    line.push_back(' ');
    line.append(fields);
  }
  write_line(line);
}

}  // namespace enginelog
