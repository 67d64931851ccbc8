/*
 * Runs the kick's body directly on the test's thread, so its effects can be checked as soon as it
 * returns. The fixture gives project and fallback different packages under node_modules and leaves
 * the clone without that folder. Each test then looks at two things: which files reached the
 * clone, and which of the two claim sets still holds the key.
 */
#include "agents-plugin/agents/creation/managed_base/restore_kick.hpp"

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/mounts.hpp"
#include "testing/own_home.hpp"
#include "testing/temp_dir.hpp"

namespace restore_kick_test {
namespace {

namespace fs = std::filesystem;
using managed_base::DeferredRestoreKick;

void rk_put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  testing_support::spill(path, bytes);
}

bool rk_in(const thread_gate::KeySet& set, const std::string& key) {
  std::lock_guard lock(set->mutex);
  return set->keys.contains(key);
}

// Restores copy by shared extents: the folders live on an XFS volume.
class DeferredRestoreKickBody : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::program_present("mkfs.xfs")) GTEST_SKIP() << "mkfs.xfs is not installed (xfsprogs)";
    xfs_ = testing_support::image_at(dir_.path(), "mkfs.xfs", "320M", dir_.path() / "xfs");
    if (!xfs_->ok) GTEST_SKIP() << xfs_->why;
    rk_put(project / "node_modules" / "left-pad" / "index.js", "module.exports = 1;\n");
    rk_put(fallback / "node_modules" / "dep" / "index.js", "1\n");
    fs::create_directories(clone / ".git");
  }
  // Unmounts before the temporary folder around the mount point is removed.
  void TearDown() override { xfs_.reset(); }

  // Builds the kick as its starter would hand it over. In resolve mode the plan stays empty and
  // the key is already marked in `pending`, which the body relies on when it releases the mark.
  DeferredRestoreKick kick(bool resolve_here) {
    DeferredRestoreKick k;
    k.fallbacks = {fallback};
    k.clone = clone;
    k.project = project;
    if (!resolve_here) k.plan = {{"node_modules", project}};
    k.key = "a1";
    k.restores = restores;
    k.pending = pending;
    k.resolve_here = resolve_here;
    // No pause between batches, to keep the tests quick.
    k.pauses.between_batches = std::chrono::milliseconds(0);
    if (resolve_here) thread_gate::try_claim_restore(pending, "a1");
    return k;
  }

  testing_support::OwnHome home_;
  testing_support::TempDir dir_{"restore-kick"};
  std::unique_ptr<testing_support::Mount> xfs_;
  fs::path project = dir_.path() / "xfs" / "project";
  fs::path fallback = dir_.path() / "xfs" / "fallback";
  fs::path clone = dir_.path() / "xfs" / "clone";
  thread_gate::KeySet restores = thread_gate::make_key_set();
  thread_gate::KeySet pending = thread_gate::make_key_set();
};

TEST_F(DeferredRestoreKickBody, AReadyPlanIsRestoredAndOnlyTheRestoreClaimGoes) {
  // With a ready plan `resolve_here` is false, so even a Done restore must leave this mark alone.
  thread_gate::try_claim_restore(pending, "a1");  // another kick's search mark is not this one's
  managed_base::run_deferred_restore_kick(kick(false));
  EXPECT_TRUE(fs::exists(clone / "node_modules" / "left-pad" / "index.js"));
  EXPECT_FALSE(rk_in(restores, "a1"));
  EXPECT_TRUE(rk_in(pending, "a1"));
}

TEST_F(DeferredRestoreKickBody, ResolvingTakesTheProjectAndFallbacksWhenAFallbackHasWhatTheCloneLacks) {
  // The fallback's missing node_modules opens the way, yet the file checked is the project's.
  managed_base::run_deferred_restore_kick(kick(true));
  EXPECT_TRUE(fs::exists(clone / "node_modules" / "left-pad" / "index.js"));
  EXPECT_FALSE(rk_in(restores, "a1"));
  EXPECT_FALSE(rk_in(pending, "a1"));
}

TEST_F(DeferredRestoreKickBody, ResolvingWithNothingMissingRestoresNothingAndKeepsTheMark) {
  // Whole folders are compared: node_modules exists in the clone, so the plan stays empty although
  // left-pad is absent.
  rk_put(clone / "node_modules" / "dep" / "index.js", "1\n");  // the fallback's folder is there already
  managed_base::run_deferred_restore_kick(kick(true));
  EXPECT_FALSE(fs::exists(clone / "node_modules" / "left-pad"));
  EXPECT_TRUE(rk_in(pending, "a1"));
  EXPECT_FALSE(rk_in(restores, "a1"));
}

TEST_F(DeferredRestoreKickBody, ABusyClaimDoesNothingAndLetsGoOfTheSearchMark) {
  for (const bool resolve : {false, true}) {
    SCOPED_TRACE(resolve ? "resolving" : "ready plan");
    // Stands in for a restore already running for the same clone.
    thread_gate::try_claim_restore(restores, "a1");
    managed_base::run_deferred_restore_kick(kick(resolve));
    EXPECT_FALSE(fs::exists(clone / "node_modules"));
    EXPECT_TRUE(rk_in(restores, "a1"));
    // In the first round the mark was never set; in the second `kick` set it and the busy branch
    // released it.
    EXPECT_EQ(rk_in(pending, "a1"), false);
    // Frees the key so the next round's claim starts from the same state.
    thread_gate::release_restore(restores, "a1");
  }
}

TEST_F(DeferredRestoreKickBody, ACloneRemovedBeforeTheRestoreCountsAsDone) {
  auto k = kick(true);
  k.plan.clear();
  // The absent clone lacks the fallback's folder, so a plan is made; the restore then answers Done
  // before copying, which releases the mark.
  fs::remove_all(clone);
  // The fallback's folder is missing from a clone that is not there at all.
  managed_base::run_deferred_restore_kick(std::move(k));
  EXPECT_FALSE(fs::exists(clone));
  EXPECT_FALSE(rk_in(pending, "a1"));
  EXPECT_FALSE(rk_in(restores, "a1"));
}

}  // namespace
}  // namespace restore_kick_test
