/*
 * Runs idle_settle_candidates twice over one table of agents with the default settle time of 300
 * seconds, first with the exclusions in place and then without them.
 */
#include "agents-plugin/engine_link/corrald_client/state/idle_settle.hpp"

#include <gtest/gtest.h>

namespace idle_settle_test {

namespace {

namespace cc = corrald_client;
using namespace std::chrono;

TEST(IdleSettleCandidates, BusyForFiveMinutesAndNotHeldOtherwise) {
  const cc::Instant now = cc::Instant{} + hours(10);
  const cc::IdMap<std::string_view> statuses{
      {"at-300", "busy"},  {"at-299", "busy"},    {"long-ago", "busy"}, {"no-time", "busy"},
      {"idle", "idle"},    {"Busy", "Busy"},      {"first-set", "busy"}, {"second-set", "busy"},
      {"workflow", "busy"}, {"future", "busy"},
  };
  // no-time has no entry here, at-299 is one second short, and future has an age of -5 seconds, so
  // both calls leave out all three.
  const cc::IdMap<cc::Instant> at{
      {"at-300", now - seconds(300)},   {"at-299", now - seconds(299)},   {"long-ago", now - hours(2)},
      {"idle", now - hours(2)},         {"Busy", now - hours(2)},         {"first-set", now - hours(2)},
      {"second-set", now - hours(2)},   {"workflow", now - hours(2)},     {"future", now + seconds(5)},
  };
  const auto workflow = [](std::string_view agent) { return agent == "workflow"; };
  EXPECT_EQ(cc::idle_settle_candidates(statuses, {"first-set"}, workflow, {"second-set"}, at, now),
            (std::vector<std::string>{"at-300", "long-ago"}));
  // first-set, second-set and workflow come back once the sets and the predicate are empty, so
  // nothing else was holding them out.
  EXPECT_EQ(cc::idle_settle_candidates(statuses, {}, {}, {}, at, now),
            (std::vector<std::string>{"at-300", "first-set", "long-ago", "second-set", "workflow"}));
}

}  // namespace

}  // namespace idle_settle_test
