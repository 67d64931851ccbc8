/*
 * Drains a walk into a vector and compares it with the expected pieces, for texts with leading,
 * trailing, doubled and absent separators.
 */
#include "agents-plugin/providers/claude/claude_config_schema/split.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace claude_config_schema {
namespace {

// Copies each piece into a string of its own, so the result does not depend on `text` staying
// alive.
std::vector<std::string> pieces(std::string_view text, char separator) {
  std::vector<std::string> out;
  auto walk = split_trimmed(text, separator);
  while (auto piece = walk.next()) out.emplace_back(*piece);
  return out;
}

TEST(SplitTrimmed, TrimsPiecesAndDropsEmptyOnes) {
  struct Case {
    std::string_view text;
    // White space inside a piece stays, as in "a b"; only its two ends are trimmed. A text of
    // separators and white space alone gives no pieces.
    std::vector<std::string> want;
  } cases[] = {
      {" a | b || c ", {"a", "b", "c"}},
      {"", {}},
      {" | \t| ", {}},
      {"one", {"one"}},
      {"|x|", {"x"}},
      {"a b|\tc\n", {"a b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(pieces(c.text, '|'), c.want) << c.text;
}

}  // namespace
}  // namespace claude_config_schema
