/*
 * Checks both path tests against tables of paths and expected answers, printing the path of a case
 * that fails.
 */
#include "agents-plugin/clones/paths/relative_paths/relpath.hpp"

#include <string>

#include <gtest/gtest.h>

namespace relpath_test {

namespace {

TEST(CloneRelpath, OnlyPlainRelativePathsAreSafe) {
  struct Case {
    std::string rel;
    bool safe;
  };
  // Dots count only as a whole segment, so "..x" and "..." pass. The NUL case gives its length, 3,
  // because a string made from the bare literal would end at "a".
  const Case cases[] = {
      {".env", true},           {"a/b/c.txt", true},      {"..x/y", true},       {"a/.../b", true},
      {"", false},              {"/etc/passwd", false},   {"a//b", false},       {"dir/", false},
      {"./a", false},           {"a/./b", false},         {"../a", false},       {"a/..", false},
      {".", false},             {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(agents::clone::is_safe_relpath(c.rel), c.safe) << c.rel;
}

TEST(CloneRelpath, NoSegmentThatFoldsToDotGitIsPromotable) {
  struct Case {
    std::string rel;
    bool promotable;
  };
  // The folded segment must equal ".GIT" as a whole: ".gitignore" and ".git.d" only begin like it
  // and stay promotable.
  const Case cases[] = {
      {"src/main.c", true},
      {".github/workflows/ci.yml", true},
      {".gitignore", true},
      {"a/.git.d/x", true},
      {".git", false},
      {".git/config", false},
      {"sub/.GiT/hooks/pre-commit", false},
      {".g\u200Cit/config", false},  // U+200C after the g
      {"\u200B.git\uFEFF/HEAD", false},
      {"../.github/x", false},  // not safe to begin with
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(agents::clone::is_promotable_relpath(c.rel), c.promotable) << c.rel;
}

}  // namespace

}  // namespace relpath_test
