// What the mosh watchdog looks for in a mosh client's output: the text the
// client prints when it gives up on UDP, found in the output with its
// terminal escape sequences taken out, even when it is split across reads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pty {

// Printed by the mosh client when UDP to the host does not get through.
inline constexpr std::string_view kMoshUdpMarker = "Please verify that UDP port";

// `text` without terminal escape sequences: operating system commands
// (ESC ] ... BEL or ESC \), control sequences (ESC [ ... final byte) and
// two-character escapes (with their intermediate bytes). An unterminated
// sequence drops the rest.
std::string strip_terminal_escapes(std::string_view text);

// The last bytes of a session's escape-stripped output, enough to find the
// marker across two reads. Used by one thread (the session's output pump).
class MarkerTail {
 public:
  // Appends `text` stripped of escapes; true (and empties the tail) when the
  // tail now holds the marker. Otherwise keeps at most the marker's length,
  // cut at a UTF-8 character boundary.
  bool feed(std::string_view text);
  const std::string& held() const { return tail_; }

 private:
  std::string tail_;
};

}  // namespace pty
