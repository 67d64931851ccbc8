/*
 * Checks the walk over hand-built projects and the order of the re-check's rules with fixed
 * numbers, so neither test needs a clock, an engine or a plug-in state.
 */
#include "agents-plugin/agents/threads/idle_reap/reap.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace idle_reap {
namespace {

TEST(ReapCandidates, EveryAgentInWorkspaceOrder) {
  // The middle project stays without agents, to show that the walk steps over it instead of ending
  // there.
  std::vector<workspace::Project> projects(3);
  projects[0].id = "p1";
  projects[0].name = "Shown Name";
  projects[0].agents.resize(2);
  projects[0].agents[0].id = "a1";
  projects[0].agents[0].created_at = 100;
  projects[0].agents[0].last_active_at = 150;
  projects[0].agents[1].id = "a2";
  projects[0].agents[1].created_at = 200;
  projects[0].agents[1].host_id = "h1";
  projects[1].id = "empty";
  projects[2].id = "p3";
  projects[2].agents.resize(1);
  projects[2].agents[0].id = "a3";

  std::vector<ReapCandidate> got;
  // The walk lives in the loop's first part and `c` is pulled anew each round; the loop ends at
  // the first empty result.
  for (auto walk = reap_candidates(projects); auto c = walk.next();) got.push_back(*c);
  EXPECT_EQ(got, (std::vector<ReapCandidate>{{150, "a1", "vantory-p1-a1", 100, false},
                                             {std::nullopt, "a2", "vantory-p1-a2", 200, true},
                                             {std::nullopt, "a3", "vantory-p3-a3", 0, false}}));
}

// The base row is idle for 10000 - 1000 = 9000 s against a limit of 600, so it may be released.
// Cases that break several rules at once pin down which one is reported.
TEST(ReapRecheck, FirstRuleThatAppliesGivesTheReason) {
  constexpr std::int64_t kNow = 10'000;
  constexpr std::int64_t kLimit = 600;
  // Idle long enough, live, local, idle state, nothing running, not shown.
  const FreshRow idle{1'000, 50, "", true, false, false, false};
  // Changes a copy, so each case differs from `idle` only in the fields it names.
  auto with = [&](auto change) {
    FreshRow row = idle;
    change(row);
    return row;
  };
  // Without a stamp the creation time decides: 9900 gives 100 s and spares the agent, while the
  // base row's 50 gives 9950 s and does not. The INT64_MIN stamp makes the subtraction overflow;
  // it must saturate to a very long idle time, not wrap to a negative one that would spare the
  // agent.
  struct Case {
    const char* name;
    bool first_had_stamp;
    std::int64_t first_stamp;
    FreshRow row;
    std::optional<std::string_view> want;
  } cases[] = {
      {"all quiet", true, 1'000, idle, std::nullopt},
      {"first pass had no stamp", false, 0,
       with([](FreshRow& r) { r.remote = true, r.state = "busy", r.live = false; }), "activity-advanced-mid-pass"},
      {"stamp moved on", true, 999, idle, "activity-advanced-mid-pass"},
      {"older stamp than the first pass", true, 1'001, idle, std::nullopt},
      {"exactly the limit, live", true, 9'400, with([](FreshRow& r) { r.last_activity = 9'400; }),
       "activity-advanced-mid-pass"},
      {"exactly the limit, gone", true, 9'400, with([](FreshRow& r) { r.last_activity = 9'400, r.live = false; }),
       "session-gone-mid-pass"},
      {"one second past the limit", true, 9'399, with([](FreshRow& r) { r.last_activity = 9'399; }), std::nullopt},
      {"no stamp: creation time is recent", false, 0,
       with([](FreshRow& r) { r.last_activity.reset(), r.fallback = 9'900; }), "activity-advanced-mid-pass"},
      {"no stamp: creation time is old", false, 0, with([](FreshRow& r) { r.last_activity.reset(); }), std::nullopt},
      {"remote and gone", true, 1'000, with([](FreshRow& r) { r.remote = true, r.live = false; }), "remote-skipped"},
      {"gone", true, 1'000, with([](FreshRow& r) { r.live = false; }), "session-gone-mid-pass"},
      {"attention before busy work", true, 1'000,
       with([](FreshRow& r) { r.state = "attention", r.background = true; }), "attention-mid-pass"},
      {"busy and on screen", true, 1'000, with([](FreshRow& r) { r.state = "busy", r.on_screen = true; }),
       "busy-mid-pass"},
      {"background work", true, 1'000, with([](FreshRow& r) { r.background = true, r.on_screen = true; }),
       "bg-running-mid-pass"},
      {"on screen", true, 1'000, with([](FreshRow& r) { r.on_screen = true; }), "on-screen-mid-pass"},
      {"stamp from the far past", true, INT64_MIN, with([](FreshRow& r) { r.last_activity = INT64_MIN; }),
       std::nullopt},
  };
  // The case's name is printed on a failure, since the reasons alone repeat between cases.
  for (const Case& c : cases)
    EXPECT_EQ(reap_recheck_reason(c.first_had_stamp, c.first_stamp, c.row, kNow, kLimit), c.want) << c.name;
}

}  // namespace
}  // namespace idle_reap
