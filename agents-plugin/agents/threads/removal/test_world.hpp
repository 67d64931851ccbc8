// Test support of the removal tests: the plug-in's state over a real
// agents.json in a HOME of the test's own holding project p1 (a real folder)
// with the given agents and tasks and host h1, a recording thread host with
// its own owners folder, and a recording cleanup environment.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/host_cleanup/test_env.hpp"
#include "agents-plugin/agents/threads/removal/removal.hpp"
#include "agents-plugin/agents/state/thread_gate/recording_host.hpp"
#include "agents-plugin/clones/removal/cleanup/markers.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "agents-plugin/workspace_store/app_store/test_workspace_file.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace removal_test {

namespace fs = std::filesystem;
namespace tg = thread_gate;

inline workspace::Agent rt_agent(std::string id, std::optional<std::string> clone = std::nullopt) {
  workspace::Agent a;
  a.id = std::move(id);
  a.label = a.id;
  a.ui_mode = workspace::UiMode::gui;
  a.permission_mode = "default";
  a.clone_path = std::move(clone);
  return a;
}

inline workspace::Task rt_task(std::string id, std::optional<std::string> agent, std::vector<std::string> files) {
  workspace::Task t;
  t.id = std::move(id);
  t.title = t.id;
  t.agent_id = std::move(agent);
  std::uint32_t n = 0;
  for (auto& f : files) t.attachments.push_back(workspace::Attachment{++n, std::move(f), {}});
  return t;
}

struct RtWorld {
  store_testing::Home home;
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  testing_support::TempDir owners{"rt-owners"};
  testing_support::TempDir project{"rt-project"};
  tg::RecordingThreadHost host;
  cleanup_testing::RecordingEnv env;

  // A clone path beginning "@projects/" names a folder in this HOME's
  // projects folder (the only place a local clone is ever deleted from).
  explicit RtWorld(std::vector<workspace::Agent> agents, std::vector<workspace::Task> tasks = {}) {
    app.manage(state);
    for (workspace::Agent& a : agents) {
      if (a.clone_path && a.clone_path->starts_with("@projects/")) {
        a.clone_path = (projects() / a.clone_path->substr(10)).string();
      }
    }
    host.answers.owners_dir = owners.path();
    host.answers.cleanup_env = &env;
    workspace::Workspace ws;
    workspace::Project p;
    p.id = "p1";
    p.name = "p1";
    p.path = project.path().string();
    p.agents = std::move(agents);
    p.tasks = std::move(tasks);
    ws.projects.push_back(std::move(p));
    workspace::Host h;
    h.id = "h1";
    h.alias = "h1";
    h.remote_base_root = "/srv/vb";
    h.seeded_projects = {"p1", "p7"};
    ws.hosts.push_back(std::move(h));
    store_testing::write_workspace(home, ws);
    *state->store().workspace.lock() = std::move(ws);
  }
  fs::path projects() const { return home.path() / ".vantory" / "projects"; }
  workspace::Workspace on_disk() const { return store_testing::read_workspace(home); }
  const workspace::Project* project_on_disk(const workspace::Workspace& ws) const {
    for (const auto& p : ws.projects)
      if (p.id == "p1") return &p;
    return nullptr;
  }
  bool agent_on_disk(std::string_view id) const {
    const workspace::Workspace ws = on_disk();
    const workspace::Project* p = project_on_disk(ws);
    if (!p) return false;
    for (const auto& a : p->agents)
      if (a.id == id) return true;
    return false;
  }
  ino_t inode() const { return store_testing::workspace_inode(home); }
  store::Store store() {
    auto s = store::Store::for_app(*state, state->store());
    EXPECT_TRUE(s);
    return std::move(*s);
  }
  removal::RemoveResult remove(std::string_view agent, std::vector<std::string> promote = {}) {
    store::Store s = store();
    return removal::agent_remove_in(host, *state, s, "p1", agent, promote);
  }
  removal::TextResult remove_project(std::optional<std::uint64_t> lossy = std::nullopt) {
    store::Store s = store();
    return removal::project_remove_in(host, *state, s, "p1", lossy);
  }
  bool holds(std::string_view agent) const { return state->ownership.owners.holds(agent); }
  // A "deleting" marker of another instance that still runs.
  void marker_of_live_peer(const cleanup::Footprint& footprint) {
    env.live["peer"] = cleanup::Liveness::live;
    store::Store s = store();
    auto guard = s.lock_for_write();
    ASSERT_TRUE(guard);
    cleanup::CleanupMarker marker{"peer", "0f0e0d0c-0000-4000-8000-000000000001", cleanup::Phase::deleting,
                                  footprint, {}};
    cleanup::write_marker(guard->workspace().settings.extra, cleanup::marker_key(footprint), marker);
    ASSERT_TRUE(store::save(*guard));
  }
};

}  // namespace removal_test
