// Settle latches: no latch answers at once, a settled one without waiting, a
// never settled one after its time-out, and a settle wakes the waiter; the
// engine pin keeps the first engine.
#include "agents-plugin/agents/state/new_thread/settle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace new_thread_testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SettleLatches, WaitAnswersUnregisteredSettledOrTimedOut) {
  new_thread::SettleLatches latches;

  auto start = Clock::now();
  EXPECT_EQ(latches.wait("a1", 60s), new_thread::SettleWait::unregistered);
  EXPECT_EQ(static_cast<int>(latches.wait("a1", 60s)), 0);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_FALSE(latches.holds("a1"));

  auto settled = latches.register_latch("a1");
  EXPECT_TRUE(latches.holds("a1"));
  settled->settle();
  start = Clock::now();
  EXPECT_EQ(latches.wait("a1", 60s), new_thread::SettleWait::settled);
  EXPECT_LT(Clock::now() - start, 5s);

  latches.register_latch("a2");
  start = Clock::now();
  EXPECT_EQ(latches.wait("a2", 100ms), new_thread::SettleWait::timed_out);
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_EQ(static_cast<int>(new_thread::SettleWait::timed_out), 2);
}

TEST(SettleLatches, SettleWakesTheWaiterOfItsOwnLatchOnly) {
  new_thread::SettleLatches latches;
  auto first = latches.register_latch("a1");

  // A waiter with no practical limit is woken by the settle.
  std::optional<new_thread::SettleWait> woken;
  std::jthread waiter([&] { woken = latches.wait("a1", std::chrono::nanoseconds::max()); });
  std::this_thread::sleep_for(20ms);
  const auto start = Clock::now();
  first->settle();
  waiter.join();
  EXPECT_EQ(woken, new_thread::SettleWait::settled);
  EXPECT_LT(Clock::now() - start, 5s);

  // A later launch's latch replaces the first; the old one settled says nothing of it.
  auto second = latches.register_latch("a1");
  EXPECT_NE(first, second);
  EXPECT_EQ(latches.wait("a1", 50ms), new_thread::SettleWait::timed_out);

  // The map is free while a waiter waits.
  std::jthread long_waiter([&] { woken = latches.wait("a1", 60s); });
  std::this_thread::sleep_for(20ms);
  auto other = latches.register_latch("a3");
  EXPECT_TRUE(latches.holds("a3"));
  second->settle();
  long_waiter.join();
  EXPECT_EQ(woken, new_thread::SettleWait::settled);
}

}  // namespace new_thread_testing
