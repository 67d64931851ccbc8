// The world of the agent creation tests: the plug-in's state on a real
// workspace file in a HOME of the test's own, a project "p1" named "app"
// cloned from a bare origin, and a recording spare builder. The page
// command's test of `agent_add` (page_commands/dispatch/gui/) shares it.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/creation/agent_creation/creation.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/launch_services/services.hpp"
#include "agents-plugin/agents/creation/spawn_timeline/spawn_timeline.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/clones/bootstrap/clone_create/create.hpp"
#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "agents-plugin/workspace_store/app_store/test_workspace_file.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/flock_holder.hpp"
#include "testing/recording_app.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace agent_creation_test {

namespace fs = std::filesystem;
using agents_plugin::AppState;
using testing_support::git_in;
using testing_support::kGit;
using testing_support::sh_ok;
using testing_support::sh_out;
using testing_support::sh_quote;
using workspace::Agent;
using workspace::AgentKind;
using workspace::UiMode;

inline constexpr auto kDeadline = std::chrono::seconds(60);

// The spare builds and remote passes the eager clone asks for.
class CtSpares final : public launch_prep::Spares {
 public:
  void maybe_build_spare_at(bool managed_base, std::string_view project_id, const fs::path& project_folder,
                            const std::optional<fs::path>& spare_dir) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::string("build managed=") + (managed_base ? "yes" : "no") + " project=" +
                     std::string(project_id) + " folder=" + project_folder.string() +
                     " spare=" + (spare_dir ? spare_dir->string() : "none"));
    changed_.notify_all();
  }
  void remote_spare_pass(std::string_view host_id, std::string_view project_id) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("remote " + std::string(host_id) + " " + std::string(project_id));
    changed_.notify_all();
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits until `n` calls were made; false past the deadline.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return calls_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;  // a leaf; guards calls_
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

// Refuses every new thread of one project.
class CtCleanupRefusing final : public thread_gate::CleanupAdmission {
 public:
  explicit CtCleanupRefusing(std::string project) : project_(std::move(project)) {}
  std::optional<std::string> admit_new_thread(const workspace::Workspace&, std::string_view project_id) override {
    if (project_id == project_) return std::string("cleanupInProgress");
    return std::nullopt;
  }
  std::optional<std::string> fence_thread_roots(const workspace::Workspace&, const workspace::Project&,
                                                const workspace::Agent&) override {
    return std::nullopt;
  }

 private:
  std::string project_;
};

inline bool ct_present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline bool ct_in(const thread_gate::KeySet& set, std::string_view key) {
  std::lock_guard lock(set->mutex);
  return set->keys.contains(key);
}

// Waits until `done` holds; false past the deadline.
template <class F>
bool ct_eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A bare origin with one commit on "main" and the project cloned from it.
inline void ct_origin_and_project(const fs::path& origin, const fs::path& project) {
  const fs::path seed = origin.string() + "-seed";
  ASSERT_TRUE(sh_ok(std::string(kGit) + " init -q " + sh_quote(seed)));
  testing_support::spill(seed / "README", "one\n");
  testing_support::spill(seed / ".gitignore", ".env\n");
  ASSERT_TRUE(sh_ok(git_in(seed) + "add -A && " + git_in(seed) + "commit -qm one && " + std::string(kGit) +
                    " clone -q --bare " + sh_quote(seed) + " " + sh_quote(origin) + " && " + std::string(kGit) +
                    " clone -q " + sh_quote(origin) + " " + sh_quote(project)));
}

// An application with the plug-in's state over a workspace file of its own,
// and one project "p1" named "app" in a git folder cloned from a bare origin.
struct CreationWorld {
  store_testing::Home home;
  testing_support::RecordingApp app;
  std::shared_ptr<AppState> state = AppState::make(app);
  testing_support::TempDir dir{"vantory-creation"};
  fs::path origin = dir.path() / "origin.git";
  fs::path project = dir.path() / "app";
  std::shared_ptr<CtSpares> spares = std::make_shared<CtSpares>();
  agent_creation::CreationSeams seams;  // handed to every `add`
  long baseline_uses = 0;

  CreationWorld() {
    app.manage(state);
    state->life_cycle.spares = spares;
    baseline_uses = state.use_count();
    ct_origin_and_project(origin, project);
  }
  // A detached eager clone thread keeps the state: let it end before the
  // application goes.
  ~CreationWorld() { EXPECT_TRUE(ct_eventually([&] { return state.use_count() <= baseline_uses; })); }

  workspace::Project project_record(std::vector<Agent> agents = {}) const {
    workspace::Project p;
    p.id = "p1";
    p.name = "app";
    p.path = project.string();
    p.agents = std::move(agents);
    return p;
  }
  void write(const workspace::Workspace& ws) const { store_testing::write_workspace(home, ws); }
  void write_project(std::vector<Agent> agents = {}, workspace::AgentDefaults settings = {}) const {
    workspace::Workspace ws;
    ws.projects = {project_record(std::move(agents))};
    ws.settings = std::move(settings);
    write(ws);
  }
  workspace::Workspace read() const { return store_testing::read_workspace(home); }
  ino_t inode() const { return store_testing::workspace_inode(home); }
  fs::path spare_dir() const {
    auto spare = agents::clone::spare_clone_dir("app", "p1");
    EXPECT_TRUE(spare) << spare.error();
    return spare.value_or(fs::path());
  }
  // A spare built as the spare builder builds it.
  void lay_out_spare() const {
    const fs::path spare = spare_dir();
    auto made = agents::clone::create_clone(project, spare, agents::clone::CloneMode::Spare);
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_TRUE(agents::clone::has_git_dir(spare));
  }

  std::expected<Agent, std::string> add(std::optional<std::string> label = {}, std::optional<UiMode> mode = {},
                                        std::optional<bool> bare = {}, std::optional<AgentKind> kind = {},
                                        std::string_view project_id = "p1") {
    return agent_creation::agent_add(app, *state, project_id, std::move(label), mode, bare, kind, seams);
  }
};

}  // namespace agent_creation_test
