#include "agents-plugin/base/applog/applog.hpp"

#include <algorithm>
#include <string>

namespace applog {
namespace {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

// The longest line written: a longer one is cut before a character (never
// inside its UTF-8) and ends in "…", so no value, however long, makes a
// line the log cannot take.
constexpr std::size_t kLineMax = 8192;

void emit(std::string_view stamp, Level level, std::string_view event, std::string_view fields) {
  std::string line;
  line.reserve(std::min<std::size_t>(40 + event.size() + fields.size(), kLineMax + 3));
  line += "[vantory] ";
  if (!stamp.empty()) {
    line += stamp;
    line += ' ';
  }
  line += level_name(level);
  line += ' ';
  line += event;
  if (!fields.empty()) {
    line += ' ';
    line += fields.substr(0, kLineMax + 1);
  }
  if (line.size() > kLineMax) {
    std::size_t end = kLineMax;
    while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
    line.resize(end);
    line += "\u2026";
  }
  enginelog::write_line(line);
}

}  // namespace

void write(Level level, std::string_view event, std::string_view fields) { emit({}, level, event, fields); }

void stamped(Level level, std::string_view event, std::string_view fields) {
  emit(enginelog::timestamp(), level, event, fields);
}

}  // namespace applog
