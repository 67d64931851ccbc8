/*
 * Connects the version sync and the stale-agent restarts to the application's state. Launch,
 * scheduled and manual triggers all pass through one atomic flag, claude_cli_syncing, and whoever
 * turns it from false to true runs run_flagged, which lists the devices and drives `sync` through
 * AppOps. Restarts go another way: a version is handed off under a device key and, if the hand-off
 * asks for it, a worker thread goes through its rounds with callbacks from app_restart_seams. The
 * second namespace does the same for other harnesses, keyed by harness and device.
 */
#include "agents-plugin/agents/launch/cli_sync/app_ops.hpp"

#include <atomic>
#include <stop_token>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <stop_token>
#include <thread>
#include <utility>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/session_snapshot/host_clients.hpp"
#include "agents-plugin/agents/launch/relaunch/relaunch.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/base/stop_wait/stop_wait.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/providers/shared/cli_converge/sync_devices.hpp"
#include "engine/enginelog/escape.hpp"

namespace claude_cli {

namespace {

// Clears the run flag however the run ends.
struct RunFlag {
  std::atomic<bool>& flag;
  // Runs on return and on unwinding alike; a flag left true would make each later run_sync return
  // at once.
  ~RunFlag() { flag.store(false); }
};

}  // namespace

void AppOps::restart_stale_agents(const Device& device, const CliVersion& version) {
  const std::string key = device_key(device);
  // hand_off records the version first and its result decides whether a worker is started, so a
  // worker already running for this key can take up the new version.
  if (hand_off(state_.claude_cli_restarts, key, version)) spawn_stale_restarts(state_, key, device.host_id);
}

void AppOps::publish(const CliStatus& status) { publish_status(state_, status); }

void publish_status(agents_plugin::AppState& state, const CliStatus& status) {
  {
    // The lock covers only the store. The emits below run without it, and a listener that reads
    // the last status in response already finds this one.
    std::lock_guard lock(state.claude_cli_status_mutex);
    state.claude_cli_last_status = status;
  }
  std::string payload;
  status.to_json(payload);
  if (auto sent = state.emit("agents:claude-cli-status", payload); !sent) {
    applog::warn("claude_cli.emit_failed", fmt::format("err={}", enginelog::value(sent.error())));
  }
  // Sent even when the first emit failed; this record also carries the harness word.
  if (auto sent = state.emit("agents:cli-status", status_record("claude", status)); !sent) {
    applog::warn("claude_cli.emit_failed", fmt::format("event=cli-status err={}", enginelog::value(sent.error())));
  }
}

std::vector<Device> sync_devices(agents_plugin::AppState& state) {
  std::vector<workspace::Host> hosts;
  {
    auto ws = state.store().workspace.lock();
    // Copied so that the workspace lock is released before the device list is built.
    hosts = ws->hosts;
  }
  return cli_converge::sync_devices(this_computer(), hosts);
}

namespace {

// The run itself, once the caller has set the run flag; clears it at the end.
void run_flagged(agents_plugin::AppState& state, std::string_view trigger, const Settings& settings,
                 std::stop_token stop) {
  // Declared first, so destroyed last: the flag drops only after `ops` and the stop callback are
  // gone, and no new run overlaps this one's teardown.
  RunFlag clear{state.claude_cli_syncing};
  // A stop (the application ends) ends the lock wait, the reads and the
  // installs under way, so the end waits for none of them.
  std::atomic<bool> stopped{false};
  // Must come after `stopped`: its destructor runs first and waits for a callback in progress, so
  // the callback never writes to a dead atomic. If stop was already requested, it fires right here
  // and the run starts cancelled.
  const std::stop_callback on_stop(stop, [&stopped] { stopped.store(true, std::memory_order_release); });
  Settings run_settings = settings;
  run_settings.cancel = &stopped;
  const std::vector<Device> devices = sync_devices(state);
  applog::info("claude_cli.sync_start", fmt::format("trigger={} devices={}", trigger, devices.size()));
  AppOps ops(state, run_settings);
  try {
    sync(ops, devices);
  } catch (...) {
    // The run ended abnormally; the flag is cleared and the next trigger runs anew.
  }
}

}  // namespace

void run_sync(agents_plugin::AppState& state, std::string_view trigger, const Settings& settings,
              std::stop_token stop) {
  // exchange returns the old value: the first caller gets false and goes on, a second gets true
  // and leaves. Leaving before a RunFlag exists matters, as its destructor would clear the flag of
  // the run under way.
  if (state.claude_cli_syncing.exchange(true)) return;
  run_flagged(state, trigger, settings, std::move(stop));
}

void run_sync(agents_plugin::AppState& state, std::string_view trigger, std::stop_token stop) {
  run_sync(state, trigger, Settings::from_env(), std::move(stop));
}

void sync_loop(agents_plugin::AppState& state, std::stop_token stop, std::chrono::milliseconds every) {
  run_sync(state, "launch", stop);
  while (stop_wait::wait_or_stop(stop, every)) run_sync(state, "scheduled", stop);
}

bool claude_cli_sync(agents_plugin::AppState& state) {
  // Taken here, so a second call answers false even before the thread runs.
  if (state.claude_cli_syncing.exchange(true)) return false;
  // The flag is already set, so the thread enters run_flagged directly; run_sync would see true
  // and do nothing.
  state.own_thread(std::jthread(
      [&state](std::stop_token stop) { run_flagged(state, "manual", Settings::from_env(), std::move(stop)); }));
  return true;
}

RestartSeams app_restart_seams(agents_plugin::AppState& state, std::optional<std::string> host_id,
                               workspace::AgentKind harness, std::string reason, std::stop_token stop) {
  RestartSeams seams;
  seams.live_agents = [&state, host_id = std::move(host_id), harness] {
    // Ids are gathered under the workspace lock; clients are looked up after its release.
    std::vector<std::pair<std::string, std::string>> listed;
    {
      auto ws = state.store().workspace.lock();
      listed = device_agents(*ws, host_id, harness);
    }
    std::vector<Candidate> out;
    for (auto& [project, agent] : listed) {
      // Two checks: the lookup may give no result, or a null pointer. Agents without a live child
      // of their own are left out too. The moves come last because the check still reads `agent`.
      auto client = gui::corrald_for_agent(state, project, agent);
      if (!client || !*client || !corrald_client::own_live_child(*client, agent)) continue;
      out.push_back(Candidate{std::move(project), std::move(agent), std::move(*client)});
    }
    return out;
  };
  seams.ready = [](const corrald_client::ClientPtr& client) -> std::optional<ReadyMap> {
    // nullopt means there is no client to ask, which differs from a map with no ready children.
    if (!client) return std::nullopt;
    return ready_children(*client);
  };
  seams.busy = [](const corrald_client::ClientPtr& client,
                  std::string_view agent) -> std::optional<std::string_view> {
    if (!client) return std::nullopt;
    return busy_reason(*client, agent);
  };
  seams.release = [](const Candidate& c) {
    return static_cast<std::uint8_t>(gui::release_child_for_relaunch(c.client, c.agent_id));
  };
  seams.respawn = [&state, reason = std::move(reason), stop](const Candidate& c, std::uint8_t outcome) {
    // Checked only before the start; once the relaunch runs, this callback does not look at stop
    // again.
    if (stop.stop_requested()) return;
    boost::asio::io_context io;
    auto respawn = gui::relaunch_respawn(gui::RelaunchRequest{&state.app(), c.project_id, c.agent_id, reason, outcome});
    boost::asio::co_spawn(io, std::move(respawn), boost::asio::detached);
    // Drives the coroutine on the worker's own thread and returns when no work is left, so respawn
    // blocks until the relaunch ends.
    io.run();
  };
  seams.wait = [stop](std::chrono::milliseconds how_long) { return stop_wait::wait_or_stop(stop, how_long); };
  return seams;
}

void spawn_stale_restarts(agents_plugin::AppState& state, std::string key, std::optional<std::string> host_id) {
  state.own_thread(std::jthread([&state, key = std::move(key), host_id = std::move(host_id)](std::stop_token stop) {
    const RestartSeams seams =
        app_restart_seams(state, host_id, workspace::AgentKind::claude, "claude_cli_update", std::move(stop));
    stale_restart_rounds(state.claude_cli_restarts, key, seams);
  }));
}

}  // namespace claude_cli

namespace cli_converge {

void spawn_stale_restarts(agents_plugin::AppState& state, workspace::AgentKind harness, std::string device_key,
                          std::optional<std::string> host_id) {
  state.own_thread(std::jthread([&state, harness, device_key = std::move(device_key),
                                 host_id = std::move(host_id)](std::stop_token stop) {
    const claude_cli::RestartSeams seams =
        claude_cli::app_restart_seams(state, host_id, harness, "cli_converge_update", std::move(stop));
    // The key pairs harness and device, so two harnesses on one device have separate hand-offs.
    stale_restart_rounds(state.cli_converge_restarts, {std::string(workspace::spelling(harness)), device_key}, seams);
  }));
}

void restart_stale_agents(agents_plugin::AppState& state, workspace::AgentKind harness,
                          const claude_cli::Device& device, const claude_cli::CliVersion& version) {
  const std::string key = claude_cli::device_key(device);
  if (hand_off(state.cli_converge_restarts, {std::string(workspace::spelling(harness)), key}, version)) {
    spawn_stale_restarts(state, harness, key, device.host_id);
  }
}

void publish_status(agents_plugin::AppState& state, std::string_view harness, const claude_cli::CliStatus& status) {
  // A missing target or source is logged as "none". Unlike the claude_cli version, nothing is
  // stored in the state here.
  applog::info("cli_converge.target",
               fmt::format("harness={} version={} source={}", enginelog::value(harness),
                           status.target ? enginelog::value(*status.target) : std::string("none"),
                           status.target_source ? claude_cli::spelling(*status.target_source) : "none"));
  if (auto sent = state.emit("agents:cli-status", claude_cli::status_record(harness, status)); !sent) {
    applog::warn("cli_converge.emit_failed",
                 fmt::format("harness={} err={}", enginelog::value(harness), enginelog::value(sent.error())));
  }
}

}  // namespace cli_converge
