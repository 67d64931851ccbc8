/*
 * Runs the CLI sync of one harness at a time per harness name, for the triggers launch, scheduled
 * and setup. The set `cli_converge_syncing` in the shared state holds the names now running;
 * run_sync_for enters the name, lists the devices, passes them to claude_cli::sync with a LiveOps
 * for the callbacks, and Release takes the name out again. Different harnesses may run side by
 * side.
 */
#include "agents-plugin/agents/cli_sync/converge_ops.hpp"

#include <fmt/format.h>

#include <mutex>
#include <thread>
#include <utility>

#include "agents-plugin/agents/app_state/app_state.hpp"
#include "agents-plugin/agents/cli_sync/app_ops.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/base/stop_wait/stop_wait.hpp"
#include "agents-plugin/providers/harness/harness.hpp"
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

// The qualified name is needed: inside the class the plain one would find this method and hide the
// free function.
void LiveOps::restart_stale_agents(const claude_cli::Device& device, const claude_cli::CliVersion& version) {
  cli_converge::restart_stale_agents(state_, harness_, device, version);
}

void LiveOps::publish(const claude_cli::CliStatus& status) { publish_status(state_, facts_.name, status); }

void run_sync_for(agents_plugin::AppState& state, workspace::AgentKind harness, std::string_view trigger,
                  const Settings& settings) {
  const harness::InstallFacts facts = harness::for_kind(harness).install_facts();
  const std::string name(facts.name);
  {
    // Held for the insert alone, not for the run. A false `second` means that this harness is
    // already syncing, and the trigger is dropped without waiting or logging.
    std::lock_guard lock(state.cli_converge_mutex);
    if (!state.cli_converge_syncing.insert(name).second) return;
  }
  // Created right after the insert, so that an exception from listing the devices also frees the
  // name; otherwise every later trigger would be dropped.
  Release release{state, name};
  const std::vector<claude_cli::Device> devices = claude_cli::sync_devices(state);
  applog::info("cli_converge.sync_start", fmt::format("harness={} trigger={} devices={}", enginelog::value(name),
                                                      enginelog::value(trigger), devices.size()));
  LiveOps ops(state, harness, settings);
  try {
    claude_cli::sync(ops, devices);
  } catch (...) {
    // The run ended abnormally; the next trigger runs anew.
  }
  // Also written after an exception, and `devices` is the number listed, so the line does not tell
  // that they were synced.
  applog::info("cli_converge.sync_done", fmt::format("harness={} devices={}", enginelog::value(name), devices.size()));
}

void run_sync_for(agents_plugin::AppState& state, workspace::AgentKind harness, std::string_view trigger) {
  run_sync_for(state, harness, trigger, Settings::from_env(harness::for_kind(harness).install_facts()));
}

// Runs on the caller's thread and returns once the wait reports a stop. The token is not passed to
// a run, so a run under way finishes first.
void spawn_sync_loop(agents_plugin::AppState& state, workspace::AgentKind harness, std::stop_token stop,
                     std::chrono::milliseconds every) {
  run_sync_for(state, harness, "launch");
  while (stop_wait::wait_or_stop(stop, every)) run_sync_for(state, harness, "scheduled");
}

void harness_cli_sync(agents_plugin::AppState& state) {
  applog::info("cli_converge.setup_sync", "harnesses=claude,codex,muse");
  state.own_thread(std::jthread([&state] { claude_cli::run_sync(state, "setup"); }));
  for (const workspace::AgentKind kind : {workspace::AgentKind::codex, workspace::AgentKind::muse}) {
    // `kind` is captured by value because the loop variable is gone before the thread ends.
    state.own_thread(std::jthread([&state, kind] { run_sync_for(state, kind, "setup"); }));
  }
}

}  // namespace cli_converge
