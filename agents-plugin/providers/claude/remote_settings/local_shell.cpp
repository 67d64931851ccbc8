/*
 * Builds a HostRunner that runs each script as a local child process and turns the capture result
 * into either a ScriptOutput or an error text. The options become the capture budget, and only a
 * failed capture is an error: a script that exits 3 still comes back as output with exit_code 3.
 */
#include "agents-plugin/providers/claude/remote_settings/local_shell.hpp"

#include <chrono>
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"

namespace remote_settings {

HostRunner local_shell_runner(LocalShellOptions options) {
  // The options are captured by value, so the runner can outlive the call that made it.
  return [options](std::string_view script) -> std::expected<ScriptOutput, std::string> {
    spawn_gate::Command command = spawn_gate::command("sh");
    command.arg("-c").arg(script);
    subprocess::CaptureBudget budget;
    budget.timeout = options.timeout;
    budget.grace = options.grace;
    budget.stdout_cap = options.stdout_cap;
    budget.stderr_cap = options.stderr_cap;
    budget.keep_stderr_tail = true;
    budget.end_on_stdout_overflow = true;
    auto run = subprocess::capture_until(command, std::nullopt, budget);
    if (!run) {
      switch (run.error().kind) {
        case subprocess::CaptureError::Kind::Spawn:
          return std::unexpected(fmt::format("failed to start local shell: {}", run.error().describe()));
        case subprocess::CaptureError::Kind::TimedOut:
          // The cast drops fractions of a second: a timeout of 1500 ms is reported as "1s".
          return std::unexpected(fmt::format(
              "local shell timed out after {}s",
              std::chrono::duration_cast<std::chrono::seconds>(options.timeout).count()));
        case subprocess::CaptureError::Kind::Io:
          break;
      }
      return std::unexpected(fmt::format("local shell failed: {}", run.error().describe()));
    }
    // A shell ended for its cut output answers the kept bytes (and the
    // signal that ended it).
    return ScriptOutput{std::move(run->stdout_bytes), std::move(run->stderr_bytes), run->status.code()};
  };
}

HostRunner local_shell_runner() { return local_shell_runner(LocalShellOptions{}); }

}  // namespace remote_settings
