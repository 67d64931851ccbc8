/*
 * Cuts pieces off the front of a remaining view without copying any text, so each piece handed out
 * still points into the caller's text.
 */
#include "agents-plugin/providers/claude/claude_config_schema/split.hpp"

#include "kit/utf8.hpp"

namespace claude_config_schema {

// An absent remainder means the walk is over, while an empty one still owes a last, empty piece.
// For "|x|" the pieces cut are "", "x" and "", and only "x" is returned.
std::optional<std::string_view> SplitTrimmed::next() {
  while (rest_) {
    const std::size_t at = rest_->find(separator_);
    // With no separator left, `at` is npos and substr takes the whole remainder as the last piece.
    const std::string_view piece = kit::trim_white_space(rest_->substr(0, at));
    if (at == std::string_view::npos)
      rest_.reset();
    else
      rest_->remove_prefix(at + 1);
    // An empty piece goes round the loop again instead of ending the walk, so "b || c" gives "b"
    // and then "c".
    if (!piece.empty()) return piece;
  }
  // The remainder stays absent from here on, so further calls answer none as well.
  return std::nullopt;
}

}  // namespace claude_config_schema
