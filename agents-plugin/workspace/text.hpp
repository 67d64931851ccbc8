// UTF-8 checks for the texts of workspace records. A path that is not valid
// UTF-8 cannot be written; any other text is made valid, each invalid
// sequence becoming U+FFFD, so one bad label never blocks a save.
#pragma once

#include <string>
#include <string_view>

#include "kit/utf8.hpp"

namespace workspace {

inline bool is_valid_utf8(std::string_view text) { return kit::valid_utf8(text); }

// `text` with every invalid sequence (a maximal ill-formed subpart) replaced
// by U+FFFD; valid text comes back unchanged.
inline std::string valid_text(std::string_view text) { return kit::lossy_utf8(text); }

inline constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";

}  // namespace workspace
