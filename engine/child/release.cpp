/*
 * Ends a child by escalation, as one coroutine that suspends between looks at flags other tasks
 * set. It never reaps the process itself: it learns of the exit from `reaped` and of the end of
 * the exit handling from `alive`, both shared through the child's handle. Each step runs only
 * while `confirmed` is still false, so a child that ends on a closed stdin is never signalled.
 * Every path that sees the exit ends in the sweep, which uses up the tree remembered along the
 * way.
 */
#include "engine/child/release.hpp"

#include <signal.h>

#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/child/queries.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"

namespace child {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPoll{25};

// Suspends the calling coroutine instead of blocking its io thread, so other tasks there go on
// while a release waits.
boost::asio::awaitable<void> nap(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Photographs the tree and adds it to what the child remembers.
boost::asio::awaitable<void> remember_current_tree(const ChildPtr& child) {
  proctree::Snapshot snapshot = co_await tree_snapshot(child);
  remember_tree(*child, std::move(snapshot));
}

void log_step(const ChildHandle& child, std::string_view step, bool warn) {
  const std::string fields = fmt::format("agent={} pid={} step={}", enginelog::value(child.agent_id), child.pid, step);
  if (warn) {
    enginelog::warn("child_release", fields);
  } else {
    enginelog::info("child_release", fields);
  }
}

}  // namespace

boost::asio::awaitable<bool> wait_reaped(Slot<bool> reaped, std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  while (Clock::now() < deadline) {
    if (reaped->copy()) co_return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The last nap is cut to the time left: a wait of 60 ms naps about 25, 25 and 10 ms. The floor
    // of 1 ms matters when less than that is left, which the cast rounds to 0 and which would make
    // the loop spin.
    co_await nap(std::min(kPoll, std::max(left, std::chrono::milliseconds(1))));
  }
  // Catches an exit during the last nap, and is the only look when `within` is zero.
  co_return reaped->copy();
}

boost::asio::awaitable<ReleaseOutcome> release_task(ChildPtr child, SweepOptions sweep) {
  // From here on the exit counts as expected and messages to the child are refused.
  child->expected_exit->exchange(true);
  // Bound by position: the order of the four durations in the config decides which wait each one
  // bounds.
  const auto [stdin_grace, interrupt_grace, kill_grace, drain_timeout] = child->config.release;

  bool confirmed = false;

  // Step stdin: the gone watch makes the stdin writer close the pipe.
  co_await remember_current_tree(child);
  mark_gone(child->gone);
  log_step(*child, "stdin", false);
  confirmed = co_await wait_reaped(child->reaped, stdin_grace);

  if (!confirmed) {
    co_await remember_current_tree(child);
    log_step(*child, "sigint", true);
    signal_child(*child, SIGINT);
    confirmed = co_await wait_reaped(child->reaped, interrupt_grace);
  }
  if (!confirmed) {
    co_await remember_current_tree(child);
    log_step(*child, "sigkill", true);
    signal_child(*child, SIGKILL);
    confirmed = co_await wait_reaped(child->reaped, kill_grace);
  }
  if (!confirmed) {
    enginelog::warn("child_release_unconfirmed",
                    fmt::format("agent={} pid={}", enginelog::value(child->agent_id), child->pid));
    // Returns before the tree is taken, so what was remembered stays with the child.
    co_return ReleaseOutcome::unconfirmed;
  }

  // Let the exit watcher finish (drain the pumps, publish procExit), but do
  // not let a stuck one hold the sweep up.
  const auto deadline = Clock::now() + drain_timeout + std::chrono::seconds(1);
  while (child->alive->load() && Clock::now() < deadline) co_await nap(kPoll);

  proctree::Snapshot tree = take_tree(*child);
  std::string agent = child->agent_id;
  std::string cause(kSweepRelease);
  co_await sweep_tree(std::move(tree), std::move(agent), std::move(cause), child->pid, std::move(sweep));
  co_return ReleaseOutcome::confirmed;
}

boost::asio::awaitable<ReleaseOutcome> release_task(ChildPtr child) {
  SweepOptions sweep;
  co_return co_await release_task(std::move(child), std::move(sweep));
}

}  // namespace child
