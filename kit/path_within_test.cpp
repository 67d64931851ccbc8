/*
 * Asks where one path stands relative to another, in two ways. The LiesWithin tests pass made-up
 * strings to functions that compare names as written, so nothing has to exist on disk. The
 * Canonical and PathWithin tests build real directories and symbolic links in a temporary folder,
 * because their answers depend on what the system finds there. The tables hold a path, a root and
 * the wanted answers, and a failing row prints its two paths, so a new edge case is one more row.
 */
#include "kit/path_within.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Whole names are compared, so "/a/bc" is outside "/a/b" although the string begins with it.
// Repeated slashes, a trailing slash and an inner "." change nothing, but a leading "." counts:
// "./a" is not within "a". ".." is taken as a name: "/a/b/../c" stays within "/a/b". An empty side
// gives false, and so does a relative path against an absolute root.
TEST(LiesWithin, ComparesWholeNamesAsWritten) {
  struct Case {
    const char* path;
    const char* root;
    bool want;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},         {"/a/b/c/d", "/a/b", true},   {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},          {"/a/b/", "/a/b", true},      {"/a/b", "/a/b/", true},
      {"/a/b/c", "/a/b//", true},     {"/a/b", "/a/b/c/", false},   {"/a//b/./c", "/a/b", true},
      {"/x/a/b", "/a/b", false},      {"", "/a", false},            {"/a/b", "", false},
      {"/anything", "/", true},       {"/", "/", true},             {"a/b", "/a/b", false},
      {"/a/b", "a/b", false},         {"a/b/c", "a/b", true},       {"./a", "a", false},
      {"./a/b", "./a", true},         {"/a/b/../c", "/a/b", true},  {"/a/../b", "/a/b", false},
      {"/a/b/..", "/a/b/..", true},   {"/a/B", "/a/b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(kit::lies_within(c.path, c.root), c.want) << c.path << " in " << c.root;
}

TEST(LiesWithin, NamesBelowTheRootAreKeptAsWritten) {
  using Names = std::vector<std::string_view>;
  // An equal path gives an empty list; nullopt is kept for a path outside the root, as "/a/bc"
  // shows below.
  EXPECT_EQ(kit::names_below("/a/b", "/a/b/"), Names{});
  // The "." at the end of the root does not use up the "." in the path, so that one stays among
  // the names. The doubled and trailing slashes yield no empty names.
  EXPECT_EQ(kit::names_below("/a/./b//c/", "/a/."), (Names{".", "b", "c"}));
  EXPECT_EQ(kit::names_below("/a/b/./c/..", "/a/b"), (Names{".", "c", ".."}));
  EXPECT_EQ(kit::names_below("/a/bc", "/a/b"), std::nullopt);
  // Only a whole name "." or ".." counts; ".x" and "..y" merely begin with dots.
  EXPECT_TRUE(kit::has_dot_name("/w/./x"));
  EXPECT_TRUE(kit::has_dot_name("../x"));
  EXPECT_FALSE(kit::has_dot_name("/w/.x/..y//"));
  // Neither path exists, which shows that no disk lookup is involved. Two empty paths do not count
  // as the same.
  EXPECT_TRUE(kit::same_path_as_written("/no/such//dir/", "/no/./such/dir"));
  EXPECT_FALSE(kit::same_path_as_written("/no/such", "/no/such/x"));
  EXPECT_FALSE(kit::same_path_as_written("", ""));
  // Strictly below needs at least one name under the root; a trailing slash adds none.
  EXPECT_TRUE(kit::lies_strictly_below("/a/b/c", "/a/b/"));
  EXPECT_FALSE(kit::lies_strictly_below("/a/b/", "/a/b"));
}

// The rules a caller that deletes asks: "." past the root is the root itself,
// ".." may climb back to it or above it, a relative side is placed against the working folder, and the system reads
// a path only up to a NUL byte.
TEST(LiesWithin, TheRootsEdges) {
  using namespace std::string_literals;
  using Names = std::vector<std::string_view>;
  // Four questions go to one pair because the answers part at the edges: "/r/." is within "/r",
  // not strictly below it, has no plain names, and gives an empty list once dots are dropped.
  struct Case {
    // A std::string keeps the bytes after a NUL. As a char pointer, "/r/x\0/y" would shrink to
    // "/r/x", which is within "/r", and the row would test nothing.
    std::string path;
    std::string root;
    bool within;
    bool strictly;
    // A "." or ".." below the root makes this nullopt, as does a relative pair. Dots in the root,
    // or ahead of its last name in the path, do no harm: "/r/./clones/k/l" under "/r/clones" gives
    // k and l.
    std::optional<Names> plain;
    // Here "." is skipped, so "/r/./x" gives x, while ".." still gives nullopt.
    std::optional<Names> without_dots;
  };
  // In the last row the path begins with the root byte for byte, NUL included, and is refused all
  // the same.
  const Case cases[] = {
      {"/r/x", "/r", true, true, Names{"x"}, Names{"x"}},
      {"/r/.", "/r", true, false, std::nullopt, Names{}},
      {"/r/././/", "/r", true, false, std::nullopt, Names{}},
      {"/r/./x", "/r", true, true, std::nullopt, Names{"x"}},
      {"/r/x", "/r/.", true, true, Names{"x"}, Names{"x"}},
      {"/r/./clones/k/l", "/r/clones", true, true, Names{"k", "l"}, Names{"k", "l"}},
      {"/r/x/..", "/r", true, false, std::nullopt, std::nullopt},
      {"/r/..", "/r", true, false, std::nullopt, std::nullopt},
      {"/r/x/../y", "/r", true, false, std::nullopt, std::nullopt},
      {"/r", "/r", true, false, Names{}, Names{}},
      {"a/b", "a", true, false, std::nullopt, Names{"b"}},
      {"./a/b", "./a", true, false, std::nullopt, Names{"b"}},
      {"a/b", "/a", false, false, std::nullopt, std::nullopt},
      {"/r/\0"s, "/r", false, false, std::nullopt, std::nullopt},
      {"/r/x\0/y"s, "/r", false, false, std::nullopt, std::nullopt},
      {"/r\0/x/y"s, "/r\0/x"s, false, false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kit::lies_within(c.path, c.root), c.within) << c.path << " in " << c.root;
    EXPECT_EQ(kit::lies_strictly_below(c.path, c.root), c.strictly) << c.path << " below " << c.root;
    EXPECT_EQ(kit::plain_names_below(c.path, c.root), c.plain) << c.path << " plainly below " << c.root;
    EXPECT_EQ(kit::names_below_without_dots(c.path, c.root), c.without_dots) << c.path << " below " << c.root;
  }
}

TEST(PathWithin, ANulByteOnEitherSideIsRefused) {
  using namespace std::string_literals;
  testing_support::TempDir dir;
  const std::string r = fs::canonical(dir.path()).string();
  fs::create_directory(r + "/etc");
  // The same pair without a NUL passes, so the refusals that follow come from the NUL byte alone.
  EXPECT_TRUE(kit::path_within(r + "/etc/x", r + "/etc"));
  EXPECT_FALSE(kit::path_within(r + "/etc\0/x"s, r + "/etc"));
  EXPECT_FALSE(kit::path_within(r + "/etc/x", r + "/etc\0/y"s));
  // The text before the NUL names a folder that exists, so nullopt here cannot be put down to a
  // missing path.
  EXPECT_EQ(kit::real_path(r + "/etc\0/x"s), std::nullopt);
  EXPECT_EQ(kit::canonical(r + "/etc\0/x"s), std::nullopt);
}

TEST(Canonical, ResolvesTheExistingPartAndKeepsAMissingTail) {
  testing_support::TempDir dir;
  // The temporary folder may itself be reached through a link, and the expected paths are compared
  // exactly, so they start from its resolved form.
  const fs::path real = fs::canonical(dir.path());
  fs::create_directory(real / "d");
  fs::create_directory_symlink(real / "d", real / "link");

  EXPECT_EQ(kit::canonical(real / "link"), real / "d");
  // Neither x nor y exists: the link becomes d and both names are appended unchanged.
  EXPECT_EQ(kit::canonical(real / "link" / "x" / "y"), real / "d" / "x" / "y");
  EXPECT_EQ(kit::canonical((real / "link" / "x" / "y").string() + "//"), real / "d" / "x" / "y");
  // Here ".." follows a folder that exists, so it can be resolved: d/.. is the top folder, link
  // leads back to d, and the missing "new" is appended.
  EXPECT_EQ(kit::canonical(real / "d" / ".." / "link" / "new"), real / "d" / "new");
  EXPECT_EQ(kit::canonical(real / "x" / ".." / "y"), std::nullopt);  // ".." in the missing part
  EXPECT_EQ(kit::canonical("/"), fs::path("/"));
  EXPECT_EQ(kit::canonical(""), std::nullopt);
}

// The lexical test answers first; the canonical forms catch links and missing tails.
TEST(PathWithin, ComparesWholeComponentsThenCanonicalForms) {
  testing_support::TempDir dir;
  const fs::path real = fs::canonical(dir.path());
  // The layout: a/b holds src and away, a link to out; into links to a/b; sibling links to a/bc,
  // whose name merely begins like a/b.
  fs::create_directories(real / "a" / "b" / "src");
  fs::create_directory(real / "out");
  fs::create_directory(real / "a" / "bc");
  fs::create_directory_symlink(real / "a" / "b", real / "into");
  fs::create_directory_symlink(real / "out", real / "a" / "b" / "away");
  fs::create_directory_symlink(real / "a" / "bc", real / "sibling");
  const std::string r = real.string();
  struct Case {
    std::string child;
    std::string root;
    bool want;
  };
  // Either form may give the yes. "into/src" is not under "a/b" as written, but resolves to
  // "a/b/src". "a/b/away/f" is under "a/b" as written and under "out" once resolved, so it is
  // within both roots.
  const Case cases[] = {
      {"/a/b", "/a/b", true},
      {"/a/b/", "/a/b", true},
      {"/a/b/c", "/a/b", true},
      {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},
      {"a/b", "/a/b", false},  // a relative child that resolves nowhere
      {"/a/b", "", false},
      {r + "/into/src", r + "/a/b", true},           // a link into the root
      {r + "/a/b/src", r + "/into", true},           // the root given through a link
      {r + "/a/b/src", r + "/into/", true},
      {r + "/into/not/yet", r + "/a/b", true},       // a missing tail kept
      {r + "/into/x/../../b", r + "/a/b", false},    // ".." in the missing part: no canonical form
      {r + "/a/b/away/f", r + "/a/b", true},         // literally inside, though the link leads out
      {r + "/out/f", r + "/a/b", false},
      {r + "/a/b/away/f", r + "/out", true},
      {r + "/sibling/f", r + "/a/b", false},         // resolves to the prefix-sibling /a/bc
      {r + "/a/b/../bc", r + "/a/b", true},          // literally inside: the lexical test resolves nothing
  };
  for (const Case& c : cases) EXPECT_EQ(kit::path_within(c.child, c.root), c.want) << c.child << " in " << c.root;
}

TEST(PathWithin, SymbolicLinksResolvedOnBothSides) {
  testing_support::TempDir tmp;
  // Left unresolved, unlike in the tests above: path_within has to resolve the child and the root
  // itself.
  const fs::path real = tmp.path() / "real";
  fs::create_directories(real / "clone");
  fs::create_directory_symlink(real, tmp.path() / "link");
  EXPECT_TRUE(kit::path_within(tmp.path() / "link" / "clone", real));
  EXPECT_TRUE(kit::path_within(real / "clone", tmp.path() / "link"));
  // The link resolves to the parent of clone, and a parent is not within its child.
  EXPECT_FALSE(kit::path_within(tmp.path() / "link", real / "clone"));
  // A directory that is gone is still placed through the part that exists.
  EXPECT_TRUE(kit::path_within(tmp.path() / "link" / "gone" / "x", real));
  // This resolves to real/gone, a neighbour of real/clone.
  EXPECT_FALSE(kit::path_within(tmp.path() / "link" / "gone", real / "clone"));
}

}  // namespace
