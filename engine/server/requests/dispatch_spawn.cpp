// The spawn request: the agent's running child is reused, or the request
// waits (within the spawn wait limit) for a spawn or release of the agent
// already under way, or a new child is admitted against the machine limits,
// the owner claim and the retire state, started, attached to the requesting
// connection and entered in the agent table. A new Codex or Muse child is
// announced once its hand-shake settles: by its driver to the agent's
// subscribers, and by the hand-shake wait to a spawner that does not follow
// the agent or began to follow it only after the driver's announcement.
#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/child/ops/spawn.hpp"
#include "engine/child/queries.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/fleet/fleet.hpp"
#include "engine/hydrate/transcripts.hpp"
#include "engine/owners/claim_wait.hpp"
#include "engine/reaper/ledger.hpp"
#include "engine/relays/mcp_config.hpp"
#include "engine/relays/relay_state.hpp"
#include "engine/server/conn/out_queue.hpp"
#include "engine/server/lifecycle/shared.hpp"
#include "engine/server/lifecycle/spawn_claim.hpp"
#include "engine/server/lifecycle/wait_watch.hpp"
#include "engine/server/requests/dispatch.hpp"
#include "engine/server/requests/handlers.hpp"
#include "engine/server/requests/spawn_handshake_wait.hpp"
#include "engine/server/requests/subscriptions.hpp"
#include "kit/env_millis.hpp"
#include "names/names.hpp"
#include "runtime/async.hpp"
#include "runtime/blocking.hpp"

namespace server {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kOwnerClaimLimit{2'000};
// A first line longer than this is not read for its cwd.

protocol::ServerMsg retiring_error() { return error_msg("shuttingDown", "daemon is retiring"); }

protocol::ServerMsg spawned_msg(std::uint32_t pid, bool reused, bool resumed, std::map<std::string, std::string> env,
                                bool bypass_launch) {
  return protocol::Spawned{pid, reused, resumed, std::move(env), bypass_launch};
}

protocol::ServerMsg session_msg(std::string session_id) { return protocol::Session{std::move(session_id)}; }

// ---- Waits behind another spawn or a release ----------------------------------------

enum class WaitEnd : std::uint8_t { ready, closed, deadline };

asio::awaitable<void> until_released(ReleaseWaiter outcome) { (void)co_await wait_release(std::move(outcome)); }

// Waits for `ready`, for the connection to close (when `watch_close`) or for
// the deadline, whichever comes first.
asio::awaitable<WaitEnd> wait_or_give_up(asio::awaitable<void> ready, const ConnHandle& conn, bool watch_close,
                                         Clock::time_point deadline) {
  runtime::WatchReceiver<bool> closed = conn->closed_receiver();
  if (watch_close && closed.get()) co_return WaitEnd::closed;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  if (!watch_close) {
    const auto first = co_await (std::move(ready) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return first.index() == 0 ? WaitEnd::ready : WaitEnd::deadline;
  }
  const auto first = co_await (std::move(ready) || wait_watch(std::move(closed)) ||
                                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 0) co_return WaitEnd::ready;
  co_return first.index() == 1 ? WaitEnd::closed : WaitEnd::deadline;
}

// ---- Machine facts and the session to resume ------------------------------------------

struct MachineCheck {
  std::optional<std::size_t> claude_procs;
  std::optional<std::uint8_t> mem_free_pct;
};

std::string or_dash(const std::optional<std::size_t>& n) { return n ? std::to_string(*n) : std::string("-"); }

std::optional<std::string> remembered_session(Shared& shared, const std::string& agent) {
  return shared.last_session.with([&](const auto& sessions) -> std::optional<std::string> {
    const auto it = sessions.find(agent);
    if (it == sessions.end()) return std::nullopt;
    return it->second;
  });
}

std::optional<fs::path> engine_home() {
  std::lock_guard lock(vantory_names::env::environment_lock());
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return fs::path(home);
}

// ---- The start ------------------------------------------------------------------------------

// Refusal of an admitted claim's limits, owner claim or start; none to go on.
using SpawnRefusal = std::optional<protocol::ServerMsg>;

asio::awaitable<SpawnRefusal> check_limits(const DispatchContext& ctx, const std::string& agent) {
  auto job = [shared = ctx.shared] {
    return MachineCheck{fleet::claude_procs(claude_mark(*shared)),
                        shared->mem_source ? shared->mem_source() : std::nullopt};
  };
  const MachineCheck machine = co_await runtime::blocking(std::move(job));
  const Limits lim = limits(*ctx.shared);
  const AdmitVerdict verdict = admit_spawn(*ctx.shared, agent, machine.claude_procs, machine.mem_free_pct, lim);
  if (std::holds_alternative<AdmitRetiring>(verdict)) co_return retiring_error();
  const auto* refused = std::get_if<AdmitRefused>(&verdict);
  if (refused == nullptr) co_return std::nullopt;
  const std::optional<std::size_t> used =
      refused->machine_counted ? std::optional<std::size_t>(refused->count) : std::nullopt;
  enginelog::warn("spawn_refused",
                  fmt::format("agent={} reason={} live={} machine={} mem_free_pct={} max={} floor={}",
                              enginelog::value(agent), refused->reason, refused->own_count, or_dash(used),
                              machine.mem_free_pct ? std::to_string(*machine.mem_free_pct) : std::string("-"),
                              lim.max_claude_procs, lim.min_mem_free_pct));
  if (refused->reason == "pressure") {
    co_return error_msg("pressure", fmt::format("{}% memory free, floor {}%", machine.mem_free_pct.value_or(0),
                                                lim.min_mem_free_pct));
  }
  co_return error_msg(refused->reason, fmt::format("machine at {}/{} claude processes",
                                                   used.value_or(refused->own_count), lim.max_claude_procs));
}

asio::awaitable<SpawnRefusal> take_owner_claim(const DispatchContext& ctx, const std::string& agent) {
  owners::Claims* claims = ctx.shared->owner_claims.get();
  if (claims == nullptr) co_return std::nullopt;
  const owners::Claim claim = co_await owners::claim_wait(*claims, agent, kOwnerClaimLimit);
  std::optional<protocol::ServerMsg> refusal;
  std::string_view code;
  if (const auto* refused = std::get_if<owners::Refused>(&claim)) {
    code = "agentOwnedElsewhere";
    refusal = error_msg(code, fmt::format("held by {}", refused->held_by.value_or("another app")));
  } else if (std::holds_alternative<owners::Unavailable>(claim)) {
    code = "ownershipUnavailable";
    refusal = error_msg(code, "the ownership claim could not be taken");
  }
  if (refusal) enginelog::warn("spawn_refused", fmt::format("agent={} reason={}", enginelog::value(agent), code));
  co_return refusal;
}

// The child settings of a spawn; the Codex and Muse drivers' timings and the
// spawner's hand-shake wait can be shortened through the environment (tests
// do), read once per process.
child::ChildConfig child_settings(const Shared& shared) {
  child::ChildConfig config = spawn_options(shared);
  struct Timings {
    std::chrono::milliseconds codex_start_deadline, codex_offline_grace, handshake_wait, muse_start_deadline, muse_mirror_period,
        muse_probe_tick, muse_silence, muse_usage_poll;
  };
  static const Timings timings{
      kit::millis_from_env("CORRALD_CODEX_START_DEADLINE_MS", config.codex_start_deadline),
      kit::millis_from_env("CORRALD_CODEX_OFFLINE_GRACE_MS", config.codex_offline_grace),
      kit::millis_from_env("CORRALD_HANDSHAKE_WAIT_MS", config.handshake_wait),
      kit::millis_from_env("CORRALD_MUSE_START_DEADLINE_MS", config.muse_start_deadline),
      kit::millis_from_env("CORRALD_MUSE_MIRROR_PERIOD_MS", config.muse_mirror_period),
      kit::millis_from_env("CORRALD_MUSE_PROBE_TICK_MS", config.muse_probe_tick),
      kit::millis_from_env("CORRALD_MUSE_SILENCE_MS", config.muse_silence),
      kit::millis_from_env("CORRALD_MUSE_USAGE_POLL_MS", config.muse_usage_poll),
  };
  config.codex_start_deadline = timings.codex_start_deadline;
  config.codex_offline_grace = timings.codex_offline_grace;
  config.handshake_wait = timings.handshake_wait;
  config.muse_start_deadline = timings.muse_start_deadline;
  config.muse_mirror_period = timings.muse_mirror_period;
  config.muse_probe_tick = timings.muse_probe_tick;
  config.muse_silence = timings.muse_silence;
  config.muse_usage_poll = timings.muse_usage_poll;
  return config;
}

// Records the new child in the child ledger on the blocking pool, unwaited.
void record_in_ledger(const std::shared_ptr<Shared>& shared, std::uint32_t pid) {
  if (!shared->child_ledger.filled()) return;
  (void)runtime::post_blocking([shared, pid] {
    if (const auto* ledger = shared->child_ledger.get(); ledger != nullptr && *ledger) (*ledger)->record(pid);
  });
}

// Steps 2 to 7 of a claimed spawn; the claim ends with this frame.
asio::awaitable<void> start_claimed(const DispatchContext& ctx, const std::string& agent, protocol::Spawn request,
                                    SpawnClaim claim_in) {
  // Every refusal ends the claim before it answers, so that a spawn waiting
  // on it is decided afresh at once.
  std::optional<SpawnClaim> claim(std::move(claim_in));
  SpawnRefusal refused = co_await check_limits(ctx, agent);
  if (!refused) refused = co_await take_owner_claim(ctx, agent);
  if (refused) {
    claim.reset();
    co_await reply(ctx, agent, std::move(*refused));
    co_return;
  }

  const bool claude = std::holds_alternative<protocol::ClaudeStreamJson>(request.wire);
  bool resumed = false;
  std::optional<std::string> resume = request.resume_session_id;
  if (claude) {
    if (!resume) {
      auto job = [remembered = remembered_session(*ctx.shared, agent), env = request.env, cwd = request.cwd] {
        return keep_if_transcript(remembered, env, cwd);
      };
      resume = co_await runtime::blocking(std::move(job));
    }
    resumed = apply_resume(request.argv, resume);
  }

  // A driver child publishes its hand-shake and what follows it (the rate
  // limits it asks for at once) while this frame waits for the start: a
  // spawner that follows the agent takes its receiver before the child can
  // publish, so it hears all of it whenever this frame resumes.
  std::shared_ptr<child::Events> events;
  std::optional<child::EventReceiver> early;
  if (!claude && !ctx.state->ended && ctx.state->subscriptions.contains(agent)) {
    events = std::make_shared<child::Events>(child::kEventCapacity);
    early = events->subscribe();
  }

  boost::asio::io_context* const* io = ctx.shared->io.get();
  std::expected<ChildPtr, child::SpawnError> started = std::unexpected(child::SpawnError{"no runtime to run the child"});
  std::optional<browser_relay::Grant> grant;
  if (io != nullptr) {
    child::SpawnRequest spawn{agent,
                              std::move(request.argv),
                              request.cwd,
                              std::move(request.env),
                              {},
                              std::move(request.wire),
                              claude ? std::nullopt : std::move(resume),
                              std::move(events)};
    const bool relay = claude && request.browser_relay;
    // The grant writes the configuration file and the start looks the
    // program up on the search path and starts it: file and process work.
    auto job = [runtime_io = *io, spawn = std::move(spawn), config = child_settings(*ctx.shared),
                shared = ctx.shared, relay]() mutable {
      std::optional<browser_relay::Grant> granted;
      if (relay) {
        browser_relay::BrowserRelay& relay_state = browser_relay::relay_of(*shared);
        // The port main bound, should nothing have recorded it yet.
        if (const std::uint16_t* port = shared->port.get()) browser_relay::set_port(relay_state, *port);
        granted = browser_relay::grant_for_spawn(relay_state, spawn.agent_id, spawn.argv);
        if (granted) spawn.extra_env[std::string(browser_relay::kTokenEnv)] = granted->token;
      }
      std::expected<ChildPtr, child::SpawnError> child = child::spawn(*runtime_io, std::move(spawn), std::move(config));
      // A child that never started leaves no file behind, and gets no token.
      if (!child && granted) {
        browser_relay::remove_config_file(granted->config_file);
        granted.reset();
      }
      return std::pair(std::move(child), std::move(granted));
    };
    auto outcome = co_await runtime::blocking(std::move(job));
    started = std::move(outcome.first);
    grant = std::move(outcome.second);
  }
  if (!started) {
    enginelog::warn("spawn_failed",
                    fmt::format("agent={} err={}", enginelog::value(agent), enginelog::value(started.error().chain())));
    claim.reset();
    co_await reply(ctx, agent, error_msg("spawnFailed", "could not start claude"));
    co_return;
  }
  const ChildPtr child = std::move(*started);
  if (grant) browser_relay::record_grant(*ctx.shared, agent, {child->pid, child->gone}, std::move(*grant));

  const bool follows = !ctx.state->ended && ctx.state->subscriptions.contains(agent);
  std::optional<std::uint64_t> followed_from;
  if (!ctx.state->ended)
    followed_from = subscribe(ctx.conn, ctx.state->subscriptions, agent, child, ctx.home, std::move(early));
  // The driver may have settled its hand-shake before the subscription's
  // receiver was taken (a subscription made while the child started): then
  // the subscription did not hear it, and the spawner is sent the outcome
  // as the driver published it.
  const bool unattached = follows && !claude && !followed_from;
  std::optional<std::vector<protocol::ServerMsg>> missed_outcome;
  if (follows && !claude && followed_from) missed_outcome = child::missed_handshake_messages(*child, *followed_from);
  const bool refused_late = register_child(*ctx.shared, child);
  // The claim ends once the child is in the table: a waiting spawn then reuses it.
  claim.reset();
  if (refused_late) {
    enginelog::info("spawn_refused_late", fmt::format("agent={} reason=retiring", enginelog::value(agent)));
    co_await reply(ctx, agent, retiring_error());
    co_return;
  }
  record_in_ledger(ctx.shared, child->pid);
  announce_respawn(*ctx.shared, agent);
  if (claude) {
    co_await reply(ctx, agent, spawned_msg(child->pid, false, resumed, {}, child->bypass_launch));
    co_return;
  }
  // A driver child answers once its hand-shake settles: a connection that
  // follows the agent hears it from the driver (or, when its receiver came
  // too late, is sent what the driver told); any other spawner hears it from
  // the hand-shake wait.
  if (missed_outcome) {
    for (protocol::ServerMsg& msg : *missed_outcome) (void)co_await send_to_conn(std::move(msg), ctx.conn, agent);
  } else if (!follows || unattached) {
    spawn_background(ctx, spawn_handshake_wait(agent, ctx.conn, lookup_agent(*ctx.shared, agent), child->pid,
                                               child->bypass_launch));
  }
}

}  // namespace

std::chrono::milliseconds spawn_wait_limit() {
  static const std::chrono::milliseconds limit =
      kit::millis_from_env("CORRALD_SPAWN_WAIT_MS", std::chrono::milliseconds(60'000));
  return limit;
}

bool apply_resume(std::vector<std::string>& argv, const std::optional<std::string>& session_id) {
  if (std::find(argv.begin(), argv.end(), "--resume") != argv.end()) return true;
  if (!session_id) return false;
  argv.emplace_back("--resume");
  argv.push_back(*session_id);
  return true;
}

bool transcript_exists_for(const std::map<std::string, std::string>& env, const std::string& cwd,
                           const std::string& session_id) {
  std::optional<fs::path> home;
  if (const auto it = env.find("HOME"); it != env.end() && !it->second.empty()) home = fs::path(it->second);
  if (!home) home = engine_home();
  if (!home) return true;
  return hydrate::transcript_path(*home, cwd, session_id).has_value();
}

std::optional<std::string> keep_if_transcript(std::optional<std::string> session_id,
                                              const std::map<std::string, std::string>& env, const std::string& cwd) {
  if (!session_id || !transcript_exists_for(env, cwd, *session_id)) return std::nullopt;
  return session_id;
}

asio::awaitable<void> handle_spawn(const DispatchContext& ctx, std::string agent, protocol::Spawn request) {
  const std::string shown = enginelog::value(agent);
  const Clock::time_point deadline = Clock::now() + spawn_wait_limit();
  for (;;) {
    SpawnClaimOutcome outcome = claim_spawn(*ctx.shared, agent, request.cwd);

    if (std::holds_alternative<ClaimRetiring>(outcome)) {
      co_await reply(ctx, agent, retiring_error());
      co_return;
    }
    if (const auto* reuse = std::get_if<ClaimReuse>(&outcome)) {
      const ChildPtr child = reuse->child;
      enginelog::info("spawn_reuse", fmt::format("agent={} pid={}", shown, child->pid));
      if (!ctx.state->ended) subscribe(ctx.conn, ctx.state->subscriptions, agent, child, ctx.home);
      co_await reply(ctx, agent, spawned_msg(child->pid, true, false, child->env_overrides, child->bypass_launch));
      if (std::optional<std::string> session = child::session_id(*child))
        co_await reply(ctx, agent, session_msg(std::move(*session)));
      co_return;
    }
    if (std::holds_alternative<ClaimChildUnconfirmed>(outcome)) {
      log_warn(*ctx.shared, fmt::format("spawn_refused agent={} reason=childUnconfirmed", shown));
      co_await reply(ctx, agent, error_msg("spawnFailed", "the previous claude for this agent has not exited"));
      co_return;
    }
    if (auto* claim = std::get_if<SpawnClaim>(&outcome)) {
      co_await start_claimed(ctx, agent, std::move(request), std::move(*claim));
      co_return;
    }

    // Another spawn or a release of this agent is under way: wait for it, but
    // not past the deadline, and not for a connection that has gone.
    std::string_view reason;
    WaitEnd end = WaitEnd::ready;
    if (auto* other = std::get_if<ClaimSpawnInProgress>(&outcome)) {
      reason = "spawnInProgress";
      enginelog::info("spawn_wait", fmt::format("agent={} reason={}", shown, reason));
      runtime::WatchReceiver<bool> done = std::move(other->done);
      end = co_await wait_or_give_up(until_closed(done), ctx.conn, true, deadline);
    } else {
      auto& release = std::get<ClaimReleaseInProgress>(outcome);
      reason = "releaseInProgress";
      enginelog::info("spawn_wait", fmt::format("agent={} reason={}", shown, reason));
      end = co_await wait_or_give_up(until_released(std::move(release.outcome)), ctx.conn, true, deadline);
    }
    if (end == WaitEnd::closed) {
      enginelog::info("spawn_abandoned", fmt::format("agent={} reason=connectionClosed", shown));
      co_return;
    }
    if (end == WaitEnd::deadline) {
      enginelog::warn("spawn_wait_timeout",
                      fmt::format("agent={} reason={} limit_ms={}", shown, reason, spawn_wait_limit().count()));
      co_await reply(ctx, agent, error_msg("spawnFailed", "timed out waiting for another spawn or release of this agent"));
      co_return;
    }
  }
}

}  // namespace server
