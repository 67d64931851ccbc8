// The lines of what a wsl.exe command prints: it writes UTF-16, so each line
// has its NUL bytes removed before it is trimmed; blank lines are dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace distro {

// The walk keeps only its place in `output`, which must outlive it.
class WslOutputLines {
 public:
  explicit WslOutputLines(std::string_view output) : rest_(output) {}
  // The next non-blank line without NULs, trimmed, or none at the end.
  std::optional<std::string> next();

 private:
  std::optional<std::string_view> rest_;  // the text not yet read; none past the last line
};

inline WslOutputLines wsl_output_lines(std::string_view output) { return WslOutputLines(output); }

}  // namespace distro
