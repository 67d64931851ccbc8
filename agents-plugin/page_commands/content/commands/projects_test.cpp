// The project commands through the dispatcher on a real workspace file in a
// HOME of the test's own, with real git behind a wrapper on PATH that notes
// every run (and can be made to fail): which folders gain a repository and a
// managed base, the first agent and its clone, the moved folder re-attached
// to its project and the look-alikes that are not, the refusals that leave
// the file and the in-memory workspace as they were, and the project order.
#include "agents-plugin/page_commands/content/commands/projects.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/spawn_timeline/spawn_timeline.hpp"
#include "agents-plugin/clones/paths/clone_git/git_runner.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "agents-plugin/workspace_store/project_identity/identity.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "agents-plugin/workspace_store/app_store/test_workspace_file.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace projects_test {
namespace {

namespace fs = std::filesystem;
using agents_plugin::AppState;
using testing_support::git_in;
using testing_support::kGit;
using testing_support::sh_ok;
using testing_support::sh_out;
using testing_support::sh_quote;

// Upper limit for each wait. Waits end as soon as their condition holds, so the length costs time
// only in a failing test.
constexpr auto kPtDeadline = std::chrono::seconds(60);

// An application with the plug-in's state over a workspace file of its own,
// a folder for the test's project folders, and `git` on PATH as a wrapper
// that notes each run's arguments, exits 1 while `fail` exists and, while
// `slow` holds "<subcommand> <seconds>", sleeps that long before running
// that subcommand.
struct PtWorld {
  // Declared first and so destroyed last: the application and the state go before the home they
  // work in.
  store_testing::Home home;
  testing_support::RecordingApp app;
  std::shared_ptr<AppState> state = AppState::make(app);
  testing_support::TempDir dir{"vantory-projects"};
  testing_support::TempDir tools{"vantory-projects-git"};
  // Declared after `tools`, so the guard on PATH ends before the wrapper's folder is removed.
  std::unique_ptr<testing_support::PathGuard> path_guard;
  // The state's use count when no background thread holds it.
  long baseline_uses = 0;

  PtWorld() {
    app.manage(state);
    // Counted after the application took its share, so a higher count later means that something
    // else, such as a clone thread, still holds the state.
    baseline_uses = state.use_count();
    // Looked up before PATH changes. Afterwards the same command would find the wrapper, which
    // would then start itself without end.
    const std::string real_git = sh_out("command -v git");
    EXPECT_FALSE(real_git.empty());
    fs::create_directories(tools.path() / "bin");
    const fs::path wrapper = tools.path() / "bin" / "git";
    // The run is noted first, so a failed or delayed run is in the list as well. The spaces put
    // around both the arguments and the subcommand make the match one of whole words: "rev-list 5"
    // delays `-C /x rev-list --max-parents=0 HEAD` by five seconds but not a run that merely has
    // rev-list inside a longer word. The final exec hands over to the real git, so the exit status
    // is git's own.
    testing_support::spill(wrapper, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + sh_quote(runs_file()) + "\nif [ -f " +
                                        sh_quote(fail_file()) + " ]; then exit 1; fi\nif [ -f " +
                                        sh_quote(slow_file()) + " ]; then read what secs < " + sh_quote(slow_file()) +
                                        "; case \" $* \" in *\" $what \"*) sleep \"$secs\";; esac; fi\nexec " +
                                        sh_quote(std::string_view(real_git)) + " \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    path_guard = std::make_unique<testing_support::PathGuard>(
        testing_support::path_with_first((tools.path() / "bin").string()));
    // Every test starts from a workspace file that exists and holds no project.
    write(workspace::Workspace{});
  }
  // A detached eager clone thread keeps the state: let it end first.
  ~PtWorld() {
    // Waiting in the destructor's body comes before any member is destroyed, so a clone still
    // being copied does not lose its source, its target or HOME halfway.
    EXPECT_TRUE(testing_support::eventually([&] { return state.use_count() <= baseline_uses; }, kPtDeadline));
  }

  fs::path runs_file() const { return tools.path() / "runs"; }
  fs::path fail_file() const { return tools.path() / "fail"; }
  fs::path slow_file() const { return tools.path() / "slow"; }
  // "<subcommand> <seconds>": every later run of that git subcommand starts that much later.
  void slow_git(const std::string& what) const { testing_support::spill(slow_file(), what + "\n"); }
  // The wrapper looks for the file at each start, so the switch applies from the next git run on,
  // those of background threads included.
  void fail_git(bool fail) const {
    if (fail) {
      testing_support::spill(fail_file(), "");
    } else {
      fs::remove(fail_file());
    }
  }
  // The git runs noted since the last take.
  std::vector<std::string> take_runs() const {
    std::vector<std::string> lines;
    std::istringstream in(testing_support::slurp(runs_file()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::error_code ec;
    // With no run since the last take there is no file, and the error code absorbs that. The
    // wrapper's append creates the file anew.
    fs::remove(runs_file(), ec);
    return lines;
  }
  // Compares whole argument lines, so the expected text must include the "-C <folder>" in front of
  // the subcommand.
  static bool has_run(const std::vector<std::string>& runs, const std::string& run) {
    return std::find(runs.begin(), runs.end(), run) != runs.end();
  }

  void write(const workspace::Workspace& ws) const { store_testing::write_workspace(home, ws); }
  workspace::Workspace read() const { return store_testing::read_workspace(home); }
  // A save puts a new file in place of the old one, so an unchanged inode shows that nothing was
  // saved, not even the same content.
  ino_t inode() const { return store_testing::workspace_inode(home); }
  // A copy taken under the lock. Compared with read(), it shows whether memory and disk agree.
  workspace::Workspace memory() const { return *state->store().workspace.lock(); }

  fs::path folder(const std::string& name) const {
    const fs::path p = dir.path() / name;
    fs::create_directories(p);
    return p;
  }
  // A folder holding a repository with one commit.
  fs::path repo(const std::string& name) const {
    const fs::path p = folder(name);
    // The empty commit gives the history a root while the folder holds nothing but .git.
    EXPECT_TRUE(sh_ok(std::string(kGit) + " init -q " + sh_quote(p) + " && " + git_in(p) +
                      "commit -q --allow-empty -m first"));
    return p;
  }

  // The dispatcher's answer: the JSON text, or "error: <text>". A sync row
  // has answered when dispatch returns; an async one is waited for.
  std::string call(const std::string& command, const std::string& args) {
    auto c = testing_support::make_call("plugin:agents|" + command, args);
    // The row's kind decides whether there is something to wait for; an unknown command has no row
    // and is not waited for.
    const gui::CommandRow* row = gui::find_command(command);
    EXPECT_TRUE(gui::dispatch(app, c.invocation));
    if (row && row->arm == gui::ArmKind::async) {
      EXPECT_TRUE(c.box->wait(kPtDeadline)) << command;
    }
    const auto answers = c.box->answers();
    EXPECT_EQ(answers.size(), 1u) << command;
    if (answers.empty()) return "<none>";
    const auto& a = answers.front();
    return a.kind == testing_support::Answer::Kind::Error ? "error: " + a.text : a.text;
  }
  std::string add(const fs::path& path) { return call("project_add", R"({"path":)" + pt_json(path.string()) + "}"); }

  static std::string pt_json(const std::string& text) {
    auto j = gui::json_string_response(text);
    return j ? *j : "\"\"";
  }
};

// The result points into `ws`, so do not use it after a temporary workspace is gone. Null when no
// project has the id.
const workspace::Project* pt_project(const workspace::Workspace& ws, std::string_view id) {
  for (const auto& p : ws.projects)
    if (p.id == id) return &p;
  return nullptr;
}

// Uses the same rendering as the commands' answers, so comparing two texts compares every field
// the page gets. A rendering error is put in angle brackets and cannot pass for a record.
std::string pt_record(const workspace::Project& p) {
  auto text = gui::project_record_to_json(p);
  return text ? *text : "<" + text.error() + ">";
}

std::vector<std::string> pt_ids(const workspace::Workspace& ws) {
  std::vector<std::string> ids;
  for (const auto& p : ws.projects) ids.push_back(p.id);
  return ids;
}

// Same clock and same cut to whole seconds as the stored time, so before <= created_at <= after
// holds without a tolerance.
std::int64_t pt_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Takes the set's mutex because background threads may change it at the same time.
bool pt_pending(const thread_gate::KeySet& set, std::string_view key) {
  std::lock_guard lock(set->mutex);
  return set->keys.contains(key);
}

// A project as an earlier run could have saved it. Its agents are labelled "kept a1" and so on,
// while a newly made first agent is "agent 1", so a label tells whether an agent survived.
workspace::Project pt_stored(std::string id, const fs::path& path, std::optional<workspace::ProjectIdentity> identity,
                             std::vector<std::string> agent_ids = {}) {
  workspace::Project p;
  p.id = std::move(id);
  p.name = p.id;
  p.path = path.string();
  p.identity = std::move(identity);
  for (auto& a : agent_ids) {
    workspace::Agent agent;
    agent.id = a;
    agent.label = "kept " + a;
    p.agents.push_back(std::move(agent));
  }
  return p;
}

// ---- project_add: the folder ------------------------------------------------------------

TEST(ProjectAdd, TheFolderDecidesTheRepositoryAndTheManagedBase) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;  // files put in the folder first
    bool has_repo;                     // a repository with a commit already
    bool want_managed;
  };
  // Expected values follow from two questions: is there a .git, and is every entry a known junk
  // name in its exact spelling. "Desktop.ini" passes and "desktop.ini" does not, so the latter
  // folder gets a repository but no managed base.
  const Case cases[] = {
      {"empty", {}, false, true},
      {"only a file manager's entries", {"Desktop.ini", ".DS_Store", "Thumbs.db"}, false, true},
      {"an entry of the user's", {".DS_Store", "notes.txt"}, false, false},
      {"the names are case-sensitive", {"desktop.ini"}, false, false},
      {"a repository already", {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtWorld world;
    const fs::path folder = c.has_repo ? world.repo("app") : world.folder("app");
    for (const auto& e : c.entries) testing_support::spill(folder / e, "x");
    workspace::Workspace ws;
    // Without an identity the old project cannot be taken for a moved one, so each case adds a
    // second project and shows where it is placed.
    ws.projects = {pt_stored("old", world.folder("old"), std::nullopt)};
    world.write(ws);
    // Drops the runs noted during set-up, so that the next take starts with the add.
    world.take_runs();

    testing_support::LogCapture log;
    const std::int64_t before = pt_now();
    const std::string answer = world.add(folder);
    const std::int64_t after = pt_now();
    const auto runs = world.take_runs();
    // Looks for one line instead of comparing the list: the clone and the base refresh run git in
    // the background, and their runs may or may not be noted yet.
    EXPECT_EQ(PtWorld::has_run(runs, "-C " + folder.string() + " init"), !c.has_repo)
        << testing::PrintToString(runs);
    EXPECT_TRUE(agents::clone::has_git_dir(folder));

    const workspace::Workspace saved = world.read();
    ASSERT_EQ(saved.projects.size(), 2u);
    const workspace::Project& p = saved.projects[0];
    EXPECT_EQ(saved.projects[1].id, "old") << "the new project comes first";
    EXPECT_EQ(answer, pt_record(p)) << "the answer is the project as saved";
    EXPECT_EQ(p.id.size(), 8u);
    EXPECT_EQ(p.name, "app");
    EXPECT_EQ(p.path, folder.string());
    EXPECT_EQ(p.managed_base, c.want_managed);
    EXPECT_TRUE(p.available);
    EXPECT_GE(p.created_at, before);
    EXPECT_LE(p.created_at, after);
    EXPECT_EQ(p.baseline_globs, workspace::default_baseline_globs());
    EXPECT_TRUE(p.tasks.empty());
    ASSERT_TRUE(p.identity);
    struct stat st {};
    // The folder is a real directory and not a link, so lstat gives the inode that the identity
    // must hold.
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(p.identity->ino, st.st_ino);
    EXPECT_EQ(p.identity->root_commit.has_value(), c.has_repo) << "a fresh repository has no commit yet";

    ASSERT_EQ(p.agents.size(), 1u);
    const workspace::Agent& agent = p.agents[0];
    EXPECT_EQ(agent.label, "agent 1");
    EXPECT_EQ(agent.kind, workspace::AgentKind::claude);
    EXPECT_EQ(agent.ui_mode, workspace::UiMode::gui);
    EXPECT_FALSE(agent.bare);
    EXPECT_FALSE(agent.in_place);
    ASSERT_TRUE(agent.clone_path);
    EXPECT_NE(agent.id, p.id);
    EXPECT_EQ(pt_ids(world.memory()), pt_ids(saved));
    const auto timeline = spawn_timeline::take_spawn_timeline(*world.state, agent.id);
    ASSERT_TRUE(timeline);
    EXPECT_FALSE(timeline->remote);
    EXPECT_TRUE(log.matching("git init failed").empty());
    EXPECT_TRUE(log.matching("project.reclaimed").empty());
    EXPECT_TRUE(log.matching("root_commit_timed_out").empty()) << "a history without commits is no slow walk";
    // Only this case has a commit to copy. In the others the repository was just made and its HEAD
    // has no commit, so there is none to wait for in the clone.
    if (c.has_repo) {
      // The eager clone copies the project's commit into the agent's folder.
      EXPECT_TRUE(testing_support::eventually(
          [&] { return agents::clone::head_is_born(*agent.clone_path); }, kPtDeadline))
          << testing::PrintToString(log.lines());
    }
  }
}

// Without a repository there is nothing to clone from. The add still succeeds, and each later step
// shows the lack: no managed base, no root commit, an in-place agent, no clone path.
TEST(ProjectAdd, AFailedGitInitAddsTheFolderInPlace) {
  PtWorld world;
  const fs::path folder = world.folder("plain");
  world.fail_git(true);
  world.take_runs();
  testing_support::LogCapture log;
  const std::string answer = world.add(folder);
  const workspace::Workspace saved = world.read();
  ASSERT_EQ(saved.projects.size(), 1u);
  const workspace::Project& p = saved.projects[0];
  EXPECT_EQ(answer, pt_record(p));
  EXPECT_EQ(log.matching("[vantory] WARN git init failed for project path; adding folder in-place").size(), 1u)
      << testing::PrintToString(log.lines());
  EXPECT_FALSE(p.managed_base);
  EXPECT_FALSE(agents::clone::has_git_dir(folder));
  // The inode and times come from a stat and need no git, so the identity is there even though the
  // walk for root commits failed.
  ASSERT_TRUE(p.identity);
  EXPECT_FALSE(p.identity->root_commit);
  ASSERT_EQ(p.agents.size(), 1u);
  const workspace::Agent& agent = p.agents[0];
  EXPECT_TRUE(agent.in_place);
  EXPECT_FALSE(agent.clone_path);
  // No spare claim, no eager clone, no base refresh: git ran for the init
  // and the root commits only.
  EXPECT_FALSE(pt_pending(world.state->gates.eager_clone_pending, agent.id));
  EXPECT_TRUE(log.matching("spare_claimed").empty());
  // The whole list can be compared here because no clone or refresh is started that could add runs
  // of its own.
  EXPECT_EQ(world.take_runs(), (std::vector<std::string>{"-C " + folder.string() + " init",
                                                          "-C " + folder.string() + " rev-list --max-parents=0 HEAD"}));
  // The spawn timeline still starts.
  const auto timeline = spawn_timeline::take_spawn_timeline(*world.state, agent.id);
  ASSERT_TRUE(timeline);
  EXPECT_FALSE(timeline->remote);
}

// Each row must be refused with its own text while git stays unused and the workspace file keeps
// its inode. The rows cover the path check for the three folder commands, then missing keys and
// values of the wrong type.
TEST(ProjectAdd, RefusalsComeBeforeAnyGitOrChange) {
  PtWorld world;
  const fs::path file = world.dir.path() / "file.txt";
  testing_support::spill(file, "x");
  const std::string missing = (world.dir.path() / "nowhere").string();
  struct Case {
    const char* command;
    std::string args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"project_add", R"({"path":)" + PtWorld::pt_json(file.string()) + "}", "error: project path is not a directory"},
      {"project_add", R"({"path":)" + PtWorld::pt_json(missing) + "}", "error: project path does not exist"},
      {"git_init", R"({"path":)" + PtWorld::pt_json(file.string()) + "}", "error: project path is not a directory"},
      {"git_init", R"({"path":)" + PtWorld::pt_json(missing) + "}", "error: project path does not exist"},
      {"path_is_git_repo", R"({"path":)" + PtWorld::pt_json(file.string()) + "}",
       "error: project path is not a directory"},
      {"path_is_git_repo", R"({"path":)" + PtWorld::pt_json(missing) + "}", "error: project path does not exist"},
      {"project_add", "{}",
       "error: invalid args `path` for command `project_add`: command project_add missing required key path"},
      {"project_add", R"({"path":7})",
       "error: invalid args `path` for command `project_add`: invalid type: integer `7`, expected a string"},
      {"git_init", R"({"path":null})",
       "error: invalid args `path` for command `git_init`: invalid type: null, expected a string"},
      // A body that is not JSON text (bytes that are not UTF-8) holds no keys.
      {"project_add", "{\"path\":\"/tmp/\xff\"}",
       "error: invalid args `path` for command `project_add`: command project_add missing required key path"},
  };
  const ino_t before = world.inode();
  world.take_runs();
  for (const Case& c : cases) EXPECT_EQ(world.call(c.command, c.args), c.want) << c.command << " " << c.args;
  // Checked after the whole table: a single run by any row would show here.
  EXPECT_TRUE(world.take_runs().empty());
  EXPECT_EQ(world.inode(), before);
  EXPECT_TRUE(world.memory().projects.empty());

  // A path that is not UTF-8 reaching the bodies.
  const std::string invalid = world.dir.path().string() + "/\xff";
  // The folder is created so that its name's encoding is the one thing left to refuse. The bodies
  // are called directly because the dispatcher's JSON step already stops such bytes, as the last
  // row above shows.
  fs::create_directories(invalid);
  EXPECT_EQ(commands::project_add_body(world.app, *world.state, invalid).text(), "project path is not valid UTF-8");
  EXPECT_EQ(commands::git_init_body(invalid).text(), "project path is not valid UTF-8");
  EXPECT_EQ(commands::path_is_git_repo_body(invalid).text(), "project path is not valid UTF-8");
  EXPECT_TRUE(world.take_runs().empty());
  EXPECT_FALSE(agents::clone::has_git_dir(invalid));
  EXPECT_EQ(world.inode(), before);
}

// A folder named relative to the program's working folder is refused by
// every folder command; "~" and a leading "~/" are the home folder, and the
// project keeps the whole path.
TEST(ProjectAdd, ARelativeFolderIsRefusedAndOneUnderTheHomeIsStoredWhole) {
  PtWorld world;
  const fs::path repo = world.repo("rel");
  const fs::path file = world.dir.path() / "file.txt";
  testing_support::spill(file, "x");
  // Both relative paths lead to something that exists, so it is the form of the path that is
  // refused and not a missing folder.
  const std::string to_repo = fs::relative(repo, fs::current_path()).string();
  const std::string to_file = fs::relative(file, fs::current_path()).string();
  // Makes sure the path really is relative; an absolute one would make the loop below test
  // nothing.
  ASSERT_FALSE(to_repo.starts_with('/')) << to_repo;
  const ino_t before = world.inode();
  world.take_runs();
  for (const char* command : {"project_add", "git_init", "path_is_git_repo"}) {
    // `to_file` names a plain file and still gets the "must be absolute" text, which shows that
    // this test comes before the path check. "~other/x" shows that a tilde counts only alone or
    // directly before a slash.
    for (const std::string& typed : {to_repo, to_file, std::string("~other/x"), std::string("rel")}) {
      EXPECT_EQ(world.call(command, R"({"path":)" + PtWorld::pt_json(typed) + "}"),
                "error: project path must be absolute")
          << command << " " << typed;
    }
  }
  EXPECT_TRUE(world.take_runs().empty());
  EXPECT_EQ(world.inode(), before);
  EXPECT_TRUE(world.memory().projects.empty());

  const fs::path under_home = world.home.path() / "code" / "app";
  fs::create_directories(under_home);
  ASSERT_TRUE(sh_ok(std::string(kGit) + " init -q " + sh_quote(under_home) + " && " + git_in(under_home) +
                    "commit -q --allow-empty -m first"));
  EXPECT_EQ(world.call("path_is_git_repo", R"({"path":"~/code/app"})"), "true");
  // The home folder has no .git of its own; the repository two levels below does not count for it.
  EXPECT_EQ(world.call("path_is_git_repo", R"({"path":"~"})"), "false");
  const std::string added = world.call("project_add", R"({"path":"~/code/app"})");
  // The page gets the expanded path back and not the "~" form it sent.
  EXPECT_NE(added.find(R"("path":)" + PtWorld::pt_json(under_home.string())), std::string::npos) << added;
  const auto stored = world.read().projects;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].path, under_home.string());
}

TEST(ProjectAdd, ARefusedSaveChangesNothing) {
  PtWorld world;
  const fs::path moved = world.repo("moved");
  // The identity is that of the folder added further down, stored with a project whose own path
  // does not exist, so that add finds a moved project.
  auto identity = project_identity::capture_stat(moved);
  ASSERT_TRUE(identity);
  workspace::Workspace ws;
  ws.projects = {pt_stored("p1", world.dir.path() / "gone", identity, {"a1"}),
                 pt_stored("q", world.dir.path() / "q", std::nullopt)};
  // Neither stored path exists and the flags say so; the comparison below covers whole records,
  // availability included.
  ws.projects[0].available = false;
  ws.projects[1].available = false;
  world.write(ws);
  // A backup written by a newer build: every save refuses.
  store_testing::put(world.home.backup(), R"({"schemaVersion":3,"projects":[]})");
  // The inode shows whether the file was replaced and the text whether it was changed in place.
  const ino_t before = world.inode();
  const std::string before_text = testing_support::slurp(world.home.primary());
  testing_support::LogCapture log;

  // The in-memory workspace as it was after each refusal (the next write
  // would read the file again, so each is looked at on its own).
  const auto unchanged = [&] {
    // The in-memory list is compared record by record, since a missed undo would show there and
    // not in the file.
    const workspace::Workspace memory = world.memory();
    ASSERT_EQ(memory.projects.size(), 2u);
    EXPECT_EQ(pt_record(memory.projects[0]), pt_record(ws.projects[0]));
    EXPECT_EQ(pt_record(memory.projects[1]), pt_record(ws.projects[1]));
    EXPECT_EQ(world.inode(), before);
    EXPECT_EQ(testing_support::slurp(world.home.primary()), before_text);
  };
  // First way out: the new project is inserted at the front, the save refuses, and the insert must
  // be taken back.
  const std::string fresh = world.add(world.folder("new"));
  EXPECT_EQ(fresh, "error: workspaceNewerSchema") << fresh;
  unchanged();
  // The moved folder is found, but its re-attachment is not saved either.
  EXPECT_EQ(world.add(moved), fresh);
  // The line is logged before the save. It proves that the add took the re-attach path, although
  // nothing of it was kept.
  EXPECT_EQ(log.matching("project.reclaimed project_id=p1").size(), 1u);
  unchanged();
  // Third way out: the projects were already moved into their new order and must return to p1, q.
  EXPECT_EQ(world.call("project_reorder", R"({"orderedIds":["q","p1"]})"), fresh);
  unchanged();
  EXPECT_TRUE(log.matching("spare_claimed").empty());
  // An empty set shows that none of the three refused calls left a clone pending.
  std::lock_guard lock(world.state->gates.eager_clone_pending->mutex);
  EXPECT_TRUE(world.state->gates.eager_clone_pending->keys.empty());
}

// Both adds change the same list. If one worked on a list read before the other's save, its own
// save would drop the other's project; the write lock held from read to save prevents that.
TEST(ProjectAdd, TwoAtOnceKeepBoth) {
  PtWorld world;
  const fs::path one = world.repo("one");
  const fs::path two = world.repo("two");
  std::string a, b;
  std::thread t1([&] { a = world.add(one); });
  std::thread t2([&] { b = world.add(two); });
  t1.join();
  t2.join();
  // A project record starts with "{" and a refusal with "error:", so this tells success without
  // knowing the ids.
  EXPECT_EQ(a.rfind("{", 0), 0u) << a;
  EXPECT_EQ(b.rfind("{", 0), 0u) << b;
  const workspace::Workspace saved = world.read();
  ASSERT_EQ(saved.projects.size(), 2u);
  std::vector<std::string> paths = {saved.projects[0].path, saved.projects[1].path};
  // Either add may get the lock first, so the order in the file is not fixed.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{one.string(), two.string()}));
  // Agent ids are drawn under the same lock, so the second add sees the first one's agent.
  EXPECT_NE(saved.projects[0].agents.at(0).id, saved.projects[1].agents.at(0).id);
  EXPECT_EQ(pt_ids(world.memory()), pt_ids(saved));
}

// The shell serves the page's calls on one thread, each once the one before
// it returned: a folder whose git is slow (a long history to walk, a slow
// disk) must not hold the answers of Allow, Deny and Stop behind it.
TEST(ProjectCommands, ASlowGitHoldsBackNoOtherCall) {
  struct Case {
    const char* command;
    bool repo;         // the folder holds a repository with a commit
    const char* slow;  // the git subcommand made slow
  };
  // Each row slows the subcommand its command really waits for: the walk for root commits in an
  // add, the init itself in git_init.
  const Case cases[] = {{"project_add", true, "rev-list"}, {"git_init", false, "init"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    PtWorld world;
    const fs::path folder = c.repo ? world.repo("big") : world.folder("plain");
    // Taken before git is slowed, so this walk is not delayed.
    const std::string root = c.repo ? sh_out(git_in(folder) + "rev-list --max-parents=0 HEAD") : "";
    // 1.5 seconds against the 200 ms allowed below: if the dispatching thread ran git, the other
    // calls could not be answered in time.
    world.slow_git(std::string(c.slow) + " 1.5");
    // Started before the dispatch, so time spent inside a dispatch that blocks is counted as well.
    const auto start = std::chrono::steady_clock::now();
    auto slow = testing_support::make_call(std::string("plugin:agents|") + c.command,
                                           R"({"path":)" + PtWorld::pt_json(folder.string()) + "}");
    ASSERT_TRUE(gui::dispatch(world.app, slow.invocation));
    // No agent "a1" was set up, so these may well answer with an error. What counts is how soon
    // they answer.
    for (const char* other : {"gui_control_response", "gui_interrupt"}) {
      auto call = testing_support::make_call(std::string("plugin:agents|") + other,
                                             R"({"agentId":"a1","payload":{"behavior":"allow"}})");
      ASSERT_TRUE(gui::dispatch(world.app, call.invocation));
      const auto answer = call.box->wait(kPtDeadline);
      ASSERT_TRUE(answer) << other;
      const auto waited = std::chrono::steady_clock::now() - start;
      EXPECT_LT(waited, std::chrono::milliseconds(200))
          << other << " answered after "
          << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms: " << answer->text;
    }
    // Shows that the calls above really overlapped the slow command and did not merely come after
    // it.
    EXPECT_TRUE(slow.box->answers().empty()) << "git is still running";
    const auto answer = slow.box->wait(kPtDeadline);
    ASSERT_TRUE(answer);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500)) << "git was slow";
    EXPECT_EQ(answer->kind, testing_support::Answer::Kind::Json) << answer->text;
    EXPECT_EQ(slow.box->answers().size(), 1u);
    EXPECT_TRUE(agents::clone::has_git_dir(folder));
    const workspace::Workspace saved = world.read();
    // git_init makes a repository and stores no project, so its row ends here.
    if (!c.repo) {
      EXPECT_EQ(answer->text, "null");
      EXPECT_TRUE(saved.projects.empty());
      continue;
    }
    ASSERT_EQ(saved.projects.size(), 1u);
    EXPECT_EQ(answer->text, pt_record(saved.projects[0]));
    ASSERT_TRUE(saved.projects[0].identity);
    EXPECT_EQ(saved.projects[0].identity->root_commit, root) << "a walk within its budget is kept";
  }
}

// The same with a real long history: a repository of 200,000 commits, whose
// root-commit walk takes most of a second, added while an agent waits on its
// permission prompt.
TEST(ProjectCommands, ARepositoryOfTwoHundredThousandCommitsHoldsBackNoAllow) {
  PtWorld world;
  const fs::path folder = world.folder("long-history");
  // fast-import writes the commits in one pass (a few seconds); each commit
  // has the one before it as its parent and an empty tree.
  const fs::path script = world.tools.path() / "commits.py";
  // Commit 1 gets no "from" line and so is the single root; commit 2 says "from :1", commit 3
  // "from :2", and so on to a straight chain of 200,000. A walk for the root has to pass all of
  // them. Each commit's time is one second after its parent's.
  testing_support::spill(script, R"(import sys
w = sys.stdout.write
for i in range(1, 200001):
    w("commit refs/heads/main\nmark :%d\ncommitter t <t@example.com> %d +0000\ndata 0\n" % (i, 1000000000 + i))
    w("from :%d\n\n" % (i - 1) if i > 1 else "\n")
)");
  // The symbolic-ref comes last because the default branch of `git init` depends on the
  // configuration, while the import writes to main.
  const std::string make = std::string(kGit) + " init -q " + sh_quote(folder) + " && python3 " + sh_quote(script) +
                           " | " + git_in(folder) + "fast-import --quiet && " + git_in(folder) +
                           "symbolic-ref HEAD refs/heads/main";
  ASSERT_TRUE(sh_ok(make));
  // A broken import would leave a short history that is walked at once, and the timing below would
  // prove nothing.
  ASSERT_EQ(sh_out(git_in(folder) + "rev-list --count HEAD"), "200000");
  const std::string root = sh_out(git_in(folder) + "rev-list --max-parents=0 HEAD");
  (void)world.take_runs();
  const auto start = std::chrono::steady_clock::now();
  auto add = testing_support::make_call("plugin:agents|project_add",
                                        R"({"path":)" + PtWorld::pt_json(folder.string()) + "}");
  ASSERT_TRUE(gui::dispatch(world.app, add.invocation));
  // Sent right after the add's dispatch returned, without waiting for its answer.
  auto allow = testing_support::make_call("plugin:agents|gui_control_response",
                                          R"({"agentId":"a1","payload":{"behavior":"allow"}})");
  ASSERT_TRUE(gui::dispatch(world.app, allow.invocation));
  ASSERT_TRUE(allow.box->wait(kPtDeadline));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, std::chrono::milliseconds(200))
      << "Allow answered after " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
  const auto answer = add.box->wait(kPtDeadline);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, testing_support::Answer::Kind::Json) << answer->text;
  const auto runs = world.take_runs();
  // Matched by its end, since the line starts with "-C" and the folder. Without this check an add
  // that skipped the walk would pass the timing too.
  EXPECT_TRUE(std::any_of(runs.begin(), runs.end(),
                          [](const std::string& run) { return run.ends_with("rev-list --max-parents=0 HEAD"); }))
      << "the history was walked";
  const workspace::Workspace saved = world.read();
  ASSERT_EQ(saved.projects.size(), 1u);
  ASSERT_TRUE(saved.projects[0].identity);
  // On a loaded machine the walk may outlive its budget; what it stores is the real root.
  if (saved.projects[0].identity->root_commit) {
    EXPECT_EQ(saved.projects[0].identity->root_commit, root);
  }
}

// A walk of the history that outlives its budget (here scaled down) is
// ended: the project is added with the folder's identity, without a root
// commit; a walk within it keeps them.
TEST(ProjectAdd, AWalkPastItsBudgetStoresNoRootCommit) {
  struct Case {
    const char* slow;  // the wrapper's delay of the walk
    bool want_root;
  };
  // The budget below is one second: a delay of 5 s outlives it, a delay of 0.1 s leaves time for
  // the walk.
  const Case cases[] = {{"rev-list 5", false}, {"rev-list 0.1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slow);
    PtWorld world;
    const fs::path repo = world.repo("big");
    const std::string root = sh_out(git_in(repo) + "rev-list --max-parents=0 HEAD");
    world.slow_git(c.slow);
    testing_support::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    // Calls the body itself, because the row's handler passes no budget and the default would
    // apply.
    const gui::Answer answer =
        commands::project_add_body(world.app, *world.state, repo.string(), std::chrono::milliseconds(1000));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(answer.is_error()) << answer.text();
    const workspace::Workspace saved = world.read();
    ASSERT_EQ(saved.projects.size(), 1u);
    const workspace::Project& p = saved.projects[0];
    EXPECT_EQ(answer.text(), pt_record(p));
    ASSERT_TRUE(p.identity);
    struct stat st {};
    ASSERT_EQ(::lstat(repo.c_str(), &st), 0);
    // The stat part of the identity is kept whether or not the walk was ended.
    EXPECT_EQ(p.identity->ino, st.st_ino);
    EXPECT_EQ(p.identity->root_commit, c.want_root ? std::optional<std::string>(root) : std::nullopt);
    // The warning names the budget in milliseconds and appears once for the ended walk, not at all
    // for the finished one.
    EXPECT_EQ(log.matching("[vantory] WARN project_add.root_commit_timed_out budget_ms=1000").size(),
              c.want_root ? 0u : 1u)
        << testing::PrintToString(log.lines());
    if (!c.want_root) {
      // The slowed walk would take at least 5 s, so less than 4 s proves that the add did not wait
      // for its end.
      EXPECT_LT(took, std::chrono::seconds(4)) << "the walk was ended, not waited for";
    }
    ASSERT_EQ(p.agents.size(), 1u);
    // A walk that ran out of time costs only the root commit; the agent still gets a clone of its
    // own.
    EXPECT_TRUE(p.agents[0].clone_path);
  }
}

TEST(ProjectCommands, WithoutThePluginsStateNothingRuns) {
  store_testing::Home home;
  testing_support::RecordingApp app;  // no state managed
  for (const char* command : {"path_is_git_repo", "git_init", "project_add", "project_reorder"}) {
    // project_reorder gets no `orderedIds` here and still answers about the state: the state is
    // asked for before any argument is read.
    auto c = testing_support::make_call(std::string("plugin:agents|") + command, R"({"path":"/tmp"})");
    const gui::CommandRow* row = gui::find_command(command);
    ASSERT_TRUE(row);
    ASSERT_TRUE(gui::dispatch(app, c.invocation));
    if (row->arm == gui::ArmKind::async) {
      ASSERT_TRUE(c.box->wait(kPtDeadline)) << command;
    }
    const auto answers = c.box->answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].text, std::string("state not managed for field `state` on command `") + command + "`");
  }
}

// ---- project_add: a moved folder -----------------------------------------------------------

TEST(ProjectAdd, AFolderMovedAwayIsReattachedToItsProject) {
  // A rename within one file system keeps the folder's inode and birth time, so the identity
  // stored for the old path describes the folder at the new one.
  PtWorld world;
  const fs::path old_path = world.repo("before");
  auto identity = project_identity::capture_stat(old_path);
  ASSERT_TRUE(identity);
  identity->root_commit = project_identity::root_commit(old_path);
  ASSERT_TRUE(identity->root_commit);
  workspace::Workspace ws;
  ws.projects = {pt_stored("other", world.folder("other"), std::nullopt),
                 pt_stored("p1", old_path, identity, {"a1", "a2"})};
  // A setting that the re-attachment must carry over unchanged, together with the agents.
  ws.projects[1].promote_ignore_globs = {"*.log"};
  world.write(ws);
  const fs::path new_path = world.dir.path() / "after";
  fs::rename(old_path, new_path);  // as `mv` does within one file system
  // This project's folder goes away without any command for it, so its flag can change only if the
  // re-attachment looks at every project.
  fs::remove_all(world.dir.path() / "other");
  world.take_runs();
  testing_support::LogCapture log;

  const std::string answer = world.add(new_path);
  EXPECT_EQ(log.matching("[vantory] INFO project.reclaimed project_id=p1 agents=2").size(), 1u)
      << testing::PrintToString(log.lines());
  const workspace::Workspace saved = world.read();
  ASSERT_EQ(saved.projects.size(), 2u) << "no second project";
  const workspace::Project* p = pt_project(saved, "p1");
  ASSERT_TRUE(p);
  EXPECT_EQ(answer, pt_record(*p));
  EXPECT_EQ(p->path, new_path.string());
  // The name follows the folder, while the id, the settings and the agents stay.
  EXPECT_EQ(p->name, "after");
  EXPECT_TRUE(p->available);
  EXPECT_EQ(p->promote_ignore_globs, std::vector<std::string>{"*.log"});
  ASSERT_EQ(p->agents.size(), 2u);
  // The old label shows that the agent was kept and not made again.
  EXPECT_EQ(p->agents[0].label, "kept a1");
  ASSERT_TRUE(p->identity);
  EXPECT_EQ(p->identity->ino, identity->ino);
  EXPECT_EQ(p->identity->root_commit, identity->root_commit);
  // Every project's availability is looked at again.
  EXPECT_FALSE(pt_project(saved, "other")->available);
  // No agent and no clone work.
  EXPECT_FALSE(PtWorld::has_run(world.take_runs(), "-C " + new_path.string() + " init"));
  std::lock_guard lock(world.state->gates.eager_clone_pending->mutex);
  EXPECT_TRUE(world.state->gates.eager_clone_pending->keys.empty());
}

TEST(ProjectAdd, OnlyTheSameFolderUnderItsMissingPathIsReattached) {
  // The stored identity is taken from the folder that is added; each row
  // changes what it says or where the project was.
  struct Case {
    const char* name;
    bool commit;                          // the added folder has a commit
    bool old_path_exists;                 // the project's own path still exists
    bool drop_birth;                      // the stored identity has no birth time
    bool other_device;                    // ... and another device number
    std::optional<std::string> stored_root;  // "=": the folder's own; none: absent
    bool other_inode;
    bool want_reclaimed;
  };
  // Without a birth time the device must match, and a root commit speaks against a match only when
  // both sides have one and they differ: "deadbeef" refuses a folder with a commit but not one
  // without. An equal root commit does not make up for another device. While the old path exists,
  // the identity does not matter.
  const Case cases[] = {
      {"the same folder", true, false, false, false, "=", false, true},
      {"its old path still exists", true, true, false, false, "=", false, false},
      {"another inode", true, false, false, false, "=", true, false},
      {"no birth time, same device, other root commit", true, false, true, false, "deadbeef", false, false},
      {"no birth time, same device, no root commit in the folder", false, false, true, false, "deadbeef", false, true},
      {"no birth time, same device, none stored", true, false, true, false, std::nullopt, false, true},
      {"no birth time, another device", true, false, true, true, "=", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtWorld world;
    const fs::path folder = c.commit ? world.repo("here") : world.folder("here");
    if (!c.commit) {
      // The repository is made without a commit, so the folder has a .git but no root to compare.
      ASSERT_TRUE(sh_ok(std::string(kGit) + " init -q " + sh_quote(folder)));
    }
    auto identity = project_identity::capture_stat(folder);
    ASSERT_TRUE(identity);
    if (c.drop_birth) identity->birth_ns.reset();
    // Flipping one bit gives a device number that certainly differs from the real one.
    if (c.other_device) identity->dev.bits ^= 1;
    if (c.other_inode) identity->ino += 1;
    // "=" is replaced by the folder's real root commit, any other text is stored as it stands, and
    // without a value the identity has none.
    if (c.stored_root) identity->root_commit = *c.stored_root == "=" ? project_identity::root_commit(folder) : c.stored_root;
    // folder() creates "there", while the bare path leaves it missing.
    const fs::path old_path = c.old_path_exists ? world.folder("there") : world.dir.path() / "there";
    workspace::Workspace ws;
    ws.projects = {pt_stored("p1", old_path, identity, {"a1"})};
    world.write(ws);
    testing_support::LogCapture log;
    const std::string answer = world.add(folder);
    const workspace::Workspace saved = world.read();
    EXPECT_EQ(saved.projects.size(), c.want_reclaimed ? 1u : 2u);
    EXPECT_EQ(log.matching("project.reclaimed").size(), c.want_reclaimed ? 1u : 0u);
    const workspace::Project* p1 = pt_project(saved, "p1");
    ASSERT_TRUE(p1);
    EXPECT_EQ(p1->path, c.want_reclaimed ? folder.string() : old_path.string());
    // Holds for both outcomes: a re-attached p1 is the only project, and a new one is put at the
    // front.
    EXPECT_EQ(answer, pt_record(saved.projects[0]));
  }
}

// A copy has the same files and the same root commit, so only what belongs to the folder itself
// can tell it from a move.
TEST(ProjectAdd, ACopyOfAMovedFolderIsANewProject) {
  PtWorld world;
  const fs::path old_path = world.repo("before");
  auto identity = project_identity::capture_stat(old_path);
  ASSERT_TRUE(identity);
  identity->root_commit = project_identity::root_commit(old_path);
  workspace::Workspace ws;
  ws.projects = {pt_stored("p1", old_path, identity, {"a1"})};
  world.write(ws);
  const fs::path copy = world.dir.path() / "copy";
  // The copy is made while the original still exists, so the two cannot share an inode. Removing
  // the original first could let the file system give its number to the copy.
  ASSERT_TRUE(sh_ok("cp -a " + sh_quote(old_path) + " " + sh_quote(copy)));
  // With the old path gone, p1 counts as missing, and it is the identity that must turn the match
  // down.
  fs::remove_all(old_path);
  testing_support::LogCapture log;
  const std::string answer = world.add(copy);
  const workspace::Workspace saved = world.read();
  ASSERT_EQ(saved.projects.size(), 2u);
  EXPECT_NE(saved.projects[0].id, "p1");
  EXPECT_EQ(saved.projects[0].path, copy.string());
  EXPECT_EQ(pt_project(saved, "p1")->path, old_path.string());
  EXPECT_TRUE(log.matching("project.reclaimed").empty());
}

// ---- path_is_git_repo and git_init --------------------------------------------------------------

TEST(PathIsGitRepo, AnyDotGitCounts) {
  PtWorld world;
  const fs::path repo = world.repo("repo");
  const fs::path linked = world.folder("linked");
  // A linked worktree has a .git file with such a line instead of a folder.
  testing_support::spill(linked / ".git", "gitdir: " + (repo / ".git").string() + "\n");
  const fs::path plain = world.folder("plain");
  const fs::path link = world.folder("link");
  fs::create_directory_symlink(repo / ".git", link / ".git");
  const fs::path dangling = world.folder("dangling");
  // The link itself exists but leads nowhere. Links are followed, so this folder counts as having
  // no repository.
  fs::create_directory_symlink(world.dir.path() / "gone", dangling / ".git");
  struct Case {
    fs::path path;
    const char* want;
  };
  const Case cases[] = {{repo, "true"}, {linked, "true"}, {link, "true"}, {plain, "false"}, {dangling, "false"}};
  for (const Case& c : cases) {
    EXPECT_EQ(world.call("path_is_git_repo", R"({"path":)" + PtWorld::pt_json(c.path.string()) + "}"), c.want)
        << c.path;
  }
}

TEST(GitInit, MakesARepositoryOrSaysItFailed) {
  PtWorld world;
  const fs::path folder = world.folder("f");
  EXPECT_EQ(world.call("git_init", R"({"path":)" + PtWorld::pt_json(folder.string()) + "}"), "null");
  EXPECT_TRUE(fs::is_directory(folder / ".git"));

  const fs::path other = world.folder("g");
  // From here on the wrapper exits before the real git starts, so folder "g" must stay without a
  // .git.
  world.fail_git(true);
  testing_support::LogCapture log;
  EXPECT_EQ(world.call("git_init", R"({"path":)" + PtWorld::pt_json(other.string()) + "}"),
            "error: git init failed");
  EXPECT_EQ(log.matching("[vantory] WARN git init failed for project path").size(), 1u)
      << testing::PrintToString(log.lines());
  EXPECT_FALSE(fs::exists(other / ".git"));
  // Neither the successful init nor the failed one adds a project.
  EXPECT_TRUE(world.memory().projects.empty());
}

// ---- project_reorder -------------------------------------------------------------------------

TEST(ProjectReorder, ListedProjectsFirstInTheirOrder) {
  struct Case {
    const char* ordered;
    std::vector<std::string> want;
  };
  // In ["a","b","a"] the first place counts: a=0 and b=1 keep the order, whereas the last place
  // would put b first. ["zz"] names no project and [] names none at all, so in both all three are
  // unlisted and stay as they were.
  const Case cases[] = {
      {R"(["b","a"])", {"b", "a", "c"}},
      {R"(["zz"])", {"a", "b", "c"}},
      {R"(["a","b","a"])", {"a", "b", "c"}},
      {R"(["c","zz","a","c"])", {"c", "a", "b"}},
      {R"(["c"])", {"c", "a", "b"}},
      {R"([])", {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ordered);
    PtWorld world;
    workspace::Workspace ws;
    // The folders do not exist, which does not matter here: the order is worked out from the ids
    // alone.
    ws.projects = {pt_stored("a", "/nonexistent/a", std::nullopt), pt_stored("b", "/nonexistent/b", std::nullopt),
                   pt_stored("c", "/nonexistent/c", std::nullopt)};
    world.write(ws);
    const ino_t before = world.inode();
    EXPECT_EQ(world.call("project_reorder", std::string(R"({"orderedIds":)") + c.ordered + "}"), "null");
    // Expected for the lists that change nothing as well, since each accepted call saves.
    EXPECT_NE(world.inode(), before) << "saved";
    EXPECT_EQ(pt_ids(world.read()), c.want);
    EXPECT_EQ(pt_ids(world.memory()), c.want);
  }
}

TEST(ProjectReorder, ArgumentErrorsChangeNothing) {
  PtWorld world;
  workspace::Workspace ws;
  ws.projects = {pt_stored("a", "/nonexistent/a", std::nullopt), pt_stored("b", "/nonexistent/b", std::nullopt)};
  world.write(ws);
  const ino_t before = world.inode();
  EXPECT_EQ(world.call("project_reorder", "{}"),
            "error: invalid args `orderedIds` for command `project_reorder`: command project_reorder missing required "
            "key orderedIds");
  // "b" stands before the bad element and is still not moved: the whole list is read before the
  // store is locked.
  EXPECT_EQ(world.call("project_reorder", R"({"orderedIds":["b",1]})"),
            "error: invalid args `orderedIds` for command `project_reorder`: invalid type: integer `1`, expected a "
            "string");
  // The same inode after both refusals shows that neither reached a save.
  EXPECT_EQ(world.inode(), before);
}

}  // namespace
}  // namespace projects_test
