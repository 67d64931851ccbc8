/*
 * Changes an agent's permission mode in its stored record and in its running child.
 * set_permission_mode_blocking is the way in: it takes the agent's gate, snapshots the agent under
 * it and picks a road by harness, either pc_direct or permission_mode_switch, which splits into a
 * Muse and a Codex branch. PermissionHost does the work on the child, and AppPermissionHost is the
 * application's version of it. Roads that need the old child gone first release it, then store the
 * mode, then respawn; pc_direct otherwise stores first. A release outcome that holds a value is a
 * failure, an empty one a success.
 */
#include "agents-plugin/page_commands/dispatch/gui/permission_change.hpp"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/threads/app_thread_host/app_thread_host.hpp"
#include "agents-plugin/agents/state/command_adapters/adapters.hpp"
#include "agents-plugin/agents/sessions/permission_switch/permission_switch.hpp"
#include "agents-plugin/agents/creation/session_snapshot/snapshot.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/page_commands/dispatch/gui/agent_write.hpp"
#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "agents-plugin/providers/muse/muse_box/box.hpp"
#include "agents-plugin/providers/muse/muse_box/remote_muse.hpp"
#include "agents-plugin/providers/muse/muse_permission/journal.hpp"
#include "agents-plugin/providers/muse/muse_permission/rewrite.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/option_names.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/history/muse_journal.hpp"
#include "kit/spawn_gate.hpp"

namespace gui {
namespace {

namespace tg = thread_gate;
using enginelog::value;
using Clock = std::chrono::steady_clock;

// The labels are the words used in the log lines. The switch has no default, so the unknown case
// and any value outside the enum both reach the last return.
std::string_view pc_launch_label(tg::LaunchState state) {
  switch (state) {
    case tg::LaunchState::no_client: return "noChild";
    case tg::LaunchState::no_relaunch: return "plain";
    case tg::LaunchState::bypass: return "bypass";
    case tg::LaunchState::unknown: break;
  }
  return "unknown";
}

// The outcome is empty on success and holds the reason on failure, so the test reads the opposite
// way from most results. The returned view may point into the outcome, which has to outlive it.
std::string_view pc_release_text(const tg::ReleaseOutcome& outcome) {
  return outcome ? std::string_view(*outcome) : std::string_view("released");
}

std::string_view pc_bool(bool b) { return b ? "true" : "false"; }

// Only the stored record changes here; the child is not touched. The callers return the agent that
// comes back from write_agent, so the page sees the record as written.
std::expected<workspace::Agent, std::string> pc_store_mode(store::Backend& store, std::string_view project_id,
                                                           std::string_view agent_id, std::string_view mode) {
  return write_agent(store, project_id, agent_id, [&](workspace::Agent& a) { a.permission_mode = std::string(mode); });
}

// Respawns a released child, with the relaunch_respawn line.
void pc_respawn(PermissionHost& host, std::string_view project_id, std::string_view agent_id,
                std::string_view reason) {
  // A failed respawn is logged and not returned: by now the change itself is decided, and the
  // callers go on to report its result.
  if (auto spawned = host.respawn(project_id, agent_id); !spawned) {
    applog::warn("gui.relaunch_respawn", fmt::format("agent={} reason={} outcome=failed err={}", value(agent_id),
                                                     reason, value(spawned.error())));
    return;
  }
  applog::info("gui.relaunch_respawn", fmt::format("agent={} reason={} outcome=spawned", value(agent_id), reason));
}

// Marks that the child still needs a relaunch for its permissions. The mark is cleared with
// set_pending(false) once a later change goes through.
void pc_pending(agents_plugin::AppState& state, std::string_view agent_id) {
  state.permissions.set_pending(agent_id, true);
  applog::warn("gui.permission_relaunch_pending", fmt::format("agent={}", value(agent_id)));
}

// Waits, before the gate, for the agent's turn to end (up to the deadline),
// then locks the gate; a turn that started meanwhile is waited for too.
std::unique_lock<std::mutex> pc_lock_after_turn(PermissionHost& host, std::mutex& gate, std::string_view agent_id,
                                                const TurnWait& wait) {
  // One deadline covers every round of the loop, so turns that keep starting cannot stretch the
  // wait past wait.limit.
  const Clock::time_point deadline = Clock::now() + wait.limit;
  for (;;) {
    // The gate is not held while sleeping, so other work on this agent that needs it can go on
    // during a long turn.
    while (host.turn_busy(agent_id) && Clock::now() < deadline) {
      // sleep_for resumes after a signal with the time that is left
      std::this_thread::sleep_for(std::min<Clock::duration>(wait.poll, deadline - Clock::now()));
    }
    // The turn is checked again under the gate, because one may have started between the last poll
    // and the lock. If so, and time is left, held goes out of scope, the gate opens and the wait
    // starts over. Once the deadline has passed the lock is returned even with the turn still
    // busy.
    std::unique_lock held(gate);
    if (!host.turn_busy(agent_id) || Clock::now() >= deadline) return held;
  }
}

// ---- the Muse branch ----------------------------------------------------------------

std::expected<workspace::Agent, std::string> pc_muse_switch(PermissionHost& host, store::Backend& store,
                                                            std::string_view project_id, const workspace::Agent& agent,
                                                            std::string_view mode) {
  const Clock::time_point started = Clock::now();
  const auto dur_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  };
  // A stored mode the harness does not list counts as its fallback mode, so both the comparison
  // with the new mode and the log lines work with a listed value.
  const harness::Harness& h = harness::for_kind(agent.kind);
  const std::string from = harness::is_listed_mode(h, agent.permission_mode)
                               ? agent.permission_mode
                               : std::string(h.fallback_permission_mode());
  // This runs before anything is written, so a mode without a profile leaves the agent as it was.
  const std::optional<std::string_view> profile = muse_profile_for_mode(mode);
  if (!profile) return std::unexpected(std::string(permission_text::kHarnessInvalidValue));
  const auto line = [&](std::string_view epoch, std::string_view outcome) {
    return fmt::format("agent={} from={} to={} epoch={} dur_ms={} outcome={}", value(agent.id), value(from),
                       value(mode), epoch, dur_ms(), outcome);
  };

  // The default profile is written first, even if the mode turns out to be the same. The call
  // returns the value it replaced, which may be none, and restore needs exactly that value to undo
  // the step.
  auto previous = host.write_muse_profile(agent.id, std::string(*profile));
  if (!previous) {
    applog::warn("gui.permission_switch", line("-", "failed reason=" + std::string(value(previous.error()))));
    return std::unexpected(std::move(previous.error()));
  }
  // Puts back the profile that was in place before this call. It is used on the failure paths
  // where the session did not move to the new profile.
  const auto restore = [&] {
    const auto write = [&](std::string_view id, const std::optional<std::string>& profile) {
      return host.write_muse_profile(id, profile);
    };
    permission_switch_restore(write, agent.id, *previous, command_adapters::log_line);
  };
  // With the mode unchanged the child, the session and the record are left alone; only the profile
  // write above has taken place.
  if (from == mode) {
    applog::info("gui.permission_switch", line("-", "unchanged"));
    return agent;
  }
  // Without a session id there is no session to rewrite, so storing the mode completes the change
  // and no child is released.
  if (!agent.claude_session_id) {
    auto stored = pc_store_mode(store, project_id, agent.id, mode);
    if (!stored) return stored;
    applog::info("gui.permission_switch", line("-", "recorded"));
    return stored;
  }

  // The flag covers the release, the rewrite and the respawn as one internal step. Every way out
  // from here on has to clear it, as the early return below does.
  host.set_internal_switch(agent.id, true);
  const tg::LaunchState state = host.launch_state(agent.id);
  const bool running = state != tg::LaunchState::no_client;
  if (running) {
    // The child must be gone before the rewrite, which resumes the same session in a process of
    // its own. If the release is not confirmed, the flag is cleared, the profile is put back and
    // the mode stays as it was.
    if (const tg::ReleaseOutcome released = host.retire_for_permission(agent.id)) {
      host.set_internal_switch(agent.id, false);
      restore();
      applog::warn("gui.permission_switch", line("-", "failed reason=release_" + std::string(value(*released))));
      return std::unexpected(std::string(permission_text::kChildReleaseUnconfirmed));
    }
  }
  // On success this holds the epoch read back after the rewrite, which is used only in the log
  // lines.
  const auto rewritten = host.rewrite_muse_session(agent.id, *agent.claude_session_id, *profile);
  std::optional<std::expected<workspace::Agent, std::string>> stored;
  // The mode is recorded only after the session has taken the new profile, so a failed rewrite
  // leaves the old mode in the record.
  if (rewritten) stored = pc_store_mode(store, project_id, agent.id, mode);
  // A child that was running is started again even if the rewrite or the store write failed, since
  // it was released above and the agent would otherwise be left without one.
  if (running) pc_respawn(host, project_id, agent.id, "permission_switch");
  host.set_internal_switch(agent.id, false);

  if (!rewritten) {
    restore();
    applog::warn("gui.permission_switch", line("-", "failed reason=" + std::string(value(rewritten.error()))));
    return std::unexpected(std::string(permission_text::kMuseSwitchFailed));
  }
  const std::string epoch = std::to_string(*rewritten);
  // stored is filled whenever rewritten holds a value, so reading it is valid only after the check
  // on rewritten above.
  if (!*stored) {
    applog::info("gui.permission_switch", line(epoch, "failed reason=record:" + std::string(value(stored->error()))));
    return std::unexpected(std::move(stored->error()));
  }
  applog::info("gui.permission_switch", line(epoch, "switched"));
  return std::move(**stored);
}

// ---- the Codex branch --------------------------------------------------------------

std::expected<workspace::Agent, std::string> pc_codex_switch(PermissionHost& host, store::Backend& store,
                                                             std::string_view project_id,
                                                             const workspace::Agent& agent,
                                                             const std::filesystem::path& project_path,
                                                             std::string_view mode) {
  const harness::Harness& h = harness::for_kind(agent.kind);
  const std::string& from = agent.permission_mode;
  // The harness decides whether a running child can take the new mode in place. If it can, the
  // mode is stored first and then passed on to the live child.
  if (!h.permission_relaunch_needed(from, mode)) {
    auto stored = pc_store_mode(store, project_id, agent.id, mode);
    if (!stored) return stored;
    const bool live = host.own_live_child(agent.id);
    // Nothing is sent if the mode did not change or there is no live child; a child started later
    // gets the mode from the record.
    if (live && from != mode) {
      std::vector<std::string> roots;
      // When no working directory can be found the roots stay empty, and the payload is still
      // built and sent.
      if (auto cwd = spawn_cwd_for(agent, project_path)) roots = gui::permission_switch_apply(h, mode, agent, cwd->string());
      host.set_live_permission_mode(agent.id, h.permission_live_payload(mode, roots));
    }
    applog::info("gui.permission_mode",
                 fmt::format("agent={} mode={} live={} relaunch=false", value(agent.id), value(mode), pc_bool(live)));
    return stored;
  }

  const tg::LaunchState state = host.launch_state(agent.id);
  const bool running = state != tg::LaunchState::no_client;
  tg::ReleaseOutcome released;
  // With no child running, released keeps its empty value; that is why the log and the check below
  // also look at running and do not take it for a real release.
  if (running) released = host.retire_for_permission(agent.id);
  // Logged before the outcome is acted on, so a release that failed leaves this line too.
  applog::info("gui.permission_relaunch",
               fmt::format("agent={} harness={} from={} to={} launch={} release={}", value(agent.id), h.name(),
                           value(from), value(mode), pc_launch_label(state),
                           running ? value(pc_release_text(released)) : std::string("not-running")));
  if (running && released) {
    applog::warn("gui.permission_relaunch_unconfirmed",
                 fmt::format("agent={} harness={} kept={}", value(agent.id), h.name(), value(from)));
    return std::unexpected(std::string(permission_text::kChildReleaseUnconfirmed));
  }
  // The mode is stored only once the old child is known to be gone, so the record does not name
  // the new mode while a child may still run under the old one.
  auto stored = pc_store_mode(store, project_id, agent.id, mode);
  if (!stored) return stored;
  if (running) pc_respawn(host, project_id, agent.id, "permission");
  applog::info("gui.permission_mode", fmt::format("agent={} mode={} live={} relaunch=true", value(agent.id),
                                                  value(mode), pc_bool(running)));
  return stored;
}

// ---- the direct road ------------------------------------------------------------------

std::expected<workspace::Agent, std::string> pc_direct(PermissionHost& host, agents_plugin::AppState& state,
                                                       store::Backend& store, const AgentSnapshot& snap,
                                                       std::string_view mode) {
  const workspace::Agent& agent = snap.agent;
  const std::string& old_mode = agent.permission_mode;
  const bool old_in_class = in_relaunch_class(agent.kind, old_mode);
  const bool new_in_class = in_relaunch_class(agent.kind, mode);
  // Leaving the relaunch class takes the strict road: the old child must be released before the
  // new mode is stored. The other changes go on below, where the mode is stored first.
  if (old_in_class && !new_in_class) {
    return permission_relaunch_in(host, state, store, snap.project_id, agent.id, mode);
  }
  // The exemption is in place before the mode is written, so the record never shows a class mode
  // without it. An earlier decayed mark is dropped at the same time, and the lock ends with this
  // block, before the store write.
  if (new_in_class) {
    auto ws = state.store().workspace.lock();
    ws->permission_decay.exempt.emplace(agent.id);
    if (auto it = ws->permission_decay.decayed.find(agent.id); it != ws->permission_decay.decayed.end())
      ws->permission_decay.decayed.erase(it);
  }
  auto stored = pc_store_mode(store, snap.project_id, agent.id, mode);
  if (!stored) {
    // The exemption is taken back only if this call brought the agent into the class. An agent
    // that was already in it keeps the one it had.
    if (new_in_class && !old_in_class) {
      auto ws = state.store().workspace.lock();
      if (auto it = ws->permission_decay.exempt.find(agent.id); it != ws->permission_decay.exempt.end())
        ws->permission_decay.exempt.erase(it);
    }
    return stored;
  }
  // The new mode is stored and in the class, so a relaunch still pending from an earlier attempt
  // is no longer owed.
  if (new_in_class) state.permissions.set_pending(agent.id, false);

  const harness::Harness& h = harness::for_kind(agent.kind);
  const bool relaunch = h.permission_relaunch_needed(old_mode, mode);
  // Read before any release, so the closing log line tells whether a child was live when the
  // change arrived.
  const bool live = host.own_live_child(agent.id);
  if (relaunch) {
    const tg::LaunchState launch = host.launch_state(agent.id);
    const bool running = launch != tg::LaunchState::no_client;
    tg::ReleaseOutcome released;
    if (running) released = host.retire_for_permission(agent.id);
    applog::info("gui.permission_relaunch",
                 fmt::format("agent={} mode={} launch={} release={}", value(agent.id), value(mode),
                             pc_launch_label(launch),
                             running ? value(pc_release_text(released)) : std::string("not-running")));
    // A new child is started only if one was running and its release was confirmed; otherwise two
    // children could serve the same agent.
    if (running && !released) pc_respawn(host, snap.project_id, agent.id, "permission");
  } else if (live) {
    // This harness takes the mode name itself as the payload, unlike the Codex branch, which has
    // its payload built from the mode and the roots.
    host.set_live_permission_mode(agent.id, mode);
  }
  applog::info("gui.permission_mode", fmt::format("agent={} mode={} live={} relaunch={}", value(agent.id),
                                                  value(mode), pc_bool(live), pc_bool(relaunch)));
  return stored;
}

}  // namespace

// A mode is in the class if the harness lists it and going to it from the default mode needs a
// relaunch. The agent's present mode plays no part, so the answer depends only on the kind and the
// mode. An unlisted mode is never in the class.
bool in_relaunch_class(workspace::AgentKind kind, std::string_view mode) {
  const harness::Harness& h = harness::for_kind(kind);
  return harness::is_listed_mode(h, mode) && h.permission_relaunch_needed(h.default_permission_mode(), mode);
}

// A mode without a profile gives none, which the Muse branch turns into an error. A pair added
// here also belongs in the reverse table of committed_posture_to_adopt.
std::optional<std::string_view> muse_profile_for_mode(std::string_view mode) {
  if (mode == "auto") return ":auto-review";
  if (mode == "askMe") return ":ask-me";
  if (mode == "unrestricted") return ":unrestricted";
  if (mode == "readOnly") return ":read-only";
  return std::nullopt;
}

// Gives the mode to take over from the profile a session last committed, or none if there is
// nothing to change. With ":ask-me" committed and "auto" current the result is "askMe"; with
// "askMe" current it is none. A missing profile or one outside the table also gives none, so an
// unfamiliar value never replaces the current mode.
std::optional<std::string> committed_posture_to_adopt(std::string_view current,
                                                      const std::optional<std::string>& committed_profile) {
  if (!committed_profile) return std::nullopt;
  static constexpr std::pair<std::string_view, std::string_view> kBack[] = {
      {":ask-me", "askMe"}, {":read-only", "readOnly"}, {":auto-review", "auto"}, {":unrestricted", "unrestricted"}};
  for (const auto& [profile, mode] : kBack) {
    if (*committed_profile == profile) return mode == current ? std::nullopt : std::optional<std::string>(mode);
  }
  return std::nullopt;
}

std::expected<workspace::Agent, std::string> set_permission_mode_blocking(PermissionHost& host,
                                                                          agents_plugin::AppState& state,
                                                                          store::Backend& store,
                                                                          std::string_view project_id,
                                                                          std::string_view agent_id,
                                                                          std::string_view mode,
                                                                          const TurnWait& wait) {
  // Refused before the gate is taken, so a call that cannot succeed does not wait for a turn.
  if (mode == "unknown") return std::unexpected(std::string(permission_text::kUnknownValue));
  // The shared pointer keeps the mutex alive for the whole call. held is declared after it and so
  // is destroyed first, which unlocks the mutex while it still exists.
  const std::shared_ptr<std::mutex> gate = state.permissions.gate(agent_id);
  std::unique_lock<std::mutex> held;
  // This first snapshot is read without the gate and only chooses how to lock: wait for the turn
  // to end, or lock at once. If it fails the plain lock is taken, and the second snapshot reports
  // the error.
  if (auto first = snapshot_agent(state, project_id, agent_id);
      first && harness::for_kind(first->agent.kind).posture_change_waits_for_turn(first->agent.permission_mode, mode)) {
    held = pc_lock_after_turn(host, *gate, agent_id, wait);
  } else {
    held = std::unique_lock(*gate);
  }
  // Read again under the gate, because another change may have gone through while this call
  // waited. Everything from here on works from this copy.
  auto snap = snapshot_agent(state, project_id, agent_id);
  if (!snap) return std::unexpected(std::move(snap.error()));
  const harness::Harness& h = harness::for_kind(snap->agent.kind);
  if (!harness::is_listed_mode(h, mode)) return std::unexpected(std::string(permission_text::kHarnessInvalidValue));
  // The harness chooses the road. Both run with the gate still held, up to the return.
  if (!h.permission_checks_default()) return permission_mode_switch(host, state, store, project_id, agent_id, mode);
  return pc_direct(host, state, store, *snap, mode);
}

// Takes no gate itself; on the way through pc_direct the caller already holds it. The order is
// release, store, drop the exemption, clear the pending mark, respawn, and each step relies on the
// one before having worked.
std::expected<workspace::Agent, std::string> permission_relaunch_in(PermissionHost& host,
                                                                    agents_plugin::AppState& state,
                                                                    store::Backend& store,
                                                                    std::string_view project_id,
                                                                    std::string_view agent_id, std::string_view mode) {
  const tg::LaunchState launch = host.launch_state(agent_id);
  const bool running = launch != tg::LaunchState::no_client;
  if (running) {
    const tg::ReleaseOutcome released = host.retire_for_permission(agent_id);
    applog::info("gui.permission_relaunch",
                 fmt::format("agent={} mode={} launch={} release={}", value(agent_id), value(mode),
                             pc_launch_label(launch), value(pc_release_text(released))));
    // The old child may still be alive, so the mode is not stored and no second child is started.
    // The agent is marked as owing a relaunch and the caller gets the error.
    if (released) {
      pc_pending(state, agent_id);
      return std::unexpected(std::string(permission_text::kChildReleaseUnconfirmed));
    }
  }
  auto stored = pc_store_mode(store, project_id, agent_id, mode);
  if (!stored) {
    // The child has already been released here but the record still has the old mode, so the
    // relaunch is marked as pending. Without a child there was nothing to relaunch and no mark is
    // set.
    if (running) pc_pending(state, agent_id);
    return stored;
  }
  {
    // The new mode is outside the class on the way from pc_direct, so the exemption has no more
    // use. The block keeps the workspace lock short; it is released before the respawn.
    auto ws = state.store().workspace.lock();
    if (auto it = ws->permission_decay.exempt.find(agent_id); it != ws->permission_decay.exempt.end())
      ws->permission_decay.exempt.erase(it);
  }
  state.permissions.set_pending(agent_id, false);
  if (running) pc_respawn(host, project_id, agent_id, "permission");
  applog::info("gui.permission_mode", fmt::format("agent={} mode={} live={} relaunch={}", value(agent_id),
                                                  value(mode), pc_bool(running), pc_bool(running)));
  return stored;
}

std::expected<workspace::Agent, std::string> permission_mode_switch(PermissionHost& host,
                                                                    agents_plugin::AppState& state,
                                                                    store::Backend& store,
                                                                    std::string_view project_id,
                                                                    std::string_view agent_id, std::string_view mode) {
  // Takes a snapshot of its own and checks the mode again, so it does not depend on its caller
  // having done either.
  auto snap = snapshot_agent(state, project_id, agent_id);
  if (!snap) return std::unexpected(std::move(snap.error()));
  const harness::Harness& h = harness::for_kind(snap->agent.kind);
  if (!harness::is_listed_mode(h, mode)) return std::unexpected(std::string(permission_text::kHarnessInvalidValue));
  // Muse keeps the posture in its session and needs a rewrite there; the other kinds that come
  // this way are handled by the Codex branch.
  if (snap->agent.kind == workspace::AgentKind::muse) return pc_muse_switch(host, store, project_id, snap->agent, mode);
  return pc_codex_switch(host, store, project_id, snap->agent, snap->project_path, mode);
}

// ---- the application's host ---------------------------------------------------------

struct AppPermissionHost::Impl {
  // Does the real work on the child; most methods of the host only forward to it.
  thread_gate::AppThreadHost send;
  Impl(agents_plugin::AppState& state, std::chrono::milliseconds retire_wait) : send(state, retire_wait) {}
};

AppPermissionHost::AppPermissionHost(agents_plugin::AppState& state, std::chrono::milliseconds retire_wait)
    : state_(state), impl_(std::make_unique<Impl>(state, retire_wait)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which exists only in
// this file.
AppPermissionHost::~AppPermissionHost() = default;

bool AppPermissionHost::turn_busy(std::string_view agent_id) { return impl_->send.turn_busy(agent_id); }
bool AppPermissionHost::own_live_child(std::string_view agent_id) { return impl_->send.own_live_child(agent_id); }
tg::LaunchState AppPermissionHost::launch_state(std::string_view agent_id) {
  return impl_->send.launch_state(agent_id);
}
tg::ReleaseOutcome AppPermissionHost::retire_for_permission(std::string_view agent_id) {
  return impl_->send.retire_for_permission(agent_id);
}
tg::TextResult AppPermissionHost::respawn(std::string_view project_id, std::string_view agent_id) {
  return impl_->send.respawn(project_id, agent_id);
}
void AppPermissionHost::set_internal_switch(std::string_view agent_id, bool on) {
  impl_->send.set_internal_switch(agent_id, on);
}

void AppPermissionHost::set_live_permission_mode(std::string_view agent_id, std::string_view payload) {
  // Claude Code's modes are the send host's own; other harnesses' payloads go as they are.
  if (const workspace::PermissionMode mode = workspace::permission_mode_from(payload);
      mode != workspace::PermissionMode::Unknown) {
    impl_->send.set_live_permission_mode(agent_id, mode);
    return;
  }
  const corrald_client::ClientPtr client = impl_->send.client_for(agent_id);
  // With no client there is no child to tell, and the call ends without a log line.
  if (!client) return;
  const protocol::ClientMsg msg{protocol::SetPermissionMode{std::string(payload)}};
  // The method returns nothing, so a failed send is only logged; the mode stored earlier stays in
  // place.
  if (auto sent = corrald_client::send(client, agent_id, msg); !sent) {
    applog::warn("gui.permission_mode_failed",
                 fmt::format("agent={} mode={} err={}", value(agent_id), value(payload), value(sent.error())));
  }
}

std::expected<std::optional<std::string>, std::string> AppPermissionHost::write_muse_profile(
    std::string_view agent_id, const std::optional<std::string>& profile) {
  return thread_gate::write_muse_default_profile(state_, agent_id, profile);
}

// Resumes the session with the new profile in a terminal of its own and returns the epoch last
// committed in its journal. The remote and the local branch differ only in how the command is
// built and how the journal is read; both fill command, reader and before for the shared step at
// the end.
std::expected<std::uint64_t, std::string> AppPermissionHost::rewrite_muse_session(std::string_view agent_id,
                                                                                  std::string_view session_id,
                                                                                  std::string_view profile) {
  auto target = muse_box::target_for(state_.store().workspace, agent_id);
  if (!target) return std::unexpected(std::move(target.error()));
  // An owned copy, since the reader lambdas keep the id and must not hold a view of the caller's
  // text.
  const std::string id(session_id);
  std::vector<std::string> argv = muse_permission::resume_args(profile, session_id);
  muse_permission::CommitReader reader;
  std::optional<spawn_gate::Command> command;
  std::optional<muse_permission::Committed> before;
  if (auto* remote = std::get_if<muse_box::Remote>(&*target)) {
    // The host's Muse in a terminal over SSH; its journal read by the probe,
    // which must answer before anything is started.
    auto probed = muse_box::muse_journal_probe_remote(remote->shell, id);
    // A failed probe ends the call here, with nothing started on the host. A probe that answers
    // but finds no commit is fine and leaves before empty.
    if (!probed) return std::unexpected(std::move(probed.error()));
    before = std::move(*probed);
    // The remote command line carries the program as its first word, either the known path or
    // plain "muse" for the host to look up. The local branch names the program separately and
    // leaves argv as it is.
    argv.insert(argv.begin(), remote->muse_path.value_or("muse"));
    command.emplace(remote->shell.pty_command(argv));
    // The reader holds its own copy of the shell. A read that fails during the rewrite counts as
    // no commit seen, not as an error.
    reader = [shell = remote->shell, id]() -> std::optional<muse_permission::Committed> {
      auto read = muse_box::muse_journal_probe_remote(shell, id);
      return read ? *read : std::nullopt;
    };
  } else {
    const std::optional<std::filesystem::path> root = muse_permission::data_root();
    // A missing data root or a session without a journal both read as nothing committed.
    reader = [root, id]() -> std::optional<muse_permission::Committed> {
      if (!root) return std::nullopt;
      const auto journal = muse_journal::session_journal(*root, id);
      if (!journal) return std::nullopt;
      return muse_permission::last_committed(*journal);
    };
    command.emplace(spawn_gate::command(muse_permission::muse_program()));
    command->args(argv);
    // When the working directory is not known the command is started without one being set, so it
    // inherits that of this process.
    if (auto cwd = agent_cwd(state_, agent_id)) command->current_dir(cwd->string());
    // Read before the command starts, so that the rewrite has the old epoch to measure against.
    before = reader();
  }
  // The epoch from before is passed as the baseline: 7 if the journal's last commit was at 7, and
  // 0 if there was none.
  auto rewritten = muse_permission::rewrite_in_pty(std::move(*command), reader, profile, before ? before->epoch : 0,
                                                   std::chrono::milliseconds(250));
  if (!rewritten) return std::unexpected(std::move(rewritten.error()));
  // The journal is read once more for the final epoch. If this read finds nothing the result is 0,
  // still a success, because the rewrite itself has already been confirmed.
  const std::optional<muse_permission::Committed> after = reader();
  return after ? after->epoch : 0;
}

}  // namespace gui
