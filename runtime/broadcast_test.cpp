#include "runtime/broadcast.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <functional>
#include <vector>

#include "runtime/async.hpp"

namespace {

namespace asio = boost::asio;
using runtime::Closed;
using runtime::Empty;
using runtime::Lagged;

template <class T>
std::vector<runtime::TryRecv<T>> drain(runtime::BroadcastReceiver<T>& rx) {
  std::vector<runtime::TryRecv<T>> out;
  for (;;) {
    auto r = rx.try_recv();
    const bool stop = std::holds_alternative<Empty>(r) || std::holds_alternative<Closed>(r);
    out.push_back(std::move(r));
    if (stop) return out;
  }
}

using R = runtime::TryRecv<int>;

TEST(Broadcast, ReceiversSeeWhatWasSentAfterTheySubscribed) {
  runtime::Broadcast<int> tx(8);
  EXPECT_EQ(tx.send(0), 0u);  // nobody listens: dropped
  auto a = tx.subscribe();
  EXPECT_EQ(tx.send(1), 1u);
  auto b = tx.subscribe();
  EXPECT_EQ(tx.send(2), 2u);
  EXPECT_EQ(drain(a), (std::vector<R>{1, 2, Empty{}}));
  EXPECT_EQ(drain(b), (std::vector<R>{2, Empty{}}));
  EXPECT_EQ(tx.receiver_count(), 2u);
  { auto gone = std::move(b); }
  EXPECT_EQ(tx.receiver_count(), 1u);
  EXPECT_EQ(drain(b), (std::vector<R>{Closed{}}));  // a moved-from receiver receives nothing
}

// A batch reaches every receiver taken before it, whole, and none taken
// after; its answer tells the two apart by their positions.
TEST(Broadcast, ABatchReachesWholeTheReceiversTakenBeforeIt) {
  runtime::Broadcast<int> tx(8);
  EXPECT_EQ(tx.send_all({1, 2}), 0u);  // nobody listens: dropped, it reaches nobody
  auto a = tx.subscribe();
  tx.send(3);
  auto b = tx.subscribe();
  const std::uint64_t a_at = a.position();
  const std::uint64_t b_at = b.position();
  const std::uint64_t reach = tx.send_all({4, 5, 6});
  auto c = tx.subscribe();
  EXPECT_LT(a_at, reach);
  EXPECT_LT(b_at, reach);
  EXPECT_GE(c.position(), reach);
  EXPECT_EQ(drain(a), (std::vector<R>{3, 4, 5, 6, Empty{}}));
  EXPECT_EQ(drain(b), (std::vector<R>{4, 5, 6, Empty{}}));
  EXPECT_EQ(drain(c), (std::vector<R>{Empty{}}));
  tx.close();
  EXPECT_EQ(tx.send_all({7}), 0u);  // closed: c, taken before, was not handed it
  EXPECT_EQ(drain(c), (std::vector<R>{Closed{}}));
}

// A run sent from a vector its producer keeps: each value leaves the vector,
// and what the channel let go of to make room comes back in its place, for
// the producer to release; the receivers see the run as if sent one by one.
TEST(Broadcast, ARunSentFromAKeptVectorHandsBackWhatItPushedOut) {
  runtime::Broadcast<std::shared_ptr<int>> tx(2);
  auto rx = tx.subscribe();  // reads nothing yet: the channel keeps two values for it
  std::vector<std::shared_ptr<int>> run{std::make_shared<int>(1), std::make_shared<int>(2)};
  std::weak_ptr<int> first = run[0];
  EXPECT_EQ(tx.send_all_from(run), 2u);
  EXPECT_EQ(run, (std::vector<std::shared_ptr<int>>{nullptr, nullptr}));  // both went in, nothing came out
  run = {std::make_shared<int>(3), std::make_shared<int>(4)};
  tx.send_all_from(run);
  ASSERT_TRUE(run[0] && run[1]);
  EXPECT_EQ((std::vector<int>{*run[0], *run[1]}), (std::vector<int>{1, 2}));  // the two pushed out, in order
  run.clear();
  EXPECT_TRUE(first.expired());  // the producer's clear let go of the last copy
  std::vector<std::string> seen;
  for (const auto& got : drain(rx)) {
    if (const auto* lagged = std::get_if<Lagged>(&got)) seen.push_back("lagged " + std::to_string(lagged->missed));
    if (const auto* value = std::get_if<0>(&got)) seen.push_back(std::to_string(**value));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"lagged 2", "3", "4"}));
  tx.close();
  run = {std::make_shared<int>(5)};
  EXPECT_EQ(tx.send_all_from(run), 0u);  // closed: the run stays with its producer
  ASSERT_TRUE(run[0]);
  EXPECT_EQ(*run[0], 5);
}

TEST(Broadcast, ALaggingReceiverIsToldExactlyHowManyItMissed) {
  runtime::Broadcast<int> tx(4);
  auto fresh = tx.subscribe();
  auto partly = tx.subscribe();
  for (int i = 0; i < 3; ++i) tx.send(i);
  EXPECT_EQ(drain(partly), (std::vector<R>{0, 1, 2, Empty{}}));
  for (int i = 3; i < 10; ++i) tx.send(i);
  // Ten sent, four kept (6..9).
  EXPECT_EQ(drain(fresh), (std::vector<R>{Lagged{6}, 6, 7, 8, 9, Empty{}}));
  EXPECT_EQ(drain(partly), (std::vector<R>{Lagged{3}, 6, 7, 8, 9, Empty{}}));
  // Exactly at capacity nothing is lost.
  for (int i = 10; i < 14; ++i) tx.send(i);
  EXPECT_EQ(drain(fresh), (std::vector<R>{10, 11, 12, 13, Empty{}}));
}

TEST(Broadcast, AValueIsLetGoOnceEveryReceiverHasReadItOrLeft) {
  using Ptr = std::shared_ptr<int>;
  runtime::Broadcast<Ptr> tx(4);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  std::vector<std::weak_ptr<int>> sent;
  auto send = [&](int v) {
    auto p = std::make_shared<int>(v);
    sent.push_back(p);
    tx.send(std::move(p));
  };
  auto alive = [&] {
    std::vector<bool> out;
    for (const auto& w : sent) out.push_back(!w.expired());
    return out;
  };
  auto count_alive = [&] {
    return std::count_if(sent.begin(), sent.end(), [](const auto& w) { return !w.expired(); });
  };
  auto take = [](runtime::BroadcastReceiver<Ptr>& rx) {
    auto got = rx.try_recv();
    return std::holds_alternative<Ptr>(got) ? *std::get<Ptr>(got) : -1;
  };
  send(0);
  send(1);
  EXPECT_EQ(take(a), 0);
  EXPECT_EQ(alive(), (std::vector<bool>{true, true}));  // b has yet to read 0
  EXPECT_EQ(take(b), 0);
  EXPECT_EQ(alive(), (std::vector<bool>{false, true}));
  auto late = tx.subscribe();  // sees only what comes next
  send(2);
  EXPECT_EQ(take(a), 1);
  EXPECT_EQ(take(a), 2);
  EXPECT_EQ(alive(), (std::vector<bool>{false, true, true}));
  { auto gone = std::move(b); }  // b never read 1 or 2
  EXPECT_EQ(alive(), (std::vector<bool>{false, false, true}));  // late still has 2 to read
  EXPECT_EQ(take(late), 2);
  EXPECT_EQ(alive(), (std::vector<bool>{false, false, false}));

  // A receiver that lagged reads what is kept and lets it go; what it missed
  // went when it was overwritten.
  for (int v = 3; v < 9; ++v) send(v);  // a and late both fall behind by two
  EXPECT_EQ(count_alive(), 4);
  EXPECT_EQ(a.try_recv(), (runtime::TryRecv<Ptr>(Lagged{2})));
  for (int v = 5; v < 9; ++v) EXPECT_EQ(take(a), v);
  EXPECT_EQ(count_alive(), 4);  // late has not read them
  late = {};
  EXPECT_EQ(count_alive(), 0);
  // With one receiver left, each value goes as soon as it is read.
  send(9);
  EXPECT_FALSE(sent.back().expired());
  EXPECT_EQ(take(a), 9);
  EXPECT_TRUE(sent.back().expired());
  // What a receiver skips unread is let go of as if it had read it.
  auto skipper = tx.subscribe();
  send(10);
  send(11);
  EXPECT_EQ(take(a), 10);
  EXPECT_EQ(take(a), 11);
  EXPECT_EQ(count_alive(), 2);
  EXPECT_EQ(skipper.skip_to_newest(), 2u);
  EXPECT_EQ(count_alive(), 0);
}

TEST(Broadcast, SkippingToTheNewestLeavesTheOthersAndTheNextValueAlone) {
  runtime::Broadcast<int> tx(4);
  auto skipper = tx.subscribe();
  auto other = tx.subscribe();
  for (int i = 0; i < 6; ++i) tx.send(i);
  EXPECT_EQ(std::get<runtime::Lagged>(skipper.try_recv()).missed, 2u);
  EXPECT_EQ(skipper.skip_to_newest(), 4u);
  EXPECT_EQ(skipper.skip_to_newest(), 0u);
  tx.send(6);
  EXPECT_EQ(drain(skipper), (std::vector<R>{6, Empty{}}));
  EXPECT_EQ(drain(other), (std::vector<R>{Lagged{3}, 3, 4, 5, 6, Empty{}}));
}

TEST(Broadcast, ValuesTakenAtOnceKeepTheirOrderAndTheirCount) {
  runtime::Broadcast<int> tx(64);
  auto rx = tx.subscribe();
  auto other = tx.subscribe();
  for (int i = 0; i < 40; ++i) tx.send(i);
  ASSERT_EQ(rx.try_recv(), R(0));  // the next ones are taken with it
  EXPECT_EQ(rx.position(), 1u);
  // Taken values are safe from the sender; what was still in the channel is
  // missed, counted exactly, after the taken ones are handed out.
  for (int i = 40; i < 110; ++i) tx.send(i);
  std::vector<R> want;
  for (int i = 1; i < static_cast<int>(runtime::kTakeAtOnce); ++i) want.push_back(i);
  const int resumed = 110 - 64;
  want.push_back(Lagged{static_cast<std::uint64_t>(resumed) - runtime::kTakeAtOnce});
  for (int i = resumed; i < 110; ++i) want.push_back(i);
  want.push_back(Empty{});
  EXPECT_EQ(drain(rx), want);
  EXPECT_EQ(rx.position(), 110u);

  // A receiver holding taken values is ready at once, and skipping counts them.
  tx.send(110);
  tx.send(111);
  tx.send(112);
  ASSERT_EQ(rx.try_recv(), R(110));
  int woken = 0;
  EXPECT_EQ(rx.notify_when_ready([&] { ++woken; }), 0u);
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(rx.position(), 111u);
  EXPECT_EQ(rx.skip_to_newest(), 2u);
  EXPECT_EQ(rx.position(), 113u);
  EXPECT_EQ(rx.try_recv(), R(Empty{}));
  tx.send(113);
  EXPECT_EQ(drain(rx), (std::vector<R>{113, Empty{}}));

  // Moved, a receiver keeps what it has taken.
  ASSERT_EQ(std::get<Lagged>(other.try_recv()).missed, 114u - 64u);
  ASSERT_EQ(other.try_recv(), R(50));
  auto moved = std::move(other);
  EXPECT_EQ(moved.position(), 51u);
  EXPECT_EQ(moved.try_recv(), R(51));
}

TEST(Broadcast, ClosingDrainsThenReportsClosed) {
  auto tx = std::make_unique<runtime::Broadcast<std::string>>(4);
  auto rx = tx->subscribe();
  tx->send("a");
  tx->send("b");
  tx.reset();
  EXPECT_EQ(std::get<0>(rx.try_recv()), "a");
  EXPECT_EQ(std::get<0>(rx.try_recv()), "b");
  EXPECT_TRUE(std::holds_alternative<Closed>(rx.try_recv()));
  EXPECT_TRUE(std::holds_alternative<Closed>(rx.try_recv()));

  runtime::Broadcast<std::string> closed(2);
  auto late = closed.subscribe();
  closed.close();
  EXPECT_EQ(closed.send("x"), 0u);
  EXPECT_TRUE(std::holds_alternative<Closed>(late.try_recv()));
}

TEST(Broadcast, WakeUpsRunOnceOutsideTheLockAndCanBeWithdrawn) {
  runtime::Broadcast<int> tx(4);
  auto rx = tx.subscribe();
  int woken = 0;
  // The callback reads the channel: it would deadlock if it ran under the lock.
  R seen = Empty{};
  const auto ticket = rx.notify_when_ready([&] {
    ++woken;
    seen = rx.try_recv();
  });
  EXPECT_NE(ticket, 0u);
  EXPECT_EQ(woken, 0);
  tx.send(7);
  tx.send(8);
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(seen, R(7));
  EXPECT_FALSE(rx.cancel_wake(ticket));

  // Ready already: runs at once.
  EXPECT_EQ(rx.notify_when_ready([&] { ++woken; }), 0u);
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(rx.try_recv(), R(8));

  // Withdrawn, or its receiver gone: never runs.
  const auto withdrawn = rx.notify_when_ready([&] { ++woken; });
  EXPECT_TRUE(rx.cancel_wake(withdrawn));
  {
    auto other = tx.subscribe();
    other.notify_when_ready([&] { ++woken; });
  }
  tx.send(9);
  EXPECT_EQ(woken, 2);

  // Closing wakes a waiter.
  EXPECT_EQ(rx.try_recv(), R(9));
  rx.notify_when_ready([&] { ++woken; });
  tx.close();
  EXPECT_EQ(woken, 3);
}

TEST(Broadcast, AWakeBatchHoldsWakeUpsUntilItsOutermostScopeEnds) {
  runtime::Broadcast<int> tx(8);
  auto rx = tx.subscribe();
  std::vector<int> seen;
  // A waiter that reads everything there when woken, then waits again.
  std::function<void()> arm = [&] {
    rx.notify_when_ready([&] {
      for (R got = rx.try_recv(); std::holds_alternative<int>(got); got = rx.try_recv()) {
        seen.push_back(std::get<int>(got));
      }
      arm();
    });
  };
  arm();
  {
    runtime::WakeBatch outer;
    tx.send(1);
    {
      runtime::WakeBatch inner;
      tx.send(2);
    }
    tx.send(3);
    EXPECT_TRUE(seen.empty());  // nothing woken inside the batch
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));  // one wake-up for the burst
  tx.send(4);  // no batch: woken at once
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
  rx = {};
}

TEST(Broadcast, ManySendersAndDrainingReceiversLoseNothingUnaccounted) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 20000;
  runtime::Broadcast<std::uint64_t> tx(64);
  struct Tally {
    std::uint64_t received = 0;
    std::uint64_t missed = 0;
    bool in_order = true;
  };
  constexpr int kReceivers = 3;
  std::vector<runtime::BroadcastReceiver<std::uint64_t>> receivers;
  for (int i = 0; i < kReceivers; ++i) receivers.push_back(tx.subscribe());
  std::vector<Tally> tallies(kReceivers);

  std::vector<std::thread> threads;
  for (int r = 0; r < kReceivers; ++r) {
    threads.emplace_back([&, r] {
      auto& rx = receivers[r];
      Tally& t = tallies[r];
      std::vector<std::int64_t> last(kSenders, -1);
      std::binary_semaphore ready(0);
      for (;;) {
        auto got = rx.try_recv();
        if (auto* v = std::get_if<0>(&got)) {
          const auto sender = static_cast<std::size_t>(*v >> 32);
          const auto seq = static_cast<std::int64_t>(*v & 0xffffffffu);
          if (seq <= last[sender]) t.in_order = false;
          last[sender] = seq;
          ++t.received;
        } else if (auto* lag = std::get_if<Lagged>(&got)) {
          t.missed += lag->missed;
        } else if (std::holds_alternative<Closed>(got)) {
          return;
        } else {
          rx.notify_when_ready([&] { ready.release(); });
          ready.acquire();
        }
      }
    });
  }
  std::atomic<std::uint64_t> delivered{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (std::uint64_t i = 0; i < kPerSender; ++i) {
        if (tx.send((static_cast<std::uint64_t>(s) << 32) | i) == kReceivers) ++delivered;
      }
    });
  }
  for (auto& t : senders) t.join();
  tx.close();
  for (auto& t : threads) t.join();

  EXPECT_EQ(delivered.load(), static_cast<std::uint64_t>(kSenders) * kPerSender);
  for (const Tally& t : tallies) {
    EXPECT_TRUE(t.in_order);
    EXPECT_EQ(t.received + t.missed, static_cast<std::uint64_t>(kSenders) * kPerSender);
  }
}

// Runs the context until it has nothing left, with a deadline.
void run_briefly(asio::io_context& io) {
  io.restart();
  io.run_for(std::chrono::seconds(10));
}

TEST(BroadcastAsync, AnAwaitingCoroutineWakesOnSendFromAnotherThread) {
  asio::io_context io;
  runtime::Broadcast<int> tx(2);
  auto rx = tx.subscribe();
  std::vector<runtime::Recv<int>> got;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 4; ++i) got.push_back(co_await runtime::recv(rx));
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The receiver's coroutine ran first and is now suspended on an empty channel.
        std::thread([&] { tx.send(1); }).join();
        co_await asio::post(io, asio::use_awaitable);
        std::thread([&] {
          for (int v = 2; v <= 5; ++v) tx.send(v);  // overflows capacity 2
          tx.close();
        }).join();
      },
      asio::detached);
  run_briefly(io);

  using V = runtime::Recv<int>;
  EXPECT_EQ(got, (std::vector<V>{1, Lagged{2}, 4, 5}));
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got.push_back(co_await runtime::recv(rx)); }, asio::detached);
  run_briefly(io);
  EXPECT_EQ(got.back(), V(Closed{}));
}

TEST(BroadcastAsync, ACancelledWaitConsumesNothingAndFinishes) {
  asio::io_context io;
  runtime::Broadcast<int> tx(4);
  auto rx = tx.subscribe();
  asio::cancellation_signal cancel;
  std::exception_ptr outcome;
  bool finished = false;

  asio::co_spawn(io, runtime::recv(rx),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, runtime::Recv<int>) {
                   outcome = e;
                   finished = true;
                 }));
  io.poll();
  EXPECT_FALSE(finished);
  cancel.emit(asio::cancellation_type::terminal);
  run_briefly(io);
  ASSERT_TRUE(finished);
  ASSERT_TRUE(outcome);
  try {
    std::rethrow_exception(outcome);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted) << e.code().message();
  }

  tx.send(3);
  EXPECT_EQ(rx.try_recv(), R(3));
}


// ---- How a wake-up resumes its waiter ---------------------------------------

struct ResumeCase {
  const char* name;
  runtime::detail::WakeResume mode;
  bool from_strand;         // else the wake-up comes from a thread outside the context
  bool resumed_in_the_call; // the waiter ran before the wake-up call returned
};

TEST(AwaitableWake, ResumesAtOnceOnlyWhenAskedToAndOnTheWaitersStrand) {
  using runtime::detail::WakeResume;
  const ResumeCase cases[] = {
      {"queued, from the strand", WakeResume::queued, true, false},
      {"direct, from the strand", WakeResume::direct, true, true},
      {"queued, from another thread", WakeResume::queued, false, false},
      {"direct, from another thread", WakeResume::direct, false, false},
  };
  for (const ResumeCase& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    const asio::any_io_executor strand = asio::make_strand(io);
    std::optional<runtime::WakeFn> wake_fn;
    std::atomic<bool> resumed{false};
    std::atomic<bool> in_the_call{false};
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
          const runtime::detail::AwaitableWake wake(strand, c.mode);
          wake_fn.emplace(wake.callback());
          co_await wake.wait();
          resumed = true;
        },
        asio::detached);
    io.poll();
    ASSERT_TRUE(wake_fn.has_value());
    ASSERT_FALSE(resumed);
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
          if (c.from_strand) {
            (*wake_fn)();
            in_the_call = resumed.load();
          } else {
            std::thread([&] {
              (*wake_fn)();
              in_the_call = resumed.load();
            }).join();
          }
          co_return;
        },
        asio::detached);
    io.restart();
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(resumed);
    EXPECT_EQ(in_the_call, c.resumed_in_the_call);
  }
}

TEST(BroadcastAsync, DestroyingTheContextEndsACoroutineStillWaiting) {
  struct Guard {
    bool* destroyed;
    ~Guard() { *destroyed = true; }
  };
  runtime::Broadcast<int> tx(2);
  auto rx = tx.subscribe();
  bool destroyed = false;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const Guard guard{&destroyed};
          co_await runtime::recv(rx);
        },
        asio::detached);
    io.poll();
    ASSERT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);
  // The waiter's wake-up was withdrawn with it: sending afterwards is harmless.
  tx.send(1);
  EXPECT_EQ(rx.try_recv(), R(1));
}

}  // namespace
