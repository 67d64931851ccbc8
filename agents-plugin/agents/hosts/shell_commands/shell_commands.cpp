/*
 * Opens, prewarms and reattaches an agent's shell, which lives in a tmux session and is shown
 * through a registered pty. Open and prewarm first pass admission, which holds the agent's
 * lifecycle lock, claims the agent and checks that its thread is listed; reattach skips this and
 * never builds a session. All three then take the spawn guard of the agent's pty id before they
 * build or attach. That order, lifecycle lock before spawn guard, must be the same wherever both
 * are held.
 */
#include "agents-plugin/agents/hosts/shell_commands/shell_commands.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/state/agent_ownership/launches.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/spawn_timeline/spawn_timeline.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/workspace_store/workspace/launch_line.hpp"
#include "engine/enginelog/escape.hpp"

namespace gui {

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down; a start that lies ahead of now gives 0 rather than a negative
// time.
std::int64_t sc_ms_since(Clock::time_point start) {
  const auto now = Clock::now();
  if (now < start) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
}

// Keeps the part before the first colon, so "a: b" is logged as "a". Without a colon, find gives
// npos and substr keeps the whole text.
std::string sc_reason(std::string_view error) { return std::string(error.substr(0, error.find(':'))); }

// The pieces open and prewarm share before they touch the shell: the locks
// (held by the object), the claim and the thread check.
class ShellAdmission {
 public:
  // Takes the lifecycle lock in shared mode, so admissions of one agent can overlap, while an
  // exclusive holder keeps them out. The constructor may block here.
  ShellAdmission(AppShellDock& dock, agents_plugin::AppState& state, std::string_view agent_id)
      : lifecycle_(thread_gate::lifecycle_lock(state.gates, agent_id)),
        lifecycle_held_(*lifecycle_),
        in_flight_(cleanup::LaunchInFlight::enter(state, std::string(agent_id))),
        owners_(state.ownership.owners),
        agent_id_(agent_id) {
    auto dir = dock.owners_dir();
    // A constructor cannot return an error, so a missing folder is stored inside the OwnersDir and
    // goes to decide_claim with it.
    owners_dir_ = dir ? agent_ownership::OwnersDir(*dir) : agent_ownership::OwnersDir(std::unexpected(dir.error()));
    // Read before admit makes its claim; afterwards an old claim and a new one could not be told
    // apart.
    held_at_start_ = owners_.holds(agent_id);
  }

  // The claim, then the thread check; the error ends the command.
  std::expected<void, std::string> admit(AppShellDock& dock, std::string_view project_id) {
    const auto outcome = owners_.decide_claim(owners_dir_, agent_id_, agent_ownership::ClaimMode::Keep);
    if (auto error = agent_ownership::claim_outcome_error(outcome)) return std::unexpected(std::move(*error));
    if (auto listed = dock.listed(project_id, agent_id_); !listed) {
      // Undoes only a claim made by this admission. An agent that was already held stays held,
      // even though this command fails.
      if (!held_at_start_) owners_.release(agent_id_);
      applog::info("thread.launch_abandoned",
                   fmt::format("agent={} reason={}", enginelog::value(agent_id_), sc_reason(listed.error())));
      return std::unexpected(std::move(listed.error()));
    }
    return {};
  }

 private:
  // The order of these members matters. The lock refers to the object the pointer keeps alive, so
  // it is declared after it; destruction runs in reverse, which ends the in-flight mark first,
  // then unlocks, then drops the pointer.
  std::shared_ptr<thread_gate::LifecycleLock> lifecycle_;
  std::shared_lock<thread_gate::LifecycleLock> lifecycle_held_;
  cleanup::LaunchInFlight in_flight_;
  agent_ownership::Owners& owners_;
  std::string agent_id_;
  agent_ownership::OwnersDir owners_dir_;
  bool held_at_start_ = false;
};

enum class Registered : std::uint8_t { live, none };

// Drops a registered pty whose child ended; `live` when one runs.
Registered sc_registered(agents_plugin::AppState& state, const std::string& pty_id) {
  // Being declared ahead of the lock_guard is what makes it outlive the lock, so a session's
  // teardown does not run with sessions_mutex held.
  std::shared_ptr<pty::PtySession> dead;  // dropped after the mutex
  std::lock_guard lock(state.sessions_mutex);
  const auto it = state.sessions.find(pty_id);
  if (it == state.sessions.end()) return Registered::none;
  // An entry with a null pointer, an empty session or a cleared running flag counts as dead and is
  // removed.
  if (it->second && *it->second) {
    const auto& running = (*it->second)->running;
    if (running && running->load()) return Registered::live;
  }
  dead = spawn_timeline::take_session(state.sessions, pty_id);
  return Registered::none;
}

}  // namespace

// One fixed id per agent: it is both the key in the session map and the key of the spawn guard, so
// all callers for one agent meet on the same guard.
std::string shell_pty_id(std::string_view agent_id) { return "gui-shell:" + std::string(agent_id); }

// Writes the same event and fields as the log line in reattach_shell_blocking, with the outcome
// fixed to "attached"; keep the two formats alike.
void log_shell_reattached(std::string_view agent_id, std::string_view project_id, bool remote, std::int64_t took_ms) {
  applog::info("gui.shell_reattached", fmt::format("agent={} project={} remote={} outcome=attached took_ms={}",
                                                   enginelog::value(agent_id), enginelog::value(project_id), remote,
                                                   took_ms));
}

std::expected<std::string, std::string> open_shell_blocking(AppShellDock& dock, agents_plugin::AppState& state,
                                                            std::string_view project_id, std::string_view agent_id,
                                                            std::uint16_t rows, std::uint16_t columns) {
  const auto started = Clock::now();
  // An early exit for an unknown agent, before any lock is taken or claim made. Its data is not
  // used further.
  if (auto first = snapshot_agent(state, project_id, agent_id); !first) return std::unexpected(first.error());
  ShellAdmission admission(dock, state, agent_id);
  if (auto admitted = admission.admit(dock, project_id); !admitted) return std::unexpected(admitted.error());
  // Taken again because the agent may have changed while admission waited for its locks;
  // everything below works from this copy.
  auto snapshot = snapshot_agent(state, project_id, agent_id);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto target = dock.resolve_target(*snapshot);
  if (!target) return std::unexpected(std::move(target.error()));
  const std::string pty_id = shell_pty_id(agent_id);
  if (snapshot->port_slot_fresh) {
    const workspace::Agent& a = snapshot->agent;
    // True only for a local agent that does not run in place and is not in terminal mode.
    const bool prepare = a.ui_mode != workspace::UiMode::terminal && !a.host_id && !a.in_place;
    auto slot = dock.persist_slot(project_id, agent_id, prepare);
    if (!slot) return std::unexpected(std::move(slot.error()));
    // The session is built from the snapshot, so it has to carry the slot that was actually
    // stored.
    snapshot->port_slot = *slot;
  }
  const std::shared_ptr<thread_gate::Guard> guard = thread_gate::spawn_guard_for(state.gates, pty_id);
  // Held from the registry check to the end of the attach. Without it, two opens of one agent
  // could both find no live pty and both attach one.
  const std::lock_guard guard_held(*guard);
  if (sc_registered(state, pty_id) == Registered::live) return pty_id;

  const std::string session = workspace::shell_session_name(project_id, agent_id);
  const bool warm = dock.has_session(*target, session);
  if (!warm) {
    tmux::Blocking blocking;
    // A size of 0 by 0 is raised to 1 by 1 for the new session.
    auto built = dock.build_session(*snapshot, *target, session, std::max<std::uint16_t>(rows, 1),
                                    std::max<std::uint16_t>(columns, 1), blocking);
    if (!built) return std::unexpected(std::move(built.error()));
  }
  // The last argument tells attach whether this call has just built the session.
  auto attached = dock.attach(pty_id, *target, session, rows, columns, !warm);
  if (!attached) return std::unexpected(std::move(attached.error()));
  // False is still a success: the id is returned, but no opened line is logged.
  if (*attached) {
    applog::info("gui.shell_opened", fmt::format("agent={} project={} remote={} warm={} took_ms={}",
                                                 enginelog::value(agent_id), enginelog::value(project_id),
                                                 target->remote, warm, sc_ms_since(started)));
  }
  return pty_id;
}

// Builds the session ahead of time without attaching a pty, so a later open finds it and is warm.
// The caller gets no result; what happened shows only in the log, and some early exits log
// nothing.
void prewarm_shell_blocking(AppShellDock& dock, agents_plugin::AppState& state, std::string_view project_id,
                            std::string_view agent_id) {
  // Lives outside the block so that the skipped line is written after the admission has released
  // its locks.
  std::optional<std::string> skipped;
  {
    ShellAdmission admission(dock, state, agent_id);
    if (auto admitted = admission.admit(dock, project_id); !admitted) {
      skipped = sc_reason(admitted.error());
    } else {
      auto snapshot = snapshot_agent(state, project_id, agent_id);
      if (!snapshot || snapshot->port_slot_fresh) return;  // a prewarm never reserves a slot
      auto target = dock.resolve_target(*snapshot);
      if (!target) return;
      const std::string session = workspace::shell_session_name(project_id, agent_id);
      // A first look without the guard, so a session that is already there costs no wait. The look
      // is repeated under the guard, since only that one rules out a build in between.
      if (dock.has_session(*target, session)) return;
      const std::shared_ptr<thread_gate::Guard> guard = thread_gate::spawn_guard_for(state.gates, shell_pty_id(agent_id));
      const std::lock_guard guard_held(*guard);
      if (dock.has_session(*target, session)) return;  // another prewarm or open built it meanwhile
      // Started after the locks, so took_ms covers the build alone, whereas open also counts its
      // waiting time.
      const auto started = Clock::now();
      tmux::Blocking blocking;
      auto built = dock.build_session(*snapshot, *target, session, kPrewarmRows, kPrewarmColumns, blocking);
      if (built) {
        applog::info("gui.shell_prewarm", fmt::format("agent={} project={} remote={} outcome=ready took_ms={}",
                                                      enginelog::value(agent_id), enginelog::value(project_id),
                                                      target->remote, sc_ms_since(started)));
      } else {
        applog::warn("gui.shell_prewarm", fmt::format("agent={} project={} outcome=failed err={}",
                                                      enginelog::value(agent_id), enginelog::value(project_id),
                                                      enginelog::value(built.error())));
      }
      // Each path through this branch has to return: skipped is empty here, and the debug line
      // below reads it unchecked.
      return;
    }
  }
  applog::debug("gui.shell_prewarm",
                fmt::format("agent={} outcome=skipped reason={}", enginelog::value(agent_id), *skipped));
}

// Connects to a shell that already exists. It makes no claim and does no thread check, and a
// session that is gone is an error, not a reason to build a new one.
std::expected<std::string, std::string> reattach_shell_blocking(const std::shared_ptr<agents_plugin::AppState>& state,
                                                                std::string_view project_id, std::string_view agent_id,
                                                                std::uint16_t rows, std::uint16_t columns) {
  const auto started = Clock::now();
  auto snapshot = snapshot_agent(*state, project_id, agent_id);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto target = resolve_shell_target(*state, *snapshot);
  if (!target) return std::unexpected(std::move(target.error()));
  const std::string pty_id = shell_pty_id(agent_id);
  const std::shared_ptr<thread_gate::Guard> guard = thread_gate::spawn_guard_for(state->gates, pty_id);
  const std::lock_guard guard_held(*guard);
  const auto line = [&](std::string_view outcome) {
    applog::info("gui.shell_reattached", fmt::format("agent={} project={} remote={} outcome={} took_ms={}",
                                                     enginelog::value(agent_id), enginelog::value(project_id),
                                                     target->remote, outcome, sc_ms_since(started)));
  };
  // A pty that still runs is reused as it is, without probing the host.
  if (sc_registered(*state, pty_id) == Registered::live) {
    line("attached");
    return pty_id;
  }
  const std::string session = workspace::shell_session_name(project_id, agent_id);
  tmux::Blocking blocking;
  AppShellDock dock(state);
  // A probe tells a session that has ended from a host that does not answer, and the caller gets
  // "shellEnded" or "hostUnreachable" accordingly. A probe that fails outright passes its own
  // error on and logs no outcome.
  auto probed = dock.probe_session(*target, session, blocking);
  if (!probed) return std::unexpected(std::move(probed.error()));
  if (*probed == ShellProbe::absent) {
    line("ended");
    return std::unexpected(std::string("shellEnded"));
  }
  if (*probed == ShellProbe::unreachable) {
    line("unreachable");
    return std::unexpected(std::string("hostUnreachable"));
  }
  // False because no session was built here, in line with the !warm that open passes.
  auto attached = attach_shell_pty(state, pty_id, *target, session, rows, columns, false);
  if (!attached) return std::unexpected(std::move(attached.error()));
  line("attached");
  return pty_id;
}

}  // namespace gui
