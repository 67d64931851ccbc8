// The settle thread over real git: a bare origin, a project folder and an
// agent's clone of it (behind, diverged, equal, reopened, without a branch),
// the plug-in's state over a real workspace file in a HOME of the test's own,
// and the relaunch's release and respawn recorded (or the engine client's own
// release against no engine).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/launch/new_thread_settle/settle_thread.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "agents-plugin/workspace_store/app_store/test_workspace_file.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/mounts.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"
#include "testing/shell.hpp"

namespace settle_thread_test {

namespace fs = std::filesystem;
namespace cc = corrald_client;
using namespace std::chrono_literals;
using testing_support::git_in;
using testing_support::kGit;
using testing_support::LogCapture;
using testing_support::sh_ok;
using testing_support::sh_out;
using testing_support::sh_quote;

// What the relaunch asked for.
struct StRelaunches {
  // The seams may run on a settle thread while the test body reads, so both vectors are touched
  // only with this held.
  std::mutex mutex;  // a leaf
  std::vector<std::string> released;
  // Entries have the form "p1/a1", project first, so swapped ids show up in a comparison.
  std::vector<std::string> respawned;
};

// A project with a bare origin, the agent's clone of it beside the project
// and a second clone that pushes what origin gets next; the plug-in's state
// over agents.json.
struct StWorld {
  // Declared first because the paths below are built from home.path() while the members initialise
  // in order; it is also destroyed last.
  store_testing::Home home;
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  fs::path origin = home.path() / "origin.git";
  fs::path project = home.path() / "proj";
  fs::path clone = home.path() / "clones" / "a1";
  fs::path pusher = home.path() / "pusher";
  // Shared, because the seams capture it by value and a starter's thread may still hold them when
  // the test body has moved on.
  std::shared_ptr<StRelaunches> relaunches = std::make_shared<StRelaunches>();
  // What the release seam answers; no value stands for a host without an engine client. seams()
  // copies it and respawn_error, so a test must set both before it calls settle() or seams().
  std::optional<cc::ReleaseOutcome> release = cc::ReleaseOutcome::Released;
  std::optional<std::string> respawn_error;

  StWorld() { app.manage(state); }

  // The project (one commit that ignores .env, and a .env of its own),
  // pushed to origin, and the pusher's clone of it.
  void make_project() {
    // A failed ASSERT in a helper only leaves the helper, which is why callers wrap these in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(sh_ok(std::string(kGit) + " init -q --bare " + sh_quote(origin)));
    fs::create_directories(project);
    ASSERT_TRUE(sh_ok(std::string(kGit) + " init -q " + sh_quote(project)));
    // With .env ignored, it never reaches origin or a plain clone. A .env found in the clone later
    // can therefore only have been seeded from the project.
    testing_support::spill(project / ".gitignore", ".env\n");
    testing_support::spill(project / ".env", "A=1\n");
    ASSERT_TRUE(sh_ok(git_in(project) + "add .gitignore"));
    ASSERT_TRUE(sh_ok(git_in(project) + "commit -q -m first"));
    ASSERT_TRUE(sh_ok(git_in(project) + "remote add origin " + sh_quote(origin)));
    // The branch has to be main: the push helpers push to it and the tests read origin's head with
    // "rev-parse main".
    ASSERT_TRUE(sh_ok(git_in(project) + "push -q origin main"));
    ASSERT_TRUE(sh_ok(std::string(kGit) + " clone -q " + sh_quote(origin) + " " + sh_quote(pusher)));
  }
  // Call this before push_file when the clone is to be behind; a clone made afterwards already has
  // the commit.
  void clone_origin() {
    fs::create_directories(clone.parent_path());
    ASSERT_TRUE(sh_ok(std::string(kGit) + " clone -q " + sh_quote(origin) + " " + sh_quote(clone)));
  }
  // Origin gets one commit that adds `rel`.
  void push_file(const std::string& rel) {
    // For a file at the root the parent is the pusher folder itself, so this does nothing there.
    fs::create_directories((pusher / rel).parent_path());
    testing_support::spill(pusher / rel, "x\n");
    // The content is the same on each call, so pushing one `rel` twice leaves nothing to commit
    // and the helper fails at the commit.
    ASSERT_TRUE(sh_ok(git_in(pusher) + "add -A"));
    const std::string message = "add " + rel;
    ASSERT_TRUE(sh_ok(git_in(pusher) + "commit -q -m " + sh_quote(std::string_view(message))));
    ASSERT_TRUE(sh_ok(git_in(pusher) + "push -q origin main"));
  }
  // Origin gets one commit that renames `from` to `to`.
  void push_rename(const std::string& from, const std::string& to) {
    // "git mv" stages both the removal and the new name, so no "add" is needed before the commit.
    ASSERT_TRUE(
        sh_ok(git_in(pusher) + "mv " + sh_quote(std::string_view(from)) + " " + sh_quote(std::string_view(to))));
    ASSERT_TRUE(sh_ok(git_in(pusher) + "commit -q -m rename"));
    ASSERT_TRUE(sh_ok(git_in(pusher) + "push -q origin main"));
  }
  std::string head() const { return sh_out(git_in(clone) + "rev-parse HEAD"); }

  // The agent's record with its clone and "pending", on disk and in memory.
  void put_agent(std::optional<std::string> preparation = "pending", std::optional<fs::path> clone_path = {}) {
    workspace::Workspace ws;
    workspace::Project p;
    p.id = "p1";
    p.name = "proj";
    p.path = project.string();
    workspace::Agent a;
    a.id = "a1";
    a.label = "first";
    a.ui_mode = workspace::UiMode::gui;
    // A test passes clone_path to record a folder other than the one job() names as the working
    // folder; without it the two agree.
    a.clone_path = clone_path.value_or(clone).string();
    a.preparation = std::move(preparation);
    p.agents.push_back(std::move(a));
    ws.projects.push_back(std::move(p));
    // File and memory start out equal, so a difference found later in either one comes from the
    // settle.
    store_testing::write_workspace(home, ws);
    *state->store().workspace.lock() = ws;
  }
  // Reads the file afresh on each call, so it shows what was really saved rather than what the
  // state holds.
  workspace::Agent on_disk() const {
    for (const auto& p : store_testing::read_workspace(home).projects)
      for (const auto& a : p.agents)
        if (a.id == "a1") return a;
    ADD_FAILURE() << "no agent a1 on disk";
    // ADD_FAILURE does not stop the test; the empty agent lets the caller's remaining checks run
    // and report.
    return {};
  }
  workspace::Agent in_memory() const {
    for (const auto& p : state->store().workspace.lock()->projects)
      for (const auto& a : p.agents)
        if (a.id == "a1") return a;
    ADD_FAILURE() << "no agent a1 in memory";
    return {};
  }

  // Each call makes a new guard and a new latch. The latch is in no registry, so a test that waits
  // through the state's registry must replace it with a registered one.
  launch_prep::SettleJob job() const {
    launch_prep::SettleJob j;
    j.agent_id = "a1";
    j.project_id = "p1";
    j.project_folder = project;
    j.working_dir = clone;
    j.clone_guard = std::make_shared<std::mutex>();
    j.latch = std::make_shared<new_thread::Latch>();
    return j;
  }
  new_thread::SettleSeams seams() {
    new_thread::SettleSeams s;
    s.release = [r = relaunches, out = release](agents_plugin::AppState&, std::string_view agent,
                                                std::chrono::milliseconds wait) {
      // seams() leaves release_wait alone, so this pins the default wait and that it is handed to
      // the release unchanged.
      EXPECT_EQ(wait, 15000ms);
      std::lock_guard lock(r->mutex);
      r->released.emplace_back(agent);
      return out;
    };
    s.respawn = [r = relaunches, err = respawn_error](agents_plugin::AppState&, std::string_view project_id,
                                                      std::string_view agent) -> std::expected<void, std::string> {
      std::lock_guard lock(r->mutex);
      r->respawned.push_back(std::string(project_id) + "/" + std::string(agent));
      // The call is recorded before the error is returned, so a refused respawn still counts as
      // one that was asked for.
      if (err) return std::unexpected(*err);
      return {};
    };
    return s;
  }
  // Runs the settle on this thread; the latch must be set afterwards.
  void settle(new_thread::SettleSeams s) {
    launch_prep::SettleJob j = job();
    // The job is moved into run_settle, so the latch has to be copied out first to be looked at
    // afterwards.
    const std::shared_ptr<new_thread::Latch> latch = j.latch;
    new_thread::run_settle(*state, std::move(j), s);
    // `settled` is read under the latch's own mutex. Because this check sits in the helper, each
    // test that settles through it also proves the release on its own path, skipped, failed or
    // gone.
    std::lock_guard lock(latch->mutex);
    EXPECT_TRUE(latch->settled);
  }
  void settle() { settle(seams()); }
};

std::string st_all(const LogCapture& log) {
  std::string out;
  for (const std::string& line : log.lines()) out += line + "\n";
  return out;
}

// Cuts the outcome out of the single catch-up line: "... catch_up=advanced:1 ..." gives
// "advanced:1".
std::string st_catch_up(const LogCapture& log) {
  const auto lines = log.matching("INFO thread.settle agent=a1 catch_up=");
  // Any count but one comes back as text such as "lines: 0", which equals no expected outcome and
  // so fails with a readable message.
  if (lines.size() != 1) return "lines: " + std::to_string(lines.size());
  const std::string& line = lines[0];
  // 9 is the length of "catch_up=". If no space follows the value, find gives npos and substr
  // simply runs to the end of the line.
  const std::size_t at = line.find("catch_up=") + 9;
  return line.substr(at, line.find(' ', at) - at);
}

// ---- the catch-up, the seed, the baseline and the relaunch --------------------

struct StCase {
  const char* name;
  // Runs when the clone exists and is equal to origin, and before the agent is recorded.
  std::function<void(StWorld&)> arrange;
  std::string catch_up;
  bool relaunch;      // the release was asked for (and, released, the respawn)
  bool head_follows;  // the clone's HEAD is origin's afterwards
};

TEST(SettleThread, CatchUpOutcomesSeedBaselineAndRelaunch) {
  // The number after "advanced:" counts paths, not commits. The relaunch depends on where a path
  // lies: CLAUDE.md counts in any folder, while .mcp.json and .claude/ count only at the root,
  // hence the pairs with and without a folder in front.
  const std::vector<StCase> cases = {
      {"equal to origin", [](StWorld&) {}, "current", false, true},
      {"behind by docs/CLAUDE.md", [](StWorld& w) { w.push_file("docs/CLAUDE.md"); }, "advanced:1", true, true},
      {"behind by CLAUDE.local.md and a source file",
       [](StWorld& w) {
         // Two commits with one path each give "advanced:2". One path that configures the provider
         // is enough for the relaunch, whatever else changed.
         w.push_file("src/a.c");
         w.push_file("CLAUDE.local.md");
       },
       "advanced:2", true, true},
      {"behind by a rename of CLAUDE.md away",
       [](StWorld& w) {
         w.push_file("CLAUDE.md");
         // The clone must already track CLAUDE.md. Otherwise its old and new heads would differ
         // only by an added notes.md, which is one path and no reason to relaunch.
         ASSERT_TRUE(sh_ok(git_in(w.clone) + "pull -q --ff-only"));
         // A rename has to count as two paths, the old name and the new one. If only notes.md were
         // reported, the session would keep running with instructions that are gone.
         w.push_rename("CLAUDE.md", "notes.md");
       },
       "advanced:2", true, true},
      {"behind by a CLAUDE.md in a non-ASCII folder", [](StWorld& w) { w.push_file("d\u00e9/CLAUDE.md"); },
       "advanced:1", true, true},
      {"behind by src/.mcp.json", [](StWorld& w) { w.push_file("src/.mcp.json"); }, "advanced:1", false, true},
      {"behind by the root .mcp.json", [](StWorld& w) { w.push_file(".mcp.json"); }, "advanced:1", true, true},
      {"behind by .claude/settings.json", [](StWorld& w) { w.push_file(".claude/settings.json"); }, "advanced:1", true,
       true},
      {"behind by docs/.claude/x (not the root .claude)", [](StWorld& w) { w.push_file("docs/.claude/x"); },
       "advanced:1", false, true},
      {"reopened on a branch of its own",
       [](StWorld& w) {
         // Origin gets a file that would cause a relaunch, so an empty release list shows that the
         // skip came before any of it was taken in.
         w.push_file("CLAUDE.md");
         testing_support::spill(w.clone / ".git" / "vantory-reopened-branch", "");
       },
       "skipped:reopened-branch", false, false},
      {"an untracked file where origin adds one",
       [](StWorld& w) {
         // Git refuses a fast-forward that would overwrite an untracked file. The catch-up has to
         // accept the refusal and leave the user's copy alone.
         w.push_file("new.txt");
         testing_support::spill(w.clone / "new.txt", "mine\n");
       },
       "skipped:ff-refused", false, false},
  };
  for (const StCase& c : cases) {
    SCOPED_TRACE(c.name);
    StWorld w;
    ASSERT_NO_FATAL_FAILURE(w.make_project());
    ASSERT_NO_FATAL_FAILURE(w.clone_origin());
    ASSERT_NO_FATAL_FAILURE(c.arrange(w));
    w.put_agent();
    // Taken after arrange, since the rename case pulls and so moves the clone's head itself.
    const std::string before = w.head();
    // Starts only now, so the lines counted below come from the settle and not from the set-up.
    LogCapture log;
    w.settle();

    EXPECT_EQ(st_catch_up(log), c.catch_up);
    const std::string origin_head = sh_out(git_in(w.origin) + "rev-parse main");
    // When the clone equals origin both values are the same commit; in the skipped cases the head
    // must not have moved at all.
    EXPECT_EQ(w.head(), c.head_follows ? origin_head : before);
    if (c.catch_up == "skipped:ff-refused") {
      EXPECT_EQ(log.matching("WARN clone " + w.clone.string() + ": fast-forward onto origin/main refused — staying "
                             "on the carried ref")
                    .size(),
                1u);
      EXPECT_EQ(testing_support::slurp(w.clone / "new.txt"), "mine\n");
    }
    // Seeded from the project and baselined, whatever the catch-up did.
    EXPECT_EQ(testing_support::slurp(w.clone / ".env"), "A=1\n");
    const workspace::Agent saved = w.on_disk();
    EXPECT_EQ(saved.preparation, std::nullopt);
    // The baseline lists .env, which exists in the clone only after the seed, so this also fixes
    // the order: seed first, then baseline.
    EXPECT_NE(saved.baseline_fingerprint.find(".env"), saved.baseline_fingerprint.end());
    // A save that works logs no persist line; the superseded and the failed one do, as the tests
    // further down expect.
    EXPECT_EQ(log.matching("thread.settle_persist").size(), 0u);

    std::lock_guard lock(w.relaunches->mutex);
    // The whole vectors are compared, so a second release or respawn for the same change would
    // fail as well.
    EXPECT_EQ(w.relaunches->released, c.relaunch ? std::vector<std::string>{"a1"} : std::vector<std::string>{});
    EXPECT_EQ(w.relaunches->respawned, c.relaunch ? std::vector<std::string>{"p1/a1"} : std::vector<std::string>{});
    EXPECT_EQ(log.matching("INFO thread.settle_relaunch agent=a1 release=released").size(), c.relaunch ? 1u : 0u);
  }
}

TEST(SettleThread, ADivergedCloneIsLeftAsItIs) {
  StWorld w;
  ASSERT_NO_FATAL_FAILURE(w.make_project());
  ASSERT_NO_FATAL_FAILURE(w.clone_origin());
  // One commit on origin here and one in the clone below make the histories diverge. CLAUDE.md is
  // chosen because taking it in would also show as a relaunch.
  ASSERT_NO_FATAL_FAILURE(w.push_file("CLAUDE.md"));
  testing_support::spill(w.clone / "mine.txt", "local\n");
  ASSERT_TRUE(sh_ok(git_in(w.clone) + "add mine.txt"));
  ASSERT_TRUE(sh_ok(git_in(w.clone) + "commit -q -m mine"));
  // An uncommitted edit on top of the local commit: a reset or a forced checkout would bring back
  // "local".
  testing_support::spill(w.clone / "mine.txt", "edited\n");
  w.put_agent();
  const std::string before = w.head();
  const std::string branch = sh_out(git_in(w.clone) + "rev-parse --abbrev-ref HEAD");
  LogCapture log;
  w.settle();

  EXPECT_EQ(st_catch_up(log), "skipped:diverged");
  EXPECT_EQ(w.head(), before);
  EXPECT_EQ(sh_out(git_in(w.clone) + "rev-parse --abbrev-ref HEAD"), branch);
  EXPECT_EQ(testing_support::slurp(w.clone / "mine.txt"), "edited\n");
  EXPECT_FALSE(fs::exists(w.clone / "CLAUDE.md"));
  std::lock_guard lock(w.relaunches->mutex);
  EXPECT_TRUE(w.relaunches->released.empty());
}

// Clones with nothing to follow: no .git, git data outside the clone, or no
// branch (bootstrapped from origin, empty or not).
TEST(SettleThread, ClonesWithoutABranchToFollow) {
  enum class Git : std::uint8_t { none, linked_to_project, own };
  struct Case {
    const char* name;
    bool origin_has_commits;
    Git git;
    std::string catch_up;
  };
  // In the last case the clone is bootstrapped, and then each tracked path counts as changed.
  // Origin tracks only .gitignore, hence "advanced:1".
  for (const Case& c : std::vector<Case>{{"not a repository", true, Git::none, "skipped:not-a-repo"},
                                         {"git data outside the clone", true, Git::linked_to_project,
                                          "skipped:git-not-contained"},
                                         {"no branch, origin empty", false, Git::own, "skipped:no-default-branch"},
                                         {"no branch, origin with main", true, Git::own, "advanced:1"}}) {
    SCOPED_TRACE(c.name);
    StWorld w;
    if (c.origin_has_commits) {
      ASSERT_NO_FATAL_FAILURE(w.make_project());
    } else {
      // Without make_project the project is a plain folder with no repository and no .env, so this
      // case also covers a settle with nothing from git to compare.
      ASSERT_TRUE(sh_ok(std::string(kGit) + " init -q --bare " + sh_quote(w.origin)));
      fs::create_directories(w.project);
    }
    fs::create_directories(w.clone);
    if (c.git == Git::own) {
      ASSERT_TRUE(sh_ok(std::string(kGit) + " init -q " + sh_quote(w.clone)));
      // The remote is set but nothing is fetched, so HEAD names a branch that has no commit yet.
      ASSERT_TRUE(sh_ok(git_in(w.clone) + "remote add origin " + sh_quote(w.origin)));
    } else if (c.git == Git::linked_to_project) {
      // A fetch or a checkout through this link would act on the project's own repository. The
      // checks below on the project's head and fetch stamp are there for this case.
      fs::create_directory_symlink(w.project / ".git", w.clone / ".git");
    }
    const std::string project_head = c.origin_has_commits ? sh_out(git_in(w.project) + "rev-parse HEAD") : "";
    w.put_agent();
    LogCapture log;
    w.settle();
    EXPECT_EQ(st_catch_up(log), c.catch_up);
    if (c.catch_up == "advanced:1") {
      EXPECT_EQ(w.head(), sh_out(git_in(w.origin) + "rev-parse main"));
      // The file proves that the work tree was filled and not just the branch ref set.
      EXPECT_TRUE(fs::exists(w.clone / ".gitignore"));
    }
    if (c.origin_has_commits) {
      EXPECT_EQ(sh_out(git_in(w.project) + "rev-parse HEAD"), project_head);
    }
    // Nothing fetched into the project's repository through the clone.
    EXPECT_FALSE(fs::exists(w.project / ".git" / "vantory-last-fetch"));
    // Stored in every case.
    EXPECT_EQ(w.on_disk().preparation, std::nullopt);
  }
}

// ---- the persist ----------------------------------------------------------------

TEST(SettleThread, OnlyAPendingPreparationIsCleared) {
  struct Case {
    std::optional<std::string> preparation;
    std::optional<std::string> after;
  };
  // The match is exact: another case or a trailing space makes it a different value, which is kept
  // as it stands.
  for (const Case& c : std::vector<Case>{{"pending", std::nullopt},
                                         {"Pending", "Pending"},
                                         {"pending ", "pending "},
                                         {"restoring", "restoring"},
                                         {std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(c.preparation.value_or("<none>"));
    StWorld w;
    ASSERT_NO_FATAL_FAILURE(w.make_project());
    ASSERT_NO_FATAL_FAILURE(w.clone_origin());
    w.put_agent(c.preparation);
    w.settle();
    const workspace::Agent saved = w.on_disk();
    EXPECT_EQ(saved.preparation, c.after);
    // The baseline is stored for each of these values; only the clearing of `preparation` depends
    // on the old one.
    EXPECT_FALSE(saved.baseline_fingerprint.empty());
    // A save must reach the held workspace too, not just the file, or the next save from memory
    // would bring "pending" back.
    EXPECT_EQ(w.in_memory().preparation, c.after);
  }
}

TEST(SettleThread, TheSeedPlansFactsGoToTheProject) {
  StWorld w;
  ASSERT_NO_FATAL_FAILURE(w.make_project());
  ASSERT_NO_FATAL_FAILURE(w.clone_origin());
  // The project folder falls behind origin: its base is behind.
  ASSERT_NO_FATAL_FAILURE(w.push_file("later.txt"));
  // The fetch moves the project's origin/main to the new commit while its own main stays on the
  // first one, which leaves it one commit behind.
  ASSERT_TRUE(sh_ok(git_in(w.project) + "fetch -q origin"));
  w.put_agent();
  w.settle();
  const workspace::Workspace ws = store_testing::read_workspace(w.home);
  ASSERT_EQ(ws.projects.size(), 1u);
  EXPECT_TRUE(ws.projects[0].base_behind_origin);
  EXPECT_FALSE(ws.projects[0].seed_no_local_source);
}

TEST(SettleThread, AnAgentMovedToAnotherCloneIsNotTouched) {
  struct Case {
    const char* name;
    std::function<void(StWorld&)> arrange;
  };
  // The agent's stored clone path is compared with the job's folder as text: ".../a1/." names the
  // same folder as ".../a1" but still counts as another clone.
  const std::vector<Case> cases = {
      {"another clone", [](StWorld& w) { w.put_agent("pending", w.home.path() / "clones" / "a1-moved"); }},
      {"the same folder written otherwise", [](StWorld& w) { w.put_agent("pending", w.clone / "."); }},
      {"no agent any more",
       [](StWorld& w) {
         w.put_agent();
         // Copied out so that the store's guard is dropped at the end of this statement, before
         // the workspace is locked again to put the edited copy back.
         workspace::Workspace ws = *w.state->store().workspace.lock();
         ws.projects[0].agents.clear();
         store_testing::write_workspace(w.home, ws);
         *w.state->store().workspace.lock() = ws;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StWorld w;
    ASSERT_NO_FATAL_FAILURE(w.make_project());
    ASSERT_NO_FATAL_FAILURE(w.clone_origin());
    c.arrange(w);
    const auto before = testing_support::slurp(w.home.primary());
    LogCapture log;
    w.settle();
    EXPECT_EQ(log.matching("INFO thread.settle_persist agent=a1 outcome=superseded").size(), 1u);
    // Comparing the bytes shows that a superseded settle leaves the file alone, rather than
    // writing equal content again.
    EXPECT_EQ(testing_support::slurp(w.home.primary()), before);
  }
}

TEST(SettleThread, ARefusedSaveIsLoggedAndLeavesMemoryAsSaved) {
  StWorld w;
  ASSERT_NO_FATAL_FAILURE(w.make_project());
  ASSERT_NO_FATAL_FAILURE(w.clone_origin());
  w.put_agent();
  // A backup of a newer schema makes every save fail.
  store_testing::put(w.home.backup(), store_testing::with_version(store_testing::sample(1), 3));
  LogCapture log;
  w.settle();
  // The error's wording is left open; the check covers the prefix only.
  const auto failed = log.matching("WARN thread.settle_persist agent=a1 outcome=failed err=");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(w.on_disk().preparation, std::optional<std::string>("pending"));
  const workspace::Agent held = w.in_memory();
  // The new values must not stay in memory when the save fails, or memory and file would disagree
  // about whether the settle is done.
  EXPECT_EQ(held.preparation, std::optional<std::string>("pending"));
  EXPECT_TRUE(held.baseline_fingerprint.empty());
}

TEST(SettleThread, AVanishedCloneOnlyReleasesTheLatch) {
  StWorld w;
  ASSERT_NO_FATAL_FAILURE(w.make_project());
  // The clone is recorded but never created, so the job's working folder does not exist.
  w.put_agent();
  const auto before = testing_support::slurp(w.home.primary());
  LogCapture log;
  w.settle();
  EXPECT_EQ(log.matching("INFO thread.settle agent=a1 outcome=gone").size(), 1u);
  EXPECT_EQ(log.matching("catch_up=").size(), 0u);
  // The agent therefore stays "pending" on disk: with no clone there is neither a baseline nor a
  // result to store.
  EXPECT_EQ(testing_support::slurp(w.home.primary()), before);
}

// ---- the relaunch's release -------------------------------------------------------

TEST(SettleThread, OnlyAReleasedChildIsRespawned) {
  struct Case {
    std::optional<cc::ReleaseOutcome> release;
    std::optional<std::string> respawn_error;
    std::string line;  // expected relaunch lines, joined by "|"
    bool respawned;
  };
  // Each release outcome has its own log word, and a missing engine client logs nothing at all.
  // Only "released" leads to a respawn, since otherwise the old child may still run or there was
  // none to replace.
  const std::vector<Case> cases = {
      {cc::ReleaseOutcome::NotConfirmed, {}, "INFO thread.settle_relaunch agent=a1 release=timeout", false},
      {cc::ReleaseOutcome::NothingToRelease, {}, "INFO thread.settle_relaunch agent=a1 release=not-running", false},
      {std::nullopt, {}, "", false},
      {cc::ReleaseOutcome::Released, "spawnRefused",
       "INFO thread.settle_relaunch agent=a1 release=released|WARN thread.settle_relaunch agent=a1 outcome=failed "
       "err=spawnRefused",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    StWorld w;
    ASSERT_NO_FATAL_FAILURE(w.make_project());
    ASSERT_NO_FATAL_FAILURE(w.clone_origin());
    ASSERT_NO_FATAL_FAILURE(w.push_file("CLAUDE.md"));
    w.put_agent();
    w.release = c.release;
    w.respawn_error = c.respawn_error;
    LogCapture log;
    w.settle();
    std::string joined;
    for (const std::string& line : log.lines()) {
      const std::size_t at = line.find("thread.settle_relaunch");
      if (at == std::string::npos) continue;
      // Drops whatever stands before the level. The character before `at` is a space and `at - 2`
      // is the level's last letter, so rfind finds the space before the level. For "x INFO
      // thread..." `at` is 7, the space is at 1 and the cut starts at 2. With nothing before the
      // level, npos + 1 wraps to 0 and the whole line is kept.
      joined += (joined.empty() ? "" : "|") + line.substr(line.rfind(' ', at - 2) + 1);
    }
    EXPECT_EQ(joined, c.line);
    std::lock_guard lock(w.relaunches->mutex);
    EXPECT_EQ(w.relaunches->respawned.size(), c.respawned ? 1u : 0u);
  }
}

// The engine client's own release, with no engine linked: nothing runs
// there, nothing is respawned.
TEST(SettleThread, TheEngineClientsReleaseWithoutALinkFindsNothingRunning) {
  StWorld w;
  ASSERT_NO_FATAL_FAILURE(w.make_project());
  ASSERT_NO_FATAL_FAILURE(w.clone_origin());
  ASSERT_NO_FATAL_FAILURE(w.push_file(".claude/settings.json"));
  w.put_agent();
  new_thread::SettleSeams seams = w.seams();
  // An empty release selects the engine client's own. The respawn stays the recording one, so an
  // unwanted relaunch would still be seen.
  seams.release = nullptr;
  // Bounds the real release so that the test cannot sit through the default wait.
  seams.release_wait = 300ms;
  LogCapture log;
  w.settle(seams);
  EXPECT_EQ(log.matching("INFO thread.settle_relaunch agent=a1 release=not-running").size(), 1u) << st_all(log);
  std::lock_guard lock(w.relaunches->mutex);
  EXPECT_TRUE(w.relaunches->respawned.empty());
}

// ---- the thread, the latch and the wait of gui_await_settled ----------------------

TEST(SettleThread, TheStarterSettlesOnItsOwnThreadAndWakesTheWaiter) {
  StWorld w;
  ASSERT_NO_FATAL_FAILURE(w.make_project());
  ASSERT_NO_FATAL_FAILURE(w.clone_origin());
  w.put_agent();
  launch_prep::SettleJob job = w.job();
  // StateSettleLatches finds latches by agent id in the state's registry, so the job must carry
  // the one registered there instead of job()'s private latch.
  job.latch = w.state->settle_latches.register_latch("a1");
  new_thread::StateSettleLatches latches(w.state);
  EXPECT_EQ(latches.wait("a2", 10ms), gui::SettleWait::no_latch);

  // `latches` holds the state weakly and adds nothing here, so any rise above this count is the
  // settle thread's hold.
  const long held = w.state.use_count();
  new_thread::SettleThreads starter(w.seams());
  ASSERT_TRUE(starter.spawn_settle(*w.state, std::move(job)));
  EXPECT_EQ(latches.wait("a1", 20s), gui::SettleWait::settled);
  // No polling: the results have to be saved before the latch is set, because a woken waiter reads
  // them at once.
  EXPECT_EQ(w.on_disk().preparation, std::nullopt);
  // The settled latch left the registry: a later launch sees no settle pending.
  EXPECT_FALSE(w.state->settle_latches.holds("a1"));
  // The thread lets go of the state when it ends.
  EXPECT_TRUE(testing_support::eventually([&] { return w.state.use_count() == held; }, 10s));
}

// A ticket wakes whoever waits on its latch and takes its own entry out of
// the registry, but never a newer launch's latch for the same agent.
TEST(SettleThread, ATicketTakesOutOnlyItsOwnLatch) {
  new_thread::SettleLatches latches;
  {
    auto latch = latches.register_latch("a1");
    new_thread::SettleTicket ticket(&latches, "a1", latch);
    std::atomic<int> outcome{-1};
    // Read after the ticket has its copy, so that a later rise can only come from the waiter.
    const long before = latch.use_count();
    std::thread waiter([&] { outcome = static_cast<int>(latches.wait("a1", 20s)); });
    // Released once the waiter holds the latch it found registered.
    EXPECT_TRUE(testing_support::eventually([&] { return latch.use_count() > before; }, 10s));
    // Releasing before the waiter has found the latch would take the entry away first, and the
    // wait would answer `unregistered`.
    ticket.release();
    waiter.join();
    EXPECT_EQ(outcome.load(), static_cast<int>(new_thread::SettleWait::settled));
    EXPECT_FALSE(latches.holds("a1"));
    EXPECT_EQ(latches.wait("a1", 10ms), new_thread::SettleWait::unregistered);
  }
  {
    auto first = latches.register_latch("a1");
    // Held in an optional so that reset() runs the destructor at a chosen moment; this covers the
    // release at the end of a job, where the block above calls release() directly.
    std::optional<new_thread::SettleTicket> ticket(std::in_place, &latches, "a1", first);
    auto second = latches.register_latch("a1");
    ticket.reset();  // the first launch's settle ends after the second launch registered
    {
      // The older latch is still set although its entry was replaced, so those who wait on the
      // first launch are woken.
      std::lock_guard lock(first->mutex);
      EXPECT_TRUE(first->settled);
    }
    ASSERT_TRUE(latches.holds("a1"));
    // Compares pointers: the entry must be the second latch itself.
    EXPECT_EQ(latches.latches.at("a1"), second);
    EXPECT_EQ(latches.wait("a1", 20ms), new_thread::SettleWait::timed_out) << "the newer latch keeps its waiters";
  }
  {
    // A moved-from ticket releases nothing twice; the moved-to one releases.
    auto latch = latches.register_latch("a2");
    new_thread::SettleTicket moved(&latches, "a2", latch);
    { new_thread::SettleTicket taken(std::move(moved)); }
    EXPECT_FALSE(latches.holds("a2"));
    moved.release();
    // The entry left by the block above must survive: a moved-from ticket has neither a registry
    // nor a latch to act on.
    EXPECT_TRUE(latches.holds("a1"));
  }
}

// Other clone work on the agent holds the settle back from the clone, but
// not from its early fetch.
TEST(SettleThread, TheCloneGuardHoldsTheSettleBackButNotItsEarlyFetch) {
  StWorld w;
  ASSERT_NO_FATAL_FAILURE(w.make_project());
  ASSERT_NO_FATAL_FAILURE(w.clone_origin());
  ASSERT_NO_FATAL_FAILURE(w.push_file("later.txt"));
  w.put_agent();
  launch_prep::SettleJob job = w.job();
  // Guard and latch are copied out because the job is moved into the starter.
  const std::shared_ptr<std::mutex> guard = job.clone_guard;
  const std::shared_ptr<new_thread::Latch> latch = job.latch;
  const std::string before = w.head();
  const long users = w.state.use_count();
  LogCapture log;
  // Locked before the thread starts, so the settle cannot get to the clone first.
  std::unique_lock held(*guard);
  new_thread::SettleThreads starter(w.seams());
  ASSERT_TRUE(starter.spawn_settle(*w.state, std::move(job)));
  // The fetch line appears while the guard is held, which proves that the early fetch does not
  // wait for it.
  ASSERT_TRUE(testing_support::eventually(
      [&] { return !log.matching("INFO clone_fetch clone=" + w.clone.string()).empty(); }, 20s));
  // Gives a settle that ignored the guard time to show itself; the checks that follow are for
  // things that must not have happened.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(log.matching("thread.settle").empty());
  EXPECT_EQ(w.head(), before);
  {
    std::lock_guard lock(latch->mutex);
    EXPECT_FALSE(latch->settled);
  }
  held.unlock();
  {
    std::unique_lock lock(latch->mutex);
    // Waits under the latch's mutex with a predicate, so a latch set before this point is seen as
    // well.
    EXPECT_TRUE(latch->changed.wait_for(lock, 20s, [&] { return latch->settled; }));
  }
  EXPECT_EQ(st_catch_up(log), "advanced:1");
  // Lets the thread finish with the state before the test's folders are taken down.
  EXPECT_TRUE(testing_support::eventually([&] { return w.state.use_count() == users; }, 10s));
}

// The project's deferred folders reach the clone after the settle. Restores
// copy by shared extents: the folders live on an XFS volume.
TEST(SettleThread, TheDeferredFoldersAreRestoredAfterwards) {
  if (!testing_support::program_present("mkfs.xfs")) GTEST_SKIP() << "mkfs.xfs is not installed (xfsprogs)";
  StWorld w;
  const fs::path volume = w.home.path() / "xfs";
  const auto xfs = testing_support::image_at(w.home.path(), "mkfs.xfs", "320M", volume);
  if (!xfs->ok) GTEST_SKIP() << xfs->why;
  // All four folders move to the volume, and before make_project, which reads these members. The
  // workspace file stays in the home.
  w.origin = volume / "origin.git";
  w.project = volume / "proj";
  w.clone = volume / "clones" / "a1";
  w.pusher = volume / "pusher";
  ASSERT_NO_FATAL_FAILURE(w.make_project());
  ASSERT_NO_FATAL_FAILURE(w.clone_origin());
  // Changed in the project only and not committed, so node_modules/ is a folder that git does not
  // carry to the clone.
  testing_support::spill(w.project / ".gitignore", ".env\nnode_modules/\n");
  fs::create_directories(w.project / "node_modules" / "left-pad");
  testing_support::spill(w.project / "node_modules" / "left-pad" / "index.js", "module.exports = 1;\n");
  w.put_agent();
  w.settle();
  // settle() returns once the restore has been started, not when it is complete, so the file is
  // polled for.
  EXPECT_TRUE(testing_support::eventually(
      [&] { return fs::exists(w.clone / "node_modules" / "left-pad" / "index.js"); }, 20s));
  // Not part of the baseline: the restore came after it.
  const workspace::Agent saved = w.on_disk();
  EXPECT_EQ(saved.baseline_fingerprint.find("node_modules/left-pad/index.js"), saved.baseline_fingerprint.end());
}

}  // namespace settle_thread_test
