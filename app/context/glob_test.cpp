/*
 * Checks the glob matcher from both ends: a table of patterns and texts with the expected verdict,
 * and a list of patterns that compiling must refuse. Each row is compiled afresh and matched
 * against the whole text, so rows share no state and their order is free.
 */
#include "app/context/glob.hpp"

#include <gtest/gtest.h>

namespace glob_test {

TEST(Glob, MatchesTheWholeTextCaseSensitively) {
  // The views point at string literals, which live as long as the program. A new row needs a
  // pattern that compiles; malformed ones belong in the refusal test below.
  struct Case {
    std::string_view pattern, text;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "mai", false},
      {"main", " main", false},
      {"main", "", false},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything/at all", true},
      {"popup-*", "popup-", true},
      {"popup-*", "popup-42", true},
      {"popup-*", "pop-up", false},
      {"*-tab", "browser-tab", true},
      {"*-tab", "browser-tabs", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyycd", false},
      {"a*b*c", "acb", false},
      {"**a", "bba", true},
      {"*a*a*a*", "aaa", true},
      {"*a*a*a*", "aa", false},
      {"win?", "win1", true},
      {"win?", "win", false},
      {"win?", "win12", false},
      {"?", "\xC3\xA9", true},  // one character, two bytes
      {"??", "\xC3\xA9", false},
      {"caf\xC3\xA9", "caf\xC3\xA9", true},
      {"w[0-9]", "w5", true},
      {"w[0-9]", "wx", false},
      {"w[!0-9]", "wx", true},
      {"w[!0-9]", "w5", false},
      {"w[^0-9]", "w5", false},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[]]", "]", true},
      {"[!]]", "x", true},
      {"[!]]", "]", false},
      {"[a-]", "-", true},
      {"[a-c-e]", "e", true},
      {"[a-c-e]", "d", false},
      {"[\\]]", "]", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"a\\", "a\\", true},  // a trailing backslash is itself
      {"\xFF", "\xFF", true},  // bytes that are no UTF-8 stand for themselves
      {"\xFF", "\xFE", false},
      {"?", "\xFF", true},
  };
  for (const Case& c : cases) {
    auto glob = app_context::Glob::compile(c.pattern);
    // An assertion rather than an expectation, since the lines below dereference the result, which
    // holds no glob after a failure.
    ASSERT_TRUE(glob) << c.pattern << ": " << glob.error();
    EXPECT_EQ(glob->matches(c.text), c.match) << c.pattern << " against " << c.text;
    EXPECT_EQ(glob->pattern(), c.pattern);
  }
}

TEST(Glob, RefusesAnUnclosedOrReversedClass) {
  // "[]" is unclosed because a "]" in first place is a member, and "[\]" because the backslash
  // makes its "]" one. "[z-a]" is closed but its upper end lies below its lower.
  for (std::string_view pattern : {"[", "[abc", "w[0-9", "[!", "[]", "[\\]", "[z-a]"}) {
    auto glob = app_context::Glob::compile(pattern);
    EXPECT_FALSE(glob) << pattern;
    if (!glob) {
      EXPECT_NE(glob.error().find(std::string(pattern)), std::string::npos) << glob.error();
    }
  }
}

}  // namespace glob_test
