/*
 * Finds where an agent runs, builds the command that signs Claude Code in there, and checks or
 * ends a sign-in through bash login shells. No state is kept between calls. The variant in
 * LoginTarget picks the path: the local branch runs bash here, with CLAUDE_CONFIG_DIR when a
 * directory is set, and the remote one goes through the transport. The local probe and the
 * sign-out share one capture budget, but the probe folds failures into false while the sign-out
 * returns them as text.
 */
#include "agents-plugin/providers/claude/claude_login/status.hpp"

#include "agents-plugin/hosts_and_terminals/host/login_url.hpp"
#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "json/parse_value.hpp"
#include "kit/capture.hpp"
#include "kit/utf8.hpp"

namespace claude_login {

namespace {

constexpr std::size_t kProbeCap = 8 * 1024 * 1024;

// The status of the last grep decides, so output without a line holding both loggedIn and true
// gives =0.
constexpr std::string_view kRemoteReadyScript =
    "if bash -lc 'claude auth status --json 2>/dev/null | grep loggedIn | grep -q true'; then echo "
    "VANTORY_CLAUDE_READY=1; else echo VANTORY_CLAUDE_READY=0; fi\n";

subprocess::CaptureBudget cl_probe_budget(std::chrono::milliseconds deadline) {
  subprocess::CaptureBudget budget;
  budget.timeout = deadline;
  budget.grace = std::chrono::seconds(1);
  budget.stdout_cap = kProbeCap;
  budget.stderr_cap = kProbeCap;
  return budget;
}

}  // namespace

std::expected<Placement, std::string> placement_of(const workspace::Workspace& workspace, std::string_view project_id,
                                                   std::string_view agent_id) {
  for (const workspace::Project& project : workspace.projects) {
    if (project.id != project_id) continue;
    // An agent missing here does not end the search: the outer loop goes on to later projects.
    for (const workspace::Agent& agent : project.agents) {
      if (agent.id != agent_id) continue;
      if (!agent.host_id) return Placement{Placement::Local{static_cast<std::uint8_t>(agent.bare ? 1 : 0)}};
      for (const workspace::Host& host : workspace.hosts) {
        if (host.id == *agent.host_id) return Placement{Placement::Remote{host.alias}};
      }
      // A host id without a record is an error; treating the agent as local would sign in on the
      // wrong machine.
      return std::unexpected(std::string("host not found for remote agent"));
    }
  }
  return std::unexpected(std::string("agent not found"));
}

spawn_gate::Command login_command(const LoginTarget& target) {
  const std::vector<std::string> argv{"bash", "-lc", "claude auth login --claudeai"};
  // Only a starting value: both branches replace it.
  spawn_gate::Command command = spawn_gate::command("bash");
  if (const auto* local = std::get_if<LoginTarget::Local>(&target.where)) {
    command = transport::Transport::local().interactive_command_builder(argv);
    if (local->config_dir) command.env("CLAUDE_CONFIG_DIR", *local->config_dir);
  } else {
    command = std::get<transport::Transport>(target.where).interactive_command_builder(argv);
  }
  // Set after the branches, because their assignment would discard a variable set earlier.
  command.env("TERM", "xterm-256color");
  return command;
}

bool is_logged_in(const LoginTarget& target, const ProbeLimits& limits) {
  if (const auto* remote = std::get_if<transport::Transport>(&target.where)) {
    auto out = host::run_remote_shell_within(*remote, kRemoteReadyScript, limits.remote);
    return out && host::parse_claude_ready(*out);
  }
  const auto& local = std::get<LoginTarget::Local>(target.where);
  spawn_gate::Command command = spawn_gate::command("bash");
  command.args({"-lc", "claude auth status --json"});
  if (local.config_dir) command.env("CLAUDE_CONFIG_DIR", *local.config_dir);
  auto captured = subprocess::capture_until(command, std::nullopt, cl_probe_budget(limits.local));
  // A timeout and a failed start both read as not signed in.
  if (!captured) return false;
  const std::string text = kit::lossy_utf8(captured->stdout_bytes);
  const auto value = json::parse_value(kit::trim_white_space(text));
  if (!value || !value->is_object()) return false;
  const auto* logged_in = value->as_object().if_contains("loggedIn");
  // Only a JSON boolean counts: the string "true" gives false.
  return logged_in != nullptr && logged_in->is_bool() && logged_in->as_bool();
}

std::expected<void, std::string> sign_out_local_default(std::chrono::milliseconds deadline) {
  // No CLAUDE_CONFIG_DIR is set on this path, unlike in is_logged_in.
  return sign_out_with("claude auth logout", deadline);
}

std::expected<void, std::string> sign_out_with(std::string_view script, std::chrono::milliseconds deadline) {
  spawn_gate::Command command = spawn_gate::command("bash");
  command.args({"-lc", script});
  auto captured = subprocess::capture_until(command, std::nullopt, cl_probe_budget(deadline));
  if (!captured) return std::unexpected(std::string("reason=timed-out"));
  // There is no code when a signal ended the shell; an exit status of 3 gives "code=3".
  if (const auto code = captured->status.code()) {
    if (*code == 0) return {};
    return std::unexpected("code=" + std::to_string(*code));
  }
  return std::unexpected(std::string("code=signal"));
}

}  // namespace claude_login
