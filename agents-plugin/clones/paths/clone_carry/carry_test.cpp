/*
 * Exercises carry_filter on plain strings and first_inside on real folders and a link in a
 * temporary directory. The filter tests mix the build-folder, plugin-types, litter and deny rules,
 * with near misses that must stay. The folder test builds its tree first, since paths that do not
 * exist are skipped.
 */
#include "agents-plugin/clones/paths/clone_carry/carry.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace agents::clone {
namespace {

namespace fs = std::filesystem;

// Three of the twelve paths survive. "outbox" only begins like "out", and "a/types" has no
// ".claude-plugin" right before it. "vendor/a/b" falls to the folder entry, "notes/secrets" to the
// plain entry that matches a component at any depth.
TEST(CarryFilter, DropsBuildFoldersPluginTypesLitterAndDenied) {
  const std::vector<std::string> paths{
      "web/node_modules/x.env", "a/.claude-plugin/types/index.d.ts", "a/types/index.d.ts", "docs/.DS_Store",
      "outbox/config.json",     "x/Thumbs.db",                       "secrets/key.pem",    "notes/secrets",
      ".claude-plugin/types",   "a/target/b",                        "keep.txt",           "vendor/a/b"};
  const std::vector<std::string> deny{"secrets", "vendor/"};
  EXPECT_EQ(carry_filter(paths, deny),
            (std::vector<std::string>{"a/types/index.d.ts", "outbox/config.json", "keep.txt"}));
}

TEST(CarryFilter, OnePathAtATime) {
  // These drop "build.log" by its ending, since its name is not exactly "build", and "x/local/y"
  // by its middle component; "docs2/readme" is not below "docs/" and stays.
  const std::vector<std::string> ignore = {"*.log", "docs/", "local"};
  struct Case {
    const char* rel;
    bool meaningful;
  };
  for (const Case& c : std::vector<Case>{
           {".env", true},
           {"", false},
           {"node_modules/a.js", false},
           {"web/out/x", false},
           {"output/x", true},
           {"outfile", true},
           {".claude-plugin/types/a.d.ts", false},
           {".claude-plugin/types", false},
           {"a/.claude-plugin/types/b", false},
           {".claude-plugin/config.json", true},
           {"types/.claude-plugin/x", true},
           {".DS_Store", false},
           {"sub/Thumbs.db", false},
           {"sub/Desktop.ini", true},
           {"sub/.DS_Store.bak", true},
           {"build.log", false},
           {"docs/readme", false},
           {"docs2/readme", true},
           {"x/local/y", false},
           {"dep/", true},
       })
    EXPECT_EQ(carry_filter(std::vector<std::string>{c.rel}, ignore) == std::vector<std::string>{c.rel}, c.meaningful)
        << c.rel;
}

TEST(FirstInside, ResolvesLinksAndNeedsARemainder) {
  testing_support::TempDir tmp("first-inside");
  // The base is used as given while the paths are resolved, so it is built on the canonical
  // temporary directory; a link in that directory's own path would otherwise keep the two from
  // matching.
  const fs::path base = fs::canonical(tmp.path()) / "clone";
  fs::create_directories(base / "src" / "deep");
  fs::create_directories(tmp.path() / "outside");
  fs::create_directory_symlink(base / "src", tmp.path() / "outside" / "to-src");
  const fs::path via_link = tmp.path() / "outside" / "to-src" / "deep";
  const fs::path with_dots = base / "src" / ".." / "src";

  EXPECT_EQ(first_inside(std::vector<fs::path>{base}, base), std::nullopt);
  // The first path is missing and the second exists but lies elsewhere, so both are passed over.
  // The third is written outside the base, yet its link leads to src/deep inside it.
  EXPECT_EQ(first_inside(std::vector<fs::path>{base / "missing", tmp.path() / "outside", via_link}, base),
            fs::path("src/deep"));
  EXPECT_EQ(first_inside(std::vector<fs::path>{with_dots}, base), fs::path("src"));
  // The base as written: a "." or a doubled or trailing separator in it is
  // the same folder, as the containment rule reads it.
  const fs::path base_written(base.parent_path().string() + "/.//clone/");
  EXPECT_EQ(first_inside(std::vector<fs::path>{via_link}, base_written), fs::path("src/deep"));
  EXPECT_EQ(first_inside(std::vector<fs::path>{fs::path(base.string() + "-sibling")}, base), std::nullopt);
  // Before this the sibling was skipped as missing. Now it resolves, and its text begins with the
  // whole base path, so only comparison by components keeps "clone-sibling" out of "clone".
  fs::create_directory(base.string() + "-sibling");
  EXPECT_EQ(first_inside(std::vector<fs::path>{fs::path(base.string() + "-sibling")}, base), std::nullopt);
  EXPECT_EQ(first_inside(std::vector<fs::path>{}, base), std::nullopt);
}

}  // namespace
}  // namespace agents::clone
