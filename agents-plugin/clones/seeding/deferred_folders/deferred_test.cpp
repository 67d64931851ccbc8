/*
 * Checks how deferred node_modules folders are found, planned and restored, using real folders,
 * git checkouts and mounted volume images. The plain tests cover the walk, the candidate filter,
 * the choice between project and source clones, and the list of steps. The DeferredRestore tests
 * run whole restores on an XFS volume, and one more uses ext4, where cloning has to fail. The
 * restore tests mostly build a source tree, run the restore with short pauses, then compare trees,
 * outcome, log lines and what is left in the staging root. The gate and the busy callback double
 * as hooks: holding the gate stops a restore at a known point, and the callback runs code in the
 * middle of one.
 */
#include "agents-plugin/clones/seeding/deferred_folders/deferred.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/mounts.hpp"
#include "testing/own_home.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace clone_deferred_test {
namespace {

namespace fs = std::filesystem;
using agents::clone::any_deferred_dir_missing;
using agents::clone::find_node_modules_dirs;
using agents::clone::plan_warm_ops;
using agents::clone::resolve_deferred_dirs;
using agents::clone::restore_deferred_dirs;
using agents::clone::RestoreOutcome;
using agents::clone::RestorePauses;
using agents::clone::SeededDir;
using agents::clone::WarmOp;
using testing_support::image_at;
using testing_support::kGit;
using testing_support::program_present;
using testing_support::sh_ok;
using testing_support::sh_quote;
using testing_support::slurp;
using testing_support::spill;

void run(const std::string& line) { ASSERT_TRUE(sh_ok(line)) << line; }

using testing_support::git_in;

// An installed dependency folder at `dir`: folders two levels deep and a
// deeper tree, an executable, a link between packages and a folder with bits
// of its own.
void install_modules(const fs::path& dir, const std::string& tag) {
  // The depths matter to the plan: pkg is at depth 0 and pkg/lib at depth 1, so both are made with
  // mkdir, while pkg/lib/deep is at depth 2 and is cloned whole with er inside it.
  fs::create_directories(dir / "pkg" / "lib" / "deep" / "er");
  spill(dir / "pkg" / "index.js", "module " + tag);
  spill(dir / "pkg" / "lib" / "deep" / "er" / "x.js", std::string(70000, 'x'));
  fs::create_directories(dir / ".bin");
  spill(dir / ".bin" / "tool", "#!/bin/sh\n");
  fs::permissions(dir / ".bin" / "tool", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // The target is relative to .bin, so the same link text also resolves inside a restored copy.
  // tree_of compares this text.
  fs::create_symlink("../pkg/index.js", dir / ".bin" / "index");
  // pkg/lib gets a CreateDir step, so these 0750 bits reach the copy only if that step takes them
  // from the source; the usual 0755 of a new folder would show up as a difference.
  fs::permissions(dir / "pkg" / "lib", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  spill(dir / ".package-lock.json", "{}");
}

// Every entry below `dir`: its path, type and bits, a link's target and a
// file's bytes.
std::vector<std::string> tree_of(const fs::path& dir) {
  // A folder that cannot be opened gives an empty list and no error, so two missing folders
  // compare equal. A caller that needs the folder to exist has to check that separately.
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // lstat describes a link itself; stat would report the type and bits of its target and hide a
    // link that was copied as a file.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // The mask keeps the file type and the nine permission bits and drops setuid, setgid and
    // sticky. The number is printed in decimal: a regular file with mode 0750 is 0100750, shown as
    // 33256.
    std::string line = fs::relative(it->path(), dir).string() + " " + std::to_string(st.st_mode & 0170777);
    if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(it->path()).string();
    else if (S_ISREG(st.st_mode)) line += " " + slurp(it->path());
    out.push_back(line);
  }
  // Directory order can differ between a tree and its copy, so the lines are sorted before they
  // are compared.
  std::ranges::sort(out);
  return out;
}

// Hidden names are included, and a folder that cannot be opened gives an empty list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) out.push_back(entry.path().filename().string());
  std::ranges::sort(out);
  return out;
}

// The pid of a child that has exited and been reaped: no such process now.
pid_t dead_pid() {
  // The wait is what frees the pid: an exited child that nobody has reaped stays a zombie and
  // still counts as an existing process. The child leaves with _exit so that it does not run the
  // exit handlers or flush the buffered output it shares with the test process.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// A quick rhythm for tests: the batches of the real one, short pauses.
RestorePauses quick() { return RestorePauses{200, std::chrono::milliseconds(1), std::chrono::milliseconds(1), 5}; }

// With this answer a pause is over after its fixed part, and no busy sleeps follow.
bool never_busy() { return false; }

// Three of the folders made here must stay unreported because of what lies above them: target,
// .git and __pycache__ are not entered. The node_modules inside node_modules/a is missing from the
// result too, since a recorded folder is not searched further.
TEST(DeferredFind, FindsNodeModulesOutsideOtherHeavyFoldersAndGit) {
  testing_support::TempDir dir;
  const fs::path root = dir.path();
  for (const char* rel : {"node_modules/a/node_modules", "packages/web/node_modules/x", "target/x/node_modules",
                          ".git/node_modules", "src/__pycache__/node_modules", "outside/node_modules"}) {
    fs::create_directories(root / rel);
  }
  spill(root / "packages" / "node_modules", "a file, not a folder");  // files are not folders
  fs::create_directory_symlink(root / "outside", root / "linked");    // links are not followed

  std::vector<fs::path> found = find_node_modules_dirs(root);
  std::ranges::sort(found);
  EXPECT_EQ(found, (std::vector<fs::path>{"node_modules", "outside/node_modules", "packages/web/node_modules"}));
}

// The project's own folders first; a source clone adds only what the project
// lacks, from git's ignored entries, never a quoted or otherwise heavy one.
TEST(DeferredResolve, TakesTheProjectsFoldersThenWhatSourcesAddOnce) {
  // The project supplies two folders and the sibling one more, so three are expected. Each path
  // the sibling shares with the project is kept once, with the project as its source.
  testing_support::OwnHome home;
  testing_support::TempDir dir;
  testing_support::LogCapture log;
  const fs::path project = dir.path() / "project";
  fs::create_directories(project / "node_modules");
  fs::create_directories(project / "packages" / "web" / "node_modules");
  fs::create_directories(project / "target" / "x" / "node_modules");

  const fs::path sibling = dir.path() / "sibling";
  run(std::string(kGit) + " init -q " + sh_quote(sibling));
  spill(sibling / ".gitignore", "node_modules/\ntarget/\n");
  // The last name has bytes outside ASCII, which git prints quoted and escaped by default. That
  // puts it on the path that warns and skips instead of giving a fourth folder.
  for (const char* rel : {"packages/web", "apps/api", "\xc3\xa9t\xc3\xa9"}) {
    fs::create_directories(sibling / rel / "node_modules");
    // The tracked file makes git look inside the folder, so node_modules is listed as an entry of
    // its own.
    spill(sibling / rel / "main.js", "x");
    spill(sibling / rel / "node_modules" / "dep.js", "x");
  }
  fs::create_directories(sibling / "node_modules");
  spill(sibling / "node_modules" / "dep.js", "x");
  // Ignored by git as well, but below a name on the deferral list, so it must not appear in the
  // result.
  fs::create_directories(sibling / "target" / "y" / "node_modules");
  spill(sibling / "target" / "y" / "node_modules" / "dep.js", "x");
  run(git_in(sibling) + "add -A && " + git_in(sibling) + "commit -qm s");

  const fs::path not_a_repo = dir.path() / "plain";
  fs::create_directories(not_a_repo / "lib" / "node_modules");

  // A later checkout adds nothing: only the first checkout's folders are taken.
  const fs::path later = dir.path() / "later";
  run(std::string(kGit) + " init -q " + sh_quote(later));
  spill(later / ".gitignore", "node_modules/\n");
  fs::create_directories(later / "tools" / "node_modules");
  spill(later / "tools" / "main.js", "x");
  spill(later / "tools" / "node_modules" / "dep.js", "x");
  run(git_in(later) + "add -A && " + git_in(later) + "commit -qm l");

  // The order of the sources is part of the test: the plain folder is passed over because it is no
  // checkout, the sibling is the first checkout and wins, and neither the later checkout nor the
  // missing path may add anything.
  const std::vector<SeededDir> dirs =
      resolve_deferred_dirs(project, {not_a_repo, sibling, later, dir.path() / "gone"});
  // The project's two folders come in directory order, which is not fixed, so they are sorted
  // before the comparison. The min keeps the slice valid if fewer came back, as the size is
  // asserted only afterwards.
  std::vector<SeededDir> own(dirs.begin(), dirs.begin() + std::min<std::size_t>(dirs.size(), 2));
  std::ranges::sort(own, {}, &SeededDir::rel);
  EXPECT_EQ(own, (std::vector<SeededDir>{{"node_modules", project}, {"packages/web/node_modules", project}}));
  ASSERT_EQ(dirs.size(), 3u);
  EXPECT_EQ(dirs[2], (SeededDir{"apps/api/node_modules", sibling}));
  // The count of one shows that only the sibling had a quoted path to report.
  EXPECT_EQ(log.matching("[vantory] WARN base seed: skipping quoted ignored path in " + sibling.string()).size(), 1u);

  // The checkout's ignored folders as git lists them: a node_modules.bak is not one.
  fs::create_directories(later / "node_modules.bak");
  spill(later / "node_modules.bak" / "x.js", "x");
  spill(later / ".gitignore", "node_modules/\nnode_modules.bak/\n");
  // The plain folder comes first again, so the answer has to be the checkout behind it. The
  // folders keep the trailing '/' that git prints; removing it is the job of
  // deferred_dir_candidates.
  const auto ignored = agents::clone::ignored_node_modules({not_a_repo, later});
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->checkout, later);
  EXPECT_EQ(ignored->folders, std::vector<std::string>{"tools/node_modules/"});
  EXPECT_FALSE(agents::clone::ignored_node_modules({not_a_repo, dir.path() / "gone"}));
}

// Which candidates a clone defers: a deferral-list component anywhere drops
// one, a name merely beginning like one does not; the skip set and OS
// clutter drop one; one trailing '/' goes.
TEST(DeferredResolve, CandidatesOutsideTheDeferralListAndTheSkipSet) {
  struct Row {
    std::vector<std::string> candidates;
    std::set<std::string, std::less<>> skip;
    std::vector<std::string> kept;
  };
  // In the second row "node_modules/" matches the skip entry "node_modules", so the slash goes
  // before the skip set is asked. In the last row "/" becomes empty and is dropped, and Thumbs.dbx
  // stays because a clutter name must match as a whole.
  const std::vector<Row> rows = {
      {{"a/.next/node_modules/", ".nextjs/node_modules/", "target", "x/__pycache__/y"}, {}, {".nextjs/node_modules"}},
      {{"node_modules/", "web/node_modules"}, {"node_modules"}, {"web/node_modules"}},
      {{"node_modules/"}, {}, {"node_modules"}},
      {{"/", "", "pkg/.DS_Store", "Thumbs.db", "desk/Desktop.ini", "node_modules/Thumbs.dbx"},
       {},
       {"node_modules/Thumbs.dbx"}},
  };
  for (const Row& r : rows) EXPECT_EQ(agents::clone::deferred_dir_candidates(r.candidates, r.skip), r.kept);
}

// The steps: folders of the first two levels made, everything else cloned
// whole, in one pass over the tree.
TEST(DeferredPlan, MakesTheFirstTwoLevelsAndClonesTheRestWhole) {
  testing_support::TempDir dir;
  install_modules(dir.path() / "node_modules", "p");
  auto ops = plan_warm_ops(dir.path() / "node_modules");
  ASSERT_TRUE(ops.has_value());
  std::vector<std::string> shown;
  for (const WarmOp& op : *ops)
    shown.push_back((op.kind == WarmOp::Kind::CreateDir ? "mkdir " : "clone ") + op.rel.string());
  std::ranges::sort(shown);
  // The folder being planned has no step of its own, and er and x.js are missing because the
  // single clone of pkg/lib/deep brings them along. The link .bin/index is a clone step like a
  // file.
  EXPECT_EQ(shown, (std::vector<std::string>{"clone .bin/index", "clone .bin/tool", "clone .package-lock.json",
                                             "clone pkg/index.js", "clone pkg/lib/deep", "mkdir .bin", "mkdir pkg",
                                             "mkdir pkg/lib"}));
  // A folder's own step comes before those of its entries.
  const auto at = [&](const std::string& rel) {
    // An entry that is not found would give the size of the list as its position. The comparison
    // above has already shown that the entries asked for here are present.
    return std::ranges::find(*ops, fs::path(rel), &WarmOp::rel) - ops->begin();
  };
  // The order is needed when the steps are applied: CreateDir makes one level only, and a clone
  // needs its parent folder to exist.
  EXPECT_LT(at("pkg"), at("pkg/lib"));
  EXPECT_LT(at("pkg/lib"), at("pkg/lib/deep"));

  // A missing folder is an error and not an empty plan, which would look the same as an empty
  // node_modules.
  EXPECT_FALSE(plan_warm_ops(dir.path() / "missing").has_value());
}

// Restores on an XFS volume, where files can share extents.
class DeferredRestore : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the tests below can rely on the
  // volume being mounted. The sibling folder is not made here; a test that uses it creates it.
  void SetUp() override {
    if (!program_present("mkfs.xfs")) GTEST_SKIP() << "mkfs.xfs is not installed (Debian package xfsprogs)";
    xfs_ = image_at(dir_.path(), "mkfs.xfs", "320M", dir_.path() / "xfs");
    if (!xfs_->ok) GTEST_SKIP() << xfs_->why;
    fs::create_directories(clone_ / ".git");
    fs::create_directories(project_);
  }

  fs::path staging_root() const { return clone_ / ".git" / "vantory-restore"; }

  testing_support::OwnHome home_;
  testing_support::TempDir dir_;
  // Members are destroyed in reverse order, so the mount goes before the temporary folder that
  // holds its image and mount point. Keep it declared after dir_.
  std::unique_ptr<testing_support::Mount> xfs_;
  // The three paths are built from dir_ when the fixture is constructed, before SetUp mounts the
  // volume, so nothing may be created under them until then.
  fs::path project_ = dir_.path() / "xfs" / "project";
  fs::path sibling_ = dir_.path() / "xfs" / "sibling";
  fs::path clone_ = dir_.path() / "xfs" / "clone";
  testing_support::LogCapture log_;
};

TEST_F(DeferredRestore, PutsEveryMissingFolderInPlaceAndLeavesNoStaging) {
  install_modules(project_ / "node_modules", "root");
  install_modules(project_ / "packages" / "web" / "node_modules", "web");
  install_modules(sibling_ / "apps" / "api" / "node_modules", "api");
  // Two different sources in one call show that each folder is read from its own source and not
  // from a common one.
  const std::vector<SeededDir> dirs = {{"node_modules", project_},
                                       {"packages/web/node_modules", project_},
                                       {"apps/api/node_modules", sibling_}};
  EXPECT_TRUE(any_deferred_dir_missing(dirs, clone_));

  EXPECT_EQ(restore_deferred_dirs(dirs, clone_, nullptr, never_busy, quick()), RestoreOutcome::Complete);
  for (const SeededDir& d : dirs) {
    SCOPED_TRACE(d.rel);
    EXPECT_EQ(tree_of(clone_ / d.rel), tree_of(d.source / d.rel));
    struct stat st {};
    // Equal trees are not enough here: two missing folders compare equal, and a link to the source
    // would list the same entries. This proves a real folder in the clone.
    ASSERT_EQ(::lstat((clone_ / d.rel).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
  EXPECT_FALSE(any_deferred_dir_missing(dirs, clone_));
  EXPECT_FALSE(fs::exists(staging_root()));
  // The log names each folder by its last component only, which is why the same name stands there
  // three times. The pattern ends before the duration, as that varies.
  EXPECT_EQ(log_.matching("[vantory] INFO deferred_restore dst=" + clone_.string() +
                          " dirs=[node_modules,node_modules,node_modules] dur_ms=")
                .size(),
            1u);

  // Again: everything is there, nothing is copied or logged.
  spill(project_ / "node_modules" / "pkg" / "index.js", "changed in the project");
  log_.take();
  EXPECT_EQ(restore_deferred_dirs(dirs, clone_, nullptr, never_busy, quick()), RestoreOutcome::Complete);
  // The source now differs, yet the clone keeps its old text: a folder is restored when it is
  // missing, not when its contents are out of date.
  EXPECT_EQ(slurp(clone_ / "node_modules" / "pkg" / "index.js"), "module root");
  EXPECT_TRUE(log_.take().empty());
  EXPECT_FALSE(fs::exists(staging_root()));
}

// Leftovers of dead processes and of the folders restored now go; whatever
// else is in the staging root stays.
TEST_F(DeferredRestore, SweepsStaleStagingAndKeepsWhatIsNotStaging) {
  install_modules(project_ / "node_modules", "p");
  const std::string dead = std::to_string(dead_pid());
  // A staging name is the folder's name, a pid and a number, joined by '-'. The three with the
  // dead pid go, also the one whose own name contains dashes. Pid 1 is alive, so other-1-7 stays,
  // but node_modules-1-9 goes because node_modules is restored now. other-x-1 has no numeric pid
  // and other-1- no number, so neither counts as staging.
  for (const std::string& name :
       std::vector<std::string>{"node_modules-" + dead + "-3", "other-" + dead + "-0", "other-1-7", "node_modules-1-9",
                                "dash-ed-name-" + dead + "-2", "other-x-1", "other-1-"}) {
    fs::create_directories(staging_root() / name / "half");
    spill(staging_root() / name / "half" / "file", "partial");
  }
  spill(staging_root() / "notes.txt", "mine");

  EXPECT_EQ(restore_deferred_dirs({{"node_modules", project_}}, clone_, nullptr, never_busy, quick()),
            RestoreOutcome::Complete);
  // The staging root itself survives here because these entries keep it from being empty.
  EXPECT_EQ(names_in(staging_root()), (std::vector<std::string>{"notes.txt", "other-1-", "other-1-7", "other-x-1"}));
  EXPECT_EQ(slurp(staging_root() / "notes.txt"), "mine");
  EXPECT_EQ(tree_of(clone_ / "node_modules"), tree_of(project_ / "node_modules"));
}

// While one restore of a clone runs, another of the same clone gives up at
// once; the first one finishes.
TEST_F(DeferredRestore, ASecondRestoreOfTheSameCloneIsIncomplete) {
  install_modules(project_ / "node_modules", "p");
  const std::vector<SeededDir> dirs = {{"node_modules", project_}};
  std::mutex gate;
  std::unique_lock held(gate);  // the first restore waits for the gate with its slot taken
  // Starts as a value the test does not expect, so a result that was never stored cannot pass as
  // Complete.
  std::atomic<RestoreOutcome> first{RestoreOutcome::Failed};
  std::thread runner([&] { first = restore_deferred_dirs(dirs, clone_, &gate, never_busy, quick()); });
  // The staging root appears once the first restore has its slot, so it serves as the signal to go
  // on. The wait is at most 500 times 10 ms, about five seconds.
  for (int i = 0; i < 500 && !fs::exists(staging_root()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(staging_root()));

  // No gate is passed, because this thread already holds it and locking it again here would be
  // undefined. The call must come back on its own while the first restore is still stuck.
  EXPECT_EQ(restore_deferred_dirs(dirs, clone_, nullptr, never_busy, quick()), RestoreOutcome::Incomplete);
  EXPECT_FALSE(fs::exists(clone_ / "node_modules"));
  // The gate has to be free before the join; the other way round the two threads would wait for
  // each other forever.
  held.unlock();
  runner.join();
  EXPECT_EQ(first.load(), RestoreOutcome::Complete);
  EXPECT_EQ(tree_of(clone_ / "node_modules"), tree_of(project_ / "node_modules"));
}

// The gate is free during every pause, and a caller that stays busy holds a
// pause for at most its cap.
TEST_F(DeferredRestore, PausesReleaseTheGateAndBusyWaitsAreCapped) {
  fs::create_directories(project_ / "node_modules");
  // Each file at the top level is one clone step, so 450 files make two full batches of 200 and a
  // rest of 50 that is followed by no pause.
  for (int i = 0; i < 450; ++i) spill(project_ / "node_modules" / ("f" + std::to_string(i)), "x");
  std::mutex gate;
  int busy_calls = 0;
  bool gate_free = true;
  const auto busy = [&] {
    ++busy_calls;
    // The restore runs on the test's own thread, and try_lock by a thread that already owns the
    // mutex is undefined, so another thread has to probe it. The join makes gate_free readable
    // afterwards without a race.
    std::thread([&] {
      if (gate.try_lock()) gate.unlock();
      else gate_free = false;
    }).join();
    // Never reports idle, so only the cap of five sleeps can end a pause.
    return true;
  };
  EXPECT_EQ(restore_deferred_dirs({{"node_modules", project_}}, clone_, &gate, busy, quick()),
            RestoreOutcome::Complete);
  EXPECT_EQ(busy_calls, 10);  // two pauses (after steps 200 and 400), five sleeps each
  EXPECT_TRUE(gate_free);
  EXPECT_EQ(names_in(clone_ / "node_modules").size(), 450u);
}

// The clone removed while a folder is being copied: the restore ends there,
// and nothing is put back where the clone was.
TEST_F(DeferredRestore, ACloneRemovedMidRestoreEndsIt) {
  fs::create_directories(project_ / "node_modules");
  // 250 steps pass the batch size of 200 once, so there is one pause in the middle of the copy,
  // with 50 steps still to do.
  for (int i = 0; i < 250; ++i) spill(project_ / "node_modules" / ("f" + std::to_string(i)), "x");
  install_modules(project_ / "later" / "node_modules", "later");

  struct Case {
    const char* what;
    std::vector<SeededDir> dirs;
    RestoreOutcome outcome;
  };
  // The second case shows that a refusal is remembered: the clone disappears just the same, but
  // the outcome stays Failed and does not fall back to Incomplete.
  const std::vector<Case> cases = {
      {"nothing failed before",
       {{"node_modules", project_}, {"later/node_modules", project_}},
       RestoreOutcome::Incomplete},
      {"a refused folder before", {{"../escape", project_}, {"node_modules", project_}}, RestoreOutcome::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(clone_ / ".git");
    log_.take();
    // The busy test is called only during pauses, which makes it a hook that runs after step 200.
    // It answers false so that the restore goes on at once and has to notice the loss itself.
    const auto remove_clone_now = [&] {
      fs::remove_all(clone_);
      return false;
    };
    EXPECT_EQ(restore_deferred_dirs(c.dirs, clone_, nullptr, remove_clone_now, quick()), c.outcome);
    EXPECT_FALSE(fs::exists(clone_));
    EXPECT_EQ(
        log_.matching("[vantory] INFO deferred_restore_aborted dst=" + clone_.string() + " reason=dest-gone").size(),
        1u);
    // The blank after deferred_restore keeps this pattern from matching the
    // deferred_restore_aborted line that was just expected.
    EXPECT_TRUE(log_.matching("INFO deferred_restore dst=").empty());
  }
}

// Outcomes that need no copy to go wrong, and writes that would leave the
// clone through a link.
TEST_F(DeferredRestore, RefusalsAndMissingPiecesHaveTheirOutcomes) {
  install_modules(project_ / "node_modules", "p");
  install_modules(project_ / "packages" / "web" / "node_modules", "web");
  // Lies on the same volume as the clone, so a clone call that followed a link there would succeed
  // and be noticed.
  const fs::path elsewhere = dir_.path() / "xfs" / "elsewhere";
  const std::string dead = std::to_string(dead_pid());

  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<SeededDir> dirs;
    RestoreOutcome outcome;
    std::string log;  // a line expected, when not empty
  };
  // The unsafe path starts inside the clone, but node_modules/.. is the clone itself and the next
  // .. leaves it, so looking at the first component alone would not be enough.
  const std::vector<Case> cases = {
      {"no clone", [&] { fs::remove_all(clone_); }, {{"node_modules", project_}}, RestoreOutcome::Incomplete, ""},
      {"nothing to restore", [] {}, {}, RestoreOutcome::Complete, ""},
      {"a source without the folder", [] {}, {{"node_modules", dir_.path() / "xfs" / "nowhere"}},
       RestoreOutcome::Incomplete, ""},
      {"an unsafe relative path", [] {}, {{"node_modules/../../out", project_}}, RestoreOutcome::Failed,
       "[vantory] WARN deferred_restore: refusing unsafe relpath"},
      {"a clone without .git", [&] { fs::remove_all(clone_ / ".git"); }, {{"node_modules", project_}},
       RestoreOutcome::Incomplete, "[vantory] WARN deferred_restore staging root create failed dst=" + clone_.string()},
      {"a staging root that is a link",
       [&] {
         // Named like the staging folder of a dead process: a sweep that went through the link
         // would delete it, and the check for a non-empty folder below would fail.
         fs::create_directories(elsewhere / ("node_modules-" + dead + "-1"));
         fs::create_directory_symlink(elsewhere, clone_ / ".git" / "vantory-restore");
       },
       {{"node_modules", project_}}, RestoreOutcome::Incomplete,
       "[vantory] WARN deferred_restore staging root create failed dst=" + clone_.string()},
      {"a parent folder that is a link",
       [&] {
         fs::create_directories(elsewhere);
         spill(elsewhere / "keep", "theirs");
         fs::create_directories(clone_ / "packages");
         fs::create_directory_symlink(elsewhere, clone_ / "packages" / "web");
       },
       {{"packages/web/node_modules", project_}}, RestoreOutcome::Failed,
       "[vantory] WARN deferred_restore_failed dst=" + clone_.string() + " dir=packages/web/node_modules"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh clone. remove_all deletes a link and not its target, so the
    // folder the links lead to needs its own removal.
    fs::remove_all(clone_);
    fs::remove_all(elsewhere);
    fs::create_directories(clone_ / ".git");
    c.arrange();
    log_.take();
    EXPECT_EQ(restore_deferred_dirs(c.dirs, clone_, nullptr, never_busy, quick()), c.outcome);
    // An empty text means that no line is checked, not that nothing may be logged.
    if (!c.log.empty()) {
      EXPECT_EQ(log_.matching(c.log).size(), 1u) << c.log;
    }
    EXPECT_FALSE(fs::exists(clone_ / "node_modules"));
    EXPECT_FALSE(fs::exists(elsewhere / "node_modules"));  // nothing written through a link
    if (fs::exists(elsewhere)) {
      EXPECT_FALSE(names_in(elsewhere).empty());  // nor removed through one
    }
    // Allows three endings: the clone is gone, the staging root was removed, or the link planted
    // by the test is still there untouched.
    EXPECT_TRUE(!fs::exists(clone_) || !fs::exists(staging_root()) || fs::is_symlink(staging_root()));
  }
}

// A volume that cannot share extents fails the restore: there is no cp here.
TEST(DeferredRestoreExt4, AVolumeThatCannotCloneFails) {
  testing_support::OwnHome home;
  testing_support::TempDir dir;
  testing_support::LogCapture log;
  auto ext4 = image_at(dir.path(), "mkfs.ext4", "64M", dir.path() / "ext4");
  if (!ext4->ok) GTEST_SKIP() << ext4->why;
  const fs::path project = dir.path() / "ext4" / "project";
  const fs::path clone = dir.path() / "ext4" / "clone";
  install_modules(project / "node_modules", "p");
  fs::create_directories(clone / ".git");

  // The source can be read and the plan succeeds, so the failure comes from the first clone call:
  // ext4 files cannot share extents.
  EXPECT_EQ(restore_deferred_dirs({{"node_modules", project}}, clone, nullptr, never_busy, quick()),
            RestoreOutcome::Failed);
  EXPECT_FALSE(fs::exists(clone / "node_modules"));
  // The staging root must go after a failure too, not only after a published folder.
  EXPECT_FALSE(fs::exists(clone / ".git" / "vantory-restore"));
  // The tree needs several clone steps, but one line is expected: the first failed step ends the
  // folder.
  EXPECT_EQ(log.matching("[vantory] WARN deferred_restore op failed: clonefile ").size(), 1u);
  EXPECT_EQ(log.matching("[vantory] WARN deferred_restore_failed dst=" + clone.string() + " dir=node_modules").size(),
            1u);
}

}  // namespace
}  // namespace clone_deferred_test
