// Codex and Muse kept at one version on this computer and every provisioned
// host, as the application runs it: the convergence's device operations
// (`LiveOps`) with publishing and the restart workers, one run per harness at
// a time, the six-hourly loop of each harness, and the manual trigger of
// every provider's sync.
//
// Threads: each loop and each manual run is a thread the plug-in's state
// owns (its end asks them to stop and joins them; a run under way finishes
// its bounded steps first).
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "agents-plugin/providers/claude/claude_cli/sync.hpp"
#include "agents-plugin/providers/harnesses/cli_converge_ops/converge.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace agents_plugin {
class AppState;
}

namespace cli_converge {

// The device operations of one run for Codex or Muse. Built for a run and
// used on its threads only; the state outlives it.
class LiveOps {
 public:
  LiveOps(agents_plugin::AppState& state, workspace::AgentKind harness, Settings settings);

  claude_cli::Reading read(const claude_cli::Device& device) { return read_device(facts_, device, settings_); }
  std::expected<claude_cli::CliVersion, std::string> latest() { return cli_converge::latest(facts_, settings_); }
  std::expected<void, std::string> install(const claude_cli::Device& device, const claude_cli::CliVersion& target) {
    return install_on_device(facts_, device, target, settings_);
  }
  // Records the version for (harness, device); starts its worker unless one runs.
  void restart_stale_agents(const claude_cli::Device& device, const claude_cli::CliVersion& version);
  void publish(const claude_cli::CliStatus& status);
  std::string_view harness_word() const { return facts_.name; }

 private:
  agents_plugin::AppState& state_;
  workspace::AgentKind harness_;
  harness::InstallFacts facts_;
  Settings settings_;
};

// One run of `harness` (Codex or Muse) for `trigger` ("launch", "scheduled",
// "setup"); returns at once, silently, while a run of that harness is under
// way. Blocks the caller for the whole run; a request on `stop` ends its lock
// wait, reads and installs at once.
void run_sync_for(agents_plugin::AppState& state, workspace::AgentKind harness, std::string_view trigger,
                  const Settings& settings, std::stop_token stop = {});
void run_sync_for(agents_plugin::AppState& state, workspace::AgentKind harness, std::string_view trigger,
                  std::stop_token stop = {});

// The loop body of one harness: a "launch" run now, then a "scheduled" run
// every `every`, until `stop`.
void spawn_sync_loop(agents_plugin::AppState& state, workspace::AgentKind harness, std::stop_token stop,
                     std::chrono::milliseconds every = std::chrono::hours(6));

// Logs cli_converge.setup_sync and starts, on threads of the state, a
// "setup" run of Claude Code's sync, then of Codex's and Muse's convergence.
void harness_cli_sync(agents_plugin::AppState& state);

}  // namespace cli_converge
