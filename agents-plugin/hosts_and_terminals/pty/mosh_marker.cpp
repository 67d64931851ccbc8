/*
 * Removes terminal escape sequences from output and searches the remaining text for the marker.
 * Each feed() strips its chunk on its own, then appends the result to the tail, so a marker split
 * between two calls is still found. No escape state passes from one call to the next.
 */
#include "agents-plugin/hosts_and_terminals/pty/mosh_marker.hpp"

namespace pty {

namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

bool mm_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The index just past the character that starts at `i`.
std::size_t mm_next_char(std::string_view text, std::size_t i) {
  ++i;
  while (i < text.size() && mm_continuation(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

}  // namespace

std::string strip_terminal_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != kEsc) {
      out += text[i++];
      continue;
    }
    ++i;  // the ESC
    if (i >= text.size()) break;
    const char kind = text[i];
    if (kind == ']') {
      ++i;
      while (i < text.size() && text[i] != kBel && text[i] != kEsc) ++i;
      if (i >= text.size()) break;  // unterminated: the rest goes
      if (text[i] == kBel) {
        ++i;
      } else {
        ++i;  // the ESC that ends the command
        if (i < text.size() && text[i] == '\\') ++i;
      }
    } else if (kind == '[') {
      ++i;
      while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E)) ++i;
      if (i >= text.size()) break;
      ++i;  // the final byte
    } else {
      while (i < text.size() && text[i] >= 0x20 && text[i] <= 0x2F) ++i;
      // Steps over a whole character, since skipping one byte would leave stray continuation bytes
      // in the text: ESC ( followed by é and z gives just z.
      if (i < text.size()) i = mm_next_char(text, i);
    }
  }
  return out;
}

bool MarkerTail::feed(std::string_view text) {
  tail_ += strip_terminal_escapes(text);
  if (tail_.find(kMoshUdpMarker) != std::string::npos) {
    tail_.clear();
    return true;
  }
  if (tail_.size() > kMoshUdpMarker.size()) {
    // With 29 bytes held and a 27-byte marker, start is 2. If a three-byte character leads the
    // tail, start moves on to 3 and 26 bytes stay.
    std::size_t start = tail_.size() - kMoshUdpMarker.size();
    while (start < tail_.size() && mm_continuation(static_cast<unsigned char>(tail_[start]))) ++start;
    tail_.erase(0, start);
  }
  return false;
}

}  // namespace pty
