// The budget of one command run's start and the runner of its steps: every
// step (a prepared command on the agent's machine) and every tmux call of the
// start shares the run's cancel flag and one deadline, so a slow step leaves
// less time to the later ones and a cancel stops whichever runs.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"

namespace command_run {

// The cancel flag (shared with the registry entry and the watcher, only ever
// set) and the start's deadline on the monotonic clock. As a tmux executor it
// runs a command in the time left, 64 KiB per stream, ended by a cancel.
class StartBudget final : public tmux::Exec {
 public:
  StartBudget(std::shared_ptr<std::atomic<bool>> cancel, std::chrono::steady_clock::time_point deadline)
      : cancel_(std::move(cancel)), deadline_(deadline) {}

  const std::atomic<bool>& cancelled() const { return *cancel_; }
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

  // "runCancelled" (flag set) or "runStartFailed" (no time left) without
  // running anything; the same after a run the deadline or the cancel ended;
  // the capture's error when it could not start; "tmux output over 64 KiB".
  std::expected<subprocess::Output, std::string> output(spawn_gate::Command& command) override;

 private:
  std::shared_ptr<std::atomic<bool>> cancel_;  // never null
  std::chrono::steady_clock::time_point deadline_;
};

// Runs one start step: its standard output (invalid UTF-8 replaced), or
// "runCancelled", "runStartFailed" (no time left, ended at the deadline, not
// startable, over 64 KiB of output), "hostUnreachable" (exit 255), or
// "<label> failed (status Some(<code>))" / "... (status None)" for a signal.
// A deadline reached before or during the step logs
// "gui.command_start_timeout step=<label>". Blocks at most the time left
// plus a second of grace.
std::expected<std::string, std::string> run_start_step(spawn_gate::Command command,
                                                       std::optional<std::string_view> stdin_bytes,
                                                       std::string_view label, const StartBudget& budget);

// "Some(<code>)" for an exit code, "None" for an end by a signal.
std::string status_debug(const spawn_gate::ExitStatus& status);

}  // namespace command_run
