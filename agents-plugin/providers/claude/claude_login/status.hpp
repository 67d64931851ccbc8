// Where a Claude Code sign-in runs and whether Claude Code is signed in
// there: an agent's placement from the workspace records, the sign-in
// target, the status probe (here or on a host), the sign-out of this
// computer's default configuration and the login command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "kit/spawn_gate.hpp"

namespace claude_login {

// Where an agent runs. Local kinds: 0 this computer with the user's own
// configuration, 1 this computer with the app's bare configuration, 2 this
// PC's WSL distribution (never given by placement_of).
struct Placement {
  struct Local {
    std::uint8_t kind = 0;
  };
  struct Remote {
    std::string alias;
  };
  std::variant<Local, Remote> where;
};

// Where a sign-in runs: this computer (with CLAUDE_CONFIG_DIR when a
// directory is given) or a host over its SSH transport.
struct LoginTarget {
  struct Local {
    std::optional<std::string> config_dir;
  };
  std::variant<Local, transport::Transport> where;

  bool remote() const { return std::holds_alternative<transport::Transport>(where); }
  bool bare() const {
    const auto* local = std::get_if<Local>(&where);
    return local != nullptr && local->config_dir.has_value();
  }
};

// The agent's placement in `workspace`. Errors: "agent not found", "host not
// found for remote agent".
std::expected<Placement, std::string> placement_of(const workspace::Workspace& workspace, std::string_view project_id,
                                                   std::string_view agent_id);

// The sign-in's command: "bash -lc 'claude auth login --claudeai'" through
// the target's transport (an interactive ssh session on a host), TERM
// xterm-256color, CLAUDE_CONFIG_DIR for a local target with a directory.
spawn_gate::Command login_command(const LoginTarget& target);

// How long the probes may take.
struct ProbeLimits {
  std::chrono::milliseconds local{20'000};
  std::chrono::milliseconds remote{600'000};
};

// Whether Claude Code is signed in on the target. Here: "claude auth status
// --json" in a login shell, signed in when its standard output (trimmed)
// is JSON whose top-level `loggedIn` is true, whatever the exit status. On a
// host: a script that prints VANTORY_CLAUDE_READY=1 or =0. Any failure
// means not signed in.
bool is_logged_in(const LoginTarget& target, const ProbeLimits& limits = {});

// "claude auth logout" in a login shell with the user's default
// configuration. Errors: "code=<n>", "code=signal", "reason=timed-out" (also
// when the shell could not start).
std::expected<void, std::string> sign_out_local_default(std::chrono::milliseconds deadline = std::chrono::seconds(20));
// The same for any provider's logout `script` ("codex logout", "muse logout").
std::expected<void, std::string> sign_out_with(std::string_view script,
                                               std::chrono::milliseconds deadline = std::chrono::seconds(20));

}  // namespace claude_login
