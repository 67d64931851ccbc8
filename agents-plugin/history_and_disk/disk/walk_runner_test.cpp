/*
 * Runs real walks over small temporary clones and checks what reaches the store, the log and the
 * event callback. Guards are taken from the store first and moved into the jobs; run_disk_walks
 * then blocks until the jobs are done, so results can be read right after it. The first test sends
 * three agents down three different ways out, and the second cancels a walk halfway.
 */
#include "agents-plugin/history_and_disk/disk/walk_runner.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace disk {
namespace walk_runner_test {
namespace {

namespace fs = std::filesystem;
using testing_support::spill;
using testing_support::TempDir;

// A constant clock lets the test compare computed_at exactly.
std::int64_t fixed_now() { return 1'700'000'123; }

void set_mtime(const fs::path& path, std::int64_t sec) {
  const struct timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

bool has_line(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
}

TEST(DiskWalkRunner, StoresFreshWalksDropsInvalidatedOnesAndEndsEveryFlight) {
  testing_support::LogCapture logs;
  TempDir tmp("disk-walk-runner");
  DiskSnapshotStore store(fixed_now);
  // The "data" folder does not exist yet; the store has to create it when it first writes.
  store.point_at(tmp.path() / "data" / "snap.json", kRetentionSecs);

  // fresh: 5 new bytes, 7 cache bytes older than the root
  const fs::path fresh = tmp.path() / "fresh";
  fs::create_directories(fresh / "target");
  spill(fresh / "new.txt", "12345");
  spill(fresh / "target" / "old.o", "1234567");
  set_mtime(fresh / "target" / "old.o", 1'000);
  set_mtime(fresh / "target", 1'000);
  // The root's time is set last, because creating entries in a folder updates it. It becomes the
  // cutoff: new.txt, written just now, is later than second 2,000 and diverged, while old.o from
  // second 1,000 counts only as cache.
  set_mtime(fresh, 2'000);
  const fs::path stale = tmp.path() / "stale";
  fs::create_directories(stale);

  std::vector<DiskWalkJob> jobs;
  // No folder is ever made for "missing", so its job ends when the cutoff cannot be read.
  for (const char* agent : {"fresh", "stale", "missing"}) {
    auto guard = store.begin_compute(agent);
    ASSERT_TRUE(guard.has_value());
    jobs.push_back({agent, tmp.path() / agent, std::move(*guard)});
  }
  store.remove("stale");  // removed while its walk is out: the walk's figures are not current
  // Atomic because the callback runs on the walking threads, not on this one.
  std::atomic<int> emits{0};
  DiskWalkEnv env;
  env.store = &store;
  env.emit = [&]() -> std::expected<void, std::string> {
    ++emits;
    // The event fails on purpose: the row must be stored all the same, with the failure logged.
    return std::unexpected(std::string("no window"));
  };
  env.now = fixed_now;
  run_disk_walks(std::move(jobs), env);

  const auto rows = store.rows();
  ASSERT_EQ(rows.size(), 1u);
  const UsageRow& row = rows.at("fresh");
  EXPECT_EQ(row.diverged_bytes, 5u);
  EXPECT_EQ(row.cache_bytes, 7u);
  EXPECT_EQ(row.computed_at, fixed_now());
  EXPECT_EQ(row.clone_path, fresh);
  EXPECT_TRUE(row.clone_id.has_value());
  EXPECT_TRUE(fs::exists(tmp.path() / "data" / "snap.json"));
  // Only the accepted commit sends an event; the dropped walk and the missing folder send none.
  EXPECT_EQ(emits.load(), 1);
  // Whichever way a job ended, its agent must be free for a new walk.
  for (const char* agent : {"fresh", "stale", "missing"}) EXPECT_FALSE(store.computing(agent)) << agent;

  const auto lines = logs.lines();
  EXPECT_TRUE(has_line(lines, "INFO disk_usage agent=fresh diverged_bytes=5 cache_bytes=7"));
  EXPECT_TRUE(has_line(lines, "WARN disk_usage failed to emit event agent=fresh: no window"));
  EXPECT_TRUE(has_line(lines, "INFO disk_usage dropped stale walk agent=stale reason=invalidated"));
  EXPECT_FALSE(has_line(lines, "agent=missing"));
  EXPECT_FALSE(has_line(lines, "walk_unfinished"));
}

TEST(DiskWalkRunner, ACancelledWalkChangesNothing) {
  testing_support::LogCapture logs;
  TempDir tmp("disk-walk-cancel");
  const fs::path clone = tmp.path() / "clone";
  fs::create_directories(clone);
  // Cancel is asked only at each 512th entry, so a clone with fewer files would finish without
  // being asked; 600 gives exactly one question.
  for (int i = 0; i < 600; ++i) spill(clone / std::to_string(i), "x");
  DiskSnapshotStore store(fixed_now);
  auto guard = store.begin_compute("a1");
  ASSERT_TRUE(guard.has_value());
  std::vector<DiskWalkJob> jobs;
  jobs.push_back({"a1", clone, std::move(*guard)});
  int emits = 0;
  DiskWalkEnv env;
  env.store = &store;
  env.emit = [&]() -> std::expected<void, std::string> { return ++emits, std::expected<void, std::string>{}; };
  env.cancel = [] { return true; };
  run_disk_walks(std::move(jobs), env);
  EXPECT_TRUE(store.rows().empty());
  EXPECT_FALSE(store.computing("a1"));
  EXPECT_EQ(emits, 0);
  // Cancelling is silent: not even the line about a dropped stale walk appears.
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace walk_runner_test
}  // namespace disk
