#include "engine/enginelog/enginelog.hpp"

#include <unistd.h>

#include <chrono>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace enginelog {

namespace {

// Guards the installed sink pointer only; the sink serialises its own writes.
std::mutex g_sink_mutex;
std::shared_ptr<LineSink> g_sink;

void write_stderr(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line).push_back('\n');
  std::string_view rest = buf;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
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

std::string timestamp() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", now);
}

std::shared_ptr<LineSink> install(std::shared_ptr<LineSink> sink) {
  std::lock_guard lock(g_sink_mutex);
  std::swap(g_sink, sink);
  return sink;
}

void write_line(std::string_view line) {
  std::shared_ptr<LineSink> sink;
  {
    std::lock_guard lock(g_sink_mutex);
    sink = g_sink;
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
