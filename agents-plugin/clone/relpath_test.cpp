/*
 * Checks is_safe_relpath against a table of accepted and refused spellings.
 */
#include "agents-plugin/clone/relpath.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(CloneRelpath, OnlyPlainRelativePathsAreSafe) {
  struct Case {
    std::string rel;
    bool safe;
  };
  // Dots are refused only as a whole "." or ".." component, so "..x" and "..." pass. The explicit
  // length 3 keeps the embedded NUL; without it the string would end at "a".
  const Case cases[] = {
      {".env", true},           {"a/b/c.txt", true},      {"..x/y", true},       {"a/.../b", true},
      {"", false},              {"/etc/passwd", false},   {"a//b", false},       {"dir/", false},
      {"./a", false},           {"a/./b", false},         {"../a", false},       {"a/..", false},
      {".", false},             {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(agents::clone::is_safe_relpath(c.rel), c.safe) << c.rel;
}

}  // namespace
