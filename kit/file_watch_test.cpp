/*
 * Exercises the watcher against real directories and the burst waits against items pushed by hand.
 * Several directory tests make a change, then write a marker file in a directory that is still
 * watched, and read the channel up to the marker's event. Inotify delivers events in order, so
 * whatever preceded the marker has been received by then, and the absence of an event can be
 * asserted without sleeping. The burst tests time the waits, with margins for scheduling delays.
 */
#include "kit/file_watch.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The stream is flushed and closed on return, so the kernel has queued the file's events by then.
// An empty text still creates the file, which is enough for a marker.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The events received until one for which `last` says true (or the deadline passes).
std::vector<kit::WatchEvent> events_until(kit::WatchChannel& channel, const std::string& what,
                                          const std::function<bool(const kit::WatchEvent&)>& last,
                                          std::chrono::milliseconds within = 5s) {
  std::vector<kit::WatchEvent> out;
  // One deadline for the whole wait: a stream of unrelated events cannot extend it.
  const auto deadline = Clock::now() + within;
  for (;;) {
    kit::WatchChannel::Received got = channel.recv_until(deadline);
    auto* item = std::get_if<kit::WatchItem>(&got);
    if (item == nullptr) {
      // Records the failure without ending the test; the caller still gets the events gathered so
      // far.
      ADD_FAILURE() << "no event for " << what << " in time";
      return out;
    }
    auto* event = std::get_if<kit::WatchEvent>(item);
    // A watcher error is passed over here; if the awaited event does not follow, the deadline
    // reports it.
    if (event == nullptr) continue;
    out.push_back(*event);
    if (last(*event)) return out;
  }
}

// The events received until one names `until`.
std::vector<kit::WatchEvent> events_until(kit::WatchChannel& channel, const fs::path& until,
                                          std::chrono::milliseconds within = 5s) {
  // Stops at the first event that names the path. Later events of the same file, such as the close
  // after a create, stay in the channel and turn up in the next call.
  return events_until(
      channel, until.string(),
      [&until](const kit::WatchEvent& event) {
        return std::find(event.paths.begin(), event.paths.end(), until) != event.paths.end();
      },
      within);
}

// The lost-watch reports among `events`, by directory.
std::vector<fs::path> lost_watches(const std::vector<kit::WatchEvent>& events) {
  // A vector and not a set, so that a directory reported twice appears twice and fails the
  // comparison with a single entry.
  std::vector<fs::path> out;
  for (const auto& e : events) {
    if (!e.watch_lost) continue;
    EXPECT_EQ(e.kind, kit::WatchKind::other);
    EXPECT_FALSE(e.rescan);
    EXPECT_EQ(e.paths.size(), 1u);
    out.insert(out.end(), e.paths.begin(), e.paths.end());
  }
  return out;
}

bool is_lost(const kit::WatchEvent& event) { return event.watch_lost; }

// Drops order and repeats, as the kernel may merge identical neighbouring events and the tests ask
// only whether a pair occurred.
std::set<std::pair<kit::WatchKind, fs::path>> kinds_and_paths(const std::vector<kit::WatchEvent>& events) {
  std::set<std::pair<kit::WatchKind, fs::path>> out;
  for (const auto& e : events)
    for (const auto& p : e.paths) out.emplace(e.kind, p);
  return out;
}

TEST(FileWatch, ReportsChangesOfEntriesButNotOfSubdirectories) {
  testing_support::TempDir tmp;
  const fs::path dir = tmp.path() / "watched";
  fs::create_directories(dir / "sub");
  kit::WatchChannel channel;
  auto watcher = kit::FileWatcher::create(channel.handler());
  ASSERT_TRUE(watcher) << kit::describe(watcher.error());
  ASSERT_TRUE((*watcher)->watch(dir));

  write_file(dir / "a.tmp", "one");
  fs::rename(dir / "a.tmp", dir / "a.json");
  write_file(dir / "sub" / "deep.json", "unseen");
  fs::remove(dir / "a.json");
  // Written last and directly in the watched directory: once its event arrives, those of the
  // earlier steps have arrived too.
  write_file(dir / "marker", "");
  const auto seen = kinds_and_paths(events_until(channel, dir / "marker"));

  using K = kit::WatchKind;
  // The rename shows up as two events: IN_MOVED_FROM gives `remove` of a.tmp and IN_MOVED_TO gives
  // `create` of a.json.
  for (const auto& want : std::vector<std::pair<K, fs::path>>{{K::create, dir / "a.tmp"},
                                                                {K::modify, dir / "a.tmp"},
                                                                {K::close_write, dir / "a.tmp"},
                                                                {K::remove, dir / "a.tmp"},
                                                                {K::create, dir / "a.json"},
                                                                {K::remove, dir / "a.json"}}) {
    EXPECT_TRUE(seen.contains(want)) << want.second;
  }
  for (const auto& [kind, path] : seen) EXPECT_NE(path, dir / "sub" / "deep.json");
}

// Also covers the refusals of watch() and unwatch(), told apart by error kind: a plain file, a
// missing path and a directory no longer watched.
TEST(FileWatch, UnwatchStopsEventsAndRefusals) {
  testing_support::TempDir tmp;
  const fs::path a = tmp.path() / "a";
  const fs::path b = tmp.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  write_file(tmp.path() / "file", "");
  kit::WatchChannel channel;
  auto watcher = kit::FileWatcher::create(channel.handler());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(a));
  ASSERT_TRUE((*watcher)->watch(b));
  ASSERT_TRUE((*watcher)->watch(a));  // again: harmless

  const auto not_dir = (*watcher)->watch(tmp.path() / "file");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().kind, kit::IoKind::NotADirectory);
  const auto missing = (*watcher)->watch(tmp.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, kit::IoKind::NotFound);

  // One unwatch is enough although `a` was watched twice, because both calls share one descriptor
  // and one map entry.
  ASSERT_TRUE((*watcher)->unwatch(a));
  const auto again = (*watcher)->unwatch(a);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, kit::IoKind::NotFound);

  // Precedes the marker in `b`, so an event from `a`, had its watch survived, would be received
  // before the loop ends.
  write_file(a / "gone", "x");
  write_file(b / "marker", "");
  for (const auto& [kind, path] : kinds_and_paths(events_until(channel, b / "marker"))) EXPECT_NE(path, a / "gone");
}

TEST(FileWatch, WatchedDirectoryRemovedReportsItself) {
  testing_support::TempDir tmp;
  const fs::path dir = tmp.path() / "w";
  fs::create_directories(dir);
  kit::WatchChannel channel;
  auto watcher = kit::FileWatcher::create(channel.handler());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(dir));
  fs::remove(dir);
  // Two events name `dir` here: its own deletion first, then the lost watch. The wait stops at the
  // first, which is the one of kind `remove`.
  const auto seen = kinds_and_paths(events_until(channel, dir));
  EXPECT_TRUE(seen.contains({kit::WatchKind::remove, dir}));
}

// A watch the kernel ends is reported once and forgotten: watching the path
// again adds a new watch. A watch ended by unwatch is not reported.
TEST(FileWatch, AWatchTheKernelEndsIsReportedOnceAndCanBeAddedAgain) {
  testing_support::TempDir tmp;
  const fs::path dir = tmp.path() / "w";
  // A second watched directory that outlives `dir`, so that markers can still be delivered after
  // the watch of `dir` has ended.
  const fs::path marks = tmp.path() / "marks";
  fs::create_directories(dir);
  fs::create_directories(marks);
  kit::WatchChannel channel;
  auto watcher = kit::FileWatcher::create(channel.handler());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(dir));
  ASSERT_TRUE((*watcher)->watch(marks));

  fs::remove(dir);
  auto seen = events_until(channel, "the lost watch", is_lost);
  // A marker after it: a second report would come before the marker's event.
  write_file(marks / "1", "");
  const auto after = events_until(channel, marks / "1");
  // Joined with the events before the marker, so the check below counts the reports of both
  // stretches together.
  seen.insert(seen.end(), after.begin(), after.end());
  EXPECT_EQ(lost_watches(seen), std::vector<fs::path>{dir});
  EXPECT_TRUE(kinds_and_paths(seen).contains({kit::WatchKind::remove, dir}));
  // The reader forgot the directory when it reported the loss, so unwatch has nothing to find.
  const auto unwatched = (*watcher)->unwatch(dir);
  ASSERT_FALSE(unwatched);
  EXPECT_EQ(unwatched.error().kind, kit::IoKind::NotFound);

  // The re-created directory is watched anew.
  fs::create_directories(dir);
  ASSERT_TRUE((*watcher)->watch(dir));
  // Its event proves that the new watch is live, and the wait for it would also bring up a late
  // report about the old one.
  write_file(dir / "again", "");
  EXPECT_TRUE(lost_watches(events_until(channel, dir / "again")).empty());

  // Unwatched, then removed: neither is reported.
  ASSERT_TRUE((*watcher)->unwatch(dir));
  // These removals happen after the unwatch, so the marker written next must arrive without any
  // event about `dir` before it.
  fs::remove(dir / "again");
  fs::remove(dir);
  write_file(marks / "2", "");
  const auto quiet = events_until(channel, marks / "2");
  EXPECT_TRUE(lost_watches(quiet).empty());
  EXPECT_FALSE(kinds_and_paths(quiet).contains({kit::WatchKind::remove, dir / "again"}));
  EXPECT_FALSE(kinds_and_paths(quiet).contains({kit::WatchKind::remove, dir}));
}

// Unmounts `dir` when it goes, so the temporary folder can be removed.
struct Mounted {
  fs::path dir;
  bool mounted = false;
  // Keeps the outcome in `mounted`, so that the destructor does not unmount what was never
  // mounted.
  bool mount() { return mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") == 0; }
  bool unmount() {
    if (!mounted) return true;
    // Tries a plain unmount first and falls back to a lazy detach, which succeeds even when the
    // mount is busy. `mounted` stays true only if both fail, so a later call tries again.
    mounted = !(::umount(dir.c_str()) == 0 || ::umount2(dir.c_str(), MNT_DETACH) == 0);
    return !mounted;
  }
  ~Mounted() { unmount(); }
};

// An unmount ends the watch of the mount's root (IN_UNMOUNT, then
// IN_IGNORED): one report. Watching the path again after a remount watches
// the new root, even though a tmpfs root has the old one's inode (1) and
// often its device number.
TEST(FileWatch, AnUnmountedDirectoryIsReportedOnceAndItsRemountWatchedAnew) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  // A mount namespace of this test's own, before any thread starts.
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
  // A new namespace copies the propagation settings of the old one. Without this, on a system with
  // shared mounts, the test's mounts would appear outside it as well.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "mounts cannot be made private: " << std::strerror(errno);
  }
  testing_support::TempDir tmp;
  // Declared after `tmp` and before the watcher: destruction runs in reverse, so the reader stops
  // first, then the disk is unmounted, and last the temporary folder is removed.
  Mounted disk{tmp.path() / "disk"};
  const fs::path marks = tmp.path() / "marks";
  fs::create_directories(disk.dir);
  fs::create_directories(marks);
  if (!disk.mount()) GTEST_SKIP() << "no tmpfs: " << std::strerror(errno);
  kit::WatchChannel channel;
  auto watcher = kit::FileWatcher::create(channel.handler());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(disk.dir));
  ASSERT_TRUE((*watcher)->watch(marks));

  ASSERT_TRUE(disk.unmount());
  ASSERT_TRUE(disk.mount());  // at once: a remount may come before the report is read
  auto seen = events_until(channel, "the lost watch", is_lost);
  write_file(marks / "1", "");
  const auto after = events_until(channel, marks / "1");
  seen.insert(seen.end(), after.begin(), after.end());
  EXPECT_EQ(lost_watches(seen), std::vector<fs::path>{disk.dir});

  // Succeeds with a fresh watch because the lost one has been forgotten; the event of the file
  // below shows that it is on the new root.
  ASSERT_TRUE((*watcher)->watch(disk.dir));
  write_file(disk.dir / "remounted", "");
  EXPECT_TRUE(lost_watches(events_until(channel, disk.dir / "remounted")).empty());
}

// The kernel's queue holds /proc/sys/fs/inotify/max_queued_events (16384 by
// default); a reader held up while more arrive must learn that it lost some.
TEST(FileWatch, OverflowAsksForARescan) {
  testing_support::TempDir tmp;
  const fs::path dir = tmp.path() / "w";
  fs::create_directories(dir);
  std::mutex mutex;
  std::condition_variable cv;
  bool blocked = false;
  bool release = false;
  kit::WatchChannel channel;
  auto watcher = kit::FileWatcher::create([&](kit::WatchItem item) {
    {
      std::unique_lock lock(mutex);
      // Holds up the first item only; `blocked` stays true, so later ones go straight to the
      // channel.
      if (!blocked) {
        blocked = true;
        cv.notify_all();
        // Bounded, because the watcher's destructor joins this thread: if an assertion ends the
        // test before `release` is set, the join still returns after at most 30 s.
        cv.wait_for(lock, 30s, [&] { return release; });
      }
    }
    channel.push(std::move(item));
  });
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(dir));
  write_file(dir / "first", "");
  {
    std::unique_lock lock(mutex);
    // The flood must not start before the reader is held up, or it could drain the queue as fast
    // as it fills.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return blocked; }));
  }
  // Each file gives a create and a delete; 12,000 of them overrun the queue.
  for (int i = 0; i < 12000; ++i) {
    // Even at two events a file, 12,000 files make 24,000, against a default limit of 16,384.
    const fs::path p = dir / ("f" + std::to_string(i));
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ::unlink(p.c_str());
  }
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  bool rescan = false;
  const auto deadline = Clock::now() + 10s;
  // The notice sits in the queue behind the events that still fitted, so thousands of ordinary
  // ones are passed over first, within one shared deadline.
  while (!rescan) {
    kit::WatchChannel::Received got = channel.recv_until(deadline);
    auto* item = std::get_if<kit::WatchItem>(&got);
    ASSERT_NE(item, nullptr) << "no rescan event";
    if (auto* e = std::get_if<kit::WatchEvent>(item)) rescan = e->rescan && e->paths.empty();
  }
}

TEST(FileWatch, DestroyedWatcherCallsNoMore) {
  testing_support::TempDir tmp;
  // Atomic, as the handler counts on the reader thread while the test reads the value on its own.
  std::atomic<int> calls = 0;
  {
    auto watcher = kit::FileWatcher::create([&](kit::WatchItem) { ++calls; });
    ASSERT_TRUE(watcher);
    ASSERT_TRUE((*watcher)->watch(tmp.path()));
  }
  // The reader was joined: a change now reaches no handler.
  const int before = calls.load();
  write_file(tmp.path() / "after", "x");
  EXPECT_EQ(calls.load(), before);
}

// The paths in these items are mere labels for the filter; no such files are touched.
kit::WatchItem relevant_item() { return kit::WatchEvent{kit::WatchKind::modify, {"/x"}, false}; }
kit::WatchItem other_item() { return kit::WatchEvent{kit::WatchKind::modify, {"/y"}, false}; }
bool is_relevant(const kit::WatchItem& item) {
  const auto* e = std::get_if<kit::WatchEvent>(&item);
  return e != nullptr && !e->paths.empty() && e->paths[0] == "/x";
}

TEST(WatchBurst, QuietWindowEndsABurstAfterTheLastRelevantItem) {
  kit::WatchChannel channel;
  // Declared after the channel, so its join at the end of the scope comes before the channel is
  // destroyed.
  std::jthread feeder([&] {
    channel.push(other_item());  // waits on: irrelevant before a burst
    std::this_thread::sleep_for(30ms);
    channel.push(relevant_item());
    std::this_thread::sleep_for(100ms);
    channel.push(relevant_item());
    std::this_thread::sleep_for(100ms);
    channel.push(other_item());  // does not move the quiet deadline
  });
  // Taken once the feeder is already running, which may have begun its first sleep. The expected
  // end is 30 + 100 + 150 = 280 ms after the feeder's start, so the lower bound below allows 10 ms
  // for that.
  const auto start = Clock::now();
  int relevant = 0;
  const kit::BurstEnd end = kit::wait_burst(channel, [&](const kit::WatchItem& item) {
    const bool r = is_relevant(item);
    relevant += r ? 1 : 0;
    return r;
  });
  const auto took = Clock::now() - start;
  EXPECT_EQ(end, kit::BurstEnd::flush);
  EXPECT_EQ(relevant, 2);
  // Last relevant item at ~130 ms, then the default 150 ms quiet window.
  EXPECT_GE(took, 270ms);
  EXPECT_LT(took, 600ms);
}

// Items 100 ms apart never leave the default quiet window of 150 ms open, so the hard limit of
// 1000 ms has to end the burst.
TEST(WatchBurst, SteadyItemsFlushAtTheHardDeadline) {
  kit::WatchChannel channel;
  std::atomic<bool> stop = false;
  std::jthread feeder([&] {
    while (!stop) {
      channel.push(relevant_item());
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto start = Clock::now();
  EXPECT_EQ(kit::wait_burst(channel, is_relevant), kit::BurstEnd::flush);
  const auto took = Clock::now() - start;
  // Must be set before the scope ends: the feeder's destructor joins it, and its loop watches this
  // flag alone.
  stop = true;
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 1300ms);
}

TEST(WatchBurst, ClosedChannelFlushesTheBurstThenEnds) {
  kit::WatchChannel channel;
  channel.push(relevant_item());
  channel.close();
  channel.push(relevant_item());  // ignored once closed
  // Far longer than the test should take, so it is the close, and not a timeout, that ends the
  // burst.
  const kit::BurstTiming slow{10s, 20s};
  int seen = 0;
  const auto count = [&](const kit::WatchItem& item) {
    ++seen;
    return is_relevant(item);
  };
  EXPECT_EQ(kit::wait_burst(channel, count, slow), kit::BurstEnd::flush);
  EXPECT_EQ(kit::wait_burst(channel, count, slow), kit::BurstEnd::closed);
  // The first call saw the one queued item; the push after the close was dropped, and the second
  // call had nothing to pass to the filter.
  EXPECT_EQ(seen, 1);
}

TEST(WatchBurst, DrainEndsAfterAQuietWindowOrAClose) {
  kit::WatchChannel channel;
  std::jthread feeder([&] {
    for (int i = 0; i < 3; ++i) {
      channel.push(other_item());
      std::this_thread::sleep_for(20ms);
    }
  });
  int seen = 0;
  // Gaps of about 20 ms stay well inside the window of 250 ms, so the three items are taken before
  // it runs out.
  EXPECT_TRUE(kit::drain_quiet(channel, 250ms, [&](const kit::WatchItem&) { ++seen; }));
  EXPECT_EQ(seen, 3);
  channel.close();
  // Closed and empty, so this returns at once without waiting out the window; with no `seen`
  // given, items would simply be discarded.
  EXPECT_FALSE(kit::drain_quiet(channel, 250ms));
}

}  // namespace
