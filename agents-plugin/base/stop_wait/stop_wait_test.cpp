#include "agents-plugin/base/stop_wait/stop_wait.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace stop_wait_test {

namespace {

using namespace std::chrono_literals;
using stop_wait::wait_or_stop;

TEST(StopWait, AWholeWaitPassesAndAStopEndsItAtOnce) {
  std::stop_source idle;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_or_stop(idle.get_token(), 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);

  std::stop_source asked;
  asked.request_stop();
  EXPECT_FALSE(wait_or_stop(asked.get_token(), 60s));

  // A stop asked while the wait runs ends it long before its length.
  std::stop_source later;
  std::jthread stopper([&later] {
    std::this_thread::sleep_for(20ms);
    later.request_stop();
  });
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_or_stop(later.get_token(), 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 10s);

  // A token without a source can never be stopped: the wait runs out.
  EXPECT_TRUE(wait_or_stop(std::stop_token{}, 1ms));
}

}  // namespace

}  // namespace stop_wait_test
