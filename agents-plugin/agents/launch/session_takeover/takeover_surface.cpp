/*
 * Clears the way for a GUI launch: ends the agent's terminal session when it is idle, and
 * afterwards rewrites the stored agent as a GUI one. Both take-over functions run the same chain:
 * agent_session_exists, then ts_deferred, then the kill, then ts_killed, which decides whether the
 * launch goes on. They differ in ownership: the local one makes the claim itself between the state
 * check and the kill, while the remote one relies on a claim made earlier. The kill goes through
 * the TakeoverKill interface, so a caller can put its own in place of AppTakeoverKill.
 */
#include "agents-plugin/agents/launch/session_takeover/takeover_surface.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/agents/state/agent_ownership/owners.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/command_adapters/adapters.hpp"
#include "agents-plugin/agents/creation/session_snapshot/host_clients.hpp"
#include "agents-plugin/agents/launch/session_takeover/takeover.hpp"
#include "agents-plugin/agents/state/thread_gate/subscriptions.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/agent_state.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/pane_processes.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/launch_line.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/proctree/proctree.hpp"

namespace gui {

namespace {

constexpr std::string_view kStillRunning = "tuiStillRunning";
// How long the processes of a killed session get to end after SIGTERM.
constexpr std::chrono::seconds kSweepGrace{2};

std::string ts_id(std::string_view text) { return enginelog::value(text); }

std::unexpected<std::string> ts_refuse() { return std::unexpected(std::string(kStillRunning)); }

// The surface's verdict: nothing when it may be taken over, else the refusal
// (logged with `remote` as given).
std::optional<std::unexpected<std::string>> ts_deferred(const transport::Transport& box, std::string_view session,
                                                        std::string_view id, bool remote) {
  const tmux::WindowStateRead window = tmux::read_window_state(box, session);
  const std::optional<TakeoverDeferral> deferral = takeover_deferral(window);
  if (!deferral) return std::nullopt;
  const std::string fields = fmt::format("agent={} remote={} reason={}", id, remote, deferral->label);
  // Both kinds give the caller the same refusal; just the log tells an unreadable state (a
  // warning) from a terminal that is at work (information).
  if (deferral->kind == TakeoverDeferral::Kind::error) {
    applog::warn("gui.takeover_failed", fields);
  } else {
    applog::info("gui.takeover_deferred", fields);
  }
  return ts_refuse();
}

// Logs the kill's outcome; true when the launch may go on.
bool ts_killed(SessionKillOutcome outcome, std::string_view id, bool remote) {
  switch (outcome) {
    case SessionKillOutcome::Killed:
    // A session that ended by itself before the kill is as good as a killed one: nothing in the
    // terminal holds the agent any more.
    case SessionKillOutcome::AlreadyGone:
      applog::info("gui.takeover", fmt::format("agent={} remote={} state=idle outcome={}", id, remote,
                                               kill_outcome_word(outcome)));
      return true;
    case SessionKillOutcome::Unreachable:
    case SessionKillOutcome::StillAlive:
      applog::warn("gui.takeover_failed",
                   fmt::format("agent={} remote={} reason={}", id, remote, kill_outcome_word(outcome)));
      return false;
  }
  // Reached just by a value outside the enumerators, which counts as a failed kill, so the launch
  // stops.
  return false;
}

}  // namespace

std::string_view kill_outcome_word(SessionKillOutcome outcome) {
  switch (outcome) {
    case SessionKillOutcome::Killed: return "killed";
    case SessionKillOutcome::AlreadyGone: return "alreadyGone";
    case SessionKillOutcome::Unreachable: return "unreachable";
    case SessionKillOutcome::StillAlive: return "stillAlive";
  }
  // For a value outside the enumerators, the word that claims the least: the session may still
  // run.
  return "stillAlive";
}

SessionKillOutcome AppTakeoverKill::kill_taken_over_session(const transport::Transport& box, std::string_view session,
                                                            std::string_view agent_id) {
  // On this computer what runs in the panes is noted first: the kill of the
  // session ends the panes' shells, not what they started.
  proctree::Snapshot snapshot;
  // The pane pids have to be asked for before the kill, as tmux cannot list them once the session
  // is gone. For a host the snapshot stays empty, and that alone makes the sweep below fall away.
  if (box.is_local()) {
    const std::vector<std::uint32_t> panes = tmux::session_pane_pids(box, session);
    if (!panes.empty()) snapshot = proctree::Snapshot::read(panes);
  }
  const auto killed = tmux::kill_session(box, session);
  if (!killed) {
    applog::warn("takeover.kill_failed", fmt::format("agent={} err={}", ts_id(agent_id), ts_id(killed.error())));
    const auto exists = tmux::has_session(box, session);
    // The kill call gave no outcome, so has-session decides. Only a clear "no such session" passes
    // as AlreadyGone; an answer that cannot be had counts as StillAlive, which makes the take-over
    // refuse.
    return (!exists || *exists) ? SessionKillOutcome::StillAlive : SessionKillOutcome::AlreadyGone;
  }
  if (!snapshot.empty()) {
    // Blocks the launch while the noted processes get their grace time; a process that ignores
    // SIGTERM costs the full two seconds.
    const proctree::TreeKill swept = proctree::terminate_tree(snapshot, kSweepGrace);
    applog::info("agent.tree_swept", fmt::format("agent={} tree={} groups={} pids={} outcome={}", ts_id(agent_id),
                                                 snapshot.size(), swept.groups, swept.pids,
                                                 proctree::outcome_word(swept.outcome)));
  }
  const auto exists = tmux::has_session(box, session);
  // Tested before the has-session answer: over a broken connection that call is likely to fail
  // too, and the next line would then report StillAlive in place of Unreachable.
  if (*killed == tmux::CallOutcome::TransportFailure) return SessionKillOutcome::Unreachable;
  if (!exists || *exists) return SessionKillOutcome::StillAlive;
  // The session is gone here. If the kill did not succeed, something else ended it, as when the
  // same session is killed a second time.
  return *killed == tmux::CallOutcome::Succeeded ? SessionKillOutcome::Killed : SessionKillOutcome::AlreadyGone;
}

bool agent_session_exists(const transport::Transport& box, std::string_view project_id, std::string_view agent_id) {
  const auto exists = tmux::has_session(box, workspace::session_name(project_id, agent_id));
  return exists && *exists;
}

std::expected<void, std::string> take_over_local_terminal(agents_plugin::AppState& state, std::string_view project_id,
                                                          std::string_view agent_id, TakeoverKill& kill,
                                                          const RefusalRelease& release) {
  const transport::Transport box = transport::Transport::local();
  // Comes first, so that a launch without a terminal session makes no claim and logs nothing.
  if (!agent_session_exists(box, project_id, agent_id)) return {};
  const std::string id = ts_id(agent_id);
  const std::string session = workspace::session_name(project_id, agent_id);
  // Checked ahead of the claim, so a busy terminal leaves the ownership registry as it was.
  if (auto refused = ts_deferred(box, session, id, false)) return *refused;

  agent_ownership::Owners& owners = state.ownership.owners;
  // Has to be read before the claim, since afterwards the registry holds the agent in either case
  // and the failure path could not tell whose claim it would give back.
  const bool held_before = owners.holds(agent_id);
  const agent_ownership::ClaimOutcome claim = owners.claim(state.dirs(), agent_id);
  if (std::holds_alternative<agent_ownership::Unavailable>(claim))
    return std::unexpected(std::string("ownershipUnavailable"));
  if (const auto* other = std::get_if<agent_ownership::Refused>(&claim)) {
    // The callback needs both a client and a function that is set; without them it is left out,
    // and the refusal naming the holder is returned all the same.
    if (const corrald_client::ClientPtr client = existing_corrald_for_agent(state, agent_id); client && release)
      release(client, agent_id);
    return std::unexpected(agent_ownership::owned_elsewhere_error(other->holder));
  }

  // The kill comes after a successful claim, so the session of an agent that another instance owns
  // is not touched. On success the claim stays in place for the rest of the launch.
  if (ts_killed(kill.kill_taken_over_session(box, session, agent_id), id, false)) return {};
  // Only a claim this take-over made is given back.
  if (!held_before) owners.release(agent_id);
  return ts_refuse();
}

std::expected<void, std::string> take_over_remote_terminal(agents_plugin::AppState& state,
                                                           const transport::Transport& host,
                                                           std::string_view project_id, std::string_view agent_id,
                                                           TakeoverKill& kill) {
  if (!agent_session_exists(host, project_id, agent_id)) return {};
  const std::string id = ts_id(agent_id);
  const std::string session = workspace::session_name(project_id, agent_id);
  if (auto refused = ts_deferred(host, session, id, true)) return *refused;
  if (ts_killed(kill.kill_taken_over_session(host, session, agent_id), id, true)) return {};
  // Just a failed kill gets here; a deferral above returns with the claim untouched. Unlike the
  // local take-over, this one does not ask who made the claim: it was there before the call, and
  // it is dropped.
  state.ownership.owners.release(agent_id);
  return ts_refuse();
}

std::expected<void, std::string> take_over_remote_terminal(agents_plugin::AppState& state,
                                                           const transport::Transport& host,
                                                           std::string_view project_id, std::string_view agent_id) {
  AppTakeoverKill kill;
  return take_over_remote_terminal(state, host, project_id, agent_id, kill);
}

void evict_split_ratio(agents_plugin::AppState& state, std::string_view agent_id) {
  std::lock_guard lock(state.split_ratios_mutex);
  if (const auto it = state.split_ratios.find(std::string(agent_id)); it != state.split_ratios.end())
    state.split_ratios.erase(it);
}

void convert_to_gui_on_open(agents_plugin::AppState& state, std::string_view project_id, std::string_view agent_id,
                            const std::optional<std::string>& resume_session_id,
                            const std::optional<AdoptedSettings>& adopted) {
  const std::string id = ts_id(agent_id);
  // Returns void, so "return failed(...)" logs and leaves in one statement. The caller is not
  // told: the log line is the sole sign of a failed conversion.
  const auto failed = [&](std::string_view err) {
    applog::warn("gui.convert_failed", fmt::format("agent={} err={}", id, ts_id(err)));
  };
  auto store = store::Store::for_app(state, state.store());
  if (!store) return failed(store.error().text());
  // The guard lives to the end of the function, so the copy, its edit, the save and the swap into
  // memory all happen under one write lock, and no change made in between by another holder can be
  // lost.
  auto guard = store->lock_for_write();
  if (!guard) return failed(guard.error().text());
  // Edited as a copy and put in place only once saved.
  workspace::Workspace copy = guard->workspace();
  workspace::Project* project = workspace::find_project(std::span<workspace::Project>(copy.projects), project_id);
  if (!project) return failed("project not found");
  const auto at = workspace::agent_position(project->agents, agent_id);
  if (!at) return failed("agent not found");
  workspace::Agent& agent = project->agents[*at];
  agent.ui_mode = workspace::UiMode::gui;
  // Without a resumed id the agent keeps its current session id and history, and the final log
  // line says session=fresh.
  if (resume_session_id) workspace::replace_session_id(agent, *resume_session_id);
  if (adopted) {
    agent.model = adopted->model;
    agent.effort = adopted->effort;
  }
  if (auto saved = store::save_copy(*guard, copy); !saved) return failed(saved.error().text());
  guard->workspace() = std::move(copy);
  applog::info("gui.converted_on_open",
               fmt::format("agent={} session={}", id, resume_session_id ? "resumable" : "fresh"));
}

void release_child_on_refusal(const corrald_client::ClientPtr& client, std::string_view agent_id,
                              std::chrono::milliseconds wait) {
  // A function and not a stored value, because the answer can change while the unsubscribing below
  // runs; it is asked anew before the interrupt.
  const auto running = [&] { return client->child_live_here(agent_id) || client->legacy_holding_child(agent_id); };
  if (!running()) return;
  const std::string id = enginelog::value(agent_id);
  // Returns before the unsubscribing, so on such an engine neither the subscriptions nor the child
  // are touched.
  if (client->owner_claims.load()) {
    applog::info("gui.release_on_refusal", fmt::format("agent={} outcome=skipped reason=sharedEngine", id));
    return;
  }
  thread_gate::unsubscribe_everywhere(client, agent_id);
  // Stays as it is when the child ended during the unsubscribing, so the last log line is right
  // without a release.
  std::string_view outcome = "not-running";
  if (running()) {
    (void)corrald_client::send(client, agent_id, protocol::Interrupt{true});
    // The result of the interrupt is dropped on purpose: the release is tried whether or not the
    // interrupt could be sent. The release answers with a plain byte, which the switch reads as a
    // ReleaseOutcome.
    const std::uint8_t released = command_adapters::release_engine_child(client, agent_id, wait);
    switch (static_cast<corrald_client::ReleaseOutcome>(released)) {
      case corrald_client::ReleaseOutcome::Released: outcome = "released"; break;
      case corrald_client::ReleaseOutcome::NotConfirmed: outcome = "timeout"; break;
      case corrald_client::ReleaseOutcome::NothingToRelease: outcome = "not-running"; break;
    }
    // Logged just when a release was tried, whereas the line after the block is also written when
    // the child had already ended.
    applog::info("gui.release_on_close", fmt::format("agent={} outcome={}", id, outcome));
  }
  applog::info("gui.release_on_refusal", fmt::format("agent={} outcome={}", id, outcome));
}

}  // namespace gui
