#include "agents-plugin/base/bounded_work/bounded_work.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace bounded_work {
namespace {

TEST(BoundedWork, ReleaseKeyLowersAndDropsAtOne) {
  std::map<std::string, std::uint64_t, std::less<>> running{{"two", 2}, {"one", 1}};
  release_key(running, "two");
  release_key(running, "one");
  release_key(running, "unknown");
  release_key(running, std::nullopt);
  EXPECT_EQ(running, (std::map<std::string, std::uint64_t, std::less<>>{{"two", 1}}));
  std::map<std::string, std::uint64_t, std::less<>> empty;
  release_key(empty, "two");
  EXPECT_TRUE(empty.empty());
}

TEST(BoundedWork, AThirdWalkWaitsForASlot) {
  Gate gate(2);
  std::optional<Permit> first(gate.acquire());
  Permit second = gate.acquire();
  std::atomic<bool> third_in{false};
  std::thread third([&] {
    Permit permit = gate.acquire();
    third_in = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(third_in.load());
  EXPECT_EQ(gate.in_use(), 2u);
  first.reset();
  third.join();
  EXPECT_TRUE(third_in.load());
  EXPECT_EQ(gate.in_use(), 1u);
  EXPECT_EQ(&disk_walk_gate(), &disk_walk_gate());
}

}  // namespace
}  // namespace bounded_work
