// What Muse's login program asks in its terminal: a code for the user to
// confirm ("confirm this code", then the code on a line of its own) or a
// code to paste. The reader keeps the last 4096 bytes read and scans them
// afresh after each read, reporting a state only when it differs from the
// one it reported last.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace muse_login {

struct PromptState {
  enum class Kind { none, awaiting, code };
  Kind kind = Kind::none;
  std::string code;  // the code to confirm (kind code)

  friend bool operator==(const PromptState&, const PromptState&) = default;
};

// `text` with ASCII letters in lower case, every other byte as it was (so
// positions in it are positions in `text`).
std::string ascii_lower(std::string_view text);

// `text` without terminal escape sequences: OSC (ESC ] … BEL or ESC \ or the
// end), CSI (ESC [ … the first letter or "~", or the end), any other ESC
// and the character after it, and an ESC at the very end.
std::string strip_escapes(std::string_view text);

// The prompt state `text` shows, its lines scanned in order (a later line
// overrides an earlier one). A code to confirm is only taken from a line
// that has ended; a request to paste may be the unfinished last line.
PromptState scan_prompt(std::string_view text);

class PromptReader {
 public:
  static constexpr std::size_t kWindow = 4096;
  // Adds `chunk` to the window; the state to report, when the window now
  // shows one other than the one reported last.
  std::optional<PromptState> feed(std::string_view chunk);

 private:
  std::string window_;
  PromptState last_;
};

}  // namespace muse_login
