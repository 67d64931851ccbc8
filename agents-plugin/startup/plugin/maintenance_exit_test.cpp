// The running plug-in's maintenance and exit duties: the start-up sweeps the
// clone area once and starts the periodic maintenance; the exit event ends
// the tracked subprocess groups, then runs the forward, master and marker
// duties in that order.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/app_state/app_state.hpp"
#include "agents-plugin/hosts_and_terminals/wsl_forwards/wsl_forwards.hpp"
#include "agents-plugin/startup/plugin/plugin.hpp"
#include "agents-plugin/startup/plugin/startup_test_support.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"

namespace maintenance_exit_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agents_plugin::AppState;
using testing_support::LogCapture;
using testing_support::RecordingApp;

TEST(PluginMaintenance, TheStartupSweepsTheCloneAreaAndStartsThePeriodicLoop) {
  startup_support::World world;
  const fs::path projects = world.home.path() / ".vantory" / "projects";
  const fs::path trash = projects / "proj" / (".trash-" + std::to_string(testing_support::dead_pid()) + "-1");
  fs::create_directories(trash);
  fs::create_directories(projects / "proj" / "nobodys-clone");
  std::atomic<bool> periodic_started{false};
  auto o = startup_support::quick_options();
  o.hooks.maintenance = agents_plugin::startup_maintenance;
  o.hooks.periodic_maintenance = [&](api::App& app, AppState& state, std::stop_token stop) {
    periodic_started = true;
    agents_plugin::periodic_maintenance(app, state, std::move(stop));
  };
  IN_NETNS({
    LogCapture logs;
    RecordingApp app;
    ASSERT_TRUE(app.register_plugin(agents_plugin::init(o)));
    ASSERT_TRUE(testing_support::eventually(
        [&] {
          const auto e = app.emitted();
          return std::any_of(e.begin(), e.end(), [](const auto& x) { return x.event == "gc:sweep-complete"; });
        },
        e2e::kWait));
    EXPECT_EQ(logs.matching("INFO gc_sweep root=" + projects.string() + " deleted=1 orphans=1 dur_ms=").size(), 1u);
    EXPECT_FALSE(fs::exists(trash));
    EXPECT_TRUE(fs::exists(projects / "proj" / "nobodys-clone"));
    {
      const auto state = app.state<AppState>();
      std::lock_guard lock(state->orphan_clones_mutex);
      EXPECT_EQ(state->orphan_clones, std::vector<std::string>{(projects / "proj" / "nobodys-clone").string()});
    }
    // the periodic loop's thread starts beside the sweep, not after it
    EXPECT_TRUE(testing_support::eventually([&] { return periodic_started.load(); }, e2e::kWait));
  });
}

TEST(PluginExit, EndsTheTrackedGroupsFirstAndLogsThem) {
  LogCapture logs;
  std::vector<std::string> order;
  const auto duty = [&](std::string name) {
    return [&, name](api::App&) {
      // the groups were ended (and logged) before any duty
      EXPECT_EQ(logs.matching("subprocess.exit_ended").size(), 1u) << name;
      order.push_back(name);
    };
  };
  agents_plugin::PluginOptions o;
  o.exit.close_port_forwards = duty("forwards");
  o.exit.reap_control_masters = duty("masters");
  o.exit.last_tarnhook_sweep = duty("tarnhook");
  api::Plugin plugin = agents_plugin::init(std::move(o));
  RecordingApp app;

  std::thread run([] {
    spawn_gate::Command sleeper = spawn_gate::command("/bin/sh");
    sleeper.args({"-c", "sleep 30"});
    subprocess::CaptureBudget budget;
    budget.timeout = 60s;
    (void)subprocess::capture_until(sleeper, std::nullopt, budget);
  });
  ASSERT_TRUE(testing_support::eventually([] { return !subprocess::in_flight_groups().empty(); }, 10s));
  plugin.on_run_event(app, api::RunEvent::ExitRequested);
  EXPECT_TRUE(order.empty());
  plugin.on_run_event(app, api::RunEvent::Exit);
  run.join();
  EXPECT_EQ(logs.matching("subprocess.exit_ended"), std::vector<std::string>{"[vantory] INFO subprocess.exit_ended groups=1"});
  EXPECT_EQ(order, (std::vector<std::string>{"forwards", "masters", "tarnhook"}));
}

TEST(PluginExit, TheExitEventClosesTheRegisteredForwards) {
  const pid_t pid = startup_support::register_cat_forward("wsl-1");
  ASSERT_GT(pid, 0);

  LogCapture logs;
  RecordingApp app;
  api::Plugin plugin = agents_plugin::init();
  plugin.on_run_event(app, api::RunEvent::Exit);
  EXPECT_EQ(logs.matching("forward_closed"),
            std::vector<std::string>{"[vantory] INFO host.wsl forward_closed host_id=wsl-1"});
  EXPECT_TRUE(logs.matching("subprocess.exit_ended").empty()) << "nothing to end, nothing logged";
  EXPECT_TRUE(wsl_forwards::registry().take_all().empty());
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "the forward was reaped";
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace maintenance_exit_test
