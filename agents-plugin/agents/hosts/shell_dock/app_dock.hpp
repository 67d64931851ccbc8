// The application's shell dock: an agent's companion shell, a login shell in
// the agent's working directory kept in the tmux session
// "vantory-<project>-<agent>-shell" on the application's own server of the
// agent's machine (this computer or its SSH host), with the agent's session
// variables set; and the pty ("gui-shell:<agent>") that shows it through a
// tmux client.
//
// Everything blocks (tmux, ssh, the store) and runs on a command's blocking
// thread. Locks: the workspace mutex while the agent's records are copied,
// the theme flag's mutex for one read, the sessions mutex while a pty is
// registered; none is held while tmux runs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agents-plugin/agents/creation/session_snapshot/snapshot.hpp"
#include "agents-plugin/hosts_and_terminals/command_run/shell_dock.hpp"
#include "agents-plugin/hosts_and_terminals/pty/session.hpp"

namespace agents_plugin {
class AppState;
}

namespace gui {

// The login shell when SHELL names none.
std::string_view default_shell();
// The path as text, or "shell path is not valid UTF-8".
std::expected<std::string, std::string> shell_path_text(const std::filesystem::path& path);
// 3000 + 100 × slot, never above 65535.
std::uint16_t shell_port_base(std::uint32_t slot);

// Where the agent's shell runs. This computer: the agent's working
// directory, the application's tmux.conf, SHELL (else /bin/zsh); an SSH host:
// the agent's clone there, <remoteBaseRoot>/support/tmux.conf, /bin/bash.
// The slot is to be stored first when a local agent has none. Errors:
// "remoteHostNotReady", "cloneNotReady", "projectFolderMissing", "shell path
// is not valid UTF-8", the tmux.conf and host connection error texts.
std::expected<ShellTarget, std::string> resolve_shell_target(agents_plugin::AppState& state,
                                                             const AgentSnapshot& snapshot);

// Registers `session` under `id`, dropping (and silencing) a session it replaces.
void pty_sessions_insert(std::unordered_map<std::string, std::optional<std::shared_ptr<pty::PtySession>>>& sessions,
                         std::string_view id, std::shared_ptr<pty::PtySession> session);

// Spawns a tmux client attached to the session in a new pty (0 rows or
// columns count as 1) and registers it under `pty_id`: true; false when that
// id was registered already (the new pty is retired, the first one stays).
// Error: the pty spawn's text.
std::expected<bool, std::string> attach_shell_pty(const std::shared_ptr<agents_plugin::AppState>& state,
                                                  std::string_view pty_id, const ShellTarget& target,
                                                  std::string_view session, std::uint16_t rows, std::uint16_t columns,
                                                  bool fresh);

class AppShellDock final : public ShellDock {
 public:
  explicit AppShellDock(std::shared_ptr<agents_plugin::AppState> state) : state_(std::move(state)) {}

  std::expected<ShellTarget, std::string> resolve_target(const AgentSnapshot& snapshot) override;
  // Reserves the slot in the store ("project not found", "agent not found",
  // the store's error text).
  std::expected<std::uint32_t, std::string> persist_slot(std::string_view project_id, std::string_view agent_id,
                                                         bool prepare) override;
  // Error: "invoke tmux has-session (probe)".
  std::expected<ShellProbe, std::string> probe_session(const ShellTarget& target, std::string_view session,
                                                       tmux::Exec& exec) override;
  // new-session with the login shell under the agent's variables, the same
  // variables in the session's environment, a bottom pane split off and the
  // first pane focused. Only new-session can fail it; the other steps are
  // logged ("gui.shell_env", "gui.shell_split", "gui.shell_focus").
  std::expected<void, std::string> build_session(const AgentSnapshot& snapshot, const ShellTarget& target,
                                                 std::string_view session, std::uint16_t rows, std::uint16_t columns,
                                                 tmux::Exec& exec) override;

  // The agents' owner lock directory, or its error with its causes.
  std::expected<std::filesystem::path, std::string> owners_dir();
  // The thread is still listed for this application.
  std::expected<void, std::string> listed(std::string_view project_id, std::string_view agent_id);
  // has-session; a tmux that cannot be run means no session.
  bool has_session(const ShellTarget& target, std::string_view session);
  // attach_shell_pty.
  std::expected<bool, std::string> attach(std::string_view pty_id, const ShellTarget& target, std::string_view session,
                                          std::uint16_t rows, std::uint16_t columns, bool fresh);

 private:
  std::shared_ptr<agents_plugin::AppState> state_;  // never null
};

}  // namespace gui
