/*
 * Runs the blocking end of an engine update. The local path polls /health until the old engine is
 * gone and, if it outlasts its grace period, stops it through the keeper and polls again; the
 * remote path watches the client's status instead. A third body waits for the primary's update
 * state to land, then restarts the interrupted sessions one by one. The local and remote paths
 * settle the client's flags before they call refresh_update: update_pending is cleared here only
 * on failure, update_running on either outcome.
 */
#include "agents-plugin/engine_link/corrald_client/update/update_threads.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/link/probes.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "json/members.hpp"
#include "json/writer.hpp"

namespace corrald_client {

namespace {

using enginelog::value;
using namespace std::chrono_literals;

// The engine answering /health is not the one the identity describes.
bool upd_replaced(const json::Value& health, const std::optional<OldEngineIdentity>& identity) {
  // With no recorded identity there is nothing to compare, so an engine that answers counts as the
  // old one.
  if (!identity) return false;
  if (identity->build_id && health.is_object()) {
    const json::Value* b = health.as_object().if_contains("buildId");
    // A differing build id is enough by itself. A missing or non-string buildId, or an equal one,
    // leaves the decision to the uptime.
    if (b && b->is_string() && b->as_string() != *identity->build_id) return true;
  }
  if (identity->uptime) {
    const auto now_uptime = json::count_member(health, "uptimeSeconds");
    if (now_uptime) {
      const auto since = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - identity->uptime->read_at);
      // Had the old engine kept running, its uptime would have grown by the time since the
      // reading: 500 s read 10 s ago gives 510. A report of 508 means replaced (509 < 510), while
      // 509 does not. The clamp to 0 keeps a negative difference from wrapping in the unsigned
      // cast.
      const std::uint64_t expected = identity->uptime->seconds + static_cast<std::uint64_t>(std::max<std::int64_t>(0, since.count()));
      // A second of slack: the two readings are rounded down each.
      if (*now_uptime + 1 < expected) return true;
    }
  }
  return false;
}

// Returns false without sleeping once the deadline has passed. Otherwise it sleeps for the poll
// interval or the time left, whichever is shorter, and returns true, so the caller gets one more
// check at about the deadline.
bool upd_sleep_until_next(Instant deadline, std::chrono::milliseconds poll) {
  const Instant now = Clock::now();
  if (now >= deadline) return false;
  std::this_thread::sleep_for(std::min<Clock::duration>(poll, deadline - now));
  return true;
}

// Stops the engine through launchd or tmux, then confirms by /health that it is gone. Launchd is
// used only for the two slot ports in launchd mode; other ports go to tmux even in that mode.
std::string_view upd_keeper_stop(const LocalUpdateJob& job, KeeperOps& keeper, const UpdateTimings& timings) {
  const bool slot_port = job.port == 3044 || job.port == 3045;
  if (slot_port && keeper.launchd_mode()) {
    const std::string slot = job.port == 3044 ? "a" : "b";
    const std::string label = "com.vantory.engine." + keeper.channel() + "." + slot;
    const std::vector<std::string> own = keeper.own_labels();
    bool removed = false;
    // A label that is not among the keeper's own is left alone: no bootout, no file removed, and
    // the result is "failed".
    if (std::find(own.begin(), own.end(), label) != own.end()) {
      keeper.launchctl_bootout(label);
      std::error_code ec;
      std::filesystem::remove(keeper.launch_agents_dir() / (label + ".plist"), ec);
      // Only an error counts as failure. std::filesystem::remove reports a missing file without
      // setting ec, so a plist that is already gone still gives removed=true.
      removed = !ec;
      if (ec) {
        applog::warn("engine.keeper", fmt::format("kind=launchd remove plist: {}", value(ec.message())));
      }
    }
    applog::info("engine.keeper", fmt::format("kind=launchd outcome={} label={} slot={} reason=updateNow",
                                              removed ? "removed" : "failed", label, slot));
    if (!removed) return "failed";
  } else {
    auto killed = keeper.kill_tmux_session(keeper.tmux_socket(), keeper.slot_session(job.port));
    // An error and "no session was killed" end the same way, without waiting for the port.
    if (!killed || !*killed) return "failed";
  }
  // The wait gets a new deadline counted from the stop, since the grace period is already used up.
  const bool gone = wait_engine_replaced(job.port, job.identity, Clock::now() + timings.keeper_wait, timings);
  return gone ? "killed" : "failed";
}

// Compares by pointer, so another client for the same endpoint does not match.
bool upd_in_list(const CorraldClient& primary, const ClientPtr& legacy) {
  return primary.legacy.with([&](const std::vector<ClientPtr>& list) {
    return std::find(list.begin(), list.end(), legacy) != list.end();
  });
}

bool upd_agent_known(EffectsApp& app, std::string_view agent) {
  // Taken before the raw store pointers are fetched and, as the first local, released last, after
  // the workspace lock.
  const std::shared_ptr<const void> held = app.hold();
  store::AppHandle* sa = app.store_app();
  store::AppState* state = sa ? sa->state() : nullptr;
  // Without a store or state the agent counts as unknown, and the caller skips it as closed.
  if (!state) return false;
  auto ws = state->workspace.lock();
  for (const workspace::Project& p : ws->projects) {
    for (const workspace::Agent& a : p.agents) {
      if (a.id == agent) return true;
    }
  }
  return false;
}

}  // namespace

bool wait_engine_replaced(std::uint16_t port, const std::optional<OldEngineIdentity>& identity, Instant deadline,
                          const UpdateTimings& timings) {
  // The probe comes before the deadline check, so even a deadline already in the past gets one
  // probe.
  for (;;) {
    const auto health = probe_health_json(port, timings.health_timeout);
    if (!health || upd_replaced(*health, identity)) return true;
    if (!upd_sleep_until_next(deadline, timings.poll)) return false;
  }
}

// Without an identity or its uptime the keeper is not used: an engine that outlasts the grace
// period gives "failed" and keeps running.
std::string_view run_local_update(const LocalUpdateJob& job, KeeperOps& keeper, const UpdateTimings& timings) {
  const Instant deadline = Clock::now() + job.grace;
  std::string_view outcome;
  if (wait_engine_replaced(job.port, job.identity, deadline, timings)) {
    outcome = "retired";
  } else if (!job.identity || !job.identity->uptime) {
    // Without an uptime a new engine on the port cannot be told from the old one.
    outcome = "failed";
  } else {
    outcome = upd_keeper_stop(job, keeper, timings);
  }
  enginelog::info("update_now", fmt::format("outcome={} port={} plan={}", outcome, job.port,
                                            job.release_all_then_kill ? "releaseAllThenKill" : "retireNow"));
  if (outcome == "failed") {
    // Only failure withdraws the pending mark; after "retired" or "killed" it is left as it
    // stands.
    job.primary->update_pending.store(false);
  } else if (job.wait_legacy_drop && job.legacy) {
    const Instant until = Clock::now() + timings.legacy_wait;
    // The condition does both the check and the pause, so the body is empty. Running into the time
    // limit does not change the outcome.
    while (upd_in_list(*job.primary, job.legacy) && upd_sleep_until_next(until, timings.poll)) {
    }
  }
  job.primary->update_running.store(false);
  job.primary->refresh_update();
  return outcome;
}

std::string_view retire_remote_now(const ClientPtr& client, const UpdateTimings& timings) {
  const Instant deadline = Clock::now() + timings.remote_limit;
  std::string_view outcome = "failed";
  while (Clock::now() < deadline) {
    // Sleeping first means the status is not read until one remote_poll after the call.
    std::this_thread::sleep_for(timings.remote_poll);
    const bool ready = std::holds_alternative<CorraldStatus::Ready>(client->status_now().state);
    // All three must hold in the same pass. This loop does not clear update_pending itself, so
    // success depends on it being cleared elsewhere.
    if (ready && client->is_ready() && !client->update_pending.load()) {
      outcome = "retired";
      break;
    }
  }
  enginelog::info("update_now", fmt::format("outcome={} endpoint={}", outcome, client->endpoint.label()));
  if (outcome == "retired") {
    client->updated_at.set(Clock::now());
  } else {
    client->update_pending.store(false);
  }
  client->update_running.store(false);
  client->refresh_update();
  return outcome;
}

void continue_after_update(const std::vector<ContinueEntry>& entries, const std::shared_ptr<EffectsApp>& app,
                           const UpdateTimings& timings) {
  using P = corrald_update::UpdateProgress;
  const Instant start = Clock::now();
  auto waited_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  // When the state first showed "waiting" or "manual" in a row (a plain
  // pair: g++ 12 at -O3 takes an optional instant for uninitialised).
  bool waiting = false;
  // Meaningful only while waiting is true; it is set together with that flag.
  Instant waiting_since{};
  bool landed = false;
  for (;;) {
    if (Clock::now() - start >= timings.continue_limit) break;
    // Fetched anew on each pass, since it may be null. A pass without a primary neither ends nor
    // checks a waiting spell, but its time still counts towards one.
    const ClientPtr primary = app->local_primary();
    if (primary) {
      // One copy per pass, so the tests below judge the same state.
      const P progress = primary->update_now();
      if (std::holds_alternative<P::Current>(progress.state) || std::holds_alternative<P::Updated>(progress.state)) {
        landed = true;
        break;
      }
      if (std::holds_alternative<P::Waiting>(progress.state) || std::holds_alternative<P::Manual>(progress.state)) {
        if (!waiting) {
          waiting = true;
          waiting_since = Clock::now();
        }
        if (Clock::now() - waiting_since >= timings.waiting_limit) break;
      } else {
        // Any other state ends the spell. With the default limit of 5 s, 4 s of waiting, then
        // stopping, then waiting again starts a new 5 s.
        waiting = false;
      }
    }
    std::this_thread::sleep_for(timings.continue_poll);
  }
  if (!landed) {
    enginelog::warn("update_continue", fmt::format("outcome=skipped reason=swapNotLanded agents={} wait_ms={}",
                                                   entries.size(), waited_ms()));
    return;
  }
  std::size_t sent = 0;
  for (const ContinueEntry& e : entries) {
    // Checked just before each entry's turn, because the agent may have been closed during the
    // wait.
    if (!upd_agent_known(*app, e.agent_id)) {
      enginelog::info("update_continue", fmt::format("agent={} outcome=skipped reason=closed", value(e.agent_id)));
      continue;
    }
    auto done = app->spawn_session(e.agent_id);
    // The prompt is sent only if the session started, so done holds the error of whichever step
    // failed first.
    if (done) done = app->send_from_request(e.agent_id, e.prompt);
    if (!done) {
      enginelog::warn("update_continue",
                      fmt::format("agent={} outcome=failed reason={}", value(e.agent_id), value(done.error())));
      continue;
    }
    ++sent;
    // workflow_runs only selects the word in the log; the text sent is e.prompt in both cases.
    enginelog::info("update_continue", fmt::format("agent={} outcome=sent prompt={} runs={}", value(e.agent_id),
                                                   e.workflow_runs > 0 ? "museResume" : "continue", e.workflow_runs));
    std::string payload;
    json::StringSink sink(payload);
    json::Writer w(sink);
    w.begin_object();
    w.key("agentId");
    w.string(e.agent_id);
    w.key("text");
    w.string(e.prompt);
    w.end_object();
    // The turn has already been sent and counted, so a failed event is only logged.
    if (auto r = emit_event(*app, "gui:app-sent-turn", payload); !r) {
      enginelog::warn("update_continue_emit_failed", fmt::format("agent={} err={}", value(e.agent_id), value(r.error())));
    }
  }
  enginelog::info("update_continue",
                  fmt::format("outcome=done sent={} of={} wait_ms={}", sent, entries.size(), waited_ms()));
}

}  // namespace corrald_client
