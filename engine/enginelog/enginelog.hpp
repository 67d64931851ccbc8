// The process-wide engine log: every engine log line goes through here, as
// "[vantory] <UTC timestamp> LEVEL corrald.<event> key=value ...". Until a
// log file is installed (or when its write fails) lines go to standard error.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace enginelog {

enum class Level { debug, info, warn, error };

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ": the first field of every line.
std::string timestamp();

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

// Builds and writes "[vantory] <ts> LEVEL corrald.<event>" followed by a space
// and `fields` when `fields` is not empty.
void write(Level level, std::string_view event, std::string_view fields);
inline void info(std::string_view event, std::string_view fields) { write(Level::info, event, fields); }
inline void warn(std::string_view event, std::string_view fields) { write(Level::warn, event, fields); }
inline void error(std::string_view event, std::string_view fields) { write(Level::error, event, fields); }

}  // namespace enginelog
