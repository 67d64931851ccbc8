// UTF-8 checks for the texts of workspace records. A path that is not valid
// UTF-8 cannot be written; any other text is made valid, each invalid
// sequence becoming U+FFFD, so one bad label never blocks a save.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "kit/utf8.hpp"

namespace workspace {

// Most texts are plain ASCII: they are answered here, without a call.
inline bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if ((w & 0x8080808080808080ull) != 0) return kit::valid_utf8(text);
  }
  if (i == text.size()) return true;
  if (text.size() >= 8) {
    // The rest in one word that overlaps the part already checked.
    std::uint64_t w;
    std::memcpy(&w, text.data() + text.size() - 8, 8);
    return (w & 0x8080808080808080ull) == 0 || kit::valid_utf8(text);
  }
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return kit::valid_utf8(text);
  return true;
}

// `text` with every invalid sequence (a maximal ill-formed subpart) replaced
// by U+FFFD; valid text comes back unchanged.
inline std::string valid_text(std::string_view text) { return kit::lossy_utf8(text); }

inline constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";

}  // namespace workspace
