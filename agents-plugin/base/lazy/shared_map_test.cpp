/*
 * Checks what SharedMap answers on replacing, finding and removing entries, then that process_map
 * gives all threads one map per tag and loses no put.
 */
#include "agents-plugin/base/lazy/shared_map.hpp"

#include <latch>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lazy {
namespace {

TEST(SharedMap, PutGetTake) {
  SharedMap<std::string, int> map;
  EXPECT_EQ(map.put("a", 1), std::nullopt);
  EXPECT_EQ(map.put("b", 2), std::nullopt);
  EXPECT_EQ(map.put("a", 3), 1);  // the value replaced
  // The default std::less<> compares a string_view with the string keys directly, without building
  // a key.
  EXPECT_EQ(map.get(std::string_view("a")), 3);
  EXPECT_EQ(map.get("c"), std::nullopt);
  EXPECT_EQ(map.take("a"), 3);
  EXPECT_EQ(map.take("a"), std::nullopt);
  EXPECT_EQ(map.with([](auto& m) { return m.size(); }), 1u);
  const auto all = map.take_all();
  EXPECT_EQ(all.size(), 1u);
  EXPECT_EQ(all.at("b"), 2);
  EXPECT_EQ(map.size(), 0u);
}

// Tags only tell maps apart, so declared but undefined types are enough.
struct FirstTag;
struct SecondTag;

TEST(SharedMap, ProcessMapIsOneMapForAllThreads) {
  constexpr int kThreads = 8;
  constexpr int kKeys = 500;
  std::vector<SharedMap<std::string, int>*> seen(kThreads);
  // Releases the eight threads together, so that their first process_map calls can race to create
  // the map.
  std::latch start(kThreads);
  {
    // jthread joins when destroyed, so all puts are done when this block ends.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        auto& map = process_map<FirstTag, std::string, int>();
        seen[static_cast<std::size_t>(t)] = &map;
        // Keys such as "3/17" differ between threads, so 8 * 500 = 4000 entries must remain.
        for (int k = 0; k < kKeys; ++k) map.put(std::to_string(t) + "/" + std::to_string(k), k);
      });
    }
  }
  auto& map = process_map<FirstTag, std::string, int>();
  for (auto* s : seen) EXPECT_EQ(s, &map);
  EXPECT_EQ(map.size(), static_cast<std::size_t>(kThreads * kKeys));
  // Another owner's map is apart and starts empty.
  EXPECT_NE(static_cast<void*>(&process_map<SecondTag, std::string, int>()), static_cast<void*>(&map));
  EXPECT_EQ((process_map<SecondTag, std::string, int>().size()), 0u);
}

}  // namespace
}  // namespace lazy
