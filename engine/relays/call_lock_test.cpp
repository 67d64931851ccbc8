/*
 * Exercises CallLock with coroutines on io_contexts that the tests drive by hand on one thread.
 * Each waiter runs take(), which records its result in a shared Outcome and either drops the guard
 * or parks it for the test. Calling poll() lets a coroutine run up to its wait, so the tests
 * decide who is queued before the lock is released.
 */
#include "engine/relays/call_lock.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using browser_relay::CallLock;
using Clock = std::chrono::steady_clock;

struct Outcome {
  // Tells a wait that ended without the lock (done, not locked) from a coroutine that never
  // resumed (not done).
  bool done = false;
  bool locked = false;
  Clock::time_point at{};
};

// Waits for the lock until `deadline`; on success keeps it for `keep`
// (nullptr: lets it go at once).
asio::awaitable<void> take(std::shared_ptr<CallLock> lock, Clock::time_point deadline,
                           std::shared_ptr<Outcome> out, std::shared_ptr<std::vector<int>> order, int who,
                           std::shared_ptr<std::optional<CallLock::Guard>> keep) {
  std::optional<CallLock::Guard> guard = co_await lock->lock_until(deadline);
  out->done = true;
  out->locked = guard.has_value();
  out->at = Clock::now();
  if (guard && order) order->push_back(who);
  // Without `keep`, the guard dies with this frame, which hands the lock to the next waiter.
  if (guard && keep) *keep = std::move(guard);
}

TEST(CallLock, WaitersAreServedInTheOrderTheyAsked) {
  asio::io_context io;
  auto lock = CallLock::create();
  std::optional<CallLock::Guard> first = lock->try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(lock->try_lock());

  auto order = std::make_shared<std::vector<int>>();
  std::vector<std::shared_ptr<Outcome>> outs;
  for (int who = 0; who < 4; ++who) {
    outs.push_back(std::make_shared<Outcome>());
    asio::co_spawn(io, take(lock, Clock::now() + std::chrono::seconds(10), outs.back(), order, who, nullptr),
                   asio::detached);
    // Runs the new coroutine until it is queued, so that the queue order matches `who`.
    io.poll();
  }
  EXPECT_EQ(lock->waiting(), 4u);
  // A newcomer never jumps the queue, even with the lock free for an instant.
  first->reset();
  // The reset gave the lock straight to waiter 0, which has not run yet, so it still counts as
  // held.
  EXPECT_FALSE(lock->try_lock());
  io.run();
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(lock->locked());
  EXPECT_TRUE(lock->try_lock());
}

TEST(CallLock, AWaiterGivesUpAtItsDeadlineAndTheNextOneStillGetsTheLock) {
  asio::io_context io;
  auto lock = CallLock::create();
  std::optional<CallLock::Guard> holder = lock->try_lock();
  const Clock::time_point start = Clock::now();
  auto early = std::make_shared<Outcome>();
  auto late = std::make_shared<Outcome>();
  auto kept = std::make_shared<std::optional<CallLock::Guard>>();
  asio::co_spawn(io, take(lock, start + std::chrono::milliseconds(100), early, nullptr, 0, nullptr), asio::detached);
  asio::co_spawn(io, take(lock, start + std::chrono::seconds(10), late, nullptr, 1, kept), asio::detached);

  while (!early->done) io.run_one();
  EXPECT_FALSE(early->locked);
  EXPECT_GE(early->at - start, std::chrono::milliseconds(100));
  EXPECT_LT(early->at - start, std::chrono::seconds(5));
  // The early waiter has left the queue; only the late one remains.
  EXPECT_EQ(lock->waiting(), 1u);

  holder->reset();
  io.run();
  EXPECT_TRUE(late->locked);
  EXPECT_TRUE(lock->locked());
  kept->reset();
  EXPECT_FALSE(lock->locked());
}

TEST(CallLock, AWaiterEndedAfterTheHandOverPassesTheLockOn) {
  auto lock = CallLock::create();
  std::optional<CallLock::Guard> holder = lock->try_lock();
  auto gone = std::make_shared<Outcome>();
  auto next = std::make_shared<Outcome>();
  asio::io_context next_io;
  {
    // Destroying this context at the end of the block destroys the suspended frame, whose ticket
    // then passes the lock on.
    asio::io_context doomed_io;
    asio::co_spawn(doomed_io, take(lock, Clock::now() + std::chrono::seconds(10), gone, nullptr, 0, nullptr),
                   asio::detached);
    doomed_io.poll();
    asio::co_spawn(next_io, take(lock, Clock::now() + std::chrono::seconds(10), next, nullptr, 1, nullptr),
                   asio::detached);
    next_io.poll();
    ASSERT_EQ(lock->waiting(), 2u);
    // The lock goes to the first waiter, whose coroutine is destroyed with
    // its context before it ever runs again.
    holder->reset();
    // The release took the first waiter off the queue, so only the one on next_io is counted.
    EXPECT_EQ(lock->waiting(), 1u);
  }
  EXPECT_FALSE(gone->done);
  next_io.run();
  EXPECT_TRUE(next->locked);
  EXPECT_FALSE(lock->locked());
}

}  // namespace
