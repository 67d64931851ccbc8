// A cleanup pass over an agent's clone while its `gui_spawn` is in flight:
// the spawn counts the agent in the state's launches, so the cleanup's
// checks see the agent at work and refuse, deleting nothing; once the spawn
// settled, the application's activity there is gone.
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/agent_ownership/coordination.hpp"
#include "agents-plugin/agents/hosts/app_cleanup_env/app_env.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/launch/spawn_admission/spawn_admission.hpp"
#include "agents-plugin/clones/removal/cleanup/markers.hpp"
#include "agents-plugin/page_commands/dispatch/gui/session_test_support.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "agents-plugin/workspace_store/app_store/test_workspace_file.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/recording_app.hpp"

namespace spawn_cleanup_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Probe final : gui::HarnessProbe {
  bool binary_installed(std::string_view) const override { return true; }
  bool logged_in(workspace::AgentKind) const override { return true; }
};

TEST(SpawnCleanup, AGuiSpawnInFlightKeepsACleanupPassAwayFromItsAgent) {
  store_testing::Home home;
  testing_support::RecordingApp app;
  auto state = agents_plugin::AppState::make(app);
  app.manage(state);
  const fs::path clone = home.path() / ".vantory" / "projects" / "p1" / "a1";
  fs::create_directories(clone / "src");
  workspace::Agent agent = session_test::test_agent("a1");
  agent.clone_path = clone.string();
  workspace::Workspace ws = session_test::test_workspace({agent}, (home.path() / "src" / "p1").string());
  store_testing::write_workspace(home, ws);
  *state->store().workspace.lock() = std::move(ws);
  // The cleanup needs an instance of its own.
  ASSERT_TRUE(agent_ownership::declare_instance(state->ownership, state->dirs()));

  std::promise<void> entered, release;
  auto released = release.get_future().share();
  gui::SpawnSeams seams;
  seams.remote_ready = [](api::App&, agents_plugin::AppState&, const gui::AgentSnapshot&) { return true; };
  seams.machine_probe = [](std::optional<fs::path>) -> std::unique_ptr<gui::HarnessProbe> {
    return std::make_unique<Probe>();
  };
  seams.launch = [&](api::App&, agents_plugin::AppState&, std::string_view, std::string_view,
                     gui::AgentSnapshot) -> std::expected<gui::SpawnReply, std::string> {
    entered.set_value();
    released.wait();
    gui::SpawnReply reply;
    reply.cwd = clone.string();
    return reply;
  };
  auto spawned = std::async(std::launch::async, [&] { return gui::gui_spawn_blocking(app, *state, "p1", "a1", seams); });
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(state->launches.count("a1"), 1u);

  cleanup::AppCleanupEnv env(*state);
  auto handle = store::Store::for_app(*state, state->store());
  ASSERT_TRUE(handle);
  const cleanup::Footprint footprint{"local", {cleanup::Root{clone.string(), false}}, std::string("p1"), {}};
  testing_support::LogCapture log;
  auto refused = cleanup::begin(env, *handle, footprint);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "inUse");
  EXPECT_EQ(log.matching("cleanup.preflight_refused host_id=local reason=inUse").size(), 1u);
  EXPECT_TRUE(fs::exists(clone / "src"));
  EXPECT_TRUE(cleanup::read_markers(handle->read_through().settings.extra).empty());

  release.set_value();
  ASSERT_EQ(spawned.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(spawned.get());
  EXPECT_EQ(state->launches.count("a1"), 0u);

  // Settled: the application no longer works there (the engine's children
  // and the processes are the pass's next checks).
  EXPECT_FALSE(env.app_activity(footprint));
}

}  // namespace

}  // namespace spawn_cleanup_test
