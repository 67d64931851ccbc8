/*
 * Checks the step list with made-up time points, which make the expected milliseconds exact, and
 * the process's age against the live /proc entry, where only bounds can be tested.
 */
#include "app/api/startup_steps.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using api::StartupSteps;

TEST(StartupSteps, StepsKeepTheirFirstTimeInTheOrderTheyCame) {
  const StartupSteps::Clock::time_point origin{};
  StartupSteps steps(origin);
  steps.mark("main", origin + 12ms);
  steps.mark("gtk", origin + 140ms);
  steps.mark("main", origin + 900ms);  // a step passed again keeps its first time
  steps.mark("shown", origin + 1500ms);
  EXPECT_TRUE(steps.has("gtk"));
  EXPECT_FALSE(steps.has("drawn"));
  EXPECT_EQ(steps.fields(), "main_ms=12 gtk_ms=140 shown_ms=1500");
  // With no steps the text is empty, without a stray separator.
  EXPECT_EQ(StartupSteps(origin).fields(), "");
}

TEST(StartupSteps, TheLineIsWrittenOnce) {
  StartupSteps steps(StartupSteps::Clock::now());
  EXPECT_TRUE(steps.take_log_turn());
  EXPECT_FALSE(steps.take_log_turn());
}

TEST(StartupSteps, TheProcessStartIsThisTestsOwn) {
  // read from /proc/self/stat: a misread field gives an age of days or none
  const auto age = api::process_age();
  ASSERT_TRUE(age.has_value());
  EXPECT_GE(*age, 0ns);
  // The limit is loose enough for a slow run, yet catches a wrong field or unit that yields a
  // large age.
  EXPECT_LT(*age, 10min);
  const auto start = StartupSteps::process_start();
  // The clock is read again after process_start, so even an age of zero satisfies this.
  EXPECT_LE(start, StartupSteps::Clock::now());
  EXPECT_GT(start, StartupSteps::Clock::now() - 10min);
}

}  // namespace
