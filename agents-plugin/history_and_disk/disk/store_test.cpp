/*
 * Exercises DiskSnapshotStore against real files in a temporary folder, with a settable clock in
 * place of the real one. Most tests follow one path: take a guard with begin_compute, commit a row
 * or remove an agent, then parse the file again and compare it with what the store still holds in
 * memory. Documents put straight into the file stand for an earlier run or another process, and
 * the next commit or persist must merge them. Two rules recur: a row counts only while its age is
 * 0 to 900 s, and only when no later removal has outdated it. The last test replaces the simulated
 * second process with real forked ones.
 */
#include "agents-plugin/history_and_disk/disk/store.hpp"

#include <sys/wait.h>
#include <unistd.h>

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
namespace {

namespace fs = std::filesystem;
using testing_support::slurp;
using testing_support::spill;
using testing_support::TempDir;

constexpr std::int64_t kT0 = 1'700'000'000;
// Shared by the whole test program, because the store takes its clock as a plain function that can
// carry no state. Tests move it forward, so StoreRig sets it back to kT0 each time.
std::atomic<std::int64_t> g_now{kT0};
std::int64_t test_now() { return g_now.load(); }

// Member order matters: `file` is built from `tmp`, and the store is destroyed before the folder
// it writes to.
struct StoreRig {
  TempDir tmp{"disk-store"};
  fs::path file = tmp.path() / "data" / std::string(kFileName);
  DiskSnapshotStore store{test_now};
  StoreRig() {
    g_now = kT0;
    store.point_at(file, kRetentionSecs);
  }
  // A file that does not parse fails the test but still yields an empty document, so the caller
  // carries on to its own checks.
  SnapshotDoc on_disk() const {
    auto doc = read_snapshot_text(slurp(file));
    EXPECT_TRUE(doc.has_value()) << slurp(file);
    return doc ? *doc : SnapshotDoc{};
  }
  // Writes the file behind the store's back. The folder is created here because the store may not
  // have written anything yet.
  void put(const SnapshotDoc& doc) {
    fs::create_directories(file.parent_path());
    spill(file, *write_snapshot(doc));
  }
};

// The clone id 42 and the 2 cache bytes are fixed filler; tests vary only the time, the generation
// and the diverged bytes. Generation comes before diverged bytes, so a call that sets the latter
// must spell out both.
PersistedUsage row(std::string agent, std::int64_t at, std::uint64_t generation = 0, std::uint64_t diverged = 1) {
  return PersistedUsage{agent, "/clones/" + agent, CloneId{42}, diverged, 2, at, generation};
}

UsageRow mem_row(std::string agent, std::int64_t at, std::uint64_t diverged = 1) {
  return UsageRow{CloneId{42}, agent, "/clones/" + agent, diverged, 2, at};
}

// The guard dies when this helper returns, which ends the agent's flight; otherwise a second call
// for the same agent would get no guard. A failed ASSERT leaves only this helper, and the calling
// test goes on.
void commit_now(DiskSnapshotStore& store, const std::string& agent, std::int64_t at, std::uint64_t diverged = 1) {
  auto guard = store.begin_compute(agent);
  ASSERT_TRUE(guard.has_value());
  ASSERT_TRUE(store.commit(*guard, mem_row(agent, at, diverged)));
}

std::vector<std::string> agents_of(const SnapshotDoc& doc) {
  std::vector<std::string> out;
  for (const auto& r : doc.entries) out.push_back(r.agent_id);
  return out;
}

TEST(DiskSnapshotStore, WithoutATargetNothingIsWrittenOrLogged) {
  testing_support::LogCapture logs;
  TempDir tmp("disk-store-none");
  // No point_at call follows, so the store has nowhere to write and works in memory alone.
  DiskSnapshotStore store(test_now);
  auto guard = store.begin_compute("a1");
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE(store.commit(*guard, mem_row("a1", test_now())));
  store.remove("a2");
  store.persist();
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  EXPECT_TRUE(logs.lines().empty());
  // The commit still counts in memory, and removing an agent that was never committed adds no row.
  EXPECT_EQ(store.rows().size(), 1u);
}

// Both ends of the window are inclusive: with the clock at kT0, a row from kT0 - 900 is kept and
// one from kT0 - 901 is not. An age of -1 means the row was computed one second after now, and it
// is refused as well.
TEST(DiskSnapshotStore, AgesAtTheRetentionEdgeAreWrittenAndRestored) {
  struct Case {
    const char* name;
    std::int64_t age;
    bool kept;
  } cases[] = {{"900 s old", 900, true}, {"901 s old", 901, false}, {"in the future", -1, false}, {"new", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, so that a row kept by one case cannot appear in the next.
    StoreRig rig;
    // Written from memory.
    commit_now(rig.store, "a1", kT0 - c.age);
    // The commit itself succeeds in all four cases, since commit_now asserts it; the age decides
    // only whether the row reaches the file.
    EXPECT_EQ(agents_of(rig.on_disk()), c.kept ? std::vector<std::string>{"a1"} : std::vector<std::string>{});
    // Restored from a file.
    SnapshotDoc doc{kSchemaVersion, {}, {row("b1", kT0 - c.age)}};
    // A second store, so the row committed above is not already in its memory.
    DiskSnapshotStore fresh(test_now);
    fresh.point_at(rig.file, kRetentionSecs);
    EXPECT_EQ(fresh.restore(doc), c.kept ? 1u : 0u);
    EXPECT_EQ(fresh.rows().contains("b1"), c.kept);
  }
}

TEST(DiskSnapshotStore, TimesAtTheEndsOfTheRangeAreNeitherCurrentNorAnOverflow) {
  StoreRig rig;
  // The age of a row from INT64_MIN does not fit 64 bits: 1,700,000,000 minus INT64_MIN lies
  // beyond INT64_MAX, and signed overflow is undefined. The rows of a1 and a2 carry generation 1,
  // matching their invalidation counts, so only their times can disqualify them.
  const SnapshotDoc doc{kSchemaVersion,
                        {{"a1", Invalidation{1, INT64_MIN}}, {"a2", Invalidation{1, INT64_MAX}}},
                        {row("a1", INT64_MIN, 1), row("a2", INT64_MAX, 1), row("a3", INT64_MIN)}};
  // The same document is also the file, so persist meets the extreme times a second time when it
  // merges.
  rig.put(doc);
  EXPECT_EQ(rig.store.restore(doc), 0u);
  rig.store.persist();
  const SnapshotDoc written = rig.on_disk();
  EXPECT_TRUE(written.entries.empty());
  // Long past: forgotten; in the future: kept.
  EXPECT_FALSE(written.invalidations.contains("a1"));
  EXPECT_EQ(written.invalidations.at("a2"), (Invalidation{1, INT64_MAX}));
}

// With two rows for one agent, neither is picked, not even the newer one. Of the three rows only
// a2 survives, hence the count of 1.
TEST(DiskSnapshotStore, RepeatedAgentRowsAreNeitherRestoredNorCarried) {
  StoreRig rig;
  rig.put(SnapshotDoc{kSchemaVersion, {}, {row("a1", kT0), row("a1", kT0 - 5), row("a2", kT0)}});
  DiskSnapshotStore fresh(test_now);
  fresh.point_at(rig.file, kRetentionSecs);
  EXPECT_EQ(fresh.restore(*read_snapshot(rig.file)), 1u);
  EXPECT_FALSE(fresh.rows().contains("a1"));
  // The file still holds both a1 rows at this point, so the merge has to drop them too.
  fresh.persist();
  EXPECT_EQ(agents_of(rig.on_disk()), std::vector<std::string>{"a2"});
}

TEST(DiskSnapshotStore, RemoveInvalidatesAndAWalkThatWasUnderWayIsDropped) {
  StoreRig rig;
  // Moves the clock away from kT0, so the time stored with the invalidation is seen to come from
  // the clock.
  g_now = kT0 + 7;
  rig.store.remove("never-seen");
  // Removing an agent the store has never seen is still recorded, with count 1, so that other
  // processes sharing the file can learn of it.
  EXPECT_EQ(rig.on_disk().invalidations.at("never-seen"), (Invalidation{1, kT0 + 7}));

  commit_now(rig.store, "a1", kT0);
  auto guard = rig.store.begin_compute("a1");
  ASSERT_TRUE(guard.has_value());
  EXPECT_FALSE(rig.store.begin_compute("a1").has_value());  // one walk at a time
  rig.store.remove("a1");
  // The guard was handed out before the removal, so its figures describe a state that no longer
  // counts. The commit reports false and changes neither memory nor file.
  EXPECT_FALSE(rig.store.commit(*guard, mem_row("a1", kT0 + 7)));
  EXPECT_FALSE(rig.store.rows().contains("a1"));
  EXPECT_EQ(agents_of(rig.on_disk()), std::vector<std::string>{});
  guard.reset();
  EXPECT_FALSE(rig.store.computing("a1"));
  // The note that a removal happened during a walk is needed only while that walk is out; it goes
  // with the guard.
  EXPECT_TRUE(rig.store.inner_copy().computing_removals.empty());
  // A walk handed out after the removal is current again, at generation 1.
  commit_now(rig.store, "a1", kT0 + 7);
  EXPECT_EQ(rig.on_disk().entries.at(0).generation, 1u);
}

TEST(DiskSnapshotStore, InvalidationsExpireAndThoseOfAnotherProcessAreAdopted) {
  StoreRig rig;
  rig.store.remove("old");  // at kT0
  commit_now(rig.store, "a1", kT0);
  // Another process removed a1 twice since.
  SnapshotDoc other = rig.on_disk();
  other.invalidations["a1"] = Invalidation{2, kT0 + 1};
  other.entries.clear();
  rig.put(other);
  // One second separates the two outcomes: "old" was removed at kT0 and is now 901 s old, while
  // a1's invalidation from kT0 + 1 is exactly 900 s old and stays.
  g_now = kT0 + 901;
  rig.store.persist();
  const SnapshotDoc doc = rig.on_disk();
  EXPECT_FALSE(doc.invalidations.contains("old"));
  EXPECT_EQ(doc.invalidations.at("a1"), (Invalidation{2, kT0 + 1}));
  EXPECT_FALSE(rig.store.rows().contains("a1"));
  // Persisting works both ways: the higher count found in the file is taken into memory, and the
  // expired entry is dropped there as well.
  EXPECT_EQ(rig.store.inner_copy().invalidations.at("a1"), (Invalidation{2, kT0 + 1}));
  EXPECT_FALSE(rig.store.inner_copy().invalidations.contains("old"));
}

TEST(DiskSnapshotStore, OfAFileRowAndAMemoryRowTheLaterOneIsWrittenAndMemoryOnEqualTimes) {
  struct Case {
    const char* name;
    std::int64_t file_at, memory_at;
    // The two byte counts serve as labels that show whose row won.
    std::uint64_t want_diverged;  // the file's row has 111, memory's 222
  } cases[] = {{"file later", kT0, kT0 - 10, 111}, {"memory later", kT0 - 10, kT0, 222}, {"equal", kT0, kT0, 222}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreRig rig;
    rig.put(SnapshotDoc{kSchemaVersion, {}, {row("a1", c.file_at, 0, 111)}});
    // The commit writes the file, and that is where the two rows meet. In the first case the
    // freshly committed row loses, because its time is 10 s behind the file's.
    commit_now(rig.store, "a1", c.memory_at, 222);
    EXPECT_EQ(rig.on_disk().entries.at(0).diverged_bytes, c.want_diverged);
  }
}

TEST(DiskSnapshotStore, AnOlderSchemaRestoresOnlyItsInvalidationsAndIsRewritten) {
  StoreRig rig;
  // The row is fresh and its generation 3 matches the count for a1, so nothing but the schema
  // version keeps it out. "gone" is 901 s old and expires by age, which leaves one invalidation.
  SnapshotDoc v1{1, {{"a1", Invalidation{3, kT0 - 100}}, {"gone", Invalidation{1, kT0 - 901}}}, {row("a1", kT0, 3)}};
  rig.put(v1);
  EXPECT_EQ(rig.store.restore(*read_snapshot(rig.file)), 0u);
  EXPECT_TRUE(rig.store.rows().empty());
  const auto inv = rig.store.inner_copy().invalidations;
  EXPECT_EQ(inv.size(), 1u);
  EXPECT_EQ(inv.at("a1"), (Invalidation{3, kT0 - 100}));
  commit_now(rig.store, "a2", kT0);
  const SnapshotDoc doc = rig.on_disk();
  EXPECT_EQ(doc.schema_version, kSchemaVersion);
  EXPECT_EQ(agents_of(doc), std::vector<std::string>{"a2"});
  // The count outlives the rewrite; starting again from zero would let rows from before the third
  // removal pass as current.
  EXPECT_EQ(doc.invalidations.at("a1").count, 3u);
}

TEST(DiskSnapshotStore, TheFileIsOneSortedLineAndNoTemporaryFileStays) {
  StoreRig rig;
  testing_support::LogCapture logs;
  // Agents go in as zz, b, m, c, so sorted output cannot come from insertion order.
  rig.store.remove("zz");
  rig.store.remove("b");
  commit_now(rig.store, "m", kT0);
  commit_now(rig.store, "c", kT0);
  auto noid = rig.store.begin_compute("no-identity");
  UsageRow unnamed = mem_row("no-identity", kT0);
  // A row with no clone identity is accepted in memory but left out of the file.
  unnamed.clone_id.reset();
  ASSERT_TRUE(rig.store.commit(*noid, unnamed));
  auto bad = rig.store.begin_compute("bad-path");
  UsageRow bad_row = mem_row("bad-path", kT0);
  // The byte 0xff can never occur in UTF-8, so this path cannot be written as JSON text. Such a
  // row must not spoil the file for the others.
  bad_row.clone_path = "/clones/\xff";
  ASSERT_TRUE(rig.store.commit(*bad, bad_row));

  const std::string text = slurp(rig.file);
  EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos) << text;
  EXPECT_EQ(agents_of(rig.on_disk()), (std::vector<std::string>{"c", "m"}));
  // Both searches give the same offset only when "b" directly follows the opening brace, that is,
  // when it sorts ahead of "zz".
  EXPECT_EQ(text.find(R"("invalidations":{"b":)"), text.find("\"invalidations\"")) << text;
  EXPECT_EQ(rig.store.rows().size(), 4u);  // shown, though not written
  for (const auto& entry : fs::directory_iterator(rig.file.parent_path()))
    EXPECT_EQ(entry.path().filename(), fs::path(kFileName));
  EXPECT_TRUE(logs.lines().empty());
}

TEST(DiskSnapshotStore, AFailedWriteIsLoggedAndKeepsThePreviousFile) {
  StoreRig rig;
  commit_now(rig.store, "a1", kT0);
  const std::string before = slurp(rig.file);
  // The temporary file's name is taken by a folder: the write cannot start.
  fs::path temp = rig.file;
  // This must match the name the store builds for its own temporary file, which ends in the
  // process id.
  temp.replace_extension("tmp." + std::to_string(::getpid()));
  fs::create_directory(temp);
  // Capturing starts after the setup, so the single event counted below belongs to the failed
  // write.
  testing_support::LogCapture logs;
  commit_now(rig.store, "a2", kT0);
  EXPECT_EQ(slurp(rig.file), before);
  ASSERT_EQ(logs.events().size(), 1u);
  EXPECT_EQ(logs.lines()[0], "[vantory] WARN disk_usage.snapshot_write_failed err=is a directory");
  // A failed write does not undo the commit: the row stays in memory.
  EXPECT_TRUE(rig.store.rows().contains("a2"));
}

TEST(DiskSnapshotStore, TwoProcessesCommittingKeepTheFileWhole) {
  StoreRig rig;
  commit_now(rig.store, "seed", kT0);
  std::vector<pid_t> children;
  for (const char* prefix : {"p", "q"}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child builds its own store, so the two share nothing but the file. It leaves through
      // _exit, so neither the rest of the test nor the rig's destructors run in it.
      DiskSnapshotStore store(now_secs);
      store.point_at(rig.file, kRetentionSecs);
      for (int i = 0; i < 200; ++i) {
        // The remainder by 7 makes each child rewrite the same seven agents over and over.
        auto guard = store.begin_compute(prefix + std::to_string(i % 7));
        if (guard) store.commit(*guard, mem_row(prefix + std::to_string(i % 7), now_secs()));
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  int reads = 0;
  int bad = 0;
  // With WNOHANG, waitpid gives 0 only while the child still runs. A child already collected by an
  // earlier call gives -1, which counts as ended here.
  auto running = [&] {
    for (pid_t pid : children)
      if (::waitpid(pid, nullptr, WNOHANG) == 0) return true;
    return false;
  };
  std::vector<int> statuses;
  while (running()) {
    ++reads;
    // A reader that caught a half-written file would fail to parse it, so one such moment is
    // enough to fail the test.
    if (!read_snapshot_text(slurp(rig.file))) ++bad;
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  EXPECT_GT(reads, 0);
  EXPECT_TRUE(read_snapshot_text(slurp(rig.file)).has_value());
}

}  // namespace
}  // namespace disk
