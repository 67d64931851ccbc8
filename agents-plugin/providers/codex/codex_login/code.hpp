// The device code Codex's login program prints for the user to enter: a
// line that asks to enter (confirm, type, input) a code, then the code after
// the word "code" or on a later line. The reader keeps the last 4096 bytes
// read and scans them afresh after each read; escapes are not removed, so a
// code wrapped in colour escapes is not one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace codex_login {

// The first word of `text` that is a code: 4 to 32 bytes of ASCII letters,
// digits and "-" (after stripping ,.!"'():;?[] at both ends) that holds a
// "-", or is longer than 5 and mixes letters and digits.
std::optional<std::string> code_in_words(std::string_view text);

// The code the lines of `text` show, or none. A code is only taken from a
// line that has ended (a carriage return or line feed after it).
std::optional<std::string> scan_code(std::string_view text);

class CodeReader {
 public:
  static constexpr std::size_t kWindow = 4096;
  // Adds `chunk` to the window; the code to report, when the window now
  // shows one other than the one reported last.
  std::optional<std::string> feed(std::string_view chunk);

 private:
  std::string window_;
  std::string last_;
};

}  // namespace codex_login
