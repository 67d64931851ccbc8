/*
 * Runs one coroutine per child that asks for the process status without blocking and sleeps
 * between queries, on the pidfd when there is one and on a timer otherwise. The wait result is
 * kept while the output pumps drain and decoded only afterwards, so output written just before the
 * end is published ahead of the exit. The flags and slots it updates are shared with the child's
 * other users, which is why their order matters.
 */
#include "engine/child/exit_watcher.hpp"

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/child/async.hpp"
#include "engine/child/task_start.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/io_error.hpp"

namespace child {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Used only without a pidfd; an exit is then noticed up to about 100 ms late.
constexpr auto kFallbackPoll = std::chrono::milliseconds(100);
// Even with a pidfd the status is queried again after a second, so a missed readiness event delays
// the exit report but cannot block it forever.
constexpr auto kWaitCap = std::chrono::seconds(1);
// How long a cancelled pump may take to stop; it only has to unwind its read.
constexpr auto kCancelGrace = std::chrono::seconds(5);

std::string optional_text(const std::optional<std::int32_t>& v) { return v ? std::to_string(*v) : "-"; }

// Waits for the task's end until `deadline`; true when it ended.
asio::awaitable<bool> ended_before(const TaskHandle& task, Clock::time_point deadline) {
  // A deadline already past gives a wait of zero, not a negative one. With a drain of 2000 ms, a
  // first pump that takes 1500 ms leaves 500 ms for the second.
  const auto now = Clock::now();
  const auto left = deadline > now ? deadline - now : Clock::duration::zero();
  const bool ended = co_await wait_flag_within(task.done, left);
  co_return ended;
}

// Both parameters are taken by value, so they live in the coroutine frame until the watcher
// finishes.
asio::awaitable<void> exit_watcher(ExitWatcherArgs a, TaskEnd end) {
  (void)end;
  const std::string agent = enginelog::value(a.agent_id);
  auto executor = co_await asio::this_coro::executor;
  std::optional<asio::posix::stream_descriptor> pidfd;
  if (Fd fd = a.process.take_pidfd()) {
    pidfd.emplace(executor, fd.release());
  } else {
    enginelog::warn("child_exit_listener_unavailable",
                    fmt::format("err={} fallback_ms={}",
                                kit::kind_description(kit::kind_of_errno(a.process.pidfd_error())),
                                kFallbackPoll.count()));
  }

  // Waiting for the process: the status query and the setting of `reaped`
  // happen under the one lock that signal_child holds while it signals.
  WaitResult result = StillRunning{};
  asio::steady_timer timer(executor);
  for (;;) {
    result = a.reaped->with([&](bool& reaped) {
      WaitResult r = a.process.try_wait();
      // A failed wait sets the flag too. Once the process is reaped the system may give its pid to
      // another, so a signal sent after that could hit a stranger.
      if (!std::holds_alternative<StillRunning>(r)) reaped = true;
      return r;
    });
    if (!std::holds_alternative<StillRunning>(result)) break;
    if (pidfd) {
      timer.expires_after(kWaitCap);
      // The first to finish cancels the other. as_tuple turns that cancellation into an error
      // code, so it does not throw.
      auto ready = co_await (pidfd->async_wait(asio::posix::stream_descriptor::wait_read,
                                               asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      // Index 0 means the descriptor finished first, and the inner element is its error code.
      // Readiness or a timer expiry just leads to the next status query.
      if (ready.index() == 0 && std::get<0>(std::get<0>(ready))) {
        // The descriptor cannot be waited on: poll from now on.
        pidfd.reset();
      }
    } else {
      timer.expires_after(kFallbackPoll);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  pidfd.reset();

  // Draining the output pumps, against one shared deadline.
  const Clock::time_point deadline = Clock::now() + a.drain;
  for (auto& [stream, task] : a.pumps) {
    const bool ended = co_await ended_before(task, deadline);
    if (ended) continue;
    task.cancel();
    // The result is ignored: a pump that does not stop within the grace period must not hold back
    // the exit report.
    const bool stopped = co_await wait_flag_within(task.done, kCancelGrace);
    (void)stopped;
    enginelog::debug("child_drain_timeout", fmt::format("agent={} stream={}", agent, stream));
  }
  a.alive->store(false);

  ExitStatus status;
  // A failed wait leaves code and signal both empty, logged as "-", and the exit is still
  // announced.
  if (const WaitFailed* failed = std::get_if<WaitFailed>(&result)) {
    enginelog::warn("child_wait", fmt::format("agent={} err={}", agent,
                                              kit::kind_description(kit::kind_of_errno(failed->error))));
  } else {
    status = decode_wait_status(std::get<Ended>(result).raw_status);
  }
  // Read after the drain, so a release that begins while the pumps finish still counts as
  // expected.
  const bool expected = a.expected_exit->load();
  enginelog::info("child_exit", fmt::format("agent={} code={} signal={} expected={}", agent,
                                            optional_text(status.code), optional_text(status.signal), expected));
  // Cleared before the exit is published, so a subscriber reacting to it finds no request left to
  // answer.
  a.pending_requests->with([](std::vector<PendingRequest>& pending) { pending.clear(); });
  emit(*a.events, protocol::ProcExit{status.code, status.signal, expected});
  mark_gone(a.gone);
}

}  // namespace

// The low seven bits hold the signal, the next byte up the exit code. 256 gives code 1 and 9 gives
// signal 9; 139 gives signal 11, as the core-dump bit 128 is masked off. A low part of 127 yields
// neither.
ExitStatus decode_wait_status(int raw) {
  const int s = raw & 0x7F;
  if (s == 0) return {(raw >> 8) & 0xFF, std::nullopt};
  if (s >= 1 && s <= 126) return {std::nullopt, s};
  return {};
}

TaskHandle start_exit_watcher(asio::io_context& io, ExitWatcherArgs args) {
  return start_task(io, nullptr, [&](TaskEnd end) { return exit_watcher(std::move(args), std::move(end)); });
}

}  // namespace child
