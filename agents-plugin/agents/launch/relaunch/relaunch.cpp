/*
 * Runs the blocking release and spawn calls on a worker pool and hands their results back to
 * coroutines. Each job is wrapped so that an exception becomes an error value, which the release
 * path turns into outcome 2 and the spawn path into an error string. The shorter release overloads
 * add a wait and then a job, ending in the one that takes a ReleaseJob. A respawn takes the number
 * a release gave and goes on to the spawn only when it is 1.
 */
#include "agents-plugin/agents/launch/relaunch/relaunch.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "agents-plugin/agents/state/app_state/job_state.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "engine/enginelog/escape.hpp"
#include "runtime/blocking.hpp"

namespace gui {
namespace {

// What a job that may throw gives back: its value, or what it threw.
template <class T>
using RlJobResult = std::expected<T, std::string>;

template <class F>
auto rl_catching(F fn) {
  using T = decltype(fn());
  // Mutable because a job may move its captures out, as the spawn job does with its ids; call such
  // a wrapper only once.
  return [fn = std::move(fn)]() mutable -> RlJobResult<T> {
    try {
      return fn();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    } catch (...) {
      return std::unexpected(std::string("unknown exception"));
    }
  };
}

}  // namespace

std::string_view release_outcome_name(std::uint8_t outcome) {
  switch (outcome) {
    case 0: return "not-running";
    case 1: return "released";
    default: return "timeout";
  }
}

boost::asio::awaitable<std::uint8_t> relaunch_release(corrald_client::ClientPtr client, std::string agent_id,
                                                      ReleaseJob release) {
  // Without an own live child the answer is 0 at once, and the blocking pool is not used.
  if (!corrald_client::own_live_child(client, agent_id)) co_return std::uint8_t{0};
  auto job = rl_catching([client, agent_id, release = std::move(release)] { return release(client, agent_id); });
  RlJobResult<corrald_client::ReleaseOutcome> done = co_await runtime::blocking(std::move(job));
  if (!done) {
    applog::warn("gui.relaunch_release_join_failed", fmt::format("err={}", done.error()));
    co_return std::uint8_t{2};
  }
  // The enum's number passes through unchanged, so its values must keep matching
  // release_outcome_name and the 1 that relaunch_respawn tests for.
  co_return static_cast<std::uint8_t>(*done);
}

boost::asio::awaitable<std::uint8_t> relaunch_release(corrald_client::ClientPtr client, std::string agent_id,
                                                      std::chrono::milliseconds wait) {
  ReleaseJob release = [wait](const corrald_client::ClientPtr& c, std::string_view agent) {
    return release_child_for_relaunch(c, agent, wait);
  };
  std::uint8_t outcome = co_await relaunch_release(std::move(client), std::move(agent_id), std::move(release));
  co_return outcome;
}

boost::asio::awaitable<std::uint8_t> relaunch_release(corrald_client::ClientPtr client, std::string agent_id) {
  std::uint8_t outcome = co_await relaunch_release(std::move(client), std::move(agent_id), corrald_client::kReleaseWait);
  co_return outcome;
}

boost::asio::awaitable<std::expected<SpawnReply, std::string>> spawn_async(api::App& app, SpawnArgs args,
                                                                           const SpawnSeams& seams) {
  // The app and seams are captured by reference, so both must outlive the awaited job; the ids are
  // owned by it.
  auto job = rl_catching([&app, &seams, args = std::move(args)]() mutable {
    const auto state = agents_plugin::job_state(app, "gui_spawn");
    return gui_spawn_blocking(app, *state, std::move(args.project_id), std::move(args.agent_id), seams);
  });
  // Two layers of failure: the outer error means the job threw, the inner one is the spawn's own
  // error, returned unchanged.
  RlJobResult<std::expected<SpawnReply, std::string>> done = co_await runtime::blocking(std::move(job));
  if (!done) co_return std::unexpected(agents_plugin::join_failure("gui_spawn", done.error()));
  co_return std::move(*done);
}

boost::asio::awaitable<void> relaunch_respawn(RelaunchRequest request, const SpawnSeams& seams) {
  if (request.release != 1 || request.app == nullptr) co_return;
  // The ids are copied, not moved, because the request's agent id is still needed for the log line
  // after the spawn.
  SpawnArgs args{request.project_id, request.agent_id};
  std::expected<SpawnReply, std::string> spawned = co_await spawn_async(*request.app, std::move(args), seams);
  const std::string agent = enginelog::value(request.agent_id);
  const std::string reason = enginelog::value(request.reason);
  if (spawned) {
    applog::info("gui.relaunch_respawn", fmt::format("agent={} reason={} outcome=spawned", agent, reason));
  } else {
    applog::warn("gui.relaunch_respawn", fmt::format("agent={} reason={} outcome=failed err={}", agent, reason,
                                                     enginelog::value(spawned.error())));
  }
}

}  // namespace gui
