// The engine client's handle on the plug-in's state: the client's frame loop
// and threads outlive the shell's hold on the state, and what the handle
// gives into it (the store, the books) stays valid while they hold it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/engine_link/corrald_client/effects/app_effects.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"

namespace client_handle_test {

namespace {

using testing_support::EnvGuard;

// An application whose next emit runs a hook first.
class HookedApp final : public testing_support::RecordingApp {
 public:
  std::function<void()> on_emit;
  api::Result<> emit(std::string_view event, std::optional<std::string_view> payload) override {
    if (auto hook = std::exchange(on_emit, nullptr)) hook();
    return RecordingApp::emit(event, payload);
  }
};

// The frame loop records a new session id into the workspace while the last
// other holder lets go of the state (here from inside the announcement of an
// outside change its write lock read, as the application's end may at any
// moment): the record keeps the state until it is done, and the state goes
// after it, on its thread.
TEST(ClientHandle, AFrameLoopRecordingIntoTheStateKeepsItUntilItIsDone) {
  testing_support::OwnHome home;
  EnvGuard xdg{EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt};
  HookedApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  {
    workspace::Agent agent;
    agent.id = "a1";
    agent.label = "a1";
    workspace::Project project;
    project.id = "p";
    project.name = "p";
    project.path = home.path().string();
    project.agents = {agent};
    auto handle = store::Store::for_app(*state, state->store());
    ASSERT_TRUE(handle.has_value());
    auto guard = handle->lock_for_write();
    ASSERT_TRUE(guard.has_value());
    guard->workspace().projects = {project};
    ASSERT_TRUE(store::save(*guard).has_value());
  }
  // An outside change: the record's write lock reads the file again and
  // announces it.
  const auto file = home.path() / ".config/vantory/apps/agents/agents.json";
  testing_support::spill(file, testing_support::slurp(file) + "\n");
  const std::shared_ptr<corrald_client::EffectsApp> handle = state->client_handle();
  corrald_client::AppFrameEffects effects(handle, std::chrono::nanoseconds{0});
  const std::weak_ptr<agents_plugin::AppState> left = state;
  bool dropped = false;
  app.on_emit = [&] {
    state.reset();
    dropped = true;
  };
  effects.record_session("a1", "session-1");
  EXPECT_TRUE(dropped) << "the save announced the change";
  EXPECT_TRUE(left.expired()) << "the state went once the record was done";
  const auto saved = workspace_codec::decode(testing_support::slurp(file));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->projects.at(0).agents.at(0).claude_session_id, "session-1");
}

}  // namespace

}  // namespace client_handle_test
