/*
 * Runs outside_build_dirs over a table of fixed paths and then over generated ones. The table
 * covers whole-component matching, case, empty pieces and a non-ASCII byte. The generated paths
 * slide three names of 3, 12 and 13 bytes through the text, so that a name and its slashes land in
 * different places of the 8-byte reads.
 */
#include "agents-plugin/clones/paths/build_dirs/build_dirs.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace clone_build_dirs_test {

namespace {

TEST(OutsideBuildDirs, ComparesWholeComponentsExactly) {
  const struct {
    std::string_view path;
    bool outside;
  } cases[] = {
      {"", true},
      {"src/main.rs", true},
      {"node_modules/x.js", false},
      {"web/node_modules/x.js", false},
      {"a/.pytest_cache/b", false},
      {"a/__pycache__/b.pyc", false},
      {"target", false},
      {"./dist/x", false},
      {"/out/x", false},
      {"distribution/x", true},
      {"outputs/x", true},
      {"Build/x", true},
      {"a/../b", true},
      {"a/\xff/build.rs", true},
      {"abcdefg/node_modules/x", false},
      {"abcdefgh/target", false},
      {"src/module_00/component_00.tsx", true},
      {"0123456789abcdef/build", false},
      {"0123456789abcdef/builds", true},
      {"a/b/c/d/e/f/g/h/i/j/dist/k", false},
      {"build/01234567890", false},
      {"x/01234567/.cache/", false},
      {"x.cache/01234567/build.x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(agents::clone::outside_build_dirs(c.path), c.outside) << c.path;
}

// A name is found wherever its component falls against the 8-byte words the
// scan reads, and a near-miss of the same length is not.
TEST(OutsideBuildDirs, FindsTheNameAtEveryOffset) {
  for (const std::string_view name : {"out", "node_modules", ".pytest_cache"}) {
    std::string miss(name);
    // Same length and same first byte as the real name, as "ou#" for "out", so the quick tests let
    // it through and the full comparison has to reject it.
    miss.back() = '#';
    for (std::size_t before = 0; before < 20; ++before)
      for (std::size_t after = 0; after < 20; ++after) {
        // The head is exactly `before` bytes long, its slash included: 1 gives "/", 4 gives
        // "aaa/". The tail follows the same rule with `after`.
        const std::string head = before == 0 ? "" : std::string(before - 1, 'a') + "/";
        const std::string tail = after == 0 ? "" : "/" + std::string(after - 1, 'z');
        const std::string hit = head + std::string(name) + tail;
        EXPECT_FALSE(agents::clone::outside_build_dirs(hit)) << hit;
        EXPECT_TRUE(agents::clone::outside_build_dirs(head + miss + tail)) << head + miss + tail;
      }
  }
}

}  // namespace

}  // namespace clone_build_dirs_test
