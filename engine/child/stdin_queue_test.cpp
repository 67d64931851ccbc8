/*
 * Tests the stdin queue on its own, then the gone watch, then the writer task against a pipe. The
 * queue tests run on one thread and compare counters, statistics and push outcomes after each
 * step. The writer tests start the task on an IoRunner, wait for its done flag before looking at
 * the final state, and match captured log events by their full text.
 */
#include "engine/child/stdin_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>
#include <string>
#include <vector>

#include "engine/child/async.hpp"
#include "engine/child/child_test_support.hpp"
#include "engine/child/claude_state.hpp"
#include "engine/child/stdin_writer.hpp"
#include "engine/enginelog/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using child::PushOutcome;

using Lines = std::vector<std::string>;

// Each line costs len + 1 bytes, so 1020 of the default length hold 2040.
std::vector<std::string> lines_of(std::size_t n, std::size_t len = 1) { return std::vector<std::string>(n, std::string(len, 'x')); }

// Exactly reaching a budget passes and one over is refused: 1020 + 4 makes 1024 lines and 2048
// bytes, while 1020 + 5 leaves the earlier 1020 and 2040 untouched.
TEST(StdinQueue, BudgetsAreCheckedPerBatch) {
  struct Case {
    const char* name;
    std::uint64_t line_budget, byte_budget;
    std::vector<std::string> before;  // pushed unbounded first
    std::vector<std::string> batch;
    bool bounded;
    PushOutcome want;
    std::uint64_t lines_after, bytes_after;
  };
  const std::vector<Case> cases = {
      {"reaching the line budget exactly", 1024, 1 << 30, lines_of(1020), lines_of(4), true, PushOutcome::Sent, 1024,
       2048},
      {"one line over the line budget", 1024, 1 << 30, lines_of(1020), lines_of(5), true, PushOutcome::Refused, 1020,
       2040},
      {"a 9-byte line counts 10 bytes", 10, 10, {}, {"123456789"}, true, PushOutcome::Sent, 1, 10},
      {"one byte over the byte budget", 10, 10, {}, {"1234567890"}, true, PushOutcome::Refused, 0, 0},
      {"unbounded ignores the budgets", 1, 1, lines_of(3), lines_of(2), false, PushOutcome::Sent, 5, 10},
      {"bounded after an unbounded overshoot", 4, 1 << 30, lines_of(5), lines_of(1), true, PushOutcome::Refused, 5,
       10},
      {"an empty batch", 0, 0, {}, {}, true, PushOutcome::Sent, 0, 0},
  };
  for (const Case& c : cases) {
    auto q = child::StdinQueue::make(c.line_budget, c.byte_budget);
    // Unbounded, so a case can begin above its own budgets, as the one with 5 lines and a budget
    // of 4 does.
    ASSERT_EQ(q.push_lines(c.before, false), PushOutcome::Sent) << c.name;
    EXPECT_EQ(q.push_lines(c.batch, c.bounded), c.want) << c.name;
    EXPECT_EQ(q.counters->lines, c.lines_after) << c.name;
    EXPECT_EQ(q.counters->bytes, c.bytes_after) << c.name;
    EXPECT_EQ(q.stats->current.load(), c.bytes_after) << c.name;
    EXPECT_GE(q.stats->peak.load(), c.bytes_after) << c.name;
  }
}

TEST(StdinQueue, ClosedQueueRefusesLinesButNotAnEmptyBatch) {
  auto q = child::StdinQueue::make(10, 1000);
  ASSERT_EQ(q.push_lines(lines_of(3), true), PushOutcome::Sent);
  EXPECT_EQ(child::close_queue(q), 3u);
  EXPECT_TRUE(q.stats->closed.load());
  EXPECT_EQ(q.counters->lines, 0u);
  // An empty batch returns before it reaches the channel, so closing makes no difference to it.
  EXPECT_EQ(q.push_lines({}, true), PushOutcome::Sent);
  // Closing zeroed the counts, so these 3 pass the budget check and are stopped by the channel;
  // none is counted.
  EXPECT_EQ(q.push_lines(lines_of(3), true), PushOutcome::Closed);
  EXPECT_EQ(q.counters->lines, 0u);
  EXPECT_FALSE(q.channel->try_recv());
}

TEST(StdinQueue, WrittenLinesLowerTheCountersWithoutUnderflow) {
  auto q = child::StdinQueue::make(10, 1000);
  ASSERT_EQ(q.push_lines(Lines{"abcd"}, true), PushOutcome::Sent);
  // 4 bytes plus the line end take away the 5 that the push added.
  child::note_written(q, 4);
  EXPECT_EQ(q.counters->lines, 0u);
  EXPECT_EQ(q.counters->bytes, 0u);
  child::note_written(q, 4);  // saturates
  EXPECT_EQ(q.counters->lines, 0u);
  // The peak keeps the 5 bytes; note_written lowers only the current statistic.
  EXPECT_EQ(q.stats->peak.load(), 5u);
}

TEST(StdinQueue, WriteStdinLineOpensTheTurnOnlyWhenQueued) {
  runtime::Guarded<child::StreamCtl> ctl;
  runtime::Guarded<std::optional<std::uint64_t>> turn;
  // Room for one line, so each later step depends on whether the earlier line was noted as
  // written.
  auto q = child::StdinQueue::make(1, 1000);
  auto first = child::write_stdin_line(ctl, turn, q, "first");
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);  // it opened the turn
  EXPECT_TRUE(turn.copy().has_value());
  EXPECT_TRUE(ctl.copy().turn_live);

  // An open turn keeps its start, and the line goes into it.
  turn.set(42);
  // Frees the only place ("first" is 5 bytes), or "second" would be refused.
  child::note_written(q, 5);
  auto second = child::write_stdin_line(ctl, turn, q, "second");
  ASSERT_TRUE(second);
  EXPECT_TRUE(*second);
  EXPECT_EQ(turn.copy(), 42u);

  // Refused: nothing changes.
  turn.set(std::nullopt);
  ctl.with([](child::StreamCtl& c) { c.turn_live = false; });
  // "second" still fills the queue, so 1 + 1 exceeds the budget of 1.
  auto refused = child::write_stdin_line(ctl, turn, q, "third");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), PushOutcome::Refused);
  EXPECT_FALSE(turn.copy().has_value());
  EXPECT_FALSE(ctl.copy().turn_live);

  child::close_queue(q);
  // The error changes from Refused to Closed because close_queue zeroed the counters, which lets
  // the line past the budget check.
  auto closed = child::write_stdin_line(ctl, turn, q, "fourth");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), PushOutcome::Closed);
}

TEST(GoneWatch, WaitCompletesAtOnceWhenSetAndEveryMarkWakes) {
  child_test::IoRunner run;
  auto gone = child::make_gone_watch();
  // Subscribed before the marks, so they count as a change for this receiver.
  auto rx = gone->subscribe();
  child::mark_gone(gone);
  child::mark_gone(gone);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(child::is_gone(gone));

  auto waited = boost::asio::co_spawn(run.io, child::wait_gone(gone), boost::asio::use_future);
  EXPECT_EQ(waited.wait_for(5s), std::future_status::ready);

  auto flag = std::make_shared<runtime::Watch<bool>>(false);
  auto late = boost::asio::co_spawn(run.io, child::wait_flag_within(flag, 50ms), boost::asio::use_future);
  EXPECT_FALSE(late.get());
  // The flag may be set before or after this coroutine starts to wait; the result must be true
  // either way.
  auto soon = boost::asio::co_spawn(run.io, child::wait_flag_within(flag, 10s), boost::asio::use_future);
  flag->set(true);
  EXPECT_TRUE(soon.get());
}

// Reads everything the writer wrote until the pipe closes.
std::string drain(const child::Fd& fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A failed read ends it as end of file does.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(StdinWriter, WritesLinesInOrderThenClosesOnGone) {
  child_test::IoRunner run;
  testing_support::LogCapture logs;
  enginelog::set_debug_enabled(true);
  auto pipe = child_test::make_pipe();
  auto q = child::StdinQueue::make(100, 10000);
  auto gone = child::make_gone_watch();
  ASSERT_EQ(q.push_lines(Lines{"one", "", "three"}, true), PushOutcome::Sent);
  auto task = child::start_stdin_writer(run.io, {std::move(pipe.write), "a1", q, gone});
  // 4 + 1 + 6 bytes: the empty line is written as a bare line feed.
  EXPECT_EQ(child_test::read_exactly(pipe.read, 11), "one\n\nthree\n");
  // A line from another producer comes after them.
  ASSERT_EQ(child::push_stdin_line_unbudgeted(q, "four"), PushOutcome::Sent);
  EXPECT_EQ(child_test::read_exactly(pipe.read, 5), "four\n");
  child::mark_gone(gone);
  ASSERT_TRUE(child_test::wait_true(task.done));
  enginelog::set_debug_enabled(false);
  // Comes to an end only because the writer closed its end of the pipe.
  EXPECT_EQ(drain(pipe.read), "");
  EXPECT_EQ(q.push_lines(Lines{"late"}, false), PushOutcome::Closed);
  const auto events = logs.events();
  // The event of the empty line: length 0 plus the line feed.
  EXPECT_NE(std::find(events.begin(), events.end(), "DEBUG corrald.child_stdin agent=a1 bytes=1"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "DEBUG corrald.child_stdin_closed agent=a1 dropped=0"),
            events.end());
}

TEST(StdinWriter, GoneBeforeTheFirstLineDropsEverythingQueued) {
  child_test::IoRunner run;
  testing_support::LogCapture logs;
  enginelog::set_debug_enabled(true);
  auto pipe = child_test::make_pipe();
  auto q = child::StdinQueue::make(100, 10000);
  auto gone = child::make_gone_watch();
  ASSERT_EQ(q.push_lines(Lines{"a", "b", "c"}, true), PushOutcome::Sent);
  child::mark_gone(gone);
  // The mark is already set at the first check, which comes before try_recv, so no line is taken
  // and all 3 count as dropped.
  auto task = child::start_stdin_writer(run.io, {std::move(pipe.write), "a2", q, gone});
  ASSERT_TRUE(child_test::wait_true(task.done));
  enginelog::set_debug_enabled(false);
  EXPECT_EQ(drain(pipe.read), "");
  EXPECT_EQ(q.counters->lines, 0u);
  EXPECT_EQ(q.stats->current.load(), 0u);
  const auto events = logs.events();
  EXPECT_NE(std::find(events.begin(), events.end(), "DEBUG corrald.child_stdin_closed agent=a2 dropped=3"),
            events.end());
}

TEST(StdinWriter, AWriteToAClosedPipeFailsWithBrokenPipeAndCloses) {
  child_test::IoRunner run;
  testing_support::LogCapture logs;
  auto pipe = child_test::make_pipe();
  pipe.read.reset();  // the reader is gone: EPIPE, not SIGPIPE
  ::signal(SIGPIPE, SIG_IGN);
  auto q = child::StdinQueue::make(100, 10000);
  auto gone = child::make_gone_watch();
  auto task = child::start_stdin_writer(run.io, {std::move(pipe.write), "a3", q, gone});
  // Sent is certain even if the first write fails at once: the push holds the counters lock for
  // the whole batch, and close_queue needs that lock.
  ASSERT_EQ(q.push_lines(Lines{"hello", "more"}, true), PushOutcome::Sent);
  ASSERT_TRUE(child_test::wait_true(task.done));
  EXPECT_TRUE(q.stats->closed.load());
  EXPECT_EQ(q.push_lines(Lines{"x"}, true), PushOutcome::Closed);
  const auto events = logs.events();
  EXPECT_NE(std::find(events.begin(), events.end(), "WARN corrald.child_stdin_write agent=a3 err=broken pipe"),
            events.end());
}

}  // namespace
