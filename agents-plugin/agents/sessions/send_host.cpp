/*
 * Carries out a thread host's operations for sending to an agent and relaunching it, mostly
 * through the agent's existing engine client, which is looked up afresh on each call and may be
 * missing. A send uses a pair of calls: note_sent marks the agent busy and answers its earlier
 * status, and unsent takes that answer to undo the mark. For a relaunch, one operation releases
 * the child and another respawns it through the session services. Operations outside this road
 * mostly answer a fixed error or do nothing.
 */
#include "agents-plugin/agents/sessions/send_host.hpp"

#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/app_state/app_state.hpp"
#include "agents-plugin/agents/sessions/host_clients.hpp"
#include "agents-plugin/agents/sessions/user_message.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/history_refresh.hpp"
#include "agents-plugin/workspace_store/workspace_lock/lock.hpp"
#include "engine/enginelog/escape.hpp"

namespace gui {
namespace {

namespace cc = corrald_client;
namespace tg = thread_gate;
using enginelog::value;

constexpr std::string_view kShNotBuilt = "notBuilt";

tg::TextResult sh_not_built() { return std::unexpected(std::string(kShNotBuilt)); }

}  // namespace

cc::ClientPtr AppSendHost::client_for(std::string_view agent_id) {
  return existing_corrald_for_agent(state_, agent_id);
}

std::expected<std::filesystem::path, std::string> AppSendHost::owners_dir() {
  auto dir = workspace_lock::owners_dir(state_.dirs());
  if (!dir) return std::unexpected(dir.error().text());
  return std::move(*dir);
}

tg::TextResult AppSendHost::send_user_message(std::string_view agent_id, std::string_view message,
                                              std::optional<std::string_view> extra) {
  const cc::ClientPtr client = client_for(agent_id);
  if (!client) return std::unexpected(std::string(cc::send_text::kNotConnected));
  return send_user_message_text(cc::route_for(client, agent_id), agent_id, message, extra);
}

void AppSendHost::await_send_engine(std::string_view /*agent_id*/) {}

std::optional<std::string> AppSendHost::this_pc_refusal(std::string_view /*agent_id*/) { return std::nullopt; }

// Marks the agent as in a turn: its usage limit is cleared, the turn noted and the status set to
// "busy". The answer is the earlier status, for unsent to put back; it is none without a client or
// an earlier word.
std::optional<std::string> AppSendHost::note_sent(std::string_view agent_id) {
  const cc::ClientPtr client = client_for(agent_id);
  if (!client) return std::nullopt;
  std::optional<std::string> prior;
  if (auto word = client->agent_status_word(agent_id)) prior.emplace(*word);
  // An agent already limited is left untouched, and unsent relies on this: it returns at once for
  // the same word.
  if (prior == "limited") return prior;
  client->clear_usage_limit(agent_id);
  (void)client->note_turn_state(agent_id, true);
  // The status event goes out only when noting the word reports a change.
  if (auto changed = cc::note_agent_status(*client, agent_id, "busy")) {
    cc::emit_gui_status(client->app().get(), agent_id, *changed);
  }
  return prior;
}

void AppSendHost::unsent(std::string_view agent_id, const std::optional<std::string>& prior) {
  if (prior == "limited") return;  // note_sent changed nothing
  const cc::ClientPtr client = client_for(agent_id);
  if (!client) return;
  // Status words are kept as the program's own static texts.
  static constexpr std::string_view kWords[] = {"busy", "attention", "limited", "done", "idle"};
  std::string_view word = "idle";
  // Maps the owned text in `prior` to the equal static word; none or an unlisted text stays
  // "idle".
  for (std::string_view w : kWords)
    if (prior && *prior == w) word = w;
  // A turn that was running before the send must go on: with "busy" or "attention" it is kept,
  // while with "done" or "idle" the turn that note_sent noted is cleared.
  if (word != "attention" && word != "busy") client->clear_turn(agent_id);
  if (auto changed = cc::note_agent_status(*client, agent_id, word)) {
    cc::emit_gui_status(client->app().get(), agent_id, *changed);
  }
}

bool AppSendHost::own_live_child(std::string_view agent_id) {
  const cc::ClientPtr client = client_for(agent_id);
  return client && cc::own_live_child(client, agent_id);
}

// A missing client and a client without a child give the same answer. The switch has no default,
// so a value it does not name also ends in `unknown`.
tg::LaunchState AppSendHost::launch_state(std::string_view agent_id) {
  const cc::ClientPtr client = client_for(agent_id);
  if (!client) return tg::LaunchState::no_client;
  switch (cc::launch_state(client, agent_id)) {
    case cc::LaunchState::NoChild: return tg::LaunchState::no_client;
    case cc::LaunchState::WithoutBypass: return tg::LaunchState::no_relaunch;
    case cc::LaunchState::WithBypass: return tg::LaunchState::bypass;
    case cc::LaunchState::Unknown: break;
  }
  return tg::LaunchState::unknown;
}

tg::ReleaseOutcome AppSendHost::retire_for_permission(std::string_view agent_id) {
  return release_logged(agent_id, "gui.permission_retire");
}

// An empty outcome means released. Without a client it returns before the log line, so that case
// is not logged here.
tg::ReleaseOutcome AppSendHost::release_logged(std::string_view agent_id, std::string_view event) {
  const cc::ClientPtr client = client_for(agent_id);
  if (!client) return std::string(tg::kReleaseNoDaemon);
  tg::ReleaseOutcome outcome;
  // Asked first, so no release is requested for a child that a peer holds. Otherwise the release
  // is given retire_wait_ to be confirmed, and only NotConfirmed counts as a timeout.
  if (client->peer_holding_child(agent_id)) {
    outcome = std::string(tg::kReleasePeerHeld);
  } else if (release_child_for_relaunch(client, agent_id, retire_wait_) == cc::ReleaseOutcome::NotConfirmed) {
    outcome = std::string(tg::kReleaseTimeout);
  }
  applog::info(event, fmt::format("agent={} outcome={}", value(agent_id), value(outcome ? *outcome : "released")));
  return outcome;
}

tg::TextResult AppSendHost::respawn(std::string_view project_id, std::string_view agent_id) {
  // A reference of its own keeps the services alive through the blocking spawn, even if the
  // state's pointer is replaced meanwhile.
  const std::shared_ptr<SessionServices> sessions = state_.services.sessions;
  if (!sessions) return sh_not_built();
  auto spawned = sessions->spawn_blocking(state_.app(), state_, project_id, agent_id);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  return {};
}

void AppSendHost::set_live_permission_mode(std::string_view agent_id, workspace::PermissionMode mode) {
  const cc::ClientPtr client = client_for(agent_id);
  if (!client) return;
  // A mode without a name is sent as "default". The function has no result, so a failed send shows
  // only in the log.
  const std::string payload(workspace::name(mode).value_or("default"));
  if (auto sent = cc::send(client, agent_id, protocol::ClientMsg{protocol::SetPermissionMode{payload}}); !sent) {
    applog::warn("gui.permission_mode_failed",
                 fmt::format("agent={} mode={} err={}", value(agent_id), value(payload), value(sent.error())));
  }
}

bool AppSendHost::turn_busy(std::string_view agent_id) {
  const cc::ClientPtr client = client_for(agent_id);
  return client && client->agent_status_word(agent_id) == std::optional<std::string_view>("busy");
}

void AppSendHost::set_internal_switch(std::string_view agent_id, bool on) {
  const cc::ClientPtr client = client_for(agent_id);
  if (!client) return;
  // Removing an absent id changes nothing, yet the log line below is still written.
  client->quiet_switches.with([&](cc::IdSet& set) {
    if (on) {
      set.emplace(agent_id);
    } else if (auto it = set.find(agent_id); it != set.end()) {
      set.erase(it);
    }
  });
  applog::stamped(applog::Level::info, "corrald.internal_switch", fmt::format("agent={} on={}", value(agent_id), on));
}

// ---- not this host's --------------------------------------------------------

tg::ReleaseOutcome AppSendHost::release_for_close(std::string_view) { return std::string(kShNotBuilt); }
bool AppSendHost::end_sessions(const tg::ThreadFacts&) { return false; }
tg::TextResult AppSendHost::teardown_rest(const tg::ThreadFacts&) { return sh_not_built(); }
// `complete` is set to false so that the empty outcome does not read as a finished promotion.
tg::PromotionOutcome AppSendHost::promote(const tg::ThreadFacts&, const std::vector<std::string>&) {
  tg::PromotionOutcome out;
  out.complete = false;
  return out;
}
// Points into this host: the caller must not delete it or use it after the host is gone.
cleanup::CleanupEnv* AppSendHost::cleanup_env() { return &cleanup_env_; }
void AppSendHost::delete_clone(std::string_view, tg::RemovalPlan) {}
tg::TextResult AppSendHost::finish_close(std::string_view, const std::vector<std::string>&) { return sh_not_built(); }
// The agent's engine client without connecting one; its index is asked on a
// thread of its own, whose outcome is only logged.
tg::TextResult AppSendHost::history_refresh(const tg::ThreadFacts& facts) {
  // Not const as in the other operations, because it is moved into the refresh.
  cc::ClientPtr client = client_for(facts.agent_id);
  if (!client) return std::unexpected(std::string("noDaemon"));
  auto started = cc::start_history_refresh(facts.agent_id, facts.session_id, std::move(client));
  if (!started) return std::unexpected(std::move(started.error()));
  return {};
}
std::vector<cleanup::Footprint> AppSendHost::project_footprints(std::string_view, const workspace::Project&) {
  return {};
}
// Answers an unreadable roster with an error, so the caller can tell it from a project with no
// threads.
tg::Roster AppSendHost::roster_on_disk(store::Backend&, std::string_view) {
  tg::Roster roster;
  roster.kind = tg::Roster::Kind::unreadable;
  roster.error = std::string(kShNotBuilt);
  return roster;
}
tg::TextResult AppSendHost::remove_project(tg::ProjectFacts) { return sh_not_built(); }
std::expected<std::optional<std::string>, std::string> AppSendHost::write_muse_profile(std::string_view,
                                                                                       std::string_view) {
  return std::unexpected(std::string(kShNotBuilt));
}
tg::TextResult AppSendHost::rewrite_muse_session(std::string_view, std::string_view, std::string_view) {
  return sh_not_built();
}

}  // namespace gui
