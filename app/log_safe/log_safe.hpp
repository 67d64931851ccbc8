// The form of a caller-supplied text that goes into a log line: every
// carriage return and every line feed becomes one space, so a value can
// never start a line of its own. Everything else is kept, byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace shell {

inline std::string log_safe(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace shell
