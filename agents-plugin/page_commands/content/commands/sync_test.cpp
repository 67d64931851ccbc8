// project_sync_to_origin through the dispatcher on a real agents.json, with
// real git, a bare origin and the project folder cloned from it: the report
// of each outcome and what it saves, the refusals that save nothing, a
// project removed by another instance while the sync waited for its base
// guard, and two syncs of one project running in turn while another
// project's runs beside them.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/page_commands/content/commands/record_test_world.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace sync_test {

namespace fs = std::filesystem;
using testing_support::git_in;
using testing_support::sh_out;
using testing_support::sh_quote;
using testing_support::slurp;
using testing_support::spill;
using namespace std::chrono_literals;

// ASSERT_TRUE returns from this function only, so after a failed line the calling test goes on,
// already marked as failed.
void st_run(const std::string& line) { ASSERT_TRUE(testing_support::sh_ok(line)) << line; }

// `--verify -q` makes git print one id, or nothing for an unknown ref. The id goes straight into
// JSON and command arguments, so it has to come without a line end.
std::string st_rev(const fs::path& repo, const std::string& ref) {
  return sh_out("git -C " + sh_quote(repo) + " rev-parse --verify -q " + sh_quote(std::string_view(ref)));
}

// A bare origin whose main holds README, a seed repository that later origin
// commits go through, and the project folder cloned from origin.
class Scene {
 public:
  // The order matters: the seed needs its first commit before the bare clone, or origin would have
  // no main to clone from. The seed was not cloned itself, so its remote is added by hand for
  // `push`. The `&&` chain stops at the first step that fails.
  explicit Scene(const fs::path& root) : root_(root) {
    st_run(std::string(testing_support::kGit) + " init -q " + sh_quote(seed()) + " && printf 'one\\n' > " +
           sh_quote(seed() / "README") + " && " + git_in(seed()) + "add -A && " + git_in(seed()) +
           "commit -qm one && " + std::string(testing_support::kGit) + " clone -q --bare " + sh_quote(seed()) + " " +
           sh_quote(origin()) + " && " + git_in(seed()) + "remote add origin " + sh_quote(origin()) + " && " +
           std::string(testing_support::kGit) + " clone -q " + sh_quote(origin()) + " " + sh_quote(project()));
  }

  fs::path seed() const { return root_ / "seed"; }
  fs::path origin() const { return root_ / "origin.git"; }
  fs::path project() const { return root_ / "project"; }
  fs::path at(const std::string& rel) const { return root_ / rel; }
  std::string origin_main() const { return st_rev(origin(), "main"); }
  // The full ref name reads the local branch wherever HEAD points; one test detaches HEAD and
  // checks main out elsewhere.
  std::string project_main() const { return st_rev(project(), "refs/heads/main"); }

  // A commit on origin's main that writes `rel`.
  void push(const std::string& rel, std::string_view bytes) const {
    // Goes through the seed, so the project folder knows nothing of the commit until it fetches.
    // That is what leaves it behind origin.
    spill(seed() / rel, bytes);
    st_run(git_in(seed()) + "add -A && " + git_in(seed()) + "commit -qm " + sh_quote(std::string_view(rel)) + " && " +
           git_in(seed()) + "push -q origin main");
  }
  // A commit in the project folder; answers its id.
  std::string commit(const std::string& rel, std::string_view bytes) const {
    // `add -A` takes every change in the folder along, so a file meant to stay uncommitted has to
    // be written after this call.
    spill(project() / rel, bytes);
    git("add -A");
    git("commit -qm " + sh_quote(std::string_view(rel)));
    return st_rev(project(), "HEAD");
  }
  // `args` is pasted into a shell line as it stands; the caller quotes paths and messages.
  void git(const std::string& args) const { st_run(git_in(project()) + args); }

 private:
  fs::path root_;
};

// The plug-in's state over agents.json in a HOME of its own, and a git on the
// search path that notes when each fetch begins and ends ("begin <folder>",
// "end <folder>") and holds every fetch for `kFetchHold`.
struct SyncWorld : record_test::World {
  // Seconds, kept as text because it is pasted into the wrapper script's `sleep`. It applies only
  // once `slow_fetches` has been called.
  static constexpr const char* kFetchHold = "0.5";

  testing_support::TempDir scenes{"vantory-sync-command"};
  testing_support::TempDir tools{"vantory-sync-git"};
  // Empty at first, because the search path may change only after the wrapper is written. Declared
  // after `tools`, it is destroyed before the folder its entry points to.
  std::unique_ptr<testing_support::PathGuard> path;

  SyncWorld() {
    // Looked up before the search path changes; afterwards the name would lead to the wrapper,
    // which would then call itself without end.
    const std::string real_git = sh_out("command -v git");
    EXPECT_FALSE(real_git.empty());
    fs::create_directories(tools.path() / "bin");
    const std::string log = sh_quote(tools.path() / "fetches");
    // The wrapper matches calls of the form `git -C <folder> fetch ...`, where `$2` is the folder
    // and `$3` the subcommand. A fetch runs as a child so that its end can be logged, and its exit
    // code is passed on; other calls are replaced by the real git through `exec`.
    testing_support::spill_executable(
        tools.path() / "bin" / "git",
        "#!/bin/sh\nif [ \"$3\" = fetch ]; then\n  echo \"begin $2\" >> " + log + "\n  if [ -f " +
            sh_quote(tools.path() / "slow") + " ]; then sleep " + kFetchHold + "; fi\n  " +
            sh_quote(std::string_view(real_git)) + " \"$@\"\n  rc=$?\n  echo \"end $2\" >> " + log +
            "\n  exit $rc\nfi\nexec " + sh_quote(std::string_view(real_git)) + " \"$@\"\n");
    path = std::make_unique<testing_support::PathGuard>(
        testing_support::path_with_first((tools.path() / "bin").string()));
  }

  // Use each name once per world: a second scene of the same name would be built over the first
  // one's repositories.
  std::unique_ptr<Scene> scene(const std::string& name) const {
    return std::make_unique<Scene>(scenes.path() / name);
  }
  // The file's presence is the switch. The script looks for it at each fetch, so a test can turn
  // the hold on after its set-up.
  void slow_fetches() const { spill(tools.path() / "slow", ""); }
  std::vector<std::string> fetches() const {
    std::vector<std::string> lines;
    std::istringstream in(slurp(tools.path() / "fetches"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The file holds `ws` and so does the memory, as after the start-up load.
  void put(const workspace::Workspace& ws) {
    // The file is written first, since the read takes its content from there. Without the read,
    // the sync's first look-up, which goes to memory alone, would answer "project not found".
    write(ws);
    (void)store::read_through(state->store(), *state);
  }
};

workspace::Project st_project(const std::string& id, const fs::path& folder, bool behind = false) {
  workspace::Project p;
  p.id = id;
  p.name = id;
  p.path = folder.string();
  p.base_behind_origin = behind;
  return p;
}

// A size above 1 means that something follows the bracket, so a comma is due: {"a", "b"} gives
// ["a","b"] and an empty list gives []. Items are not escaped, so they must hold no quotes or
// backslashes.
std::string st_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& item : items) out += (out.size() > 1 ? "," : "") + ("\"" + item + "\"");
  return out + "]";
}

// Both lists are written even when empty, because a missing key is refused rather than read as an
// empty list.
std::string st_args(std::string_view project, const std::vector<std::string>& discard = {},
                    const std::vector<std::string>& overwrite = {}) {
  return R"({"projectId":")" + std::string(project) + R"(","discardCommits":)" + st_list(discard) +
         R"(,"overwriteFiles":)" + st_list(overwrite) + "}";
}

// A missing project is recorded as a failure, so the false returned for it cannot pass for a
// cleared mark.
bool st_behind(const workspace::Workspace& ws, std::string_view id) {
  for (const auto& p : ws.projects) {
    if (p.id == id) return p.base_behind_origin;
  }
  ADD_FAILURE() << "no project " << id;
  return false;
}

TEST(ProjectSyncToOrigin, EachOutcomeIsReportedAndSaved) {
  struct Case {
    const char* what;
    bool behind;  // the project's mark before the sync
    // Prepares the scene; answers the arguments.
    std::function<std::string(Scene&)> arrange;
    // The report wanted, read from the scene after the run.
    std::function<std::string(Scene&)> want;
    // False also stands for "synced": the loop then compares the project's main with origin's.
    bool behind_after;
  };
  const Case cases[] = {
      {"no origin: the report's keys exactly", true,
       [](Scene& s) {
         s.git("remote remove origin");
         return st_args("p");
       },
       [](Scene&) { return std::string(R"({"ok":false,"colliding":[],"noOrigin":true,"rescueFailed":false})"); },
       true},
      {"diverged: the count and the tips, no branch", true,
       [](Scene& s) {
         // Origin and the project each gain one commit on top of "one", and the project has not
         // fetched in between. Its single own commit gives divergedCommits 1.
         s.push("a.txt", "theirs\n");
         s.commit("mine.txt", "mine\n");
         return st_args("p");
       },
       [](Scene& s) {
         // Read after the run, this is still the project's own commit, since a sync without
         // agreement leaves the branch where it was.
         return R"({"ok":false,"colliding":[],"noOrigin":false,"divergedCommits":1,"divergedTips":[")" +
                s.project_main() + R"("],"rescueFailed":false})";
       },
       true},
      {"diverged tips agreed: synced", true,
       [](Scene& s) {
         // The id of the local commit goes back as discardCommits, which is the agreement to lose
         // it.
         s.push("a.txt", "theirs\n");
         return st_args("p", {s.commit("mine.txt", "mine\n")});
       },
       [](Scene&) {
         return std::string(R"({"ok":true,"colliding":[],"noOrigin":false,"branch":"main","rescueFailed":false})");
       },
       false},
      {"collision: the blocking path, the mark kept", true,
       [](Scene& s) {
         // The file is written but not committed, so the histories do not split; the untracked
         // file merely stands where origin's new one has to go.
         s.push("a.txt", "theirs\n");
         spill(s.project() / "a.txt", "mine\n");
         return st_args("p");
       },
       [](Scene&) {
         return std::string(R"({"ok":false,"colliding":["a.txt"],"noOrigin":false,"rescueFailed":false})");
       },
       true},
      {"collision agreed: moved aside and synced", true,
       [](Scene& s) {
         s.push("a.txt", "theirs\n");
         spill(s.project() / "a.txt", "mine\n");
         return st_args("p", {}, {"a.txt"});
       },
       [](Scene& s) {
         // The name of the folder inside is not known beforehand, so it is read from disk. With no
         // rescue folder, `ec` takes the error, `dir` stays empty and the checks below fail
         // instead of throwing.
         const fs::path rescues = s.project() / ".git" / "vantory-sync-rescue";
         std::string dir;
         std::error_code ec;
         for (const auto& entry : fs::directory_iterator(rescues, ec)) dir = entry.path().string();
         EXPECT_EQ(slurp(fs::path(dir) / "a.txt"), "mine\n");
         EXPECT_EQ(slurp(s.project() / "a.txt"), "theirs\n");
         return R"({"ok":true,"colliding":[],"noOrigin":false,"branch":"main","rescued":{"dir":")" + dir +
                R"(","paths":["a.txt"]},"rescueFailed":false})";
       },
       false},
      {"origin ahead: synced, the mark cleared", true,
       [](Scene& s) {
         s.push("a.txt", "theirs\n");
         return st_args("p");
       },
       [](Scene&) {
         return std::string(R"({"ok":true,"colliding":[],"noOrigin":false,"branch":"main","rescueFailed":false})");
       },
       false},
      {"already in sync, not marked", false, [](Scene&) { return st_args("p"); },
       [](Scene&) {
         return std::string(R"({"ok":true,"colliding":[],"noOrigin":false,"branch":"main","rescueFailed":false})");
       },
       false},
  };
  // A new world and scene per case, so that no mark, commit or rescued file carries over to the
  // next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyncWorld world;
    auto scene = world.scene("s");
    workspace::Workspace ws;
    // q starts out marked and its folder does not exist, so a sync that touched more than p's
    // record would show.
    ws.projects = {st_project("p", scene->project(), c.behind), st_project("q", "/nonexistent/q", true)};
    world.put(ws);
    const std::string args = c.arrange(*scene);
    const ino_t before = world.inode();
    const std::string answer = world.call("project_sync_to_origin", args);
    // `want` is called only after the run because some cases read commit ids or the rescue folder
    // from the result.
    EXPECT_EQ(answer, c.want(*scene));
    EXPECT_NE(world.inode(), before) << "saved, changed or not";
    const workspace::Workspace saved = world.read();
    EXPECT_EQ(st_behind(saved, "p"), c.behind_after);
    EXPECT_TRUE(st_behind(saved, "q")) << "another project's mark stays";
    EXPECT_EQ(st_behind(world.memory(), "p"), c.behind_after);
    if (!c.behind_after) {
      EXPECT_EQ(scene->project_main(), scene->origin_main());
    }
  }
}

TEST(ProjectSyncToOrigin, RefusalsSaveNothing) {
  SyncWorld world;
  auto scene = world.scene("s");
  scene->push("a.txt", "theirs\n");
  // Git refuses to check out one branch in two worktrees, so the project folder has to let go of
  // main before "wt" can take it.
  scene->git("checkout -q --detach");
  scene->git("worktree add -q " + sh_quote(scene->at("wt")) + " main");
  const fs::path plain = world.scenes.path() / "plain";
  fs::create_directories(plain);
  workspace::Workspace ws;
  ws.projects = {st_project("p", scene->project(), true), st_project("plain", plain, true)};
  world.put(ws);
  struct Case {
    std::string args;
    std::string want;
  };
  // Each case stops before the write guard is taken: "p" and "plain" on the outcome of the git
  // work, "gone" at the first look-up, and the last one while its arguments are read.
  const Case cases[] = {
      {st_args("p"), "error: the default branch is checked out in another git worktree (" + scene->at("wt").string() +
                         ") \u2014 sync from that worktree instead"},
      {st_args("plain"), "error: project folder is not a git repository"},
      {st_args("gone"), "error: project not found"},
      {R"({"projectId":"p","discardCommits":[]})",
       "error: invalid args `overwriteFiles` for command `project_sync_to_origin`: command project_sync_to_origin "
       "missing required key overwriteFiles"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const ino_t before = world.inode();
    EXPECT_EQ(world.call("project_sync_to_origin", c.args), c.want);
    EXPECT_EQ(world.inode(), before);
  }
  // Origin is one commit ahead from the set-up, so differing tips show that the refused sync did
  // not move main either.
  EXPECT_TRUE(st_behind(world.read(), "p"));
  EXPECT_NE(scene->project_main(), scene->origin_main());
}

// The folder is synced, but the record's mark stays, in memory too, when the
// save is refused.
TEST(ProjectSyncToOrigin, ARefusedSaveLeavesTheMarkInMemory) {
  SyncWorld world;
  auto scene = world.scene("s");
  scene->push("a.txt", "theirs\n");
  workspace::Workspace ws;
  ws.projects = {st_project("p", scene->project(), true)};
  world.put(ws);
  world.refuse_saves();
  const ino_t before = world.inode();
  const std::string answer = world.call("project_sync_to_origin", st_args("p"));
  EXPECT_TRUE(answer.starts_with("error: workspaceNewerSchema")) << answer;
  EXPECT_EQ(world.inode(), before);
  // `st_sync` clears the mark on the record before it saves. When the save fails it puts the
  // earlier value back; otherwise memory would say false while the file says true.
  EXPECT_TRUE(st_behind(world.memory(), "p"));
  EXPECT_TRUE(st_behind(world.read(), "p"));
}

// The body fetches the plug-in's state itself; its absence is the job's
// failure, answered with the command's join text.
TEST(ProjectSyncToOrigin, AThrowingBodyAnswersTheJoinText) {
  // No `Instance` here, so no state is ever managed on this application. The arguments are valid,
  // so the call gets as far as the job, and `job_state` throws there.
  testing_support::RecordingApp bare;
  auto c = testing_support::make_call("plugin:agents|project_sync_to_origin", st_args("p"));
  ASSERT_TRUE(gui::dispatch(bare, c.invocation));
  const auto answer = c.box->wait(10s);
  ASSERT_TRUE(answer);
  // The answer is read directly, so kind and text are checked apart; the "error: " prefix seen in
  // other tests is added by `Instance::call`.
  EXPECT_EQ(answer->kind, testing_support::Answer::Kind::Error);
  EXPECT_EQ(answer->text,
            "project_sync_to_origin task failed to join: state not managed for field `state` on command "
            "`project_sync_to_origin`");
}

TEST(ProjectSyncToOrigin, AProjectRemovedDuringTheWaitForItsBaseGuardIsNotFoundAndNothingIsSaved) {
  SyncWorld world;
  auto scene = world.scene("s");
  scene->push("a.txt", "theirs\n");
  workspace::Workspace ws;
  ws.projects = {st_project("p", scene->project(), true), st_project("q", "/nonexistent/q")};
  world.put(ws);

  // Same gates and same project id as the job uses, so this is the very mutex it will wait for.
  const auto base = thread_gate::base_guard_for(world.state->gates, "p");
  std::unique_lock held(*base);
  // Dispatched by hand because `Instance::call` would block until the answer, which cannot come
  // while this test holds the guard.
  auto c = testing_support::make_call("plugin:agents|project_sync_to_origin", st_args("p"));
  ASSERT_TRUE(gui::dispatch(world.app, c.invocation));
  EXPECT_FALSE(c.box->wait(300ms)) << "the sync waits for the project's base guard";

  // Another instance removes the project meanwhile.
  record_test::Instance other;
  {
    // The inner scope releases the write guard at its end; the sync needs that lock once its git
    // work is done.
    auto guard = store::lock_for_write(other.state->store(), *other.state);
    ASSERT_TRUE(guard) << guard.error().text();
    std::erase_if(guard->workspace().projects, [](const workspace::Project& p) { return p.id == "p"; });
    ASSERT_TRUE(store::save(*guard));
  }
  // The first look-up therefore still finds p, and the refusal below must come from the second
  // one, made under the write guard.
  ASSERT_TRUE(record_test::project_in(*world.state->store().workspace.lock(), "p")) << "this instance has not looked";
  // Taken after the other instance's save, which replaced the file itself.
  const ino_t before = world.inode();
  held.unlock();

  const auto answer = c.box->wait(20s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text, "project not found");
  EXPECT_EQ(world.inode(), before) << "nothing saved";
  EXPECT_EQ(scene->project_main(), scene->origin_main()) << "the answer comes after the git work";
  // Taking the write guard brought the other instance's removal into this memory, although the
  // sync saved nothing.
  EXPECT_EQ(record_test::project_in(*world.state->store().workspace.lock(), "p"), nullptr);
}

TEST(ProjectSyncToOrigin, TwoSyncsOfOneProjectRunInTurnAndAnotherProjectsBesideThem) {
  SyncWorld world;
  auto p = world.scene("p");
  auto q = world.scene("q");
  p->push("a.txt", "theirs\n");
  workspace::Workspace ws;
  ws.projects = {st_project("p", p->project(), true), st_project("q", q->project())};
  world.put(ws);
  world.slow_fetches();

  std::vector<testing_support::Call> calls;
  // All three are dispatched before any answer is awaited. The second p has to queue on p's base
  // guard while q, with a guard of its own, can run at once.
  for (const char* id : {"p", "q", "p"}) {
    calls.push_back(testing_support::make_call("plugin:agents|project_sync_to_origin", st_args(id)));
    ASSERT_TRUE(gui::dispatch(world.app, calls.back().invocation));
  }
  // One text fits all three: the first p sync moves the folder, while q and the second p find
  // nothing to do and report the same.
  const std::string synced = R"({"ok":true,"colliding":[],"noOrigin":false,"branch":"main","rescueFailed":false})";
  for (auto& c : calls) {
    const auto answer = c.box->wait(30s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->text, synced);
  }
  const std::string in_p = p->project().string();
  const std::string in_q = q->project().string();
  // Read after every answer has come, so each begin already has its end.
  const std::vector<std::string> fetches = world.fetches();
  // p's fetches never overlap; q's overlaps one of them, whichever began first.
  int open_p = 0;
  // Counts of fetches now running per folder. For begin p, begin q, end p, begin p, end q, end p:
  // at "begin q" open_p is 1, so side_by_side turns true, and at the second "begin p" open_p is
  // back at 0, as required.
  int open_q = 0;
  bool side_by_side = false;
  for (const auto& line : fetches) {
    if (line == "begin " + in_p) {
      EXPECT_EQ(open_p, 0) << "a second sync of p began while the first fetched";
      ++open_p;
      side_by_side = side_by_side || open_q > 0;
    } else if (line == "end " + in_p) {
      --open_p;
    } else if (line == "begin " + in_q) {
      ++open_q;
      side_by_side = side_by_side || open_p > 0;
    } else if (line == "end " + in_q) {
      --open_q;
    }
  }
  // Three syncs with one begin and one end each. It also catches lines that name a folder in
  // another form, which the loop would pass over.
  EXPECT_EQ(fetches.size(), 6u);
  EXPECT_TRUE(side_by_side) << "another project's sync does not wait for p's base guard";
  EXPECT_FALSE(st_behind(world.read(), "p"));
}

}  // namespace sync_test
