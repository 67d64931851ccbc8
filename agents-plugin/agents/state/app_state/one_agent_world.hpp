// Test support: the plug-in's state on the recording application, in a HOME
// of the test's own, holding project p1 (a temporary folder) with the one
// agent a1, whose working directory is `cwd` (a clone path, on the host
// `host` when one is given).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace session_test {

struct OneAgentWorld {
  testing_support::OwnHome home;
  testing_support::TempDir tree;
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  std::filesystem::path cwd = tree.path() / "work";  // the local working directory

  explicit OneAgentWorld(std::string_view prefix, std::optional<std::string> host = std::nullopt,
                         std::optional<std::filesystem::path> remote_cwd = std::nullopt)
      : tree(prefix) {
    std::filesystem::create_directories(cwd);
    workspace::Agent a;
    a.id = "a1";
    a.host_id = std::move(host);
    a.clone_path = (remote_cwd ? *remote_cwd : cwd).string();
    workspace::Project p;
    p.id = "p1";
    p.path = tree.path().string();
    p.agents = {a};
    state->store().workspace.lock()->projects = {p};
  }
};

}  // namespace session_test
