// Test support of the agent record and promote-ignore command tests: the
// plug-in's state on the recording application with a workspace file of its
// own in a HOME of the test's own, calls through the real dispatcher, and the
// file's inode (a save replaces the file, so a new inode means a save).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "agents-plugin/workspace_store/app_store/test_workspace_file.hpp"
#include "testing/recording_app.hpp"

namespace record_test {

// One application instance. A second instance on the same HOME gets a
// last-seen cell of its own, as a second process would have.
struct Instance {
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  workspace_lock::LastSeen last_seen;

  Instance() {
    state->store().last_seen = &last_seen;
    app.manage(state);
  }

  // Hands the call to the dispatcher and waits for its answer: the JSON text,
  // or "error: <text>".
  std::string call(std::string_view command, std::string args,
                   std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    auto c = testing_support::make_call("plugin:agents|" + std::string(command), std::move(args));
    if (!gui::dispatch(app, c.invocation)) return "<not dispatched>";
    const auto answer = c.box->wait(deadline);
    if (!answer) return "<no answer>";
    return answer->kind == testing_support::Answer::Kind::Error ? "error: " + answer->text : answer->text;
  }

  // The in-memory workspace the commands see.
  workspace::Workspace memory() const { return *state->store().workspace.lock(); }
};

// The HOME comes first and goes last.
struct WorldHome {
  store_testing::Home home;
};

struct World : WorldHome, Instance {

  void write(const workspace::Workspace& ws) const { store_testing::write_workspace(home, ws); }
  workspace::Workspace read() const { return store_testing::read_workspace(home); }
  ino_t inode() const { return store_testing::workspace_inode(home); }
  // A backup with a newer schema makes every save fail with "workspaceNewerSchema".
  void refuse_saves() const {
    store_testing::put(home.backup(), store_testing::with_version(store_testing::sample(1, "b"), 3));
  }
};

inline workspace::Project* project_in(workspace::Workspace& ws, std::string_view id) {
  for (auto& p : ws.projects) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

}  // namespace record_test
