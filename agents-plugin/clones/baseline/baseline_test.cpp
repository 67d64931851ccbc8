/*
 * Covers the build-directory check, the fingerprint map and the 2000-entry bound that relies on
 * both. The path tests combine a fixed table with generated paths that shift a name byte by byte.
 * The map test mixes assign and operator[] to show that both write to the same ordered entries.
 * The last test also edits a map that was already cut, since the bound has to hold at each walk.
 */
#include "agents-plugin/clones/baseline/baseline.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

namespace clone_baseline_test {

namespace {

TEST(OutsideBuildDirs, ComparesWholeComponentsExactly) {
  // The longer rows move the name around a word boundary: after "abcdefg/" it starts at byte 8,
  // after "abcdefgh/" at byte 9. The last component counts too, so a bare "target" is refused.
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
    // Only the last byte differs ("ou#"), so a comparison that stops one byte early fails here.
    miss.back() = '#';
    for (std::size_t before = 0; before < 20; ++before)
      for (std::size_t after = 0; after < 20; ++after) {
        // `before` is the head's full length, slash included, and so the byte offset of the name:
        // 1 gives "/", 8 gives seven letters and a slash.
        const std::string head = before == 0 ? "" : std::string(before - 1, 'a') + "/";
        const std::string tail = after == 0 ? "" : "/" + std::string(after - 1, 'z');
        const std::string hit = head + std::string(name) + tail;
        EXPECT_FALSE(agents::clone::outside_build_dirs(hit)) << hit;
        EXPECT_TRUE(agents::clone::outside_build_dirs(head + miss + tail)) << head + miss + tail;
      }
  }
}

TEST(Fingerprints, KeepsPathsInByteOrderAndTheLastValueOfARepeatedPath) {
  agents::clone::Fingerprints map;
  map.assign("b", 1);
  map.assign("a/z", 2);
  map.assign("c", 3);
  map["a"] = 4;
  map.assign("b", 5);
  map["c"] = 6;
  const std::vector<std::pair<std::string, std::uint64_t>> want = {{"a", 4}, {"a/z", 2}, {"b", 5}, {"c", 6}};
  EXPECT_EQ(std::vector(map.begin(), map.end()), want);
  EXPECT_TRUE(map.contains("a/z"));
  // "a/" is merely a prefix of the stored "a/z" and must not match it.
  EXPECT_FALSE(map.contains("a/"));
  EXPECT_EQ(map.find("zz"), map.end());
  map.erase(map.find("a/z"));
  EXPECT_EQ(map.size(), 3u);
  // Reading a missing path inserts it with 0, so the size has to be checked before this line.
  EXPECT_EQ(map["d"], 0u);
  EXPECT_EQ(std::prev(map.end())->first, "d");
}

TEST(BoundedBaseline, KeepsTheSmallest2000OrdinaryPaths) {
  agents::clone::Fingerprints map;
  for (int i = 0; i < 3000; ++i) map[fmt::format("f{:04}", i)] = static_cast<std::uint64_t>(i);
  for (int i = 0; i < 10; ++i) map[fmt::format("a/node_modules/{}", i)] = 1;
  const auto kept = agents::clone::bounded_baseline(map);
  ASSERT_EQ(kept.size(), 2000u);
  EXPECT_EQ(kept.begin()->first, "f0000");
  EXPECT_EQ(std::prev(kept.end())->first, "f1999");
  // Copied before the cut, so both forms start from the same 3010 entries.
  auto in_place = map;
  agents::clone::bound_in_place(in_place);
  EXPECT_EQ(in_place, kept);
  // A path added to a bounded baseline is tested again when it is walked.
  in_place["a/node_modules/new"] = 9;
  in_place["a"] = 9;
  std::vector<std::string> walked;
  agents::clone::for_each_bounded(in_place, [&walked](const std::string& p, std::uint64_t) { walked.push_back(p); });
  // The map now holds 2002 entries. The node_modules one is skipped and "a" takes the first place,
  // leaving 1999 for f0000 to f1998.
  ASSERT_EQ(walked.size(), 2000u);
  EXPECT_EQ(walked.front(), "a");
  EXPECT_EQ(walked.back(), "f1998");
}

}  // namespace

}  // namespace clone_baseline_test
