/*
 * Yields the pieces between separators one call at a time, trimmed of blanks and with empty pieces
 * skipped, so " a ,, b" split at commas gives "a" and "b".
 */
#include "agents-plugin/providers/claude_config_schema/split.hpp"

namespace claude_config_schema {
namespace {

bool split_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<std::string_view> SplitTrimmed::next() {
  while (rest_) {
    const std::size_t at = rest_->find(separator_);
    std::string_view piece = rest_->substr(0, at);
    // No separator is left, so this is the last piece; clearing `rest_` makes later calls return
    // nothing.
    if (at == std::string_view::npos)
      rest_.reset();
    else
      rest_->remove_prefix(at + 1);
    while (!piece.empty() && split_space(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && split_space(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) return piece;
  }
  return std::nullopt;
}

}  // namespace claude_config_schema
