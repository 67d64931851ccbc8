/*
 * Feeds timed sequences of updates to a coalescer and checks each answer. The times are passed in,
 * so nothing sleeps and the results do not depend on the machine's speed.
 */
#include "agents-plugin/hosts_and_terminals/distro/progress.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace distro_progress_test {

namespace {

using std::chrono::milliseconds;

TEST(ProgressCoalescer, AdmitsStepChangesAndThinsRepeats) {
  struct Update {
    const char* step;
    int at_ms;
    bool admitted;
  };
  struct Case {
    const char* name;
    std::vector<Update> updates;
  };
  // In the third case the drops at 100 and 200 leave the last time at 0, so 250 is exactly one
  // interval later and passes; 400 is only 150 after that and is dropped. In the fourth, 10 lies
  // before 1000 and 1249 is one millisecond short.
  const std::vector<Case> cases = {
      {"first update, repeat too soon, repeat after the interval",
       {{"install", 0, true}, {"install", 100, false}, {"install", 260, true}}},
      {"another step right after is admitted",
       {{"user", 0, true}, {"install", 1, true}, {"user", 2, true}}},
      {"dropped updates do not move the last time",
       {{"s", 0, true}, {"s", 100, false}, {"s", 200, false}, {"s", 250, true}, {"s", 400, false},
        {"s", 500, true}}},
      {"clock going backwards counts as no time passed",
       {{"s", 1000, true}, {"s", 10, false}, {"s", 1249, false}, {"s", 1250, true}}},
      {"steps compare byte for byte", {{"Install", 0, true}, {"install", 1, true}, {"install ", 2, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // State lasts from update to update, so each case needs its own coalescer.
    distro::ProgressCoalescer coalescer;
    const auto base = distro::ProgressCoalescer::Clock::time_point{} + std::chrono::hours(1);
    for (const Update& u : c.updates)
      EXPECT_EQ(coalescer.admit(u.step, base + milliseconds(u.at_ms)), u.admitted) << u.step << " at " << u.at_ms;
  }
}

// Time zero and an empty step equal the values a fresh object might be confused with; the missing
// last step is what marks the first update.
TEST(ProgressCoalescer, FirstUpdateIsAdmittedEvenAtTheClocksOrigin) {
  distro::ProgressCoalescer coalescer;
  EXPECT_TRUE(coalescer.admit("", distro::ProgressCoalescer::Clock::time_point{}));
  EXPECT_FALSE(coalescer.admit("", distro::ProgressCoalescer::Clock::time_point{}));
}

}  // namespace

}  // namespace distro_progress_test
