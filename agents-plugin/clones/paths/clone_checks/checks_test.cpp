/*
 * Table tests for the checks that need neither git nor a file system. Each table pairs inputs with
 * the wanted answer and puts near misses beside the matches, since the comparisons are exact byte
 * for byte. The set-valued function is compared with whole expected sets, so a path wrongly kept
 * fails as surely as one wrongly dropped.
 */
#include "agents-plugin/clones/paths/clone_checks/checks.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agents::clone {
namespace {

using List = std::vector<std::string>;

TEST(CloneChecks, CollisionsAllAllowed) {
  struct Case {
    List colliding, allowed;
    bool want;
  };
  // The fourth case lists the allowed paths in another order and with an extra one, neither of
  // which matters. The fifth fails because one path, "b/c", has no match.
  const Case cases[] = {
      {{}, {}, true},
      {{}, {"a"}, true},
      {{"a"}, {}, false},
      {{"a", "b/c"}, {"b/c", "x", "a"}, true},
      {{"a", "b/c"}, {"a"}, false},
      {{"A"}, {"a"}, false},      // case-sensitive
      {{"a/"}, {"a"}, false},     // no trimming of separators
      {{" a"}, {"a"}, false},     // nor of white space
      {{"caf\xc3\xa9"}, {"cafe\xcc\x81"}, false},  // no Unicode normalisation
  };
  for (const Case& c : cases)
    EXPECT_EQ(collisions_all_allowed(c.colliding, c.allowed), c.want) << ::testing::PrintToString(c.colliding);
}

TEST(CloneChecks, RetryNamesRescuedPath) {
  struct Case {
    List named, moved;
    bool want;
  };
  // One shared path is enough here, unlike the collision check, which needs them all: {"x", "b"}
  // against {"a", "b"} is true through "b". So two empty lists give false here and true there.
  const Case cases[] = {
      {{}, {}, false},       {{}, {"a"}, false},          {{"a"}, {}, false},
      {{"a"}, {"a"}, true},  {{"x", "b"}, {"a", "b"}, true}, {{"x", "y"}, {"a", "b"}, false},
      {{"B"}, {"b"}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(retry_names_rescued_path(c.named, c.moved), c.want) << ::testing::PrintToString(c.named);
}

TEST(CloneChecks, DivergedIncludesHead) {
  using Refs = std::vector<DivergedRef>;
  EXPECT_FALSE(diverged_includes_head(Refs{}));
  // A branch that is itself called HEAD arrives as "refs/heads/HEAD" and must not pass for the
  // detached head.
  EXPECT_FALSE(diverged_includes_head(Refs{{"refs/heads/main", "abc"}, {"refs/heads/HEAD", "def"}}));
  EXPECT_FALSE(diverged_includes_head(Refs{{"head", "abc"}, {"HEAD ", "abc"}}));
  EXPECT_TRUE(diverged_includes_head(Refs{{"refs/heads/main", "abc"}, {"HEAD", "def"}}));
}

TEST(CloneChecks, PathMatchesAny) {
  struct Case {
    std::string_view path;
    List entries;
    bool want;
  };
  // The groups follow the forms an entry can take. Note the difference in anchoring: "build/"
  // covers only from the start of the path, so "src/build/x" is not covered, while "node_modules"
  // without a slash is found at any depth.
  const Case cases[] = {
      {"a", {}, false},
      // A folder entry: the folder itself and everything below it.
      {"build", {"build/"}, true},
      {"build/out/x.o", {"build/"}, true},
      {"builder/x", {"build/"}, false},
      {"src/build/x", {"build/"}, false},
      {"a/b/c", {"a/b/"}, true},
      {"x", {"/"}, false},
      {"", {"/"}, false},
      {"/x", {"/"}, false},
      // '*' entries look at the file name only.
      {"src/app.log", {"*.log"}, true},
      {"app.log.txt", {"*.log"}, false},
      {"logs/x", {"*.log"}, false},
      {"deep/.env.local", {".env*"}, true},
      {".env", {".env*"}, true},
      {"env", {".env*"}, false},
      {"x/a*b", {"a*b"}, true},   // '*' in the middle: the name equals the entry
      {"x/aXb", {"a*b"}, false},
      {"anything/at/all", {"*"}, true},
      {"Makefile.LOG", {"*.log"}, false},
      // An entry with '/' covers the path equal to it.
      {"config/local.json", {"config/local.json"}, true},
      {"config/local.json/x", {"config/local.json"}, false},
      {"x/config/local.json", {"config/local.json"}, false},
      // Any other entry: one of the path's components.
      {"a/node_modules/b", {"node_modules"}, true},
      {"node_modules", {"node_modules"}, true},
      {"a/node_modules_x/b", {"node_modules"}, false},
      {"a/Node_Modules/b", {"node_modules"}, false},
      {"a/b", {"zzz", "b"}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(path_matches_any(c.path, c.entries), c.want) << c.path << " " << ::testing::PrintToString(c.entries);
}

TEST(CloneChecks, MeaningfulUntrackedDropsJunkAndCoveredPaths) {
  struct Case {
    std::string_view path;
    bool junk;
  };
  // Only the last piece counts, so "Thumbs.db/readme" is no junk although its folder has a junk
  // name, and "sub/" has an empty file name.
  const Case junk[] = {
      {"Thumbs.db", true},   {"sub/Thumbs.db", true}, {".DS_Store", true},   {"a/b/Desktop.ini", true},
      {"thumbs.db", false},  {"desktop.ini", false},  {"Thumbs.db/readme", false}, {".DS_Store.bak", false},
      {"sub/", false},       {"", false},
  };
  for (const Case& c : junk) EXPECT_EQ(is_os_junk_file(c.path), c.junk) << c.path;

  const std::set<std::string> untracked = {"Thumbs.db/readme", "a.txt", "build/x", "desktop.ini", "dist/app.js",
                                           "notes.log", "src/.DS_Store", "src/main.rs", "sub/Thumbs.db"};
  // Five of the nine go: "dist/app.js" by the folder entry, "notes.log" by its ending, "build/x"
  // by its component, and "src/.DS_Store" and "sub/Thumbs.db" as junk.
  EXPECT_EQ(meaningful_untracked(untracked, List{"dist/", "*.log", "build"}),
            (std::set<std::string>{"Thumbs.db/readme", "a.txt", "desktop.ini", "src/main.rs"}));
  // With no entries the junk rule still applies, so the same two junk files are missing and the
  // other seven stay.
  EXPECT_EQ(meaningful_untracked(untracked, List{}),
            (std::set<std::string>{"Thumbs.db/readme", "a.txt", "build/x", "desktop.ini", "dist/app.js", "notes.log",
                                   "src/main.rs"}));
  EXPECT_TRUE(meaningful_untracked({}, List{"x"}).empty());
}

TEST(CloneChecks, BranchNameBadBytes) {
  struct Case {
    std::string_view name;
    bool bad;
  };
  // The name with a NUL is given its length of 4, because a string_view made from the bare literal
  // would stop at the NUL and see only "nul", which has no bad byte. "\x7f" is ASCII but outside
  // the allowed set.
  const Case cases[] = {
      {"", false},
      {"feature/Add-thing_2.0", false},
      {"ABCxyz0189-./_", false},
      {"has space", true},
      {"a~1", true},
      {"a^", true},
      {"a:b", true},
      {"a?", true},
      {"a*", true},
      {"a[", true},
      {"a\\b", true},
      {"a@{0}", true},
      {"caf\xc3\xa9", true},  // any non-ASCII byte
      {"tab\there", true},
      {std::string_view("nul\0", 4), true},
      {"\x7f", true},
  };
  for (const Case& c : cases) EXPECT_EQ(branch_name_has_bad_byte(c.name), c.bad) << c.name;
}

}  // namespace
}  // namespace agents::clone
