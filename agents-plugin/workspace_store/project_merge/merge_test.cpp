// Merging projects over a real workspace file in a HOME of the test's own,
// with the agents' sessions on a tmux server of the test's own (its own
// TMUX_TMPDIR) and project folders that are real git repositories. A tmux
// hook records every rename the server makes, in order.
#include "agents-plugin/workspace_store/project_merge/merge.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/clones/removal/cleanup/markers.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace merge_test {

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::LogCapture;

workspace::Agent mt_agent(std::string id, std::string label, std::optional<std::uint32_t> slot = std::nullopt) {
  workspace::Agent a;
  a.id = std::move(id);
  a.label = std::move(label);
  a.port_slot = slot;
  return a;
}

struct MergeWorld {
  testing_support::ChildReaper reaper;
  store_testing::Home home;
  store_testing::Instance app;
  testing_support::TempDir tmux_dir{"vantory-merge-tmux"};
  EnvGuard tmux_tmpdir{EnvGuard::Unprefixed{}, "TMUX_TMPDIR", tmux_dir.path().string()};
  fs::path renames = tmux_dir.path() / "renames";

  MergeWorld() {
    // The server, with a hook that notes each session's new name.
    EXPECT_TRUE(tmux("-f /dev/null new-session -d -s keeper 'sleep 120'"));
    EXPECT_TRUE(tmux("set-hook -g session-renamed " +
                     testing_support::sh_quote(std::string_view("run-shell 'echo #{session_name} >> " + renames.string() + "'"))));
  }
  ~MergeWorld() { tmux("kill-server"); }

  // tmux on the test's server with `args` as shell words.
  static bool tmux(const std::string& args) { return testing_support::sh_ok("tmux -L vantory " + args); }
  void session(const std::string& name) {
    ASSERT_TRUE(tmux("new-session -d -s " + testing_support::sh_quote(std::string_view(name)) + " 'sleep 120'")) << name;
  }
  std::vector<std::string> sessions() {
    const std::string out = testing_support::sh_out("tmux -L vantory list-sessions -F '#{session_name}'") + "\n";
    std::vector<std::string> names;
    std::string line;
    for (char c : out) {
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line != "keeper") names.push_back(line);
      line.clear();
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The renames the server made, in order; waits for `n` of them (the hook
  // runs in the background).
  std::vector<std::string> renamed(std::size_t n) {
    std::vector<std::string> lines;
    testing_support::eventually(
        [&] {
          lines.clear();
          std::string text = fs::exists(renames) ? testing_support::slurp(renames) : std::string();
          std::string line;
          for (char c : text) {
            if (c == '\n') {
              lines.push_back(line);
              line.clear();
            } else {
              line += c;
            }
          }
          return lines.size() >= n;
        },
        std::chrono::seconds(10));
    return lines;
  }

  fs::path repo(const std::string& name) {
    const fs::path dir = home.path() / "code" / name;
    EXPECT_TRUE(testing_support::sh_ok(std::string(testing_support::kGit) + " init -q " +
                                       testing_support::sh_quote(dir)));
    return dir;
  }
  void seed(workspace::Workspace ws) {
    auto guard = store::lock_for_write(app.state, *app.app);
    ASSERT_TRUE(guard) << guard.error().text();
    guard->workspace() = std::move(ws);
    ASSERT_TRUE(store::save(*guard)) << "seed";
  }
  std::string file() const { return store_testing::slurp(home.primary()).value_or(""); }
  workspace::Workspace held() { return *app.state.workspace.lock(); }
  std::expected<workspace::Project, std::string> merge(std::string_view from, std::string_view into) {
    return project_merge::project_merge_into(app.state, *app.app, from, into);
  }
};

const workspace::Project* mt_find(const workspace::Workspace& ws, std::string_view id) {
  for (const auto& p : ws.projects)
    if (p.id == id) return &p;
  return nullptr;
}

std::string mt_text(const workspace::Project& p) {
  workspace::Workspace ws;
  ws.projects = {p};
  return store_testing::text_of(ws);
}

// Two projects "p1" (target) and "p2" (source), each with local agents.
workspace::Workspace mt_two(MergeWorld& world) {
  workspace::Workspace ws;
  workspace::Project target;
  target.id = "p1";
  target.name = "app";
  target.path = world.repo("app").string();
  target.agents = {mt_agent("t1", "agent 1", 0), mt_agent("t2", "helper", 1)};
  target.baseline_globs = {"*.lock"};
  workspace::Project source;
  source.id = "p2";
  source.name = "app-copy";
  source.path = world.repo("app-copy").string();
  source.agents = {mt_agent("s1", "agent 1", 1), mt_agent("s2", "agent 1")};
  source.baseline_globs = {"*.lock", "dist/**", "dist/**"};
  source.promote_ignore_globs = {"tmp/**"};
  workspace::Task task;
  task.id = "k1";
  task.title = "carry me";
  task.project_id = "p2";
  source.tasks = {task};
  ws.projects = {target, source};
  return ws;
}

// Refusals before any session is renamed: nothing renamed, nothing written.
TEST(ProjectMerge, RefusalsRenameNothingAndWriteNothing) {
  MergeWorld world;
  auto ws = mt_two(world);
  ws.projects[1].agents.push_back(mt_agent("t1", "same id"));
  world.seed(ws);
  world.session("vantory-p2-s1");
  const std::string before = world.file();
  struct Case {
    const char* from;
    const char* into;
    const char* error;
  };
  const Case cases[] = {
      {"p1", "p1", "a project cannot be merged into itself"},
      {"p9", "p1", "project not found"},
      {"p2", "p9", "project not found"},
      {"p2", "p1", "projectMergeIdCollision:t1"},
  };
  for (const Case& c : cases) {
    auto merged = world.merge(c.from, c.into);
    ASSERT_FALSE(merged) << c.error;
    EXPECT_EQ(merged.error(), c.error);
  }
  EXPECT_EQ(world.sessions(), std::vector<std::string>{"vantory-p2-s1"});
  EXPECT_EQ(world.file(), before);

  // A cleanup under way for either project refuses before the plan is made.
  ws.projects[1].agents.pop_back();
  cleanup::CleanupMarker marker{"inst", "op", cleanup::Phase::deleting,
                                cleanup::Footprint{"local", {}, std::string("p1"), {}}, {}};
  marker.footprint.roots.push_back(cleanup::Root{ws.projects[0].path, false});
  cleanup::write_marker(ws.settings.extra, cleanup::marker_key(marker.footprint), marker);
  world.seed(ws);
  const std::string marked = world.file();
  for (const auto& [from, into] : {std::pair{"p2", "p1"}, std::pair{"p1", "p2"}}) {
    auto merged = world.merge(from, into);
    ASSERT_FALSE(merged) << from;
    EXPECT_EQ(merged.error(), "cleanupInProgress");
  }
  EXPECT_EQ(world.sessions(), std::vector<std::string>{"vantory-p2-s1"});
  EXPECT_EQ(world.file(), marked);
}

// The moved agents take free labels and slots, their sessions carry the
// target's id, the tasks and new patterns move, the source goes; a host that
// cannot be reached keeps its sessions' names and counts them unreachable;
// a seeded host with a moved clone in its source folder keeps the folders,
// one without is told to sweep them.
TEST(ProjectMerge, AgentsTasksSessionsAndSeededHostsMoveInOneSave) {
  MergeWorld world;
  auto ws = mt_two(world);
  auto far = mt_agent("r1", "far");
  far.host_id = "h1";
  far.clone_path = "/srv/vy/clones/p2/r1";
  ws.projects[1].agents.push_back(far);
  workspace::Host h1;
  h1.id = "h1";
  h1.alias = "vy-unreachable.invalid";
  h1.remote_base_root = "/srv/vy";
  h1.seeded_projects = {"p2", "p1"};
  workspace::Host h2;
  h2.id = "h2";
  h2.alias = "vy-other.invalid";
  h2.remote_base_root = "/srv/other";
  h2.seeded_projects = {"p2"};
  h2.orphaned_projects = {"old"};
  ws.hosts = {h1, h2};
  world.seed(ws);
  world.session("vantory-p2-s1");
  world.session("vantory-p2-s1-shell");
  world.session("vantory-p2-s2");
  world.session("vantory-p1-t1");

  LogCapture log;
  auto merged = world.merge("p2", "p1");
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(world.sessions(),
            (std::vector<std::string>{"vantory-p1-s1", "vantory-p1-s1-shell", "vantory-p1-s2", "vantory-p1-t1"}));
  EXPECT_EQ(log.matching("[vantory] INFO project.merged source_id=p2 target_id=p1 agents=3 sessions_renamed=3 "
                         "sessions_unreachable=2")
                .size(),
            1u)
      << testing::PrintToString(log.lines());
  EXPECT_EQ(log.matching("[vantory] WARN project.merge_base_retained source_id=p2 host_id=h1 reason=clone-in-tree")
                .size(),
            1u);
  EXPECT_EQ(log.matching("[vantory] INFO project.merge_base_orphaned source_id=p2 host_id=h2").size(), 1u);

  auto on_disk = workspace_codec::decode(world.file());
  ASSERT_TRUE(on_disk);
  ASSERT_EQ(on_disk->projects.size(), 1u);
  const workspace::Project& p = on_disk->projects[0];
  EXPECT_EQ(mt_text(p), mt_text(merged.value())) << "the answer is the saved target";
  std::vector<std::string> rows;
  for (const auto& a : p.agents)
    rows.push_back(a.id + " " + a.label + " " + (a.port_slot ? std::to_string(*a.port_slot) : "-") + " " +
                   a.host_id.value_or("-") + " " + a.clone_path.value_or("-"));
  EXPECT_EQ(rows, (std::vector<std::string>{"t1 agent 1 0 - -", "t2 helper 1 - -", "s1 agent 1 (2) 2 - -",
                                            "s2 agent 1 (3) - - -", "r1 far - h1 /srv/vy/clones/p2/r1"}));
  ASSERT_EQ(p.tasks.size(), 1u);
  EXPECT_EQ(p.tasks[0].project_id, std::optional<std::string>("p1"));
  EXPECT_EQ(p.baseline_globs, (std::vector<std::string>{"*.lock", "dist/**"}));
  EXPECT_EQ(p.promote_ignore_globs, std::vector<std::string>{"tmp/**"});
  EXPECT_TRUE(p.available);
  ASSERT_EQ(on_disk->hosts.size(), 2u);
  EXPECT_EQ(on_disk->hosts[0].seeded_projects, std::vector<std::string>{"p1"});
  EXPECT_TRUE(on_disk->hosts[0].orphaned_projects.empty());
  EXPECT_TRUE(on_disk->hosts[1].seeded_projects.empty());
  EXPECT_EQ(on_disk->hosts[1].orphaned_projects, (std::vector<std::string>{"old", "p2"}));
  // The source's folder is left alone.
  EXPECT_TRUE(fs::is_directory(world.home.path() / "code" / "app-copy" / ".git"));
  EXPECT_EQ(mt_find(world.held(), "p2"), nullptr);
}

// A save that fails after two sessions were renamed: both are renamed back,
// the last first, the store's error is the answer, and neither the file nor
// the held records show the merge.
TEST(ProjectMerge, AFailedSaveRenamesTheSessionsBackLastFirst) {
  MergeWorld world;
  world.seed(mt_two(world));
  world.session("vantory-p2-s1");
  world.session("vantory-p2-s2");
  const std::string before = world.file();
  // A backup of a newer schema makes every save fail.
  store_testing::put(world.home.backup(), store_testing::with_version(store_testing::sample(1), 3));
  std::string store_error;
  {
    auto guard = store::lock_for_write(world.app.state, *world.app.app);
    ASSERT_TRUE(guard);
    auto saved = store::save(*guard);
    ASSERT_FALSE(saved);
    store_error = saved.error().text();
  }

  LogCapture log;
  auto merged = world.merge("p2", "p1");
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error(), store_error);
  EXPECT_EQ(world.sessions(), (std::vector<std::string>{"vantory-p2-s1", "vantory-p2-s2"}));
  EXPECT_EQ(world.renamed(4),
            (std::vector<std::string>{"vantory-p1-s1", "vantory-p1-s2", "vantory-p2-s2", "vantory-p2-s1"}));
  EXPECT_EQ(log.matching("[vantory] INFO project.merge_rename_rollback renamed_back=2 failed=0").size(), 1u)
      << testing::PrintToString(log.lines());
  EXPECT_TRUE(log.matching("project.merged").empty());
  EXPECT_EQ(world.file(), before);
  const auto held = world.held();
  ASSERT_NE(mt_find(held, "p2"), nullptr) << "the held records kept the unsaved merge";
  EXPECT_EQ(mt_find(held, "p1")->agents.size(), 2u);
}

// A failure of the store steps other than the save (the target gone under
// the write guard) rolls back too; a session that was not there is neither
// counted nor renamed back.
TEST(ProjectMerge, AMissingTargetUnderTheGuardRollsBack) {
  MergeWorld world;
  world.seed(mt_two(world));
  world.session("vantory-p2-s1");
  const std::string before = world.file();
  const std::vector<project_merge::RenameEntry> entries = {
      {"vantory-p2-s1", "vantory-p7-s1", std::nullopt},
      {"vantory-p2-s1-shell", "vantory-p7-s1-shell", std::nullopt},
  };
  LogCapture log;
  auto merged = project_merge::project_merge_rename(world.app.state, *world.app.app, "p2", "p7", entries);
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error(), "project not found");
  EXPECT_EQ(world.sessions(), std::vector<std::string>{"vantory-p2-s1"});
  EXPECT_EQ(world.renamed(2), (std::vector<std::string>{"vantory-p7-s1", "vantory-p2-s1"}));
  EXPECT_EQ(log.matching("[vantory] INFO project.merge_rename_rollback renamed_back=1 failed=0").size(), 1u)
      << testing::PrintToString(log.lines());
  EXPECT_EQ(world.file(), before);
}

// A remote agent's sessions are renamed on its host over ssh, and renamed
// back there when the save fails.
TEST(ProjectMerge, AHostsSessionsAreRenamedThereAndBackOnAFailedSave) {
  MergeWorld world;
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  auto ws = mt_two(world);
  auto far = mt_agent("r1", "far");
  far.host_id = "h1";
  far.clone_path = "/srv/vy/clones/p2/r1";
  ws.projects[1].agents = {far};
  workspace::Host h1;
  h1.id = "h1";
  h1.alias = "box";
  ws.hosts = {h1};
  world.seed(ws);
  const transport::Transport box = sshd.transport();
  tmux::Blocking blocking;
  ASSERT_TRUE(tmux::new_session(blocking, box, {"/dev/null", "vantory-p2-r1", "/", "/bin/sh", "sleep 120", 80, 24}));
  ASSERT_TRUE(tmux::new_session(blocking, box,
                                {"/dev/null", "vantory-p2-r1-shell", "/", "/bin/sh", "sleep 120", 80, 24}));

  store_testing::put(world.home.backup(), store_testing::with_version(store_testing::sample(1), 3));
  {
    LogCapture log;
    ASSERT_FALSE(world.merge("p2", "p1"));
    EXPECT_EQ(log.matching("project.merge_rename_rollback renamed_back=2 failed=0").size(), 1u)
        << testing::PrintToString(log.lines());
  }
  EXPECT_EQ(tmux::has_session(box, "vantory-p2-r1"), true);
  EXPECT_EQ(tmux::has_session(box, "vantory-p2-r1-shell"), true);
  EXPECT_EQ(tmux::has_session(box, "vantory-p1-r1"), false);

  fs::remove(world.home.backup());
  LogCapture log;
  auto merged = world.merge("p2", "p1");
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(log.matching("sessions_renamed=2 sessions_unreachable=0").size(), 1u)
      << testing::PrintToString(log.lines());
  EXPECT_EQ(tmux::has_session(box, "vantory-p1-r1"), true);
  EXPECT_EQ(tmux::has_session(box, "vantory-p1-r1-shell"), true);
  EXPECT_EQ(tmux::has_session(box, "vantory-p2-r1"), false);
  EXPECT_TRUE(world.sessions().empty()) << "nothing was renamed on this computer";
}

}  // namespace merge_test
