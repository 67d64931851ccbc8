/*
 * Runs a script on a host through ssh and sorts the result into an answer or an error text;
 * ssh_runner binds one host to that call as a HostRunner.
 */
#include "agents-plugin/providers/claude/remote_settings/ssh.hpp"

#include <utility>

#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "kit/capture.hpp"

namespace remote_settings {

namespace {

constexpr std::string_view kUnreachable = "host is unreachable over SSH";

}  // namespace

std::expected<ScriptOutput, std::string> run_over_ssh(const SshHost& host, std::string_view script,
                                                      std::chrono::seconds budget) {
  const transport::Transport ssh = transport::Transport::ssh(host.destination, host.control_path);
  std::optional<spawn_gate::Command> command = ssh.bash_stdin_command();
  if (!command) return std::unexpected(std::string("cannot probe a non-SSH transport"));
  auto run = subprocess::capture_until(*command, script, transport::remote_budget(budget));
  if (!run) {
    switch (run.error().kind) {
      case subprocess::CaptureError::Kind::Spawn:
        return std::unexpected("could not start ssh: " + run.error().describe());
      case subprocess::CaptureError::Kind::TimedOut:
        // A script that outlives the budget gets the same text as a dead connection, so callers
        // cannot tell the two apart.
        return std::unexpected(std::string(kUnreachable));
      case subprocess::CaptureError::Kind::Io:
        break;
    }
    return std::unexpected("ssh failed: " + run.error().describe());
  }
  // ssh exits 255 for its own failures and otherwise passes on the remote status, so a script must
  // not use 255 itself. An empty code compares unequal here and is returned as an answer.
  if (run->status.code() == 255) return std::unexpected(std::string(kUnreachable));
  return ScriptOutput{std::move(run->stdout_bytes), std::move(run->stderr_bytes), run->status.code()};
}

HostRunner ssh_runner(SshHost host) {
  // The runner owns its host, so it does not depend on the caller's object.
  return [host = std::move(host)](std::string_view script) { return run_over_ssh(host, script, kScriptBudget); };
}

}  // namespace remote_settings
