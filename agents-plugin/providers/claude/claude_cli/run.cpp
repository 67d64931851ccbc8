/*
 * Runs a command or shell script as a child process and turns the ways it can fail into short
 * error texts. run_on_host obtains the alias's control socket and passes an SSH transport to
 * run_on_device, which builds the bash command and hands it to run_with_deadline. There the
 * process gets its input, its deadline and its output limits. Exit statuses stay in the output for
 * the caller to judge, apart from 255 in run_on_device.
 */
#include "agents-plugin/providers/claude/claude_cli/run.hpp"

#include <fmt/format.h>

namespace claude_cli {

std::expected<subprocess::Output, std::string> run_with_deadline(spawn_gate::Command command,
                                                                 std::string_view stdin_text,
                                                                 std::chrono::seconds deadline, std::string_view label,
                                                                 const std::atomic<bool>* cancel) {
  subprocess::CaptureBudget budget;
  budget.timeout = deadline;
  budget.stdout_cap = kOutputCap;
  budget.stderr_cap = kOutputCap;
  auto captured = subprocess::capture_until(command, stdin_text, budget, cancel);
  if (!captured) {
    // Asked before the error kind, so a cancelled run reads "stopped" whichever way the capture
    // failed.
    if (cancel != nullptr && cancel->load(std::memory_order_acquire)) return std::unexpected(std::string("stopped"));
    switch (captured.error().kind) {
      case subprocess::CaptureError::Kind::Spawn:
        return std::unexpected(fmt::format("could not start {}: {}", label, captured.error().describe()));
      case subprocess::CaptureError::Kind::TimedOut:
        return std::unexpected(fmt::format("timed out after {}s", deadline.count()));
      case subprocess::CaptureError::Kind::Io:
        return std::unexpected(fmt::format("wait failed: {}", captured.error().describe()));
    }
  }
  // A second failure point: the process ended, but its output went over a cap, so clipped text is
  // not passed on as whole.
  auto output = std::move(*captured).into_output();
  if (!output) return std::unexpected(fmt::format("{} {}", label, output.error().message()));
  return std::move(*output);
}

std::expected<subprocess::Output, std::string> run_on_device(const transport::Transport& where,
                                                             std::string_view script, std::chrono::seconds deadline,
                                                             const std::atomic<bool>* cancel) {
  auto command = where.bash_stdin_command();
  if (!command) return std::unexpected(std::string("cannot probe a non-SSH transport"));
  auto output = run_with_deadline(std::move(*command), script, deadline, where.is_wsl() ? "wsl" : "ssh", cancel);
  // ssh keeps 255 for its own failures, so scripts run through here need other exit codes.
  if (output && output->status.code() == 255) return std::unexpected(std::string("host is unreachable over SSH"));
  return output;
}

std::expected<subprocess::Output, std::string> run_on_host(std::string_view alias, std::string_view script,
                                                           std::chrono::seconds deadline,
                                                           const std::atomic<bool>* cancel) {
  auto control = transport::control_socket_path_ensured(alias);
  if (!control) return std::unexpected(control.error());
  return run_on_device(transport::Transport::ssh(std::string(alias), *control), script, deadline, cancel);
}

}  // namespace claude_cli
