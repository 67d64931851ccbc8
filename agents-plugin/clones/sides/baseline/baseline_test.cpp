#include "agents-plugin/clones/sides/baseline/baseline.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

namespace clone_baseline_test {

namespace {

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
  EXPECT_FALSE(map.contains("a/"));
  EXPECT_EQ(map.find("zz"), map.end());
  map.erase(map.find("a/z"));
  EXPECT_EQ(map.size(), 3u);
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
  auto in_place = map;
  agents::clone::bound_in_place(in_place);
  EXPECT_EQ(in_place, kept);
  // A path added to a bounded baseline is tested again when it is walked.
  in_place["a/node_modules/new"] = 9;
  in_place["a"] = 9;
  std::vector<std::string> walked;
  agents::clone::for_each_bounded(in_place, [&walked](const std::string& p, std::uint64_t) { walked.push_back(p); });
  ASSERT_EQ(walked.size(), 2000u);
  EXPECT_EQ(walked.front(), "a");
  EXPECT_EQ(walked.back(), "f1998");
}

}  // namespace

}  // namespace clone_baseline_test
