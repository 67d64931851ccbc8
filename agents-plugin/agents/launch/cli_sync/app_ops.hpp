// Claude Code kept at one version on this computer and every provisioned
// host, as the application runs it: the sync run with its device operations
// (`AppOps`), publishing to the plug-in's state and the web interface, the
// six-hourly loop, the manual trigger, and the stale-agent restart workers of
// Claude Code and of the other providers' convergence.
//
// Threads: the loop and each manual run are threads the plug-in's state owns
// (its end asks them to stop and joins them; a run under way ends its lock
// wait, reads and installs at once); each restart worker is one too, waiting between its
// rounds on the state's stop request.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agents-plugin/providers/claude/claude_cli/device_ops.hpp"
#include "agents-plugin/providers/claude/claude_cli/restarts.hpp"
#include "agents-plugin/providers/claude/claude_cli/status.hpp"
#include "agents-plugin/providers/claude/claude_cli/sync.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace agents_plugin {
class AppState;
}

namespace claude_cli {

// How often the loop runs a sync after the first one.
inline constexpr std::chrono::hours kSyncEvery{6};

// The Claude Code device operations of one run. Built for a run and used on
// its threads only; the state outlives it.
class AppOps {
 public:
  AppOps(agents_plugin::AppState& state, Settings settings) : state_(state), settings_(std::move(settings)) {}

  Reading read(const Device& device) { return read_device(device, settings_); }
  std::expected<CliVersion, std::string> latest() { return feed_latest(settings_); }
  std::expected<void, std::string> install(const Device& device, const CliVersion& target) {
    return install_on_device(device, target, settings_);
  }
  // Records the version for the device; starts its restart worker unless one runs.
  void restart_stale_agents(const Device& device, const CliVersion& version);
  void publish(const CliStatus& status);
  std::string_view harness_word() const { return "claude"; }

 private:
  agents_plugin::AppState& state_;
  Settings settings_;
};

// Stores the status as the last one and emits "agents:claude-cli-status"
// and "agents:cli-status" (harness "claude"); a failed emit is logged.
void publish_status(agents_plugin::AppState& state, const CliStatus& status);

// This computer, then every provisioned host in workspace order.
std::vector<Device> sync_devices(agents_plugin::AppState& state);

// One run for `trigger` ("launch", "scheduled", "manual", "setup"); returns
// at once, silently, while another run is under way.
// A request on `stop` ends the run's lock wait, reads and installs at once.
void run_sync(agents_plugin::AppState& state, std::string_view trigger, const Settings& settings,
              std::stop_token stop = {});
void run_sync(agents_plugin::AppState& state, std::string_view trigger, std::stop_token stop = {});

// The loop body: a "launch" run now, then a "scheduled" run every `every`,
// until `stop`.
void sync_loop(agents_plugin::AppState& state, std::stop_token stop, std::chrono::milliseconds every = kSyncEvery);

// Starts a "manual" run on a thread of the state; false (and nothing
// started) while a run is under way.
bool claude_cli_sync(agents_plugin::AppState& state);

// The seams of a restart worker for `harness`'s agents on the device (no
// host id: this computer), relaunched with `reason`, waiting on `stop`.
RestartSeams app_restart_seams(agents_plugin::AppState& state, std::optional<std::string> host_id,
                               workspace::AgentKind harness, std::string reason, std::stop_token stop);

// The restart worker of one device on a thread of the state.
void spawn_stale_restarts(agents_plugin::AppState& state, std::string key, std::optional<std::string> host_id);

}  // namespace claude_cli

namespace cli_converge {

// The restart worker of (harness, device) on a thread of the state (reason
// "cli_converge_update").
void spawn_stale_restarts(agents_plugin::AppState& state, workspace::AgentKind harness, std::string device_key,
                          std::optional<std::string> host_id);

// Records the version for (harness, device) and starts its worker unless one runs.
void restart_stale_agents(agents_plugin::AppState& state, workspace::AgentKind harness,
                          const claude_cli::Device& device, const claude_cli::CliVersion& version);

// Logs the harness's target and emits "agents:cli-status" for it.
void publish_status(agents_plugin::AppState& state, std::string_view harness, const claude_cli::CliStatus& status);

}  // namespace cli_converge
