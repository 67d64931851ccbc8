/*
 * Builds the Codex login command, checks whether Codex is signed in and signs it out. A target
 * that yields a transport is reached through it, and its check is left to the host's probe. The
 * local check runs the status command and hands both output streams to status_says_signed_in.
 */
#include "agents-plugin/providers/codex/codex_login/login.hpp"

#include <cstdlib>
#include <mutex>

#include "agents-plugin/hosts_and_terminals/host/sign_in_probe.hpp"
#include "agents-plugin/providers/claude/claude_login/status.hpp"
#include "kit/capture.hpp"
#include "kit/utf8.hpp"
#include "names/names.hpp"

namespace codex_login {

spawn_gate::Command login_command(const SignInTarget& target, const std::optional<std::string>& codex_home) {
  if (const transport::Transport* via = target.transport()) {
    spawn_gate::Command command = via->interactive_command_builder({"bash", "-lc", "codex login --device-auth"});
    command.env("TERM", "xterm-256color");
    return command;
  }
  spawn_gate::Command command = transport::Transport::local().interactive_command_builder({"bash", "-lc", "codex login"});
  std::optional<std::string> home;
  {
    // A later change to the environment may invalidate getenv's pointer, so the value is copied
    // before the lock is released.
    std::lock_guard lock(vantory_names::env::environment_lock());
    if (const char* v = std::getenv("HOME"); v != nullptr && *v != '\0') home = v;
  }
  if (home) command.current_dir(*home);
  if (codex_home) command.env("CODEX_HOME", *codex_home);
  command.env("TERM", "xterm-256color");
  return command;
}

bool status_says_signed_in(std::string_view output) {
  while (!output.empty()) {
    const auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r')) line.remove_prefix(1);
    if (line.starts_with("Logged in") || line.starts_with("API key configured")) return true;
    // Must come before the removal below: npos + 1 wraps to 0, which would remove nothing and
    // repeat the last line forever.
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return false;
}

bool authed_on(const SignInTarget& target, const std::optional<std::string>& codex_home,
               std::chrono::milliseconds deadline) {
  // Neither `codex_home` nor `deadline` reaches the host's probe.
  if (const transport::Transport* via = target.transport()) return host::probe_codex_authed(*via);
  spawn_gate::Command command = spawn_gate::command("bash");
  command.args({"-lc", "codex login status"});
  if (codex_home) command.env("CODEX_HOME", *codex_home);
  subprocess::CaptureBudget budget;
  budget.timeout = deadline;
  budget.grace = std::chrono::seconds(1);
  budget.stdout_cap = 8 * 1024 * 1024;
  budget.stderr_cap = 8 * 1024 * 1024;
  auto captured = subprocess::capture_until(command, std::nullopt, budget);
  // A run that could not be captured also gives false, so false does not prove that no credential
  // exists.
  if (!captured || captured->status.code() != 0) return false;
  // The added line feed lets the first line of standard error match even when standard output ends
  // without one.
  return status_says_signed_in(kit::lossy_utf8(captured->stdout_bytes) + "\n" +
                               kit::lossy_utf8(captured->stderr_bytes));
}

std::expected<void, std::string> sign_out_local(std::chrono::milliseconds deadline) {
  return claude_login::sign_out_with("codex logout", deadline);
}

}  // namespace codex_login
