// The release and releaseIfIdle requests, and the tasks that answer them once
// the child's release has ended: `released` for a confirmed exit, else the
// error "releaseUnconfirmed", so that every release request gets its answer.
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/server/requests/dispatch.hpp"
#include "engine/server/conn/out_queue.hpp"
#include "engine/server/lifecycle/release_tickets.hpp"
#include "engine/server/requests/routing.hpp"
#include "engine/server/lifecycle/shared.hpp"
#include "runtime/async.hpp"

namespace server {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

protocol::ServerMsg released_msg(std::optional<std::uint32_t> pid) {
  return protocol::Released{pid.has_value(), pid};
}

protocol::ServerMsg busy_msg(std::string reason) { return protocol::Busy{std::move(reason)}; }

protocol::ServerMsg unconfirmed_msg(std::uint32_t pid) {
  return error_msg("releaseUnconfirmed", fmt::format("the exit of the child (pid {}) could not be confirmed", pid));
}

// Answers one release request once the release behind `outcome` has ended.
// The task holds the connection, not the request's lane: it runs on whatever
// the connection does meanwhile, and a closed connection drops its answer.
asio::awaitable<void> release_answer(ConnHandle conn, std::string agent, std::uint32_t pid, ReleaseWaiter outcome) {
  bool confirmed = false;
  try {
    confirmed = co_await wait_release(std::move(outcome));
  } catch (...) {
    confirmed = false;
  }
  if (confirmed) {
    co_await send_to_conn(released_msg(pid), std::move(conn), std::move(agent));
    co_return;
  }
  enginelog::warn("release_unanswered", fmt::format("agent={} pid={} reason=unconfirmed", enginelog::value(agent), pid));
  co_await send_to_conn(unconfirmed_msg(pid), std::move(conn), std::move(agent));
}

void start_answer(const DispatchContext& ctx, const std::string& agent, std::uint32_t pid, ReleaseWaiter outcome) {
  spawn_background(ctx, release_answer(ctx.conn, agent, pid, std::move(outcome)));
}

// Starts the release of a child just taken out of the agent table, and its answer.
void release_taken(const DispatchContext& ctx, const std::string& agent, ReleaseReleased released) {
  const std::uint32_t pid = released.ticket.child()->pid;
  ReleaseWaiter outcome = spawn_child_release(*ctx.shared, std::move(released.ticket));
  start_answer(ctx, agent, pid, std::move(outcome));
}

void join_release(const DispatchContext& ctx, const std::string& agent, ReleaseAlreadyReleasing joined) {
  enginelog::info("release_join", "agent=" + enginelog::value(agent));
  start_answer(ctx, agent, joined.pid, std::move(joined.outcome));
}

// True once the spawn claim behind `done` has ended; false at the deadline.
asio::awaitable<bool> wait_for_spawn(runtime::WatchReceiver<bool> done, Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  const auto first = co_await (until_closed(done) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return first.index() == 0;
}

}  // namespace

asio::awaitable<void> handle_release(const DispatchContext& ctx, std::string agent) {
  const Clock::time_point deadline = Clock::now() + spawn_wait_limit();
  for (;;) {
    ReleaseOutcome outcome = release_agent(*ctx.shared, agent);
    if (auto* released = std::get_if<ReleaseReleased>(&outcome)) {
      release_taken(ctx, agent, std::move(*released));
      co_return;
    }
    if (auto* joined = std::get_if<ReleaseAlreadyReleasing>(&outcome)) {
      join_release(ctx, agent, std::move(*joined));
      co_return;
    }
    if (std::holds_alternative<ReleaseNoChild>(outcome)) {
      co_await reply(ctx, agent, released_msg(std::nullopt));
      co_return;
    }
    // A spawn of the agent is under way: its child is released once it is in.
    auto& spawning = std::get<ReleaseSpawnInProgress>(outcome);
    enginelog::info("release_wait", fmt::format("agent={} reason=spawnInProgress", enginelog::value(agent)));
    const bool ended = co_await wait_for_spawn(std::move(spawning.done), deadline);
    if (!ended) {
      enginelog::warn("release_wait_timeout", fmt::format("agent={} reason=spawnInProgress limit_ms={}",
                                                          enginelog::value(agent), spawn_wait_limit().count()));
      co_await reply(ctx, agent, error_msg("releaseFailed", "timed out waiting for the agent's spawn"));
      co_return;
    }
  }
}

asio::awaitable<void> handle_release_if_idle(const DispatchContext& ctx, std::string agent) {
  const std::string shown = enginelog::value(agent);
  ReleaseIfIdleOutcome outcome = release_if_idle(*ctx.shared, agent);
  if (auto* released = std::get_if<ReleaseReleased>(&outcome)) {
    enginelog::info("release_if_idle", fmt::format("agent={} outcome=released", shown));
    release_taken(ctx, agent, std::move(*released));
  } else if (auto* joined = std::get_if<ReleaseAlreadyReleasing>(&outcome)) {
    join_release(ctx, agent, std::move(*joined));
  } else if (auto* busy = std::get_if<ReleaseBusy>(&outcome)) {
    enginelog::info("release_if_idle",
                    fmt::format("agent={} outcome=busy reason={}", shown, enginelog::value(busy->reason)));
    co_await reply(ctx, agent, busy_msg(std::move(busy->reason)));
  } else {
    enginelog::info("release_if_idle", fmt::format("agent={} outcome=noChild", shown));
    co_await reply(ctx, agent, released_msg(std::nullopt));
  }
}

}  // namespace server
