/*
 * Carries out the engine side of an agent's operations: releasing its child, sending it messages,
 * tracking its turn and starting it again. Most operations first look up the engine client
 * registered for the agent, and what a missing client means differs between them, from an error
 * text to a quiet return. note_sent and unsent work as a pair around a send: the first marks the
 * agent busy and hands back the earlier status, the second puts that status back when the message
 * did not go out.
 */
#include "agents-plugin/agents/threads/app_thread_host/app_thread_host.hpp"

#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/session_snapshot/host_clients.hpp"
#include "agents-plugin/agents/state/user_message/user_message.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/history_refresh.hpp"
#include "agents-plugin/workspace_store/workspace_lock/lock.hpp"
#include "engine/enginelog/escape.hpp"

namespace thread_gate {
namespace {

namespace cc = corrald_client;
namespace tg = thread_gate;
using enginelog::value;

tg::TextResult th_not_built() { return std::unexpected(std::string(kHostNotBuilt)); }

}  // namespace

ReleaseOutcome release_engine_child(const cc::ClientPtr& client, std::string_view agent_id, bool close,
                                    std::chrono::milliseconds wait) {
  // Asked before the interrupt below, so a child that a peer holds keeps its turn when the release
  // is refused.
  if (client->peer_holding_child(agent_id)) return std::string(kReleasePeerHeld);
  const bool running = client->child_live_here(agent_id) || client->legacy_holding_child(agent_id);
  if (running) {
    (void)cc::send(client, agent_id, protocol::ClientMsg{protocol::Interrupt{close}});
  } else if (!client->current_link()) {
    // No child known anywhere and no engine to ask: waiting for a link that
    // may never come would refuse the operation for nothing.
    return std::nullopt;
  }
  // Fixed once for the engines asked below: with a wait of 15 s, an own engine that takes 10 s
  // leaves a legacy engine 5 s.
  const cc::Instant deadline = cc::Clock::now() + wait;
  auto release_on = [&](const cc::ClientPtr& on) -> ReleaseOutcome {
    switch (cc::release_until(on, agent_id, deadline)) {
      case cc::ReleaseWait::Confirmed: return std::nullopt;
      case cc::ReleaseWait::Unsent: return std::string(kReleaseSendFailed);
      case cc::ReleaseWait::TimedOut: return std::string(kReleaseTimeout);
      case cc::ReleaseWait::Released: break;
    }
    return std::string(kReleaseNotCapable);
  };
  // The engine that runs the child is asked: the client's own unless only a
  // legacy engine runs it (a release the holder never sees frees nothing).
  if (client->child_live_here(agent_id) || !client->legacy_holding_child(agent_id)) {
    // An outcome with a value is a refusal, so the first engine that refuses ends the call and the
    // legacy engines are not asked.
    if (ReleaseOutcome here = release_on(client)) return here;
  }
  for (const cc::ClientPtr& legacy : client->legacy_clients()) {
    if (!legacy->child_live_here(agent_id)) continue;
    if (ReleaseOutcome there = release_on(legacy)) return there;
  }
  return std::nullopt;
}

cc::ClientPtr AppThreadHost::client_for(std::string_view agent_id) {
  return gui::existing_corrald_for_agent(state_, agent_id);
}

std::expected<std::filesystem::path, std::string> AppThreadHost::owners_dir() {
  auto dir = workspace_lock::owners_dir(state_.dirs());
  if (!dir) return std::unexpected(dir.error().text());
  return std::move(*dir);
}

tg::TextResult AppThreadHost::send_user_message(std::string_view agent_id, std::string_view message,
                                              std::optional<std::string_view> extra) {
  const cc::ClientPtr client = client_for(agent_id);
  if (!client) return std::unexpected(std::string(cc::send_text::kNotConnected));
  return gui::send_user_message_text(cc::route_for(client, agent_id), agent_id, message, extra);
}

// Returns at once; a missing engine client is reported by send_user_message instead.
void AppThreadHost::await_send_engine(std::string_view /*agent_id*/) {}

std::optional<std::string> AppThreadHost::this_pc_refusal(std::string_view /*agent_id*/) { return std::nullopt; }

// Gives the status word from before the send, which the caller keeps for unsent. No client and no
// known status both give none.
std::optional<std::string> AppThreadHost::note_sent(std::string_view agent_id) {
  const cc::ClientPtr client = client_for(agent_id);
  if (!client) return std::nullopt;
  std::optional<std::string> prior;
  // The word is copied into a string of its own here, before the status is overwritten below.
  if (auto word = client->agent_status_word(agent_id)) prior.emplace(*word);
  // A child another engine runs reports its own turn there.
  if (prior == "limited" || client->peer_holding_child(agent_id)) return prior;
  client->clear_usage_limit(agent_id);
  (void)client->note_turn_state(agent_id, true);
  (void)cc::set_agent_status(*client, agent_id, "busy");
  return prior;
}

// Repeats the two early exits of note_sent, so a status that was left alone there is not restored
// here. `prior` has to be the value note_sent returned.
void AppThreadHost::unsent(std::string_view agent_id, const std::optional<std::string>& prior) {
  if (prior == "limited") return;  // note_sent changed nothing
  const cc::ClientPtr client = client_for(agent_id);
  if (!client || client->peer_holding_child(agent_id)) return;  // nor here
  cc::restore_agent_status(*client, client->app().get(), agent_id, prior);
}

bool AppThreadHost::own_live_child(std::string_view agent_id) {
  const cc::ClientPtr client = client_for(agent_id);
  return client && cc::own_live_child(client, agent_id);
}

tg::LaunchState AppThreadHost::launch_state(std::string_view agent_id) {
  const cc::ClientPtr client = client_for(agent_id);
  // A missing client and a client without a child give the same answer.
  if (!client) return tg::LaunchState::no_client;
  switch (cc::launch_state(client, agent_id)) {
    case cc::LaunchState::NoChild: return tg::LaunchState::no_client;
    case cc::LaunchState::WithoutBypass: return tg::LaunchState::no_relaunch;
    case cc::LaunchState::WithBypass: return tg::LaunchState::bypass;
    case cc::LaunchState::Unknown: break;
  }
  return tg::LaunchState::unknown;
}

// Passes false for `close`, so the interrupt does not cancel what is queued.
tg::ReleaseOutcome AppThreadHost::retire_for_permission(std::string_view agent_id) {
  return release_logged(client_for(agent_id), agent_id, false, "gui.permission_retire");
}

tg::ReleaseOutcome AppThreadHost::release_logged(const cc::ClientPtr& client, std::string_view agent_id, bool close,
                                                 std::string_view event) {
  // Starts as the no-client refusal, so that case is logged and returned like the others.
  // release_engine_child uses its client unchecked and must not be given a null one.
  tg::ReleaseOutcome outcome = std::string(tg::kReleaseNoDaemon);
  if (client) outcome = release_engine_child(client, agent_id, close, release_wait_);
  applog::info(event, fmt::format("agent={} outcome={}", value(agent_id), value(outcome ? *outcome : "released")));
  return outcome;
}

tg::TextResult AppThreadHost::respawn(std::string_view project_id, std::string_view agent_id) {
  // The copied pointer keeps the session services alive until the blocking spawn returns.
  const std::shared_ptr<gui::SessionServices> sessions = state_.services.sessions;
  if (!sessions) return th_not_built();
  auto spawned = sessions->spawn_blocking(state_.app(), state_, project_id, agent_id);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  return {};
}

// Tells the caller nothing: without a client it returns quietly, and a failed send leaves a
// warning in the log.
void AppThreadHost::set_live_permission_mode(std::string_view agent_id, workspace::PermissionMode mode) {
  const cc::ClientPtr client = client_for(agent_id);
  if (!client) return;
  // A mode that has no name is sent as "default".
  const std::string payload(workspace::name(mode).value_or("default"));
  if (auto sent = cc::send(client, agent_id, protocol::ClientMsg{protocol::SetPermissionMode{payload}}); !sent) {
    applog::warn("gui.permission_mode_failed",
                 fmt::format("agent={} mode={} err={}", value(agent_id), value(payload), value(sent.error())));
  }
}

bool AppThreadHost::turn_busy(std::string_view agent_id) {
  const cc::ClientPtr client = client_for(agent_id);
  // An agent without a status word compares unequal to "busy" and so counts as not busy.
  return client && client->agent_status_word(agent_id) == std::optional<std::string_view>("busy");
}

void AppThreadHost::set_internal_switch(std::string_view agent_id, bool on) {
  const cc::ClientPtr client = client_for(agent_id);
  if (!client) return;
  // Adding an id that is there or removing one that is not leaves the set as it was; the line
  // below is logged all the same.
  client->quiet_switches.with([&](cc::IdSet& set) {
    if (on) {
      set.emplace(agent_id);
    } else if (auto it = set.find(agent_id); it != set.end()) {
      set.erase(it);
    }
  });
  applog::stamped(applog::Level::info, "corrald.internal_switch", fmt::format("agent={} on={}", value(agent_id), on));
}

// The pointer shares no ownership, so it is good only while the registered routines stay alive.
const HostRoutines* AppThreadHost::routines() const { return state_.services.thread_host.get(); }

// The agent's engine client without connecting one; its index is asked on a
// thread of its own, whose outcome is only logged.
tg::TextResult AppThreadHost::history_refresh(const tg::ThreadFacts& facts) {
  cc::ClientPtr client = client_for(facts.agent_id);
  if (!client) return std::unexpected(std::string("noDaemon"));
  // The client is moved into the call and must not be used after it.
  auto started = cc::start_history_refresh(facts.agent_id, facts.session_id, std::move(client));
  if (!started) return std::unexpected(std::move(started.error()));
  return {};
}

}  // namespace thread_gate
