/*
 * Pins which paths count as build output, and checks that the copying and in-place forms of the
 * bound keep the same entries.
 */
#include "agents-plugin/clone/baseline.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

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
  };
  for (const auto& c : cases) EXPECT_EQ(agents::clone::outside_build_dirs(c.path), c.outside) << c.path;
}

TEST(BoundedBaseline, KeepsTheSmallest2000OrdinaryPaths) {
  agents::clone::Fingerprints map;
  // Zero padding to four digits makes byte order match numeric order, so f1999 is the 2000th
  // ordinary path.
  for (int i = 0; i < 3000; ++i) map[fmt::format("f{:04}", i)] = static_cast<std::uint64_t>(i);
  // These ten sort ahead of the f paths: if dropped entries used up the bound, only 1990 would be
  // kept, ending at f1989.
  for (int i = 0; i < 10; ++i) map[fmt::format("a/node_modules/{}", i)] = 1;
  const auto kept = agents::clone::bounded_baseline(map);
  ASSERT_EQ(kept.size(), 2000u);
  EXPECT_EQ(kept.begin()->first, "f0000");
  EXPECT_EQ(std::prev(kept.end())->first, "f1999");
  auto in_place = map;
  agents::clone::bound_in_place(in_place);
  EXPECT_EQ(in_place, kept);
}

}  // namespace
