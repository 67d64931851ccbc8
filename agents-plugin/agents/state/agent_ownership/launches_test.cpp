// The launches-in-flight counts and their guard: counted per agent while a
// guard lives, an entry only while its count is above zero, from many
// threads at once.
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "agents-plugin/agents/state/agent_ownership/effort_names.hpp"
#include "agents-plugin/agents/state/agent_ownership/launches.hpp"

namespace launches_testing {

using Counts = cleanup::LaunchesInFlight::Counts;

TEST(LaunchesInFlight, EachGuardCountsItsAgentUntilItGoes) {
  cleanup::LaunchesInFlight launches;
  std::optional<cleanup::LaunchInFlight> first(cleanup::LaunchInFlight::enter(launches, "a1"));
  std::optional<cleanup::LaunchInFlight> second(cleanup::LaunchInFlight::enter(launches, "a1"));
  const auto other = cleanup::LaunchInFlight::enter(launches, "b2");
  // Two guards of one agent add up in a single entry, while the other agent keeps its own.
  EXPECT_EQ(launches.counts(), (Counts{{"a1", 2}, {"b2", 1}}));
  first.reset();
  EXPECT_EQ(launches.count("a1"), 1u);
  // A moved guard counts once, and its moved-from self takes nothing back.
  std::optional<cleanup::LaunchInFlight> moved(std::move(*second));
  // The optional still contains the moved-from guard, so this runs its destructor; the count must
  // stay at 1 because the moved guard still lives.
  second.reset();
  EXPECT_EQ(launches.count("a1"), 1u);
  moved.reset();
  // Comparing the whole map shows that the entry of a1 is gone, which count() alone could not tell
  // from an entry at zero.
  EXPECT_EQ(launches.counts(), (Counts{{"b2", 1}}));
}

TEST(LaunchesInFlight, AGuardWhoseEntryVanishedGoesWithoutEffect) {
  cleanup::LaunchesInFlight launches;
  {
    const auto guard = cleanup::LaunchInFlight::enter(launches, "a1");
    // The guard is still alive here, so its destructor will later count out a key that is absent.
    launches.clear();
    EXPECT_EQ(launches.count("a1"), 0u);
  }
  EXPECT_TRUE(launches.counts().empty());  // not created again at zero
  launches.count_out("never");
  EXPECT_TRUE(launches.counts().empty());
}

TEST(LaunchesInFlight, GuardsTakenAndDroppedOnManyThreadsLeaveNothing) {
  cleanup::LaunchesInFlight launches;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&launches, t] {
      for (int i = 0; i < 2000; ++i) {
        const auto a = cleanup::LaunchInFlight::enter(launches, "a1");
        // All eight threads compete for a1, while odd ones share b2 and even ones c3, so entries
        // are created and erased over and over under contention.
        const auto b = cleanup::LaunchInFlight::enter(launches, t % 2 ? "b2" : "c3");
      }
    });
  }
  for (auto& t : threads) t.join();
  // Read after the joins, when every guard is gone; a count-out that was lost would leave an entry
  // behind.
  EXPECT_TRUE(launches.counts().empty());
}

TEST(EffortLevelNames, EveryLevelHasItsName) {
  const std::vector<std::pair<EffortLevel, std::string_view>> table{
      {EffortLevel::Default, "default"}, {EffortLevel::Low, "low"},   {EffortLevel::Medium, "medium"},
      {EffortLevel::High, "high"},       {EffortLevel::XHigh, "xhigh"}, {EffortLevel::Max, "max"},
      {EffortLevel::Unknown, "unknown"},
  };
  for (const auto& [level, name] : table) EXPECT_EQ(effort_level_name(level), name);
}

}  // namespace launches_testing
