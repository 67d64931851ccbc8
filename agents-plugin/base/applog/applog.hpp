// The application's log lines. Plain lines are "[vantory] LEVEL <event>
// key=value ..."; the engine client's lines carry the UTC time stamp too:
// "[vantory] <UTC timestamp> LEVEL <event> key=value ...". Both go through the
// process-wide line sink of enginelog (standard error until one is installed),
// so a test captures them with testing_support::LogCapture.
//
// Values that come from outside (an engine, a file, a peer) are escaped by the
// caller with enginelog::value before they are put into `fields`.
#pragma once

#include <string_view>

#include "engine/enginelog/enginelog.hpp"

namespace applog {

using Level = enginelog::Level;

// "[vantory] LEVEL event" followed by a space and `fields` when not empty.
void write(Level level, std::string_view event, std::string_view fields);
inline void debug(std::string_view event, std::string_view fields) {
  if (enginelog::debug_enabled()) applog::write(Level::debug, event, fields);
}
inline void info(std::string_view event, std::string_view fields) { applog::write(Level::info, event, fields); }
inline void warn(std::string_view event, std::string_view fields) { applog::write(Level::warn, event, fields); }
inline void error(std::string_view event, std::string_view fields) { applog::write(Level::error, event, fields); }

// The same with the UTC time stamp after the tag: the engine client's lines.
void stamped(Level level, std::string_view event, std::string_view fields);

}  // namespace applog
