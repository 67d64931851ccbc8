// Command runs in the application's own state: the run lands in the
// registered registry and its events reach the page; the agent's gates are
// held for the start and let go after; a busy lifecycle lock, an unlisted
// agent and an agent removed during the run.
#include "agents-plugin/agents/launch/command_runs/app_services.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <shared_mutex>
#include <thread>

#include "agents-plugin/agents/state/thread_gate/listed.hpp"
#include "agents-plugin/hosts_and_terminals/command_run/ops.hpp"
#include "agents-plugin/hosts_and_terminals/command_run/start.hpp"
#include "agents-plugin/hosts_and_terminals/command_run/step.hpp"
#include "agents-plugin/hosts_and_terminals/command_run/test_shell_dock.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/recording_app.hpp"

namespace app_runs_testing {

using namespace std::chrono_literals;
using agents_plugin::command_run::CommandRuns;
using command_run::RunState;

// One project "p1" with one agent "a1", its shells on a local tmux. `app` is declared before
// `state` and `services`, and so outlives both.
struct ArWorld {
  command_run_test::LocalTmux local;
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  std::shared_ptr<gui::LaunchCounts> in_flight = std::make_shared<gui::LaunchCounts>();
  std::shared_ptr<command_run_test::TmuxShellDock> dock;
  std::shared_ptr<agents_plugin::command_run::AppRunServices> services;

  ArWorld() {
    // The registry has to be managed before `services` is built, which fetches it from the app.
    app.manage(std::make_shared<CommandRuns>());
    // Without a cleanup, `admit` refuses each start with "cleanupUnavailable".
    state->life_cycle.cleanup = std::make_shared<thread_gate::MarkerAdmission>();
    workspace::Project p;
    p.id = "p1";
    p.path = local.home.path().string();
    workspace::Agent a;
    a.id = "a1";
    a.in_place = true;
    p.agents = {a};
    state->store().workspace.lock()->projects = {p};
    dock = std::make_shared<command_run_test::TmuxShellDock>(local.target());
    command_run::Timing timing;
    timing.poll_local = 100ms;
    // Bounds the wait for a busy lifecycle lock, and with it the length of the timeout case below.
    timing.start_budget = 5s;
    services = std::make_shared<agents_plugin::command_run::AppRunServices>(state, app.state<CommandRuns>(), dock,
                                                                            in_flight, timing);
  }

  // Polls 300 times at 50 ms, about 15 seconds, and returns none if the run never reaches `want`.
  std::optional<command_run::RunRecord> wait_state(const std::string& id, RunState want) {
    for (int i = 0; i < 300; ++i) {
      for (const auto& r : app.state<CommandRuns>()->list("a1"))
        if (r.run_id == id && r.state == want) return r;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  // The payloads of a1's command events in the order they were emitted, which the tests rely on
  // when they index them.
  std::vector<std::string> command_events() const {
    std::vector<std::string> out;
    for (const auto& e : app.emitted())
      if (e.event == "gui:command:a1" && e.payload) out.push_back(*e.payload);
    return out;
  }
};

// Without marks of its own a starting run counts in the state's launches in
// flight until its admission is let go.
TEST(AppCommandRuns, AStartingRunCountsInTheStatesLaunches) {
  ArWorld world;
  // The null marks make `ArHeld` fall back to the state's own `launches`.
  auto services = std::make_shared<agents_plugin::command_run::AppRunServices>(
      world.state, world.app.state<CommandRuns>(), world.dock, nullptr, command_run::Timing{});
  const command_run::StartBudget budget(std::make_shared<std::atomic<bool>>(false),
                                        std::chrono::steady_clock::now() + 5s);
  auto held = services->admit("p1", "a1", budget);
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(world.state->launches.count("a1"), 1U);
  // Resets the handle inside the expected, not the expected itself; as the last reference, it runs
  // the destructor that takes the count back.
  held->reset();
  EXPECT_TRUE(world.state->launches.counts().empty());
}

TEST(AppCommandRuns, RunLandsInTheRegisteredRegistryAndLetsTheGatesGo) {
  ArWorld world;
  // Blocks until the command has started, not until it ends, so the gates can be checked at once
  // while the result needs `wait_state`.
  auto id = command_run::run_command_blocking(world.services, "p1", "a1", "echo hello", std::nullopt, "bash", "x");
  ASSERT_TRUE(id) << id.error();
  // Gates let go once started; the claim stays this instance's.
  EXPECT_EQ(world.in_flight->count("a1"), 0U);
  EXPECT_TRUE(world.state->ownership.owners.holds("a1"));
  {
    const auto lock = thread_gate::lifecycle_lock(world.state->gates, "a1");
    // An exclusive try succeeds only if no shared hold is left, which shows that the start's hold
    // is gone.
    EXPECT_TRUE(lock->try_lock());
    lock->unlock();
  }
  const auto done = world.wait_state(*id, RunState::finished);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->output, "hello");
  EXPECT_EQ(done->exit_code, 0);
  const auto events = world.command_events();
  // At least three, since output may bring further events between "starting" and "finished"; only
  // the first and the last are fixed.
  ASSERT_GE(events.size(), 3U);
  EXPECT_NE(events.front().find("\"state\":\"starting\""), std::string::npos);
  EXPECT_NE(events.back().find("\"state\":\"finished\""), std::string::npos);
  EXPECT_NE(events.back().find(*id), std::string::npos);
}

TEST(AppCommandRuns, BusyLifecycleLockEndsInCancelOrTimeout) {
  ArWorld world;
  const auto lock = thread_gate::lifecycle_lock(world.state->gates, "a1");
  // Held exclusively, so each `try_lock_shared` in `admit` fails and the start stays in its
  // polling loop.
  lock->lock();  // a removal holds the agent
  {
    testing_support::LogCapture logs;
    // Cancels from a second thread, because the start blocks this one. It looks for a registered
    // run every 20 ms, at most 200 times: about 4 seconds, inside the 5-second start budget, so
    // the cancel comes before the timeout.
    std::thread cancel([&] {
      for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(20ms);
        auto& runs = *world.app.state<CommandRuns>();
        // The registry's mutex guards `runs` against the starting thread, which adds and removes
        // entries meanwhile.
        const std::lock_guard held(runs.mutex);
        for (auto& [run_id, entry] : runs.runs) entry.cancel->store(true);
        if (!runs.runs.empty()) return;
      }
    });
    auto id = command_run::run_command_blocking(world.services, "p1", "a1", "true", std::nullopt, "bash", "");
    cancel.join();
    EXPECT_EQ(id.error(), "runCancelled");
    // A cancel must not be logged as a timeout.
    EXPECT_TRUE(logs.matching("gui.command_start_timeout").empty());
  }
  {
    testing_support::LogCapture logs;
    // Nobody cancels this time, so the start uses up its whole 5-second budget; "permit" is the
    // step name `admit` passes to the deadline check.
    auto id = command_run::run_command_blocking(world.services, "p1", "a1", "true", std::nullopt, "bash", "");
    EXPECT_EQ(id.error(), "runStartFailed");
    EXPECT_EQ(logs.matching("gui.command_start_timeout step=permit").size(), 1U);
  }
  lock->unlock();
  EXPECT_TRUE(world.app.state<CommandRuns>()->list("a1").empty());
  EXPECT_EQ(world.in_flight->count("a1"), 0U);
  const auto events = world.command_events();
  // Two events for each attempt, "starting" and then "startFailed", so index 1 is the end of the
  // cancelled one.
  ASSERT_EQ(events.size(), 4U);
  EXPECT_NE(events[1].find("\"state\":\"startFailed\""), std::string::npos);
  EXPECT_NE(events[1].find("\"note\":\"runCancelled\""), std::string::npos);
}

TEST(AppCommandRuns, UnlistedAgentGivesBackTheClaim) {
  ArWorld world;
  testing_support::LogCapture logs;
  // The lock and the claim go by id alone and succeed for an unknown agent; only the listing check
  // after them refuses it, so there is a claim to give back.
  auto id = command_run::run_command_blocking(world.services, "p1", "ghost", "true", std::nullopt, "bash", "");
  EXPECT_EQ(id.error(), "agent not found");
  EXPECT_FALSE(world.state->ownership.owners.holds("ghost"));
  EXPECT_EQ(logs.matching("thread.launch_abandoned agent=ghost reason=agent\\u{20}not\\u{20}found").size(), 1U);
  // The refusal comes before any shell is built.
  EXPECT_EQ(world.dock->builds.load(), 0);
}

TEST(AppCommandRuns, AgentRemovedDuringTheRunIsDropped) {
  ArWorld world;
  testing_support::LogCapture logs;
  // The sleep keeps the command running long enough for its agent to be removed below.
  auto id = command_run::run_command_blocking(world.services, "p1", "a1", "sleep 0.5", std::nullopt, "bash", "");
  ASSERT_TRUE(id) << id.error();
  // The workspace lock is a temporary and is released at the end of this statement, so the run's
  // own look-up can take it.
  world.state->store().workspace.lock()->projects.front().agents.clear();
  // Waits up to 200 times 50 ms, about 10 seconds, for the run to notice that its agent is gone.
  for (int i = 0; i < 200 && logs.matching("gui.command_dropped").empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(logs.matching("gui.command_dropped agent=a1 run=" + *id + " reason=agentClosed").size(), 1U);
  // A dropped run leaves the registry too, rather than staying there as finished.
  EXPECT_TRUE(world.app.state<CommandRuns>()->list("a1").empty());
}

}  // namespace app_runs_testing
