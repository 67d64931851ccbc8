#include "agents-plugin/agents/state/shell_events/shell_events.hpp"

#include <gtest/gtest.h>

#include "testing/recording_app.hpp"

namespace shell_events_test {

namespace {

using testing_support::Emitted;
using testing_support::RecordingApp;

// The store's announcements and the engine client's events reach the pages
// as the shell's events, payloads unchanged and null staying null.
TEST(ShellEvents, StoreAndClientEventsReachTheShellInOrder) {
  RecordingApp app;
  shell_events::Emitter store(app);
  shell_events::ClientApp client(app);
  workspace_lock::emit_workspace_changed(store);
  workspace_lock::emit_compat(store, std::nullopt, 3);
  ASSERT_TRUE(client.emit("gui:status", R"({"agentId":"a1","status":"busy"})"));
  const std::vector<Emitted> want{
      {std::nullopt, "agents:workspace-changed", std::nullopt},
      {std::nullopt, "agents:workspace-compat", R"({"state":"newerSchema","found":3,"readable":2})"},
      {std::nullopt, "gui:status", R"({"agentId":"a1","status":"busy"})"},
  };
  EXPECT_EQ(app.emitted(), want);
}

}  // namespace

}  // namespace shell_events_test
