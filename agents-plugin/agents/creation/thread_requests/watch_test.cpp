// The thread-request watcher over real inotify: when it scans (15 s after
// its start, once after a burst has been quiet for 300 ms), that a stop ends
// each of its waits at once, and which directory it takes (the data
// directory's, else only a private one in the temporary directory).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/creation/thread_requests/watch.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/temp_dir.hpp"

namespace thread_requests_watch_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::EnvGuard;
using testing_support::LogCapture;

constexpr auto kDeadline = 30s;

// The scans a watcher ran: when, and on which directory.
class Scans {
 public:
  // The watcher's scan: records, then runs `also` on the directory.
  std::function<void(const fs::path&)> scan(std::function<void(const fs::path&)> also = {}) {
    return [this, also](const fs::path& dir) {
      if (also) also(dir);
      std::lock_guard lock(mutex_);
      at_.push_back(Clock::now());
      dirs_.push_back(dir);
      changed_.notify_all();
    };
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = kDeadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return at_.size() >= n; });
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return at_.size();
  }
  Clock::time_point at(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return at_.at(i);
  }
  std::vector<fs::path> dirs() const {
    std::lock_guard lock(mutex_);
    return dirs_;
  }

 private:
  mutable std::mutex mutex_;  // a leaf; guards at_ and dirs_
  std::condition_variable changed_;
  std::vector<Clock::time_point> at_;
  std::vector<fs::path> dirs_;
};

// Waits until a line holding `needle` was logged.
bool logged(const LogCapture& logs, std::string_view needle) {
  const auto until = Clock::now() + kDeadline;
  while (logs.matching(needle).empty()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Joins `thread` after asking it to stop; how long the join took.
std::chrono::milliseconds stop_and_join(std::jthread& thread) {
  const auto asked = Clock::now();
  thread.request_stop();
  thread.join();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
}

std::chrono::milliseconds since(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
}

TEST(ThreadRequestWatch, TenFilesWrittenInOneBurstAreScannedOnceAfterThreeHundredQuietMilliseconds) {
  testing_support::TempDir dir("vantory-tr-watch");
  Scans scans;
  // The scan claims what it finds, as the real one renames: that is activity
  // in the directory too, and brings one scan more.
  const auto claim_all = [](const fs::path& d) {
    for (const auto& e : fs::directory_iterator(d)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with(".")) fs::rename(e.path(), d / ("." + name));
    }
  };
  LogCapture logs;
  thread_requests::WatchOptions options;
  options.first_scan = 0ms;
  std::jthread watcher([&](std::stop_token stop) {
    thread_requests::watch(dir.path(), stop, options, scans.scan(claim_all));
  });
  ASSERT_TRUE(scans.wait_for(1));

  for (int i = 0; i < 10; ++i) testing_support::spill(dir.path() / ("r" + std::to_string(i) + ".json"), "{}");
  const auto last_write = Clock::now();
  ASSERT_TRUE(scans.wait_for(2));
  EXPECT_GE(since(last_write, scans.at(1)), 300ms);
  EXPECT_LT(since(last_write, scans.at(1)), 3s);
  // The claims' renames: one scan more, a quiet window after them.
  ASSERT_TRUE(scans.wait_for(3));
  EXPECT_GE(since(scans.at(1), scans.at(2)), 300ms);
  // A scan that changed nothing brings no other.
  EXPECT_FALSE(scans.wait_for(4, 1500ms));
  EXPECT_EQ(scans.count(), 3u);

  // A stop while it waits for an event ends it at once.
  EXPECT_LT(stop_and_join(watcher), 1s);
  EXPECT_EQ(logs.matching("INFO thread_requests.watch started dir=").size(), 1u);
}

// 15 s by default, run scaled down (15 s as 1.5 s).
TEST(ThreadRequestWatch, TheFirstScanComesAtItsDelayAfterTheStartWithoutAnyEvent) {
  EXPECT_EQ(thread_requests::WatchOptions{}.first_scan, 15s);
  thread_requests::WatchOptions options;
  options.first_scan = 1500ms;
  testing_support::TempDir dir("vantory-tr-first");
  testing_support::spill(dir.path() / "before.json", "{}");
  Scans scans;
  const auto started = Clock::now();
  std::jthread watcher([&](std::stop_token stop) { thread_requests::watch(dir.path(), stop, options, scans.scan()); });
  ASSERT_TRUE(scans.wait_for(1));
  EXPECT_GE(since(started, scans.at(0)), options.first_scan);
  EXPECT_LT(since(started, scans.at(0)), options.first_scan + 2s);
  EXPECT_LT(stop_and_join(watcher), 1s);
  EXPECT_EQ(scans.count(), 1u);
}

TEST(ThreadRequestWatch, TheAppTakesTheFirstScansDelayFromTheEnvironment) {
  const struct {
    std::optional<std::string> value;
    std::chrono::milliseconds first_scan;
  } rows[] = {{std::nullopt, 15s}, {"800", 800ms}, {"", 15s}, {"0", 15s}, {"-1", 15s}, {"2s", 15s}, {"86400001", 15s}};
  for (const auto& row : rows) {
    const testing_support::EnvGuard env("THREAD_REQUESTS_FIRST_SCAN_MS", row.value);
    const thread_requests::WatchOptions options = thread_requests::app_watch_options();
    EXPECT_EQ(options.first_scan, row.first_scan) << row.value.value_or("(unset)");
    EXPECT_EQ(options.quiet, thread_requests::WatchOptions{}.quiet);
  }
}

TEST(ThreadRequestWatch, AStopDuringTheFirstWaitEndsItWithoutAScan) {
  testing_support::TempDir dir("vantory-tr-stop");
  Scans scans;
  LogCapture logs;
  thread_requests::WatchOptions options;
  options.first_scan = std::chrono::hours(1);
  std::jthread watcher([&](std::stop_token stop) { thread_requests::watch(dir.path(), stop, options, scans.scan()); });
  ASSERT_TRUE(logged(logs, "thread_requests.watch started"));
  EXPECT_LT(stop_and_join(watcher), 1s);
  EXPECT_EQ(scans.count(), 0u);
}

// ---- the directory -----------------------------------------------------------

// A HOME whose data directory cannot be made (a file where ~/.config goes)
// and a temporary directory of the test's own.
struct Unusable {
  testing_support::OwnHome home;
  EnvGuard xdg{EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt};
  testing_support::TempDir tmp{"vantory-tr-tmp"};
  EnvGuard tmpdir{EnvGuard::Unprefixed{}, "TMPDIR", tmp.path().string()};
  fs::path fallback = tmp.path() / "vantory-thread-requests";
  Unusable() { testing_support::spill(home.path() / ".config", "not a directory"); }
};

// Runs the watcher on the state's directory until its first scan or its
// end; the directories it scanned.
std::vector<fs::path> watched_dirs(LogCapture& logs) {
  Scans scans;
  thread_requests::WatchOptions options;
  options.first_scan = 0ms;
  std::jthread watcher([&](std::stop_token stop) {
    thread_requests::watch(thread_requests::request_dir(kit::AppHandle{}), stop, options, scans.scan());
  });
  const auto until = Clock::now() + kDeadline;
  while (scans.count() == 0 && logs.matching("start_failed").empty() && Clock::now() < until)
    std::this_thread::sleep_for(5ms);
  watcher.request_stop();
  watcher.join();
  return scans.dirs();
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(ThreadRequestDir, TheDataDirectorysChildIsMadeAndUsed) {
  testing_support::OwnHome home;
  EnvGuard xdg{EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt};
  LogCapture logs;
  const fs::path want = home.path() / ".config" / "vantory" / "thread-requests";
  EXPECT_EQ(watched_dirs(logs), std::vector<fs::path>{want});
  EXPECT_TRUE(fs::is_directory(want));
}

TEST(ThreadRequestDir, WithoutADataDirectoryOnlyAPrivateTemporaryDirectoryIsUsed) {
  {
    SCOPED_TRACE("absent: made 0700 and used");
    Unusable u;
    LogCapture logs;
    EXPECT_EQ(watched_dirs(logs), std::vector<fs::path>{u.fallback});
    EXPECT_EQ(mode_of(u.fallback), 0700u);
    EXPECT_TRUE(logs.matching("start_failed").empty());
  }
  struct Planted {
    std::string name;
    std::function<bool(const fs::path& fallback, const fs::path& elsewhere)> plant;  // false: skip
  };
  const std::vector<Planted> refused = {
      {"writable by all",
       [](const fs::path& f, const fs::path&) {
         fs::create_directory(f);
         return ::chmod(f.c_str(), 0777) == 0;
       }},
      {"another account's",
       [](const fs::path& f, const fs::path&) {
         fs::create_directory(f);
         ::chmod(f.c_str(), 0700);
         return ::geteuid() == 0 && ::chown(f.c_str(), 65534, 65534) == 0;
       }},
      {"a link to a directory elsewhere",
       [](const fs::path& f, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, f);
         return true;
       }},
  };
  for (const Planted& p : refused) {
    SCOPED_TRACE(p.name);
    Unusable u;
    const fs::path elsewhere = u.tmp.path() / "elsewhere";
    fs::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0755);
    if (!p.plant(u.fallback, elsewhere)) {
      std::cout << "skipped: " << p.name << " needs root\n";
      continue;
    }
    const fs::path request = u.fallback / "a.json";
    testing_support::spill(request, R"({"title":"t","prompt":"p","projectPath":"/"})");
    LogCapture logs;
    EXPECT_TRUE(watched_dirs(logs).empty());
    const auto failed = logs.matching("WARN thread_requests.watch start_failed err=refuse fallback dir ");
    EXPECT_EQ(failed.size(), 1u) << ::testing::PrintToString(logs.lines());
    // Nothing there was read or moved, and a link's target is as it was.
    EXPECT_TRUE(fs::exists(request));
    EXPECT_FALSE(fs::exists(u.fallback / "failed"));
    EXPECT_EQ(mode_of(elsewhere), 0755u);
  }
}

}  // namespace thread_requests_watch_test
