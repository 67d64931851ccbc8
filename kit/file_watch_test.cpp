#include "kit/file_watch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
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

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The events received until one names `until` (or the deadline passes).
std::vector<kit::WatchEvent> events_until(kit::WatchChannel& channel, const fs::path& until,
                                          std::chrono::milliseconds within = 5s) {
  std::vector<kit::WatchEvent> out;
  const auto deadline = Clock::now() + within;
  for (;;) {
    kit::WatchChannel::Received got = channel.recv_until(deadline);
    auto* item = std::get_if<kit::WatchItem>(&got);
    if (item == nullptr) {
      ADD_FAILURE() << "no event for " << until << " in time";
      return out;
    }
    auto* event = std::get_if<kit::WatchEvent>(item);
    if (event == nullptr) continue;
    out.push_back(*event);
    for (const fs::path& p : event->paths)
      if (p == until) return out;
  }
}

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
  write_file(dir / "marker", "");
  const auto seen = kinds_and_paths(events_until(channel, dir / "marker"));

  using K = kit::WatchKind;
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

  ASSERT_TRUE((*watcher)->unwatch(a));
  const auto again = (*watcher)->unwatch(a);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, kit::IoKind::NotFound);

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
  const auto seen = kinds_and_paths(events_until(channel, dir));
  EXPECT_TRUE(seen.contains({kit::WatchKind::remove, dir}));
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
      if (!blocked) {
        blocked = true;
        cv.notify_all();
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
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return blocked; }));
  }
  // Each file gives a create and a delete; 12,000 of them overrun the queue.
  for (int i = 0; i < 12000; ++i) {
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
  while (!rescan) {
    kit::WatchChannel::Received got = channel.recv_until(deadline);
    auto* item = std::get_if<kit::WatchItem>(&got);
    ASSERT_NE(item, nullptr) << "no rescan event";
    if (auto* e = std::get_if<kit::WatchEvent>(item)) rescan = e->rescan && e->paths.empty();
  }
}

TEST(FileWatch, DestroyedWatcherCallsNoMore) {
  testing_support::TempDir tmp;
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

kit::WatchItem relevant_item() { return kit::WatchEvent{kit::WatchKind::modify, {"/x"}, false}; }
kit::WatchItem other_item() { return kit::WatchEvent{kit::WatchKind::modify, {"/y"}, false}; }
bool is_relevant(const kit::WatchItem& item) {
  const auto* e = std::get_if<kit::WatchEvent>(&item);
  return e != nullptr && !e->paths.empty() && e->paths[0] == "/x";
}

TEST(WatchBurst, QuietWindowEndsABurstAfterTheLastRelevantItem) {
  kit::WatchChannel channel;
  std::jthread feeder([&] {
    channel.push(other_item());  // waits on: irrelevant before a burst
    std::this_thread::sleep_for(30ms);
    channel.push(relevant_item());
    std::this_thread::sleep_for(100ms);
    channel.push(relevant_item());
    std::this_thread::sleep_for(100ms);
    channel.push(other_item());  // does not move the quiet deadline
  });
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
  stop = true;
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 1300ms);
}

TEST(WatchBurst, ClosedChannelFlushesTheBurstThenEnds) {
  kit::WatchChannel channel;
  channel.push(relevant_item());
  channel.close();
  channel.push(relevant_item());  // ignored once closed
  const kit::BurstTiming slow{10s, 20s};
  int seen = 0;
  const auto count = [&](const kit::WatchItem& item) {
    ++seen;
    return is_relevant(item);
  };
  EXPECT_EQ(kit::wait_burst(channel, count, slow), kit::BurstEnd::flush);
  EXPECT_EQ(kit::wait_burst(channel, count, slow), kit::BurstEnd::closed);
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
  EXPECT_TRUE(kit::drain_quiet(channel, 250ms, [&](const kit::WatchItem&) { ++seen; }));
  EXPECT_EQ(seen, 3);
  channel.close();
  EXPECT_FALSE(kit::drain_quiet(channel, 250ms));
}

}  // namespace
