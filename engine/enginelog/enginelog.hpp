// The process-wide engine log: every engine log line goes through here, as
// "[vantory] <UTC timestamp> LEVEL corrald.<event> key=value ...". Until a
// log file is installed (or when its write fails) lines go to standard error.
//
// Any thread may log at any time. The debug switch is set once by main before
// other threads exist and only read afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace enginelog {

enum class Level { debug, info, warn, error };

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ": the first field of every line.
std::string timestamp();
// The same form for whole seconds since the Unix epoch; times before the
// epoch give "1970-01-01T00:00:00Z", years past 9999 are written in full.
std::string format_timestamp(std::int64_t unix_seconds);

// Where installed lines go. Implementations serialise their own writes.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // Appends one line (without its line end); false when the write failed.
  virtual bool write_line(std::string_view line) = 0;
};

// Installs the process-wide sink (nullptr uninstalls) and gives the previous one.
std::shared_ptr<LineSink> install(std::shared_ptr<LineSink> sink);

// Writes one complete line to the installed sink, else to standard error.
void write_line(std::string_view line);
inline void emit(std::string_view line) { write_line(line); }

// The debug switch: off until main turns it on; DEBUG lines are dropped while
// it is off. Callers that format costly DEBUG fields test it first.
void set_debug_enabled(bool on);
bool debug_enabled();

// Builds and writes "[vantory] <ts> LEVEL corrald.<event>" followed by a space
// and `fields` when `fields` is not empty.
void write(Level level, std::string_view event, std::string_view fields);
inline void debug(std::string_view event, std::string_view fields) {
  if (debug_enabled()) write(Level::debug, event, fields);
}
inline void info(std::string_view event, std::string_view fields) { write(Level::info, event, fields); }
inline void warn(std::string_view event, std::string_view fields) { write(Level::warn, event, fields); }
inline void error(std::string_view event, std::string_view fields) { write(Level::error, event, fields); }

}  // namespace enginelog
