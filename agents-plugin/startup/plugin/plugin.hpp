// The agents plug-in as the shell registers it: the plug-in named "agents"
// (the page calls "plugin:agents|<command>"). Its setup builds and registers
// the managed state (AppState, CommandRuns) and runs the start-up sequence;
// its command handler is the command layer's dispatcher (gui/dispatch.hpp),
// which takes every one of the plug-in's 196 commands. On the
// application's exit event it ends the tracked subprocess groups, then runs
// the exit duties of other modules (hooks, empty until filled).
#pragma once

#include <functional>
#include <memory>

#include "agents-plugin/startup/plugin/startup.hpp"
#include "app/api/app.hpp"
#include "kit/dirs.hpp"

namespace gui {
class BrowserMcpServer;
}

namespace agents_plugin {

// What the exit event does besides ending the subprocess groups, in this order.
struct ExitHooks {
  std::function<void(api::App&)> close_port_forwards;    // WSL port forwards
  std::function<void(api::App&)> reap_control_masters;   // SSH control masters
  std::function<void(api::App&)> last_tarnhook_sweep;
  std::function<void(api::App&)> remove_browser_mcp_dir;  // this run's browser MCP folder
};

struct PluginOptions {
  kit::AppHandle dirs;     // the install whose files the plug-in uses
  StartupHooks hooks;      // the start-up steps of other modules
  StartupTimings timings;  // the start-up's waits
  ExitHooks exit;
};

// The start-up's disk-usage step as init() fills it: the application's
// disk-usage store (registered by the setup) takes `file` and the maximum
// age, and restores `doc` when there is one; gives the number of its live rows.
std::size_t restore_disk_snapshot(AppState& state, const std::filesystem::path& file, std::chrono::seconds max_age,
                                  const disk::SnapshotDoc* doc);

// The reaper's threads as init() sets them: idle agents' children are
// released once the page has shown its focus, and every N seconds when
// VANTORY_REAP_SWEEP_SECS arms the extra loop (the six-hourly reap and
// eviction are `periodic_maintenance`'s); once the workspace is loaded, the
// provider processes of agents it no longer lists are ended.
void fill_reap_hooks(StartupHooks& hooks);
// The start-up maintenance and the six-hourly maintenance as init() fills them.
void startup_maintenance(AppState& state, MaintenanceInputs inputs, std::filesystem::path projects_dir);
void periodic_maintenance(api::App& app, AppState& state, std::stop_token stop);
// The marker sweeps and bridge, the maintenance, the sweep of the browser
// MCP folders of earlier runs, and the exit's forward, master, marker and
// browser MCP folder duties as init() sets them.
void fill_sweep_hooks(PluginOptions& options);

// Pure: builds the registration (no files, no threads).
// The application's browser MCP server: its tool calls run on the run's
// browser (made on first use) with the run's log cursors and take the
// agents' call locks of the browser book; its turn transitions work on the
// run's browser once one was made; a closed agent's lock and cursors go.
std::shared_ptr<gui::BrowserMcpServer> app_browser_mcp(api::App& app, AppState& state);

api::Plugin init();
api::Plugin init(PluginOptions options);

}  // namespace agents_plugin
