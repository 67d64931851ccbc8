/*
 * Runs the clone jobs against real git repositories in temporary folders, with an in-memory life
 * cycle that records the calls made to it. The recorded events carry held=yes or held=no, which
 * lets the tests check both the order of the steps and which of them happen under the agent's
 * clone guard. Captured log lines and the files on disk supply the rest of the evidence. Some
 * cases need root or an XFS image and are skipped where these are not available. The refresh tests
 * wait for background threads by polling a condition rather than sleeping for a fixed time.
 */
#include "agents-plugin/clones/seeding/clone_jobs/jobs.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/clones/bootstrap/clone_create/create.hpp"
#include "agents-plugin/clones/seeding/clone_jobs/memory_life_cycle.hpp"
#include "agents-plugin/clones/seeding/spare_refresh/spare_refresh.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/mounts.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace clone_jobs_test {
namespace {

namespace fs = std::filesystem;
using agents::clone::CloneMode;
using agents::clone::create_clone;
using agents::clone::eager_clone_job;
using agents::clone::EagerCloneJob;
using clone_jobs_support::MemoryLifeCycle;
using testing_support::kGit;
using testing_support::sh_ok;
using testing_support::sh_out;
using testing_support::sh_quote;
using testing_support::slurp;
using testing_support::spill;

std::string g(const fs::path& dir) { return std::string(kGit) + " -C " + sh_quote(dir) + " "; }

// A fatal assertion returns from this helper alone: the calling test is marked failed but carries
// on with its next line.
void run(const std::string& line) { ASSERT_TRUE(sh_ok(line)) << line; }

void put(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  spill(file, bytes);
}

// Looks at the entry itself without following links, so a dangling link counts as present, unlike
// in the job's own check.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// A bare origin at `origin` whose commit ignores ".env" and "node_modules/",
// and `project` cloned from it.
void origin_and_project(const fs::path& origin, const fs::path& project) {
  // The seed is an ordinary repository beside the origin, needed because a bare one has no working
  // tree to commit from.
  const fs::path seed = origin.string() + "-seed";
  run(std::string(kGit) + " init -q " + sh_quote(seed));
  // Ignored files never reach the origin, so a clone can hold a .env or node_modules only if
  // something copied it from the project folder.
  put(seed / ".gitignore", ".env\nnode_modules/\n");
  put(seed / "README", "one\n");
  // The project is cloned from the bare repository, so its origin remote is that path, which the
  // tests later expect in the agent's clone.
  run(g(seed) + "add -A && " + g(seed) + "commit -qm one && " + std::string(kGit) + " clone -q --bare " +
      sh_quote(seed) + " " + sh_quote(origin) + " && " + std::string(kGit) + " clone -q " + sh_quote(origin) + " " +
      sh_quote(project));
}

// One agent "a1" of project "p1", its eager clone pending.
class EagerClone : public ::testing::Test {
 protected:
  void SetUp() override { make(dir_.path()); }

  // Separate from SetUp so that a test can lay out everything again under another base. It resets
  // the paths and life_, but leaves job_.claimed_spare as it was.
  void make(const fs::path& base) {
    origin_ = base / "origin.git";
    job_.agent_id = "a1";
    job_.project_id = "p1";
    job_.project_folder = base / "project";
    job_.clone_path = base / "projects" / "p-p1" / "a-a1";
    job_.clone_parent = base / "projects" / "p-p1";
    origin_and_project(origin_, job_.project_folder);
    life_.pending_eager = {"a1"};
  }

  // Gives an empty string when nothing was recorded, so a comparison fails plainly instead of
  // reading past the end.
  std::string last_event() {
    const auto events = life_.copy_events();
    return events.empty() ? "" : events.back();
  }

  // Ends in held=no because the spare is built after the guard is released. It reads job_ when
  // called, so it follows a changed project folder or clone parent.
  std::string spare_build_event() const {
    return "maybe_build_spare_at managed=no project=p1 folder=" + job_.project_folder.string() +
           " parent=" + job_.clone_parent->string() + " held=no";
  }

  // Members are built in this order, so the home is in place before the folders, the life cycle
  // and the log capture, and it is the last to go.
  testing_support::OwnHome home_;
  testing_support::TempDir dir_;
  fs::path origin_;
  EagerCloneJob job_;
  MemoryLifeCycle life_{"a1"};
  testing_support::LogCapture log_;
};

TEST_F(EagerClone, BuildsTheCloneUnderTheGuardAndTheSpareAfterIt) {
  eager_clone_job(life_, job_);

  EXPECT_EQ(sh_out(g(job_.clone_path) + "remote get-url origin"), origin_.string());
  EXPECT_EQ(slurp(job_.clone_path / "README"), "one\n");
  const auto lines = log_.matching("eager_clone_provisioned");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[vantory] INFO eager_clone_provisioned agent=a1 claimed=false dur_ms="))
      << lines[0];
  // The whole sequence is compared, so an extra or misplaced call fails as well. The cold-build
  // mark ends while the guard is held, because it is destroyed when provisioning returns; the
  // restore and the spare come after, with held=no.
  EXPECT_EQ(life_.copy_events(),
            (std::vector<std::string>{
                "take_pending_eager_clone a1 was=yes held=yes",
                "seed_managed_base managed=no missing=yes project=" + job_.project_folder.string() +
                    " siblings=0 held=yes",
                "cold_build p1 held=yes",
                "cold_build_end p1 held=yes",
                "try_claim_restore a1 claimed=yes held=no",
                "release_restore a1 held=no",
                spare_build_event(),
            }));
  // Nothing may linger: a leftover mark or claim would mean that a step was begun and not ended.
  EXPECT_TRUE(life_.pending_eager.empty());
  EXPECT_TRUE(life_.cold_builds.empty());
  EXPECT_TRUE(life_.restore_claims.empty());
}

TEST_F(EagerClone, AnAgentRemovedFirstGetsNoCloneYetTheSpareIsBuilt) {
  life_.pending_eager.clear();
  eager_clone_job(life_, job_);

  EXPECT_EQ(log_.matching("eager_clone"),
            std::vector<std::string>{"[vantory] INFO eager_clone_aborted agent=a1 reason=removed-before-publish"});
  EXPECT_FALSE(present(job_.clone_path));
  // Just two events: with no clone on disk the job does not even try to claim the restore, yet it
  // still reaches the spare.
  EXPECT_EQ(life_.copy_events(), (std::vector<std::string>{"take_pending_eager_clone a1 was=no held=yes",
                                                           spare_build_event()}));
}

TEST_F(EagerClone, AFailedCreationLogsItsWholeChainAndLeavesNoClone) {
  // A regular file stands where a parent folder is needed, so creating the folder fails even for
  // root, which a permission bit would not ensure.
  const fs::path blocker = dir_.path() / "blocker";
  spill(blocker, "a file where the clone folder would go");
  job_.clone_path = blocker / "p-p1" / "a-a1";

  eager_clone_job(life_, job_);

  // The system's own error text varies, so the fixed part is matched as a prefix and the rest is
  // only required not to be empty.
  const std::string head = "[vantory] WARN eager clone provision failed: create clone parent dir " +
                           (blocker / "p-p1").string() + ": ";
  const auto lines = log_.matching("eager clone provision failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(head)) << lines[0];
  EXPECT_GT(lines[0].size(), head.size()) << "the system's error is part of the line";
  EXPECT_TRUE(log_.matching("eager_clone_provisioned").empty());
  EXPECT_FALSE(present(job_.clone_path));
  EXPECT_EQ(slurp(blocker), "a file where the clone folder would go");
  EXPECT_TRUE(life_.events_of("try_claim_restore").empty());
  // Only clone_path was moved below the blocker; clone_parent still names the usual folder, so the
  // expected event is unchanged.
  EXPECT_EQ(last_event(), spare_build_event());
  // The failure returns early from provisioning, and the mark has to be dropped on that path too.
  EXPECT_TRUE(life_.cold_builds.empty());
}

// The agent took the project's spare, which was made before the project
// gained a ".env": only a pending reset has it refreshed before the agent
// uses it, and a spare that cannot be trusted is replaced by a new clone.
TEST_F(EagerClone, AClaimedSpareWithAPendingResetIsRefreshedBeforeUse) {
  // The first two flags set the scene, the last two say what must come of it: the spare is kept
  // and refreshed, or discarded and built anew. With neither, it is used as it stands.
  struct Case {
    const char* name;
    bool pending_reset;
    bool other_origin;
    bool refreshed;
    bool rebuilt;
  };
  const Case cases[] = {
      {"a pending reset", true, false, true, false},
      {"no pending reset", false, false, false, false},
      {"a pending reset of a spare of another origin", true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder and life cycle, since the clone and events of the case before
    // would otherwise count in this one.
    testing_support::TempDir dir;
    MemoryLifeCycle life("a1");
    make(dir.path());
    // make() fills the fixture's life_, not this local one, so the pending clone has to be entered
    // here as well.
    life.pending_eager = {"a1"};
    if (c.pending_reset) life.pending_spare_resets = {"a1"};
    job_.claimed_spare = true;
    ASSERT_TRUE(create_clone(job_.project_folder, job_.clone_path, CloneMode::Spare).has_value());
    // A spare whose origin differs from the project's is the one that cannot be trusted.
    if (c.other_origin) run(g(job_.clone_path) + "remote set-url origin /srv/elsewhere.git");
    // Written after the spare was made, so the spare lacks it: finding it in the clone later
    // proves a refresh or a new copy.
    put(job_.project_folder / ".env", "KEY=new\n");
    // Takes out what the setup logged, so that the counts below concern the job alone.
    log_.take();

    eager_clone_job(life, job_);

    EXPECT_EQ(log_.matching("spare_config_refreshed").size(), c.refreshed ? 1u : 0u);
    EXPECT_EQ(log_.matching("reason=origin_conflict").size(), c.rebuilt ? 1u : 0u);
    EXPECT_EQ(present(job_.clone_path / ".env"), c.refreshed || c.rebuilt);  // a new copy carries it too
    // For the third case this shows that the clone is a new one: the spare pointed at
    // /srv/elsewhere.git, and the rebuilt clone has the project's origin again.
    EXPECT_EQ(sh_out(g(job_.clone_path) + "remote get-url origin"),
              c.other_origin && !c.rebuilt ? "/srv/elsewhere.git" : origin_.string());
    // The trailing space keeps cold_build_end events out of the count. A refreshed or untouched
    // spare is already on disk, so the job takes no mark; a discarded one leaves the path missing,
    // which gives one.
    EXPECT_EQ(life.events_of("cold_build ").size(), c.rebuilt ? 1u : 0u);
    // The reset is used up by the job; in the case without one, the set was empty from the start.
    EXPECT_TRUE(life.pending_spare_resets.empty());
    const auto lines = log_.matching("eager_clone_provisioned");
    ASSERT_EQ(lines.size(), 1u);
    // The flag comes from the job's input, so it reads true even when the claimed spare was
    // replaced.
    EXPECT_NE(lines[0].find(" claimed=true "), std::string::npos) << lines[0];
  }
}

// A spare to be discarded that cannot be removed (its parent immutable, so
// neither the move to trash nor the removal of the folder itself works) is
// emptied but stays: it must not be taken for the agent's clone.
TEST_F(EagerClone, ASpareThatCouldNotBeDiscardedIsNotTakenForTheClone) {
  if (::geteuid() != 0) GTEST_SKIP() << "chattr +i needs root";
  job_.claimed_spare = true;
  life_.pending_spare_resets = {"a1"};
  ASSERT_TRUE(create_clone(job_.project_folder, job_.clone_path, CloneMode::Spare).has_value());
  run(g(job_.clone_path) + "remote set-url origin /srv/elsewhere.git");
  // An immutable folder lets no entry be removed or renamed, even by root, but files inside its
  // subfolders can still be deleted. That is how the spare ends up emptied yet present.
  run("chattr +i " + sh_quote(*job_.clone_parent));
  agents::clone::EagerJobOptions options;
  // Zero pauses keep the test from waiting in real time while the removal fails.
  options.create.pauses = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  log_.take();

  eager_clone_job(life_, job_, options);
  // Cleared before the first fatal assertion, which could return early and leave the temporary
  // folder impossible to delete.
  run("chattr -i " + sh_quote(*job_.clone_parent));

  const auto failed = log_.matching("spare_discard_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].starts_with("[vantory] WARN spare_discard_failed dst=" + job_.clone_path.string() +
                                    " reason=origin_conflict err=remove clone dir "))
      << failed[0];
  EXPECT_TRUE(log_.matching("spare_discarded").empty());
  EXPECT_EQ(log_.matching("eager clone provision failed"),
            std::vector<std::string>{
                "[vantory] WARN eager clone provision failed: the discarded spare could not be removed"});
  EXPECT_TRUE(log_.matching("eager_clone_provisioned").empty());
  EXPECT_FALSE(present(job_.clone_path / "README")) << "what was left is no clone";
  // The job gave up before it reached the cold-build mark, so the remains were not built upon.
  EXPECT_TRUE(life_.events_of("cold_build ").empty());
  EXPECT_EQ(last_event(), spare_build_event());
}

// The deferred folders come after the guard is released, on a volume that
// shares extents; a restore already claimed for the agent is not repeated.
TEST(EagerCloneRestore, TheRestoreFollowsTheGuardsReleaseUnlessClaimedAlready) {
  if (!testing_support::program_present("mkfs.xfs")) GTEST_SKIP() << "mkfs.xfs is not installed (package xfsprogs)";
  for (const bool claimed_before : {false, true}) {
    SCOPED_TRACE(claimed_before ? "claimed before" : "free");
    testing_support::OwnHome home;
    testing_support::TempDir dir;
    // Declared after dir, so it is destroyed before the folder that holds its image and mount
    // point.
    const auto xfs = testing_support::image_at(dir.path(), "mkfs.xfs", "320M", dir.path() / "xfs");
    if (!xfs->ok) GTEST_SKIP() << xfs->why;
    const fs::path base = dir.path() / "xfs";
    EagerCloneJob job;
    job.agent_id = "a1";
    job.project_id = "p1";
    job.project_folder = base / "project";
    job.clone_path = base / "projects" / "p-p1" / "a-a1";
    // clone_parent is left unset on purpose, which is why the last event reads parent=none.
    job.managed_base = true;
    origin_and_project(base / "origin.git", job.project_folder);
    // Ignored by git, so its presence in the clone can only come from the restore, not from the
    // checkout.
    put(job.project_folder / "node_modules" / "pkg" / "index.js", "module.exports = 1;\n");
    MemoryLifeCycle life("a1");
    life.pending_eager = {"a1"};
    if (claimed_before) life.restore_claims = {"a1"};

    eager_clone_job(life, job);

    EXPECT_EQ(present(job.clone_path / "node_modules" / "pkg" / "index.js"), !claimed_before);
    EXPECT_TRUE(present(job.clone_path / "README"));
    const auto events = life.copy_events();
    // Index 1 because the pending clone is taken first; at() throws instead of reading past the
    // end if the job stopped early.
    EXPECT_EQ(events.at(1), "seed_managed_base managed=yes missing=yes project=" + job.project_folder.string() +
                                " siblings=0 held=yes");
    if (claimed_before) {
      EXPECT_EQ(life.events_of("try_claim_restore"), std::vector<std::string>{"try_claim_restore a1 claimed=no held=no"});
      EXPECT_TRUE(life.events_of("release_restore").empty());
      // The claim was there before the job and belongs to someone else, so the job must leave it
      // in place.
      EXPECT_EQ(life.restore_claims, std::set<std::string>{"a1"});
    } else {
      EXPECT_EQ(life.events_of("try_claim_restore"),
                std::vector<std::string>{"try_claim_restore a1 claimed=yes held=no"});
      EXPECT_EQ(life.events_of("release_restore"), std::vector<std::string>{"release_restore a1 held=no"});
      EXPECT_TRUE(life.restore_claims.empty());
    }
    // The spare comes last in both cases: a refused claim skips only the restore.
    EXPECT_EQ(events.back(), "maybe_build_spare_at managed=yes project=p1 folder=" + job.project_folder.string() +
                                 " parent=none held=no");
  }
}

// origin's default branch reaches the folders: each available project's in
// turn at start-up, a new project's on a thread of its own.
TEST(BaseRefresh, FetchesOriginsBranchIntoEachFolder) {
  testing_support::OwnHome home;
  testing_support::TempDir dir;
  const fs::path origin = dir.path() / "origin.git";
  const fs::path a = dir.path() / "a";
  const fs::path b = dir.path() / "b";
  origin_and_project(origin, a);
  run(std::string(kGit) + " clone -q " + sh_quote(origin) + " " + sh_quote(b));
  const fs::path writer = dir.path() / "writer";
  run(std::string(kGit) + " clone -q " + sh_quote(origin) + " " + sh_quote(writer));
  // Publishes a new commit to the origin and returns its hash. The push names main, so the seed
  // repository's branch must have that name.
  const auto push = [&](const std::string& text) {
    put(writer / "README", text);
    run(g(writer) + "commit -qam more && " + g(writer) + "push -q origin main");
    return sh_out(g(writer) + "rev-parse HEAD");
  };
  // Reads the remote-tracking ref, which moves on a fetch without the checked-out files changing.
  const auto fetched = [](const fs::path& folder) { return sh_out(g(folder) + "rev-parse origin/main"); };
  testing_support::LogCapture log;

  const std::string second = push("two\n");
  // b is passed before a so that the log lines below prove the order given is kept. The call runs
  // on this thread, so the results can be read at once.
  agents::clone::spawn_startup_base_refresh({b.string(), a.string()});
  EXPECT_EQ(fetched(a), second);
  EXPECT_EQ(fetched(b), second);
  const auto lines = log.matching("INFO base_fetch project=");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("[vantory] INFO base_fetch project=" + b.string() + " ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("[vantory] INFO base_fetch project=" + a.string() + " ")) << lines[1];

  const std::string third = push("three\n");
  ASSERT_TRUE(agents::clone::spawn_base_refresh(a));
  // Two lines came from the start-up pass, so the third marks the background fetch. The ref is
  // read only after this wait, since the thread is detached.
  EXPECT_TRUE(testing_support::eventually([&] { return log.matching("INFO base_fetch project=").size() == 3; }));
  EXPECT_EQ(fetched(a), third);
  // Only a was refreshed the second time, so b must still show the earlier commit.
  EXPECT_EQ(fetched(b), second);
}

// The remote spare refreshes: each project's pass in turn, then the life
// cycle let go by the thread.
TEST(RemoteSpareRefresh, EachPassRunsInOrderAndTheThreadLetsTheLifeCycleGo) {
  auto host = std::make_shared<MemoryLifeCycle>();
  auto closed = std::make_shared<MemoryLifeCycle>();
  const std::weak_ptr<MemoryLifeCycle> host_seen = host;
  const std::weak_ptr<MemoryLifeCycle> closed_seen = closed;
  // The threads hold the only other reference; the test keeps a second one to read the events.
  ASSERT_TRUE(agents::clone::spawn_host_spare_refresh(host, "h1", {"p1", "p2", "p3"}));
  ASSERT_TRUE(agents::clone::spawn_spare_refresh_after_close(closed, "h2", "p9"));
  // A count of 1 means that the thread has dropped its reference, so the event lists are complete
  // when they are read.
  EXPECT_TRUE(testing_support::eventually([&] { return host.use_count() == 1 && closed.use_count() == 1; }));
  EXPECT_EQ(host->copy_events(), (std::vector<std::string>{"remote_spare_pass h1 p1", "remote_spare_pass h1 p2",
                                                           "remote_spare_pass h1 p3"}));
  EXPECT_EQ(closed->copy_events(), std::vector<std::string>{"remote_spare_pass h2 p9"});
  // With the test's own references gone, the weak pointers expire only if nothing else kept a life
  // cycle alive.
  host.reset();
  closed.reset();
  EXPECT_TRUE(host_seen.expired());
  EXPECT_TRUE(closed_seen.expired());
}

}  // namespace
}  // namespace clone_jobs_test
