// The shell dock: where an agent's companion shell runs and how its tmux
// session on the application's own server is found or built. The shell
// commands and the command runs reach the shell only through this interface;
// the application's dock lives with the agents (it reads their records and
// the store), tests use one over a real tmux server.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"

namespace gui {

// An owned copy of an agent with its project (defined with the agents; the
// dock reads it, the command runs only hand it on).
struct AgentSnapshot;

// Where and how an agent's shell runs.
struct ShellTarget {
  std::string dir;        // the shell's working directory
  std::string tmux_conf;  // the configuration given to new-session with -f
  std::string shell;      // the login shell program
  transport::Transport transport = transport::Transport::local();
  bool remote = false;                 // the shell runs on an SSH host
  bool persist_slot = false;           // the shell's port slot must be stored before the session is built
  std::optional<std::string> host_id;  // the registered host of a remote shell
};

// What a probe of the shell session found.
enum class ShellProbe : std::uint8_t { present, absent, unreachable };

class ShellDock {
 public:
  virtual ~ShellDock() = default;

  // Where the agent's shell runs, or an error text ("cloneNotReady",
  // "remoteHostNotReady", ...).
  virtual std::expected<ShellTarget, std::string> resolve_target(const AgentSnapshot& snapshot) = 0;
  // Stores the agent's port slot (reserving one when it has none): the slot,
  // or an error text.
  virtual std::expected<std::uint32_t, std::string> persist_slot(std::string_view project_id, std::string_view agent_id,
                                                                 bool prepare) = 0;
  // has-session for the shell's session name, its tmux call run by `exec`.
  virtual std::expected<ShellProbe, std::string> probe_session(const ShellTarget& target, std::string_view session,
                                                               tmux::Exec& exec) = 0;
  // Creates the shell's session (its first pane the login shell in the
  // target's directory) through `exec`: nothing, or an error text.
  virtual std::expected<void, std::string> build_session(const AgentSnapshot& snapshot, const ShellTarget& target,
                                                         std::string_view session, std::uint16_t rows,
                                                         std::uint16_t columns, tmux::Exec& exec) = 0;
};

}  // namespace gui
