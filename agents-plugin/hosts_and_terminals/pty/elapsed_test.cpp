#include "agents-plugin/hosts_and_terminals/pty/elapsed.hpp"

#include <gtest/gtest.h>

namespace elapsed_test {

namespace {

using namespace std::chrono;

TEST(PtyElapsed, WholeMillisecondsRoundedDownAndNeverNegative) {
  const steady_clock::time_point t0{seconds(1000)};
  struct Case {
    nanoseconds later;
    std::uint64_t want;
  };
  for (const Case& c : {Case{nanoseconds(1'999'900'000), 1999}, Case{nanoseconds(999'999), 0},
                        Case{nanoseconds(1'000'000), 1}, Case{nanoseconds(0), 0}, Case{nanoseconds(-5'000'000), 0}}) {
    EXPECT_EQ(static_cast<std::uint64_t>(pty::elapsed_ms(t0 + c.later, t0)), c.want) << c.later.count();
  }
}

}  // namespace

}  // namespace elapsed_test
