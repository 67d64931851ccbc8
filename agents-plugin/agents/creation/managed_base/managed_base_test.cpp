// A managed base's first checkout against real git (a bare origin, offline
// and empty origins), and the restore kick of a clone's deferred folders.
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/managed_base/managed_base.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/mounts.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace managed_base_test {

namespace fs = std::filesystem;
using testing_support::git_in;
using testing_support::sh_ok;
using testing_support::sh_out;
using testing_support::sh_quote;

// Writes a file, making its folders.
void mb_put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  testing_support::spill(path, bytes);
}

// One state, one base mutex and one temporary folder per test. Members are built from top to
// bottom, so `app` must stand before the `state` made from it.
struct BaseWorld {
  testing_support::OwnHome home;
  testing_support::TempDir dir{"vantory-base"};
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  std::shared_ptr<std::mutex> guard = std::make_shared<std::mutex>();

  BaseWorld() { state->life_cycle.timings.base_git.network.timeout = std::chrono::seconds(10); }

  // A bare origin whose main branch holds one commit with README.
  fs::path origin_with_commit() {
    // The folder names are fixed, so call this once per world: a second commit of the same README
    // would find no change and fail.
    const fs::path work = dir.path() / "seed-work";
    const fs::path bare = dir.path() / "origin.git";
    EXPECT_TRUE(sh_ok(std::string(testing_support::kGit) + " init -q -b main " + sh_quote(work)));
    mb_put(work / "README", "hello\n");
    EXPECT_TRUE(sh_ok(git_in(work) + "add README && " + git_in(work) + "commit -qm one"));
    EXPECT_TRUE(sh_ok(std::string(testing_support::kGit) + " clone -q --bare " + sh_quote(work) + " " + sh_quote(bare)));
    return bare;
  }
  // A managed base: a repository without a commit whose origin is `url`.
  fs::path base_with_origin(const std::string& url) {
    // `git init` leaves HEAD without a commit, which is what lets the seeding get past its HEAD
    // check. Adding the remote does not contact it, so `url` may point at nothing.
    const fs::path base = dir.path() / "base";
    EXPECT_TRUE(sh_ok(std::string(testing_support::kGit) + " init -q " + sh_quote(base)));
    EXPECT_TRUE(sh_ok(git_in(base) + "remote add origin " + sh_quote(std::string_view(url))));
    return base;
  }
  void seed(const fs::path& base, bool managed = true, bool first = true) {
    // The sibling list is empty, so the origin can only be the one the base already has.
    managed_base::seed_managed_base_if_needed(*state, guard, managed, first, base, {});
  }
};

// Runs the seeding twice on one base: the first call must check out, the second must see the
// resolved HEAD and stop.
TEST(ManagedBase, AFirstLaunchChecksOutOriginsBranchAndLeavesACheckoutAlone) {
  BaseWorld w;
  const fs::path base = w.base_with_origin(w.origin_with_commit().string());
  testing_support::LogCapture log;
  w.seed(base);
  // The base was initialised without naming a branch, so `main` has to come from the origin,
  // whatever git's default is.
  EXPECT_EQ(sh_out(git_in(base) + "rev-parse --abbrev-ref HEAD"), "main");
  EXPECT_EQ(testing_support::slurp(base / "README"), "hello\n");
  EXPECT_EQ(log.matching("INFO base_materialize project=").size(), 1u);

  // With HEAD verifying, nothing is fetched or checked out again.
  testing_support::spill(base / "README", "edited\n");
  // A repeated checkout could put "hello" back or log a second line; the edited text and the
  // unchanged count of one rule out both.
  w.seed(base);
  EXPECT_EQ(testing_support::slurp(base / "README"), "edited\n");
  EXPECT_EQ(log.matching("base_materialize").size(), 1u);
}

// The two origins stop the seeding at different steps: the unreachable one at the fetch, the empty
// one after a fetch that succeeds but brings no branch to choose.
TEST(ManagedBase, OfflineAndBranchlessOriginsAreOnlyWarned) {
  struct Case {
    const char* name;
    bool empty_origin;  // an origin without branches, else one that cannot be reached
    const char* line;
  };
  for (const Case& c : {Case{"offline", false, "`git fetch` exited non-zero (no remote or offline)"},
                        Case{"branchless", true, "no default branch resolved after fetch"}}) {
    SCOPED_TRACE(c.name);
    // A fresh world for each case, because the base's folder name is fixed.
    BaseWorld w;
    std::string url = (w.dir.path() / "missing.git").string();
    if (c.empty_origin) {
      // The same path serves both cases; only here does a repository come to exist at it.
      EXPECT_TRUE(sh_ok(std::string(testing_support::kGit) + " init -q --bare " + sh_quote(std::string_view(url))));
    }
    const fs::path base = w.base_with_origin(url);
    testing_support::LogCapture log;
    w.seed(base);
    EXPECT_EQ(log.matching(std::string("WARN base materialize skipped for ") + base.string() + ": " + c.line).size(), 1u)
        << testing::PrintToString(log.lines());
    // HEAD still does not resolve, so a later launch would try the seeding again.
    EXPECT_FALSE(sh_ok(git_in(base) + "rev-parse -q --verify HEAD"));
  }
}

// The test holds the base mutex itself, so a call that tried to take it would hang instead of
// returning.
TEST(ManagedBase, NothingHappensAndNoGuardIsTakenUnlessAManagedFirstLaunch) {
  BaseWorld w;
  const fs::path base = w.base_with_origin(w.origin_with_commit().string());
  std::unique_lock held(*w.guard);
  for (const auto& [managed, first] : {std::pair{false, true}, std::pair{true, false}}) {
    // Runs on another thread, because locking a std::mutex that the calling thread already owns is
    // undefined. Each pair lacks just one of the two conditions.
    auto call = std::async(std::launch::async, [&, managed = managed, first = first] { w.seed(base, managed, first); });
    const bool returned = call.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "managed=" << managed << " first=" << first;
    // A call stuck on the mutex has to be let through, or the wait below would never end and the
    // failure would not be reported.
    if (!returned) held.unlock();
    call.wait();
    // Taken again so that the second pair also meets a held mutex.
    if (!held.owns_lock()) held.lock();
  }
  // The origin is reachable and has a commit, so an unresolved HEAD shows that neither call
  // seeded.
  EXPECT_FALSE(sh_ok(git_in(base) + "rev-parse -q --verify HEAD"));
}

// Polls because the restore runs on a detached thread that cannot be joined: every 20 ms for up to
// 20 s, about 1000 looks. False means the time ran out.
bool mb_test_wait_for(const fs::path& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Restores copy by shared extents: the folders live on an XFS volume.
class RestoreKick : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the tool or the mount the tests are skipped, not failed.
    if (!testing_support::program_present("mkfs.xfs")) GTEST_SKIP() << "mkfs.xfs is not installed (xfsprogs)";
    xfs_ = testing_support::image_at(w.dir.path(), "mkfs.xfs", "320M", w.dir.path() / "xfs");
    if (!xfs_->ok) GTEST_SKIP() << xfs_->why;
  }
  // The volume is mounted inside the temporary folder, so it must go before `w` removes that
  // folder. After a skip the pointer may still be null, and the reset does nothing.
  void TearDown() override { xfs_.reset(); }

  BaseWorld w;
  std::unique_ptr<testing_support::Mount> xfs_;
  // All three folders share one volume, since extents cannot be shared across file systems. The
  // paths are built from `w`, which must be declared first.
  fs::path project = w.dir.path() / "xfs" / "project";
  fs::path sibling = w.dir.path() / "xfs" / "sibling";
  fs::path clone = w.dir.path() / "xfs" / "clone";
};

TEST_F(RestoreKick, AMissingFolderIsRestoredAndAClonesCompleteListStartsNothing) {
  mb_put(project / "node_modules" / "left-pad" / "index.js", "module.exports = 1;\n");
  fs::create_directories(clone / ".git");

  // No list and no siblings: the plan comes from the project folder alone, and no search mark is
  // taken.
  auto kicked = managed_base::maybe_kick_deferred_restore(*w.state, "a1", project, clone, {}, {}, false);
  ASSERT_TRUE(kicked) << kicked.error();
  EXPECT_TRUE(*kicked);
  EXPECT_TRUE(mb_test_wait_for(clone / "node_modules" / "left-pad" / "index.js"));

  // Every deferred folder is there now: no thread.
  const std::vector<agents::clone::SeededDir> dirs{{"node_modules", project / "node_modules"}};
  // The answer depends only on the clone's folders, so it does not matter whether the first thread
  // has released its claim yet.
  auto again = managed_base::maybe_kick_deferred_restore(*w.state, "a1", project, clone, {}, dirs, true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(RestoreKick, SiblingsAreSearchedOncePerAgent) {
  // The project stays empty, so its own list gives no plan and the sibling search is the way left.
  fs::create_directories(project);
  ASSERT_TRUE(sh_ok(std::string(testing_support::kGit) + " init -q " + sh_quote(sibling)));
  testing_support::spill(sibling / ".gitignore", "node_modules/\n");
  mb_put(sibling / "node_modules" / "dep" / "index.js", "1\n");
  fs::create_directories(clone / ".git");

  auto first = managed_base::maybe_kick_deferred_restore(*w.state, "a2", project, clone, {sibling}, {}, false);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  EXPECT_TRUE(mb_test_wait_for(clone / "node_modules" / "dep" / "index.js"));
  // Makes the folder missing again, so that the second search has something to restore.
  fs::remove_all(clone / "node_modules");

  // A search whose restore was done lets go of its mark: the next kick searches again.
  const auto search_released = [&] {
    // The kick's thread changes this set, so it is read under the set's mutex.
    std::lock_guard lock(w.state->gates.restore_pending->mutex);
    return !w.state->gates.restore_pending->keys.contains("a2");
  };
  // The mark goes only after the copying ends, later than the file appears. A kick made before
  // that would fail to claim and answer false.
  ASSERT_TRUE(testing_support::eventually(search_released, std::chrono::seconds(10)));
  auto second = managed_base::maybe_kick_deferred_restore(*w.state, "a2", project, clone, {sibling}, {}, false);
  ASSERT_TRUE(second);
  EXPECT_TRUE(*second);
  EXPECT_TRUE(mb_test_wait_for(clone / "node_modules" / "dep" / "index.js"));
  ASSERT_TRUE(testing_support::eventually(search_released, std::chrono::seconds(10)));

  // A search that finds nothing missing keeps its mark: a later kick without a list searches no more.
  auto third = managed_base::maybe_kick_deferred_restore(*w.state, "a2", project, clone, {sibling}, {}, false);
  ASSERT_TRUE(third);
  // True although nothing is missing: the caller only starts the search, and its thread finds that
  // out.
  EXPECT_TRUE(*third);
  auto fourth = managed_base::maybe_kick_deferred_restore(*w.state, "a2", project, clone, {sibling}, {}, false);
  ASSERT_TRUE(fourth);
  // No wait is needed before this call: the third thread keeps the mark, so the claim fails
  // whether or not it has finished.
  EXPECT_FALSE(*fourth);
}

}  // namespace managed_base_test
