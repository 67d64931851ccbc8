// Release tickets and the retry pass over unconfirmed children, with child
// handles that have no process behind them (pid 0 is never signalled): a
// handle marked reaped is confirmed at once, an unreaped one runs through the
// three steps and stays unconfirmed.
#include "engine/server/lifecycle/release_tickets.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/child/child_test_support.hpp"
#include "engine/server/lifecycle/shared.hpp"
#include "engine/server/test_support.hpp"
#include "testing/process.hpp"

namespace {

using namespace std::chrono_literals;
using server::ChildPtr;
using server::ReleaseTicket;
using server_test::LogCapture;

// A process-less child whose release steps wait 20 ms each.
ChildPtr quick_child(std::string agent, bool reaped) {
  ChildPtr child = server_test::make_child(std::move(agent), /*alive=*/false);
  // An unreaped child waits out three steps of 20 ms, about 60 ms in all, which stays far below
  // the 5 s and 10 s limits of wait() and retry().
  child->config.release = {20ms, 20ms, 20ms, 0ms};
  child->reaped->set(reaped);
  return child;
}

// Members are destroyed in reverse order: the runner goes first, then the shared state whose `io`
// points into it, and the log capture last. Keep runner_ declared after shared_.
class ReleaseTicketTest : public ::testing::Test {
 protected:
  ReleaseTicketTest() { shared_->io.fill(&runner_.io); }

  // The ticket leaves the lock as the return value of with(), so it ends in the caller's hands,
  // after `releases_in_flight` has been let go.
  ReleaseTicket open(const ChildPtr& child) {
    return shared_->releases_in_flight.with(
        [&](std::vector<server::ReleaseInFlight>& in_flight) { return server::begin_child_release(*shared_, in_flight, child); });
  }
  // A further receiver of the child's in-flight release, as a joining request takes it.
  server::ReleaseWaiter join(const ChildPtr& child) {
    std::optional<server::ReleaseWaiter> found =
        shared_->releases_in_flight.with([&](std::vector<server::ReleaseInFlight>& in_flight) {
          std::optional<server::ReleaseWaiter> out;
          for (auto& entry : in_flight) {
            // The receiver is cloned under the lock, so the entry keeps its own. Should a child
            // have several entries, the last one wins.
            if (entry.child == child) out.emplace(entry.outcome.clone());
          }
          return out;
        });
    return std::move(found.value());  // throws, failing the test, when nothing is in flight
  }
  // The outcome, or none when the wait did not complete within 5 s.
  std::optional<bool> wait(server::ReleaseWaiter waiter) {
    // The coroutine runs on the runner's io_context while the test thread blocks on the future, so
    // this must not be called from a task on that io_context.
    auto done = boost::asio::co_spawn(runner_.io, server::wait_release(std::move(waiter)), boost::asio::use_future);
    // An empty optional equals neither true nor false, so a timeout fails a check against either
    // verdict instead of passing for "unconfirmed".
    if (done.wait_for(5s) != std::future_status::ready) return std::nullopt;
    return done.get();
  }
  void retry(bool only_reaped) {
    auto done = boost::asio::co_spawn(runner_.io, server::retry_unconfirmed_releases(shared_, only_reaped),
                                      boost::asio::use_future);
    // A failed ASSERT returns from this helper but not from the calling test, which goes on with
    // its own checks.
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    // Rethrows whatever exception ended the retry pass.
    done.get();
  }
  std::vector<ChildPtr> unconfirmed() const { return shared_->unconfirmed_releases.copy(); }
  std::size_t in_flight() const { return shared_->releases_in_flight.with([](const auto& l) { return l.size(); }); }

  LogCapture log_;
  std::shared_ptr<server::Shared> shared_ = server_test::make_shared_state();
  child_test::IoRunner runner_;
};

TEST_F(ReleaseTicketTest, ADroppedTicketAnswersUnconfirmedAndListsTheChildOnce) {
  const ChildPtr child = quick_child("a1", false);
  // Listed already by an earlier release: listing it again keeps one entry.
  server::note_unconfirmed_release(*shared_, child);
  server::note_unconfirmed_release(*shared_, child);
  ASSERT_EQ(unconfirmed().size(), 1u);

  // Held in an optional so that the test can end the ticket at a chosen moment with reset().
  std::optional<ReleaseTicket> ticket = open(child);
  EXPECT_EQ(shared_->releases_in_flight_count.load(), 1u);
  EXPECT_EQ(in_flight(), 1u);
  // Both receivers are taken while the ticket is open: its end removes the in-flight entry, and
  // join() would then find nothing.
  server::ReleaseWaiter joined = join(child);
  server::ReleaseWaiter own = ticket->waiter();

  ticket.reset();  // the release task went away before it decided
  // The ticket's destructor does this bookkeeping itself, so the count and the list can be checked
  // without waiting.
  EXPECT_EQ(shared_->releases_in_flight_count.load(), 0u);
  EXPECT_EQ(in_flight(), 0u);
  EXPECT_EQ(unconfirmed(), std::vector<ChildPtr>{child});
  EXPECT_EQ(wait(std::move(joined)), false);
  EXPECT_EQ(wait(std::move(own)), false);
}

TEST_F(ReleaseTicketTest, EveryWaiterHearsTheVerdictAndTheListFollowsIt) {
  struct Case {
    const char* name;
    bool reaped;         // the exit is seen at once, or never
    bool listed_before;  // an earlier release of it ended unconfirmed
    bool confirmed;
  };
  // The first case starts listed and must end off the list; the second starts unlisted and must be
  // added; the third must stay listed once.
  const Case cases[] = {
      {"exit seen", true, true, true},
      {"exit never seen", false, false, false},
      {"exit never seen again", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildPtr child = quick_child("a1", c.reaped);
    if (c.listed_before) server::note_unconfirmed_release(*shared_, child);
    ReleaseTicket ticket = open(child);
    server::ReleaseWaiter joined = join(child);
    server::ReleaseWaiter own = server::spawn_child_release(*shared_, std::move(ticket));

    EXPECT_EQ(wait(std::move(own)), c.confirmed);
    EXPECT_EQ(wait(std::move(joined)), c.confirmed);
    // These checks need no polling because the ticket removes its entry and lowers the count
    // before it publishes the outcome awaited above.
    EXPECT_EQ(shared_->releases_in_flight_count.load(), 0u);
    EXPECT_EQ(in_flight(), 0u);
    EXPECT_EQ(unconfirmed(), c.confirmed ? std::vector<ChildPtr>{} : std::vector<ChildPtr>{child});
    // Each case makes a new handle, so a child left over from the second case would show up as an
    // extra entry in the third.
    shared_->unconfirmed_releases.set({});
  }
  // The capture spans all three cases: the two unconfirmed ones log one line each, the confirmed
  // one none.
  EXPECT_EQ(log_.matching("child_release_unconfirmed agent=a1 pid=0").size(), 2u);
}

TEST_F(ReleaseTicketTest, WithoutTheRuntimeTheTicketEndsUnconfirmedAtOnce) {
  auto bare = server_test::make_shared_state();
  // Marked reaped on purpose: a release task would confirm this child at once, so the false below
  // can come only from the empty `io`.
  const ChildPtr child = quick_child("a1", true);
  ReleaseTicket ticket = bare->releases_in_flight.with(
      [&](std::vector<server::ReleaseInFlight>& in_flight) { return server::begin_child_release(*bare, in_flight, child); });
  server::ReleaseWaiter waiter = server::spawn_child_release(*bare, std::move(ticket));
  // The wait itself runs on the fixture's io_context, since `bare` has none.
  EXPECT_EQ(wait(std::move(waiter)), false);
  EXPECT_EQ(bare->releases_in_flight_count.load(), 0u);
  EXPECT_EQ(bare->unconfirmed_releases.copy(), std::vector<ChildPtr>{child});
}

TEST_F(ReleaseTicketTest, RetryPassWithOnlyReapedLeavesUnreapedChildrenAlone) {
  const ChildPtr unreaped = quick_child("u1", false);
  const ChildPtr reaped = quick_child("r1", true);
  // The unreaped child is listed first, so the pass has to step over it and go on to the next, not
  // stop there.
  server::note_unconfirmed_release(*shared_, unreaped);
  server::note_unconfirmed_release(*shared_, reaped);

  retry(/*only_reaped=*/true);
  // The trailing space keeps child_release_retry_stopped lines out of the match.
  EXPECT_EQ(log_.matching("child_release_retry ").size(), 1u);
  EXPECT_EQ(log_.matching("WARN corrald.child_release_retry agent=r1 pid=0 attempt=1").size(), 1u);
  EXPECT_EQ(unconfirmed(), std::vector<ChildPtr>{unreaped});
  EXPECT_EQ(shared_->release_attempts.load(), 1u);
  EXPECT_EQ(shared_->releases_in_flight_count.load(), 0u);
}

TEST_F(ReleaseTicketTest, RetryPassSkipsAChildWhoseReleaseIsInFlight) {
  // A reaped child would be confirmed if it were retried, so the open ticket is what holds the
  // pass back.
  const ChildPtr child = quick_child("a1", true);
  server::note_unconfirmed_release(*shared_, child);
  std::optional<ReleaseTicket> running = open(child);

  retry(/*only_reaped=*/false);
  // Without a trailing space this also rules out a child_release_retry_stopped line.
  EXPECT_TRUE(log_.matching("child_release_retry").empty());
  EXPECT_EQ(shared_->releases_in_flight_count.load(), 1u);
  EXPECT_EQ(shared_->release_attempts.load(), 0u);
  running.reset();
}

TEST_F(ReleaseTicketTest, RetryPassStopsBeforeItsNextChildOnceRetireNowStarts) {
  const ChildPtr first = quick_child("a1", false);
  server::note_unconfirmed_release(*shared_, first);
  server::note_unconfirmed_release(*shared_, quick_child("a2", true));
  server::note_unconfirmed_release(*shared_, quick_child("a3", true));
  // Retire now starts while the first retry runs; that retry then sees the exit.
  std::thread retire([&] {
    child_test::wait_true(first->gone);
    // The flag must be raised before the exit is shown: the other way round, the first retry could
    // finish and the pass move on to a2 before it sees the flag.
    shared_->retire_now_started.store(true);
    first->reaped->set(true);
  });

  retry(/*only_reaped=*/false);
  // Reached even when retry() runs into its time limit; destroying a thread that is still joinable
  // would terminate the program.
  retire.join();
  EXPECT_EQ(log_.matching("child_release_retry ").size(), 1u);
  // Three children were listed; the first is confirmed and taken off, which leaves a2 and a3.
  EXPECT_EQ(log_.matching("INFO corrald.child_release_retry_stopped reason=retireNow left=2").size(), 1u);
  EXPECT_EQ(unconfirmed().size(), 2u);
}

TEST_F(ReleaseTicketTest, KnownChildrenListsEachChildOnce) {
  auto table = quick_child("a1", false);
  auto releasing = quick_child("a2", false);
  auto unconfirmed_only = quick_child("a3", false);
  // Distinct pids let the pid list show the order too. The ticket below is not handed to
  // spawn_child_release, so no release task runs on these made-up numbers.
  table->pid = 11;
  releasing->pid = 12;
  unconfirmed_only->pid = 13;
  shared_->agents.with([&](auto& agents) { agents["a1"] = table; });
  server::note_unconfirmed_release(*shared_, table);
  server::note_unconfirmed_release(*shared_, unconfirmed_only);
  std::optional<ReleaseTicket> ticket = open(releasing);
  server::note_unconfirmed_release(*shared_, releasing);

  // The unconfirmed list holds a1, a3, a2 in that order, so a2 coming before a3 shows that
  // releases in flight are collected first, and a1 and a2 are not repeated.
  EXPECT_EQ(server::known_children(*shared_), (std::vector<ChildPtr>{table, releasing, unconfirmed_only}));
  EXPECT_EQ(server::known_child_pids(*shared_), (std::vector<std::uint32_t>{11, 12, 13}));
  ticket.reset();
}

}  // namespace
