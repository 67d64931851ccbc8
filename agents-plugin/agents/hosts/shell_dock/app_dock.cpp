/*
 * Turns an agent snapshot into a place to run its shell, builds the tmux session there and
 * attaches a pty to it. resolve_shell_target yields a ShellTarget whose transport, local or ssh,
 * then carries the probing, building and attaching alike. A session must be built before it is
 * attached, because tmux's attach-session creates none. Workspace records are read under the
 * workspace lock and copied out, while the live ptys sit in the state's session map under
 * sessions_mutex. Errors travel as plain texts, some of them fixed codes such as "cloneNotReady".
 */
#include "agents-plugin/agents/hosts/shell_dock/app_dock.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/pty_app/pty_app.hpp"
#include "agents-plugin/agents/creation/launch_plan/launch_plan.hpp"
#include "agents-plugin/agents/creation/session_slots/session_slots.hpp"
#include "agents-plugin/agents/creation/spawn_timeline/spawn_timeline.hpp"
#include "agents-plugin/agents/state/thread_gate/listed.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"
#include "agents-plugin/workspace_store/workspace_lock/lock.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/utf8.hpp"

namespace gui {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotUtf8 = "shell path is not valid UTF-8";

// Ids, session names and error texts go through this before they are put into a name=value log
// line.
std::string sd_id(std::string_view text) { return enginelog::value(text); }

// What the target needs of the records, copied under the workspace mutex.
struct SdRecords {
  std::optional<workspace::Host> host;  // a host agent's host
  std::optional<std::string> clone;     // its clone there
  fs::path dir;                         // a local agent's working directory
};

// A filled `host` is what marks the agent as remote for resolve_shell_target. Local agents return
// before the lock is taken, since all they need is in the snapshot.
std::expected<SdRecords, std::string> sd_records(agents_plugin::AppState& state, const AgentSnapshot& snapshot) {
  SdRecords out;
  if (!snapshot.agent.host_id) {
    auto cwd = spawn_cwd_for(snapshot.agent, snapshot.project_path);
    if (!cwd) return std::unexpected(cwd.error());
    out.dir = std::move(*cwd);
    return out;
  }
  auto ws = state.store().workspace.lock();
  const workspace::Host* host = workspace::find_host(std::span<const workspace::Host>(ws->hosts), *snapshot.agent.host_id);
  if (!host || !host->remote_base_root) return std::unexpected(std::string("remoteHostNotReady"));
  if (!snapshot.agent.clone_path) return std::unexpected(std::string("cloneNotReady"));
  // Copied because the pointer leads into the locked workspace and must not be used once the lock
  // is released.
  out.host = *host;
  out.clone = snapshot.agent.clone_path;
  return out;
}

}  // namespace

std::string_view default_shell() { return "/bin/zsh"; }

// A POSIX path may hold any bytes, while the target keeps its paths as UTF-8 text, so others are
// refused here instead of being altered.
std::expected<std::string, std::string> shell_path_text(const fs::path& path) {
  std::string text = path.native();
  if (!kit::valid_utf8(text)) return std::unexpected(std::string(kNotUtf8));
  return text;
}

// Slot 0 gives 3000, slot 2 gives 3200 and slot 625 gives 65500; from 626 on (65600) the result is
// held at 65535. The sum is made in 64 bits because 100 times a large 32-bit slot would wrap and
// come out as a small port.
std::uint16_t shell_port_base(std::uint32_t slot) {
  const std::uint64_t base = 3000 + 100 * static_cast<std::uint64_t>(slot);
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(base, 65535));
}

std::expected<ShellTarget, std::string> resolve_shell_target(agents_plugin::AppState& state,
                                                             const AgentSnapshot& snapshot) {
  auto records = sd_records(state, snapshot);
  if (!records) return std::unexpected(records.error());
  ShellTarget target;
  if (!records->host) {
    std::error_code ec;
    // The error_code overload does not throw: a missing folder, a plain file and an unreadable
    // path all end as "cloneNotReady".
    if (!fs::is_directory(records->dir, ec)) return std::unexpected(std::string("cloneNotReady"));
    auto conf = pty::ensure_tmux_conf(state.dirs(), state.tmux_conf_reload);
    if (!conf) return std::unexpected(conf.error());
    auto dir = shell_path_text(records->dir);
    auto conf_text = shell_path_text(*conf);
    if (!dir || !conf_text) return std::unexpected(std::string(kNotUtf8));
    target.dir = std::move(*dir);
    target.tmux_conf = std::move(*conf_text);
    const char* shell = std::getenv("SHELL");
    // An unset, empty or non-UTF-8 SHELL falls back to default_shell().
    target.shell = shell && *shell && kit::valid_utf8(shell) ? std::string(shell) : std::string(default_shell());
    target.transport = transport::Transport::local();
    target.remote = false;
    // True only when the agent has no stored slot yet. The remote branch does not set this field
    // and leaves it at its default.
    target.persist_slot = !snapshot.agent.port_slot;
    return target;
  }
  auto conn = transport::host_conn(*records->host);
  if (!conn) return std::unexpected(conn.error());
  // Joined in Posix style whatever system this runs on, since the path belongs to the host: root
  // "/srv/v" gives "/srv/v/support/tmux.conf".
  const std::string conf =
      transport::remote_path_join(transport::PathStyle::Posix, *records->host->remote_base_root, {"support", "tmux.conf"});
  if (!kit::valid_utf8(*records->clone) || !kit::valid_utf8(conf)) return std::unexpected(std::string(kNotUtf8));
  target.dir = *records->clone;
  target.tmux_conf = conf;
  // The local SHELL says nothing about the host, so host agents get a fixed shell.
  target.shell = "/bin/bash";
  target.transport = transport::Transport::ssh(conn->alias, conn->control_path);
  target.remote = true;
  target.host_id = records->host->id;
  return target;
}

// The caller holds sessions_mutex. The old entry is taken out first because emplace leaves an
// existing key untouched, which would keep the old session and lose the new one.
void pty_sessions_insert(std::unordered_map<std::string, std::optional<std::shared_ptr<pty::PtySession>>>& sessions,
                         std::string_view id, std::shared_ptr<pty::PtySession> session) {
  (void)spawn_timeline::take_session(sessions, id);
  sessions.emplace(std::string(id), std::move(session));
}

// True when the new pty was stored, false when the map already held one for this id and the new
// one was retired. Any session in the entry counts, even one no longer running, so a caller
// replacing a dead pty has to remove it first.
std::expected<bool, std::string> attach_shell_pty(const std::shared_ptr<agents_plugin::AppState>& state,
                                                  std::string_view pty_id, const ShellTarget& target,
                                                  std::string_view session, std::uint16_t rows, std::uint16_t columns,
                                                  bool fresh) {
  // "-u" tells tmux that the client handles UTF-8, and the exact name keeps "a-shell" from
  // matching a longer session name by prefix.
  const std::array<std::string, 6> args{"-L", std::string(tmux::kSocketName), "-u", "attach-session", "-t",
                                        tmux::exact_session(session)};
  // Spawned before the mutex is taken, so other users of the session map do not wait for a process
  // start; that is why the map is looked at again afterwards. Zero rows or columns become 1.
  auto spawned = pty::spawn_raw_session(pty_app::session_host(state), std::string(pty_id),
                                        target.transport.tmux_pty_command(args), std::max<std::uint16_t>(rows, 1),
                                        std::max<std::uint16_t>(columns, 1));
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  applog::info("pty.spawn", fmt::format("transport={} session={}{}", target.remote ? "ssh" : "local", sd_id(session),
                                        fresh ? " fresh=1" : ""));
  std::lock_guard lock(state->sessions_mutex);
  // An entry with an empty optional or a null pointer does not count as taken; it falls through
  // and is replaced by the insert.
  if (const auto it = state->sessions.find(std::string(pty_id)); it != state->sessions.end() && it->second && *it->second) {
    (*spawned)->retire();
    return false;
  }
  pty_sessions_insert(state->sessions, pty_id, std::move(*spawned));
  return true;
}

// ---- the dock --------------------------------------------------------------

std::expected<ShellTarget, std::string> AppShellDock::resolve_target(const AgentSnapshot& snapshot) {
  return resolve_shell_target(*state_, snapshot);
}

std::expected<std::uint32_t, std::string> AppShellDock::persist_slot(std::string_view project_id,
                                                                     std::string_view agent_id, bool prepare) {
  auto store = store::Store::for_app(*state_, state_->store());
  if (!store) return std::unexpected(store.error().text());
  auto reserved = reserve_session_slot(*store, *state_, project_id, agent_id, prepare);
  if (!reserved) return std::unexpected(reserved.error());
  return reserved->slot;
}

std::expected<ShellProbe, std::string> AppShellDock::probe_session(const ShellTarget& target, std::string_view session,
                                                                   tmux::Exec& exec) {
  // An error means tmux could not be run at all. A non-zero exit means the session is absent,
  // while a transport failure is kept apart as unreachable, so a lost ssh connection is not
  // mistaken for an ended shell.
  auto probed = tmux::probe_session(exec, target.transport, session);
  if (!probed) return std::unexpected(std::string("invoke tmux has-session (probe)"));
  switch (*probed) {
    case tmux::CallOutcome::Succeeded: return ShellProbe::present;
    case tmux::CallOutcome::NonZero: return ShellProbe::absent;
    case tmux::CallOutcome::TransportFailure: return ShellProbe::unreachable;
  }
  return ShellProbe::absent;
}

// Only a failed new_session is an error. Once the session exists, trouble with its variables,
// split or focus is logged as a warning and the build still succeeds.
std::expected<void, std::string> AppShellDock::build_session(const AgentSnapshot& snapshot, const ShellTarget& target,
                                                             std::string_view session, std::uint16_t rows,
                                                             std::uint16_t columns, tmux::Exec& exec) {
  const std::string id = sd_id(snapshot.agent.id);
  const bool dark = pty_app::theme_dark(*state_);
  // The ports come from snapshot.port_slot, not from the optional agent.port_slot, so the slot has
  // to be settled before this runs.
  const auto env = session_env(snapshot.agent.id, snapshot.project_id, shell_port_base(snapshot.port_slot), dark);

  // NAME='value' ... exec 'shell' '-l': the login shell with the agent's variables.
  std::string command;
  // Only the values are quoted; the names are put in as they are and must be valid shell variable
  // names.
  for (const auto& [name, value] : env) command += name + "=" + transport::shell_quote(value) + " ";
  // With exec the login shell takes the place of the shell that runs this command, so leaving it
  // ends the pane's process.
  command += "exec " + transport::shell_quote(target.shell) + " " + transport::shell_quote("-l");

  tmux::NewSession request;
  request.conf = target.tmux_conf;
  request.name = std::string(session);
  request.dir = target.dir;
  request.program = target.shell;
  request.command = std::move(command);
  request.width = columns;
  request.height = rows;
  auto pane = tmux::new_session(exec, target.transport, request);
  if (!pane) return std::unexpected(std::move(pane.error()));

  const std::string exact = tmux::exact_session(session);
  // The assignments in the command reach the first pane only. Later panes take their variables
  // from the session's environment, so these calls must come before the split below. One failed
  // variable does not stop the others.
  for (const auto& [name, value] : env) {
    if (auto set = shell_dock::run_tmux_for_session(
            exec, target.transport, {"-L", std::string(tmux::kSocketName), "set-environment", "-t", exact, name, value},
            "set-environment");
        !set) {
      applog::warn("gui.shell_env", fmt::format("agent={} err={}", id, sd_id(set.error())));
    }
  }
  // Adds a lower pane in the same directory. tmux makes a new pane the active one, so the focus is
  // then handed back to the first pane through the id new_session returned; after a failed split
  // there is nothing to hand back.
  if (auto split = shell_dock::run_tmux_for_session(exec, target.transport,
                                                    tmux::split_window_argv("-v", 50, exact + ":", target.dir),
                                                    "split-window initial bottom");
      !split) {
    applog::warn("gui.shell_split", fmt::format("agent={} err={}", id, sd_id(split.error())));
  } else if (auto focus = shell_dock::run_tmux_for_session(
                 exec, target.transport, {"-L", std::string(tmux::kSocketName), "select-pane", "-t", *pane},
                 "select-pane");
             !focus) {
    applog::warn("gui.shell_focus", fmt::format("agent={} err={}", id, sd_id(focus.error())));
  }
  applog::info("gui.shell_created", fmt::format("agent={}", id));
  return {};
}

std::expected<fs::path, std::string> AppShellDock::owners_dir() {
  auto dir = workspace_lock::owners_dir(state_->dirs());
  if (!dir) return std::unexpected(dir.error().text());
  return *dir;
}

std::expected<void, std::string> AppShellDock::listed(std::string_view project_id, std::string_view agent_id) {
  thread_gate::MarkerAdmission markers;
  return thread_gate::listed_for_app(*state_, state_->store(), markers, project_id, agent_id);
}

// A failed call also gives false. Where absent and unreachable must be told apart, probe_session
// is the one to use.
bool AppShellDock::has_session(const ShellTarget& target, std::string_view session) {
  const auto exists = tmux::has_session(target.transport, session);
  return exists && *exists;
}

std::expected<bool, std::string> AppShellDock::attach(std::string_view pty_id, const ShellTarget& target,
                                                      std::string_view session, std::uint16_t rows,
                                                      std::uint16_t columns, bool fresh) {
  return attach_shell_pty(state_, pty_id, target, session, rows, columns, fresh);
}

}  // namespace gui
