// A local project's spare on real git repositories (a bare origin, the
// project cloned from it) in a folder of the test's own: what runs before the
// spare is touched, the build, the ref sync from the project, the warm with
// build-output folders (never node_modules), its failures, its pauses for
// cold builds and a claim in the middle of it.
#include "agents-plugin/agents/hosts/spares/local_spare.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/hosts/spares/tree_copy.hpp"
#include "agents-plugin/clones/paths/clone_git/git_runner.hpp"
#include "agents-plugin/clones/seeding/spare_refresh/spare_refresh.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace spares {
namespace {

namespace fs = std::filesystem;
using testing_support::git_in;
using testing_support::kGit;
using testing_support::sh_ok;
using testing_support::sh_out;
using testing_support::sh_quote;
using testing_support::spill;

bool ls_test_present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Every path below `root` whose name carries the warm's staging mark.
std::vector<fs::path> ls_warming_leftovers(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().native().find(".vantory-warming") != std::string::npos) out.push_back(it->path());
  }
  return out;
}

std::size_t ls_files_below(const fs::path& root) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) ++n;
  }
  return n;
}

void ls_lay_files(const fs::path& dir, int n) {
  fs::create_directories(dir);
  for (int i = 0; i < n; ++i) spill(dir / ("f" + std::to_string(i) + ".o"), "object " + std::to_string(i));
}

// A bare origin with README and web/index.js on "main", the project cloned
// from it, and the folder the spare goes into.
struct SpareRig {
  testing_support::TempDir dir{"vantory-spare"};
  fs::path seed = dir.path() / "seed";
  fs::path origin = dir.path() / "origin.git";
  fs::path project = dir.path() / "app";
  fs::path spare = dir.path() / "clones" / ".spare-p1";
  std::mutex guard;
  thread_gate::ColdBuildCounts counts = std::make_shared<thread_gate::ColdBuildCountsData>();
  SpareOptions options;

  SpareRig() {
    EXPECT_TRUE(sh_ok(std::string(kGit) + " init -q " + sh_quote(seed)));
    fs::create_directories(seed / "web");
    spill(seed / "README", "one\n");
    spill(seed / "web" / "index.js", "x\n");
    spill(seed / ".gitignore", "target/\nnode_modules/\n.next/\n.gradle/\n");
    EXPECT_TRUE(sh_ok(git_in(seed) + "add -A && " + git_in(seed) + "commit -qm one && " + std::string(kGit) +
                      " clone -q --bare " + sh_quote(seed) + " " + sh_quote(origin) + " && " + std::string(kGit) +
                      " clone -q " + sh_quote(origin) + " " + sh_quote(project)));
    fs::create_directories(spare.parent_path());
    // Short pauses; the 200-copy batch stays.
    options.warm.between_batches = std::chrono::milliseconds(1);
    options.warm.busy_sleep = std::chrono::milliseconds(10);
    options.warm.busy_sleeps = 3000;
    options.index_settle = std::chrono::milliseconds(0);
  }
  void run(bool require_head = false) { run_at(spare, require_head); }
  void run_at(std::optional<fs::path> at, bool require_head = false) {
    maybe_build_spare_at(guard, require_head, "p1", project, counts, at, options);
  }
  std::string commit_to_origin(std::string_view text) {
    spill(seed / "README", text);
    EXPECT_TRUE(sh_ok(git_in(seed) + "commit -qam more && " + git_in(seed) + "push -q " + sh_quote(origin) +
                      " main"));
    return sh_out(git_in(origin) + "rev-parse main");
  }
};

TEST(LocalSpare, TheDefaultsAreTheRealLimits) {
  const SpareOptions options;
  for (const agents::clone::RestorePauses& p : {options.warm, options.restore}) {
    EXPECT_EQ(p.batch_steps, 200u);
    EXPECT_EQ(p.between_batches, std::chrono::milliseconds(15));
    EXPECT_EQ(p.busy_sleep, std::chrono::milliseconds(150));
    EXPECT_EQ(p.busy_sleeps, 200u);  // 30 s of waiting for cold builds at most
  }
  EXPECT_EQ(options.ref_sync.timeout, std::chrono::seconds(10));
  EXPECT_EQ(options.ref_sync.grace, std::chrono::seconds(1));
  EXPECT_EQ(options.ref_sync.stdout_cap, 8388608u);
  EXPECT_EQ(options.ref_sync.stderr_cap, 8388608u);
  EXPECT_FALSE(options.ref_sync.keep_stderr_tail);
  EXPECT_FALSE(options.ref_sync.end_on_stdout_overflow);
  EXPECT_EQ(options.index_settle, std::chrono::seconds(1));
}

TEST(LocalSpare, WhatRunsBeforeTheSpareIsTouched) {
  struct Case {
    const char* name;
    std::function<void(SpareRig&)> set_up;
    bool require_head = false;
    bool give_spare = true;
    std::vector<std::string> wanted;  // the log lines' starts, in order
  };
  std::optional<thread_gate::ColdBuildGuard> cold;
  const Case cases[] = {
      {"no .git: not even the fetch", [](SpareRig& r) { fs::remove_all(r.project / ".git"); }, false, true, {}},
      {"a managed base without a commit",
       [](SpareRig& r) {
         fs::remove_all(r.project);
         ASSERT_TRUE(sh_ok(std::string(kGit) + " init -q " + sh_quote(r.project) + " && " + git_in(r.project) +
                           "remote add origin " + sh_quote(r.origin)));
       },
       true, true, {}},
      {"a cold build in flight",
       [&](SpareRig& r) { cold.emplace(r.counts, "p1"); },
       false, true,
       {"[vantory] INFO spare_build_deferred project=p1 reason=cold-build-in-flight", "[vantory] INFO base_fetch "}},
      {"no spare folder", [](SpareRig&) {}, false, false, {"[vantory] INFO base_fetch "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpareRig rig;
    c.set_up(rig);
    testing_support::LogCapture log;
    rig.run_at(c.give_spare ? std::optional<fs::path>(rig.spare) : std::nullopt, c.require_head);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), c.wanted.size()) << testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.wanted[i])) << lines[i];
    EXPECT_FALSE(ls_test_present(rig.spare));
    EXPECT_TRUE(fs::is_empty(rig.spare.parent_path()));
    cold.reset();
  }
}

std::int64_t ls_mtime_seconds(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

TEST(LocalSpare, BuildsAndWarmsThenOnlyRefreshesWhatExists) {
  SpareRig rig;
  rig.options.index_settle = SpareOptions{}.index_settle;
  ls_lay_files(rig.project / "target" / "deep", 2);
  spill(rig.project / "target" / "a.o", "a");
  ls_lay_files(rig.project / "web" / ".next", 1);
  ls_lay_files(rig.project / "node_modules" / "pkg", 3);
  ls_lay_files(rig.project / "node_modules" / "pkg" / "target", 1);  // not entered
  {
    testing_support::LogCapture log;
    rig.run();
    const auto built = log.matching("INFO spare_built dst=" + rig.spare.string() + " dur_ms=");
    EXPECT_EQ(built.size(), 1u) << testing::PrintToString(log.lines());
    const auto synced = log.matching("INFO clone_ref_synced clone=" + rig.spare.string() + " branch=main dur_ms=");
    EXPECT_EQ(synced.size(), 1u) << testing::PrintToString(log.lines());
    const auto warmed = log.matching("INFO spare_warmed dst=" + rig.spare.string() + " dirs=[");
    ASSERT_EQ(warmed.size(), 1u) << testing::PrintToString(log.lines());
    EXPECT_TRUE(warmed[0].find("dirs=[target,.next] ") != std::string::npos ||
                warmed[0].find("dirs=[.next,target] ") != std::string::npos)
        << warmed[0];
  }
  EXPECT_EQ(testing_support::slurp(rig.spare / "README"), "one\n");
  // The index was written after its files' second: a reset reads their times.
  EXPECT_GT(ls_mtime_seconds(rig.spare / ".git" / "index"), ls_mtime_seconds(rig.spare / "web" / "index.js"));
  EXPECT_EQ(sh_out(git_in(rig.spare) + "status --porcelain"), "");
  EXPECT_EQ(testing_support::slurp(rig.spare / "target" / "a.o"), "a");
  EXPECT_EQ(ls_files_below(rig.spare / "target"), 3u);
  EXPECT_EQ(ls_files_below(rig.spare / "web" / ".next"), 1u);
  EXPECT_TRUE(ls_warming_leftovers(rig.spare).empty());
  const std::string stamp = testing_support::slurp(rig.spare / ".git" / "vantory-last-fetch");
  EXPECT_FALSE(stamp.empty());
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;

  // Later: origin moved on, the project's target changed, a new .gradle.
  const std::string head = rig.commit_to_origin("two\n");
  spill(rig.project / "target" / "a.o", "changed");
  ls_lay_files(rig.project / ".gradle", 1);
  fs::remove(rig.spare / ".git" / "vantory-last-fetch");
  {
    testing_support::LogCapture log;
    rig.run();
    EXPECT_TRUE(log.matching("spare_built").empty()) << testing::PrintToString(log.lines());
    EXPECT_EQ(log.matching("INFO clone_ref_synced clone=").size(), 1u) << testing::PrintToString(log.lines());
    const auto warmed = log.matching("INFO spare_warmed dst=" + rig.spare.string() + " dirs=[.gradle] dur_ms=");
    EXPECT_EQ(warmed.size(), 1u) << testing::PrintToString(log.lines());
  }
  EXPECT_EQ(sh_out(git_in(rig.spare) + "rev-parse refs/remotes/origin/main"), head);
  EXPECT_TRUE(ls_test_present(rig.spare / ".git" / "vantory-last-fetch"));
  EXPECT_EQ(testing_support::slurp(rig.spare / "target" / "a.o"), "a");  // never merged or refreshed
}

TEST(LocalSpare, ARefSyncThatCannotBeDoneLeavesTheCarriedRef) {
  struct Case {
    const char* name;
    std::function<void(SpareRig&)> break_it;
    std::string warn;  // the WARN expected, "" for none
  };
  const Case cases[] = {
      {"the project lost origin/main",
       [](SpareRig& r) {
         ASSERT_TRUE(sh_ok(git_in(r.project) + "remote remove origin"));
         r.commit_to_origin("two\n");
       },
       ": local ref sync from base failed (base has no origin/main?) — leaving carried ref"},
      {"a detached spare that names no branch",
       [](SpareRig& r) {
         ASSERT_TRUE(sh_ok(git_in(r.spare) + "checkout -q --detach && " + git_in(r.spare) + "remote remove origin"));
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpareRig rig;
    rig.run();
    ASSERT_TRUE(ls_test_present(rig.spare));
    c.break_it(rig);
    const std::string carried = sh_out(git_in(rig.spare) + "rev-parse -q --verify refs/remotes/origin/main");
    fs::remove(rig.spare / ".git" / "vantory-last-fetch");
    testing_support::LogCapture log;
    rig.run();
    EXPECT_TRUE(log.matching("clone_ref_synced").empty()) << testing::PrintToString(log.lines());
    const auto warned = log.matching("local ref sync");
    if (c.warn.empty()) {
      EXPECT_TRUE(warned.empty()) << testing::PrintToString(warned);
    } else {
      ASSERT_EQ(warned.size(), 1u) << testing::PrintToString(log.lines());
      EXPECT_EQ(warned[0], "[vantory] WARN clone " + rig.spare.string() + c.warn);
    }
    EXPECT_EQ(sh_out(git_in(rig.spare) + "rev-parse -q --verify refs/remotes/origin/main"), carried);
    EXPECT_FALSE(ls_test_present(rig.spare / ".git" / "vantory-last-fetch"));
  }
}

TEST(LocalSpare, AnEntryThatFailsLeavesNoTargetAndTheNextIsWarmed) {
  SpareRig rig;
  rig.run();
  ls_lay_files(rig.project / "target", 3);
  ASSERT_TRUE(sh_ok("mkfifo " + sh_quote(rig.project / "target" / "pipe")));  // no copy makes one
  ls_lay_files(rig.project / ".next", 2);
  testing_support::LogCapture log;
  rig.run();
  EXPECT_EQ(log.matching("[vantory] WARN spare warm op failed: ").size(), 1u) << testing::PrintToString(log.lines());
  EXPECT_EQ(log.matching("[vantory] WARN spare_warm_aborted dst=" + rig.spare.string() + " reason=error").size(), 1u)
      << testing::PrintToString(log.lines());
  EXPECT_EQ(log.matching("[vantory] INFO spare_warmed dst=" + rig.spare.string() + " dirs=[.next] dur_ms=").size(), 1u)
      << testing::PrintToString(log.lines());
  EXPECT_FALSE(ls_test_present(rig.spare / "target"));
  EXPECT_EQ(ls_files_below(rig.spare / ".next"), 2u);
  EXPECT_TRUE(ls_warming_leftovers(rig.spare).empty());
}

// Holds the spare guard until a cold build is counted, so that the run's
// warm starts only once the cold build runs (its check of step 3 passed).
struct WarmUnderColdBuild {
  SpareRig& rig;
  std::optional<thread_gate::ColdBuildGuard> cold;
  std::thread runner;

  WarmUnderColdBuild(SpareRig& r, const testing_support::LogCapture& log) : rig(r) {
    std::unique_lock held(rig.guard);
    runner = std::thread([this] { rig.run(); });
    // Past its fetch the run is past the cold-build check; it then waits for the guard.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (log.matching("INFO base_fetch ").empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(log.matching("INFO base_fetch ").size(), 1u);
    cold.emplace(rig.counts, "p1");
  }
  ~WarmUnderColdBuild() {
    cold.reset();
    if (runner.joinable()) runner.join();
  }
  // The staging folder of the warm's entry named `name`, if any.
  fs::path staging(std::string_view name = "target") const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(rig.spare, ec)) {
      if (e.path().filename().native().starts_with(std::string(name) + ".vantory-warming-")) return e.path();
    }
    return {};
  }
};

TEST(LocalSpare, TheTwoHundredthCopyWaitsForAColdBuildAndAClaimThenEndsTheWarm) {
  SpareRig rig;
  rig.run();
  // Two entries: the first of the warm's order is warmed whole, the second
  // has 250 files and is claimed while it waits after its 200th copy.
  fs::create_directories(rig.project / "target");
  fs::create_directories(rig.project / ".next");
  std::vector<fs::path> order;
  agents::clone::build_output_dirs(rig.project, rig.project, order);
  ASSERT_EQ(order.size(), 2u);
  const std::string first = order[0].string();
  const std::string second = order[1].string();
  ls_lay_files(rig.project / first, 1);
  ls_lay_files(rig.project / second, 250);
  testing_support::LogCapture log;
  {
    WarmUnderColdBuild warm(rig, log);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ls_files_below(warm.staging(second)) < 200 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const fs::path staging = warm.staging(second);
    ASSERT_FALSE(staging.empty());
    EXPECT_EQ(staging.filename().native().rfind(second + ".vantory-warming-" + std::to_string(::getpid()) + "-", 0),
              0u)
        << staging;
    EXPECT_EQ(ls_files_below(staging), 200u);  // paused after the 200th, not the 199th
    EXPECT_EQ(ls_files_below(rig.spare / first), 1u);
    // A new agent claims the spare while the warm waits.
    {
      std::lock_guard claim(rig.guard);
      fs::rename(rig.spare, rig.dir.path() / "clones" / "agent");
    }
  }
  EXPECT_EQ(log.matching("[vantory] INFO spare_warm_aborted dst=" + rig.spare.string() + " reason=claimed").size(),
            1u)
      << testing::PrintToString(log.lines());
  EXPECT_TRUE(log.matching("spare_warmed").empty());  // no summary, though one entry was warmed
  EXPECT_FALSE(ls_test_present(rig.spare));           // nothing written into the spare's path again
  EXPECT_FALSE(ls_test_present(rig.dir.path() / "clones" / "agent" / second));
}

TEST(LocalSpare, AColdBuildLongerThanTheWaitDoesNotStopTheWarm) {
  SpareRig rig;
  rig.options.warm.busy_sleep = std::chrono::milliseconds(5);
  rig.options.warm.busy_sleeps = 20;  // 100 ms in place of 30 s
  rig.run();
  ls_lay_files(rig.project / "target", 450);
  testing_support::LogCapture log;
  {
    WarmUnderColdBuild warm(rig, log);
    warm.runner.join();  // the cold build is still counted
  }
  EXPECT_EQ(log.matching("[vantory] INFO spare_warmed dst=" + rig.spare.string() + " dirs=[target] dur_ms=").size(),
            1u)
      << testing::PrintToString(log.lines());
  EXPECT_EQ(ls_files_below(rig.spare / "target"), 450u);
}

TEST(TreeCopy, APlannedCopyRebuildsTheTreeWithItsModesAndLinks) {
  testing_support::TempDir dir{"vantory-tree-copy"};
  const fs::path src = dir.path() / "src";
  fs::create_directories(src / "sub" / "deeper");
  spill(src / "sub" / "deeper" / "f", "bytes");
  spill(src / "top", "t");
  fs::permissions(src / "top", fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(src / "sub", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::create_symlink("top", src / "link");
  auto ops = plan_tree_copy(src);
  ASSERT_TRUE(ops);
  std::size_t dirs = 0;
  for (const CopyOp& op : *ops) dirs += op.kind == CopyOp::Kind::CreateDir ? 1 : 0;
  EXPECT_EQ(ops->size(), 5u);
  EXPECT_EQ(dirs, 2u);
  const fs::path dst = dir.path() / "dst";
  fs::create_directory(dst);
  for (const CopyOp& op : *ops) ASSERT_TRUE(apply_copy_op(op, src, dst)) << op.rel;
  EXPECT_EQ(testing_support::slurp(dst / "sub" / "deeper" / "f"), "bytes");
  EXPECT_EQ(fs::status(dst / "top").permissions(), fs::status(src / "top").permissions());
  EXPECT_EQ(fs::status(dst / "sub").permissions(), fs::status(src / "sub").permissions());
  EXPECT_TRUE(fs::is_symlink(dst / "link"));
  EXPECT_EQ(fs::read_symlink(dst / "link"), "top");
  // A step whose target exists fails rather than merging.
  EXPECT_FALSE(apply_copy_op(ops->front(), src, dst));
  EXPECT_FALSE(plan_tree_copy(dir.path() / "missing"));
}

}  // namespace
}  // namespace spares
