#include "agents-plugin/base/applog/applog.hpp"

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

void emit(std::string_view stamp, Level level, std::string_view event, std::string_view fields) {
  std::string line;
  line.reserve(40 + event.size() + fields.size());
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
    line += fields;
  }
  enginelog::write_line(line);
}

}  // namespace

void write(Level level, std::string_view event, std::string_view fields) { emit({}, level, event, fields); }

void stamped(Level level, std::string_view event, std::string_view fields) {
  emit(enginelog::timestamp(), level, event, fields);
}

}  // namespace applog
