#include "agents-plugin/workspace_store/workspace/text.hpp"

#include <gtest/gtest.h>

namespace text_test {

namespace {

TEST(ValidText, EachInvalidSequenceBecomesOneReplacement) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xf0\x9f\x99\x82", "caf\xc3\xa9 \xf0\x9f\x99\x82"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe2\x82" "A", "\xef\xbf\xbd" "A"},              // a truncated sequence is one replacement
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate: no valid prefix
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},          // overlong
      {"end\xf0\x9f\x99", "end\xef\xbf\xbd"},
      // Past the first eight bytes, in the last partial word.
      {"0123456789\xff", "0123456789\xef\xbf\xbd"},
      {"01234567\xc3", "01234567\xef\xbf\xbd"},
      {"0123456789abcde\xc3\xa9", "0123456789abcde\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(workspace::valid_text(c.in), c.out);
    EXPECT_EQ(workspace::is_valid_utf8(c.in), c.in == c.out);
    EXPECT_TRUE(workspace::is_valid_utf8(workspace::valid_text(c.in)));
  }
}

}  // namespace

}  // namespace text_test
