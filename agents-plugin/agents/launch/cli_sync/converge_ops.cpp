/*
 * Runs one convergence of a harness's CLI over the devices and ties it to the application's state.
 * A run claims the harness's name in `cli_converge_syncing`, hands `claude_cli::sync` a `LiveOps`
 * and the device list, and gives the name back on the way out. The loop and the setup threads for
 * Codex and Muse come through `run_sync_for`, so a trigger that meets a run of the same harness
 * does nothing.
 */
#include "agents-plugin/agents/launch/cli_sync/converge_ops.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/launch/cli_sync/app_ops.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/base/stop_wait/stop_wait.hpp"
#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "engine/enginelog/escape.hpp"

namespace cli_converge {

namespace {

// Takes the harness's name out of the sync set however the run ends.
struct Release {
  agents_plugin::AppState& state;
  std::string name;
  ~Release() {
    std::lock_guard lock(state.cli_converge_mutex);
    state.cli_converge_syncing.erase(name);
  }
};

}  // namespace

LiveOps::LiveOps(agents_plugin::AppState& state, workspace::AgentKind harness, Settings settings)
    : state_(state), harness_(harness), facts_(harness::for_kind(harness).install_facts()),
      settings_(std::move(settings)) {}

// The `cli_converge::` is needed: the member's name hides the free function, so an unqualified
// call would find this two-argument member and not compile.
void LiveOps::restart_stale_agents(const claude_cli::Device& device, const claude_cli::CliVersion& version) {
  cli_converge::restart_stale_agents(state_, harness_, device, version);
}

void LiveOps::publish(const claude_cli::CliStatus& status) { publish_status(state_, facts_.name, status); }

void run_sync_for(agents_plugin::AppState& state, workspace::AgentKind harness, std::string_view trigger,
                  const Settings& settings, std::stop_token stop) {
  const harness::InstallFacts facts = harness::for_kind(harness).install_facts();
  const std::string name(facts.name);
  {
    std::lock_guard lock(state.cli_converge_mutex);
    // A refused insert returns before `Release` exists, so the losing caller can't erase the name
    // the run under way still needs. The mutex covers the insert alone; held for the whole run, it
    // would block the other harness too.
    if (!state.cli_converge_syncing.insert(name).second) return;
  }
  Release release{state, name};
  // A stop (the application ends) ends the lock wait, the reads and the
  // installs under way, so the end waits for none of them.
  std::atomic<bool> stopped{false};
  // Declared after `stopped`, so it is destroyed first and no callback can touch a dead flag. If
  // the stop was requested earlier, the callback runs right here and the run starts cancelled.
  const std::stop_callback on_stop(stop, [&stopped] { stopped.store(true, std::memory_order_release); });
  Settings run_settings = settings;
  run_settings.cancel = &stopped;
  const std::vector<claude_cli::Device> devices = claude_cli::sync_devices(state);
  applog::info("cli_converge.sync_start", fmt::format("harness={} trigger={} devices={}", enginelog::value(name),
                                                      enginelog::value(trigger), devices.size()));
  LiveOps ops(state, harness, run_settings);
  // An exception that left a thread's function would end the process, so it stops here;
  // `sync_done` is then logged as well.
  try {
    claude_cli::sync(ops, devices);
  } catch (...) {
    // The run ended abnormally; the next trigger runs anew.
  }
  applog::info("cli_converge.sync_done", fmt::format("harness={} devices={}", enginelog::value(name), devices.size()));
}

void run_sync_for(agents_plugin::AppState& state, workspace::AgentKind harness, std::string_view trigger,
                  std::stop_token stop) {
  run_sync_for(state, harness, trigger, Settings::from_env(harness::for_kind(harness).install_facts()),
               std::move(stop));
}

void spawn_sync_loop(agents_plugin::AppState& state, workspace::AgentKind harness, std::stop_token stop,
                     std::chrono::milliseconds every) {
  // Each run blocks the loop, so `every` counts from a run's end: with six hours and a ten-minute
  // run, starts lie 6 h 10 min apart.
  run_sync_for(state, harness, "launch", stop);
  while (stop_wait::wait_or_stop(stop, every)) run_sync_for(state, harness, "scheduled", stop);
}

void harness_cli_sync(agents_plugin::AppState& state) {
  applog::info("cli_converge.setup_sync", "harnesses=claude,codex,muse");
  state.own_thread(std::jthread([&state](std::stop_token stop) { claude_cli::run_sync(state, "setup", std::move(stop)); }));
  for (const workspace::AgentKind kind : {workspace::AgentKind::codex, workspace::AgentKind::muse}) {
    // `kind` is captured by copy because the loop variable is gone before the thread ends.
    state.own_thread(
        std::jthread([&state, kind](std::stop_token stop) { run_sync_for(state, kind, "setup", std::move(stop)); }));
  }
}

}  // namespace cli_converge
