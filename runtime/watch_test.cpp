/*
 * Tests the watch channel on one thread, between two threads and through its awaitable form. The
 * checks rest on the core's version counter: a receiver sees a change while its own mark differs
 * from that counter, whatever the values are. The awaitable tests drive an io_context on the test
 * thread, so the order in which coroutines suspend and resume decides what each wait reports.
 */
#include "runtime/watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async.hpp"

namespace {

namespace asio = boost::asio;

TEST(Watch, ReceiversSeeTheLatestValueAndWhetherItChanged) {
  runtime::Watch<std::uint64_t> count(0);
  auto rx = count.subscribe();
  EXPECT_FALSE(rx.has_changed());
  count.set(1);
  count.set(2);
  count.set(3);
  EXPECT_EQ(count.get(), 3u);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.get(), 3u);
  EXPECT_TRUE(rx.has_changed());  // get alone does not mark
  EXPECT_EQ(rx.get_and_mark(), 3u);
  EXPECT_FALSE(rx.has_changed());
  count.set(3);  // republishing the same value is a change
  EXPECT_TRUE(rx.has_changed());

  auto later = count.subscribe();
  // Four sets have made the version 4, and a new receiver starts with that version as seen,
  // although rx still stands at 3.
  EXPECT_FALSE(later.has_changed());
  EXPECT_EQ(later.get(), 3u);
}

TEST(Watch, WakeUpsRunOnSetAndCloseAndCanBeWithdrawn) {
  auto w = std::make_unique<runtime::Watch<int>>(0);
  auto rx = w->subscribe();
  int woken = 0;
  int seen = -1;
  // The callback reads the watch: it would deadlock if it ran under the lock.
  const auto ticket = rx.notify_when_changed([&] {
    ++woken;
    seen = rx.get_and_mark();
  });
  EXPECT_NE(ticket, 0u);
  w->set(5);
  // The first set took the one-shot callback off the list, so this one wakes nobody and leaves
  // version 2 unseen against a mark of 1.
  w->set(6);
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(seen, 5);
  EXPECT_EQ(rx.notify_when_changed([&] { ++woken; }), 0u);  // 6 is unseen: at once
  EXPECT_EQ(woken, 2);
  rx.get_and_mark();

  const auto withdrawn = rx.notify_when_changed([&] { ++woken; });
  EXPECT_TRUE(rx.cancel_wake(withdrawn));
  w->set(7);
  EXPECT_EQ(woken, 2);
  // With 7 left unseen, the next registration would fire at once instead of waiting for the close.
  rx.get_and_mark();

  rx.notify_when_changed([&] { ++woken; });
  w.reset();
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(rx.closed());
  EXPECT_EQ(rx.get(), 7);
}

TEST(Watch, AWatcherOnAnotherThreadEndsOnTheLastValue) {
  constexpr int kLast = 20000;
  runtime::Watch<int> w(0);
  auto rx = w.subscribe();
  bool monotonic = true;
  int final_value = -1;
  std::thread watcher([&] {
    std::binary_semaphore ready(0);
    int last = 0;
    for (;;) {
      if (rx.has_changed()) {
        const int v = rx.get_and_mark();
        if (v < last) monotonic = false;
        last = v;
        if (v == kLast) break;
        continue;
      }
      // A set that lands after the has_changed check is not lost: the version already differs, so
      // the callback runs right here and the acquire below returns immediately.
      rx.notify_when_changed([&] { ready.release(); });
      ready.acquire();
    }
    final_value = last;
  });
  for (int i = 1; i <= kLast; ++i) w.set(i);
  // The join also makes the watcher's writes to the plain locals visible before they are read.
  watcher.join();
  EXPECT_TRUE(monotonic);
  EXPECT_EQ(final_value, kLast);
}

TEST(WatchAsync, AwaitingWakesOnSetAndEndsOnClose) {
  asio::io_context io;
  auto w = std::make_unique<runtime::Watch<std::string>>("start");
  auto rx = w->subscribe();
  std::vector<std::optional<std::string>> got;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) got.push_back(co_await runtime::next_change(rx));
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::thread([&] { w->set("one"); }).join();
        // Requeues this coroutine behind work already posted to io, giving the reader its turn to
        // take "one" before "two" replaces it.
        co_await asio::post(io, asio::use_awaitable);
        // Joining blocks the thread that runs io, so the reader resumes after both sets and the
        // close. It then gets "three", and its last wait ends with nullopt.
        std::thread([&] {
          w->set("two");
          w->set("three");  // only the latest is reported
          w.reset();        // the change before the close still arrives
        }).join();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));

  EXPECT_EQ(got, (std::vector<std::optional<std::string>>{"one", "three", std::nullopt}));
}

TEST(WatchAsync, ACancelledWaitLeavesTheChangeUnseen) {
  asio::io_context io;
  runtime::Watch<int> w(0);
  auto rx = w.subscribe();
  asio::cancellation_signal cancel;
  std::exception_ptr outcome;
  bool finished = false;
  asio::co_spawn(io, runtime::next_change(rx),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::optional<int>) {
                   outcome = e;
                   finished = true;
                 }));
  // Runs the coroutine up to its wait, so that the cancellation reaches a pending operation.
  io.poll();
  EXPECT_FALSE(finished);
  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(finished);
  ASSERT_TRUE(outcome);
  try {
    std::rethrow_exception(outcome);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted) << e.code().message();
  }
  w.set(4);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.get_and_mark(), 4);
}

}  // namespace
