// The plug-in's start-up sequence, run once by the setup on the shell's setup
// thread after the state is registered: it declares the instance, puts
// agents.json in place, settles (or starts settling) the store backend, loads
// and heals the user's workspace, and starts every long-running duty of the
// plug-in on a thread of its own, then returns.
//
// Steps owned by modules that are not part of this build yet are named hooks
// (`StartupHooks`); an empty hook does nothing (a thread body left empty
// starts no thread). The sequence's own logic around each hook (the
// snapshots it is given, the log lines, the environment it reads) is here.
//
// Every thread body that is given the application or the state runs on a
// thread the state owns: when the application ends, the state requests the
// stop of each and joins it before any of its members go. Such a body is
// handed the stop token and must end soon after the stop is asked; a loop
// waits between its rounds with `stop_wait::wait_or_stop`, never a plain
// sleep. Bodies that are given neither (the base refresh, the maintenance,
// the Claude Code install) run detached.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/tick/link_tick.hpp"
#include "agents-plugin/history_and_disk/disk/snapshot.hpp"
#include "agents-plugin/startup/maintenance/maintenance.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "app/api/app.hpp"

namespace corrald_client {
class LocalEngineServices;
}

namespace agents_plugin {

class AppState;

// A step run on the setup thread with the application and the plug-in's state.
using StateStep = std::function<void(api::App&, AppState&)>;
// A thread body that gets the application and the plug-in's state, on a
// thread the state owns; it ends once `stop` is requested.
using StateBody = std::function<void(api::App&, AppState&, std::stop_token stop)>;

struct StartupHooks {
  // 1: declares this application instance (fills the state's declaration).
  StateStep declare_instance;
  // 7: the browser MCP listener of an agent that has a port slot.
  std::function<void(api::App&, AppState&, const std::string& agent_id)> ensure_browser_listener;
  // 8: the start-up base refresh of the available projects' folders (thread).
  std::function<void(std::vector<std::string> project_paths)> base_refresh;
  // 9: the start-up thread audit over a copy of the workspace (thread "vantory-thread-audit").
  std::function<void(api::App&, workspace::Workspace snapshot, std::stop_token stop)> thread_audit;
  // 10: the disk snapshot store takes its file and the rows' maximum age,
  // then restores the rows of `doc` (none: nothing to restore) no older than
  // that; gives the number restored.
  std::function<std::size_t(AppState&, const std::filesystem::path& file, std::chrono::seconds max_age,
                            const disk::SnapshotDoc* doc)>
      disk_snapshot;
  // 11: the start-up maintenance (detached thread, holding the state while
  // it runs), with the "projects" folder of ~/.vantory.
  std::function<void(AppState& state, MaintenanceInputs inputs, std::filesystem::path projects_dir)> maintenance;
  // 12: the start-up reap (thread).
  StateBody startup_reap;
  // 12b: once a workspace was loaded, the ending of provider processes whose
  // agent it no longer lists (thread).
  StateBody stray_agents;
  // 12b, in its place when the workspace was not loaded whole: the record of
  // the provider processes whose agent it lost, spared from later sweeps (on
  // the setup thread, before a removal can sweep).
  std::function<void(AppState&)> stray_spare;
  // 14: the tarnhook sweep, then the sweep of the browser MCP folders
  // earlier runs left, once each on the setup thread.
  std::function<std::expected<void, std::string>(AppState&)> tarnhook_sweep;
  std::function<void()> browser_mcp_sweep;
  // 15, in this order (threads): the tarnhook bridge, the tailnet refresh,
  // the effort defaults refresh, the Claude Code sync loop, the Codex and the
  // Muse sync loops, the periodic maintenance.
  StateBody tarnhook_bridge;
  StateBody tailnet_refresh;
  StateBody effort_defaults_refresh;
  StateBody claude_sync;
  std::function<void(api::App&, AppState&, workspace::AgentKind harness, std::stop_token stop)> cli_sync;
  StateBody periodic_maintenance;
  // 16: the extra reap-only loop every `secs` seconds (thread).
  std::function<void(AppState&, std::uint64_t secs, std::stop_token stop)> dogfood_reap;
  // 17: whether the workspace's cleanup markers hold one for `host`, and the
  // resumption of that host's recorded cleanups; the thread-request watcher.
  std::function<bool(const workspace::Workspace&, std::string_view host)> has_cleanup_marker;
  std::function<void(api::App&, AppState&, store::Backend&, std::string_view host, std::stop_token stop)>
      resume_cleanups;
  StateBody thread_requests;
  // 18-19: the background install of Claude Code into `home`, and of Muse
  // when it is missing and used.
  std::function<void(std::filesystem::path home)> install_claude;
  StateBody install_muse;
  // 20: adjusts the local engine's services before its supervisor starts
  // (tests point the shipped engine at a build of their own).
  std::function<void(corrald_client::LocalEngineServices&)> configure_engine;
  // 21: the sweep of orphan attachments, given the start time (thread).
  std::function<void(AppState&, std::chrono::system_clock::time_point started, std::stop_token stop)>
      orphan_attachments;
};

// The waits of the start-up's own thread bodies.
struct StartupTimings {
  std::chrono::milliseconds cleanup_engine_wait{60'000};  // how long the cleanup resumption waits for the engine
  std::chrono::milliseconds cleanup_poll{50};
  std::chrono::milliseconds engine_ready_wait{20'000};    // the start-up decision's wait for the engine
  // The local engine link's housekeeping: its periods, and the inventory's
  // schedule (none: the process-wide one, every 600 s).
  corrald_client::TickTimings tick{};
  corrald_client::InventorySchedule* inventory_schedule = nullptr;
};

// Runs the synchronous steps in order and returns; never fails (every
// failure is a log line and the next step runs).
void continue_startup(api::App& app, AppState& state, const StartupHooks& hooks = {},
                      const StartupTimings& timings = {});

// ---- Pieces of the sequence, for its tests ---------------------------------

// The state of agents.json as the dev selection sees it (the start-up itself
// reads no more than the decision's facts and the load).
enum class FileProbe { missing, version1, newer, unreadable };
FileProbe probe_workspace_file(const std::filesystem::path& path);

// VANTORY_REAP_SWEEP_SECS: trimmed, an optional "+", an unsigned decimal
// number above 0; anything else (unset, empty, "0", negative, not a number,
// too large) is none.
std::optional<std::uint64_t> reap_sweep_secs(std::optional<std::string_view> value);

// The maintenance inputs of `ws`.
MaintenanceInputs maintenance_inputs(const workspace::Workspace& ws);

// The cleanup resumption's body: with a marker for "local", waits for the
// local engine client to be ready (polling, at most the wait), then resumes;
// a stop request ends it without resuming.
void resume_local_cleanups(api::App& app, AppState& state, const StartupHooks& hooks, const StartupTimings& timings,
                           std::stop_token stop = {});

}  // namespace agents_plugin
