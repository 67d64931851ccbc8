// The project watcher thread on real folders, real inotify and the file
// store in a HOME of the test's own: a rename reconciled once after its
// burst, or by the burst's cap amid endless writes, a parent that appears
// later, the periodic check, the callback's handling of an overflow and of a
// lost watch, and a project on a tmpfs unmounted and remounted (also before
// the thread's next sync) in a mount namespace of the test's own.
#include "agents-plugin/workspace_store/project_watch/thread.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/workspace_store/project_identity/identity.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"

namespace thread_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void git_repo(const fs::path& dir) {
  fs::create_directories(dir);
  const std::string line = "cd '" + dir.string() +
                           "' && git init -q . && echo x > f && git add f && "
                           "git -c user.name=t -c user.email=t@example.com commit -q -m f >/dev/null 2>&1";
  ASSERT_EQ(std::system(line.c_str()), 0);
}

workspace::Project project(std::string id, const fs::path& path, bool available = true) {
  workspace::Project p;
  p.id = id;
  p.name = path.filename().string();
  p.path = path.string();
  p.available = available;
  if (auto identity = project_identity::capture_stat(path)) {
    identity->root_commit = project_identity::root_commit(path);
    p.identity = *identity;
  }
  p.agents.emplace_back().id = id + "-a";
  return p;
}

void touch(const fs::path& file) { std::ofstream(file) << "x"; }

// What the thread did, as it happened: announcements and reconciles.
class Record final : public workspace_lock::Emitter {
 public:
  std::expected<void, std::string> emit(std::string_view event, std::optional<std::string>) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event);
    done_before_event_.push_back(reconcile_times_.size());
    changed_.notify_all();
    return {};
  }
  void reconciled() {
    std::lock_guard lock(mutex_);
    reconcile_times_.push_back(Clock::now());
    changed_.notify_all();
  }
  bool wait_events(std::size_t n, std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return events_.size() >= n; });
  }
  bool wait_reconciles(std::size_t n, std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return reconcile_times_.size() >= n; });
  }
  std::size_t events() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  std::vector<Clock::time_point> reconciles() {
    std::lock_guard lock(mutex_);
    return reconcile_times_;
  }
  // The reconciles there are once the one that emitted event `n` (from 1) has
  // ended: an event is emitted inside its reconcile, before the count grows.
  std::size_t reconciles_through_event(std::size_t n) {
    std::lock_guard lock(mutex_);
    return done_before_event_.at(n - 1) + 1;
  }

 private:
  std::mutex mutex_;  // a leaf; guards the members below
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<Clock::time_point> reconcile_times_;
  std::vector<std::size_t> done_before_event_;  // per event, the reconciles ended before it
};

// The application with the file backend in a HOME of its own, and the
// watcher thread, which the fixture ends (through its stop token) before
// anything else goes.
struct Fixture {
  testing_support::OwnHome home;
  testing_support::EnvGuard xdg{testing_support::EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt};
  store::AppState state;
  workspace_lock::LastSeen last_seen;
  std::shared_ptr<store::SystemApp> app;
  fs::path root = fs::canonical(home.path()) / "code";
  Record record;
  testing_support::LogCapture log;
  std::jthread thread;

  Fixture() {
    state.last_seen = &last_seen;
    app = store::SystemApp::make(kit::AppHandle{}, &state, nullptr);
    fs::create_directories(root);
  }
  ~Fixture() {
    if (thread.joinable()) {
      thread.request_stop();
      thread.join();
    }
  }
  void seed(std::vector<workspace::Project> projects) {
    auto guard = store::lock_for_write(state, *app);
    ASSERT_TRUE(guard.has_value());
    guard->workspace().projects = std::move(projects);
    ASSERT_TRUE(store::save(*guard).has_value());
  }
  void add(workspace::Project p) {
    auto guard = store::lock_for_write(state, *app);
    ASSERT_TRUE(guard.has_value());
    guard->workspace().projects.push_back(std::move(p));
    ASSERT_TRUE(store::save(*guard).has_value());
  }
  // Starts the thread and waits for its first sync.
  void start(project_watch::ThreadOptions options) {
    options.on_reconcile = [this] { record.reconciled(); };
    thread = std::jthread([this, options](std::stop_token stop) {
      project_watch::spawn(*app, state, record, stop, options);
    });
    const auto until = Clock::now() + 5s;
    while (log.matching("project.watch started").empty()) {
      ASSERT_LT(Clock::now(), until) << "the watcher did not start";
      std::this_thread::sleep_for(5ms);
    }
  }
  std::vector<workspace::Project> live() { return state.workspace.lock()->projects; }
  workspace::Workspace on_disk() {
    auto ws = workspace_codec::decode(testing_support::slurp(home.path() / ".config/vantory/apps/agents/agents.json"));
    EXPECT_TRUE(ws.has_value());
    return ws ? *ws : workspace::Workspace{};
  }
};

project_watch::ThreadOptions no_check() {
  project_watch::ThreadOptions options;
  options.check_every = 1h;  // only events wake the thread
  return options;
}

TEST(ProjectWatchThread, ARenameIsReconciledOnceAfterItsBurst) {
  Fixture f;
  git_repo(f.root / "app");
  fs::create_directories(f.root / "docs");
  f.seed({project("p1", f.root / "app"), project("p2", f.root / "docs")});
  f.start(no_check());
  // Two projects in one parent share one watch.
  EXPECT_EQ(f.log.matching("INFO project.watch started parents=1").size(), 1u);

  // A burst: the rename, then an unrelated file every 100 ms.
  fs::rename(f.root / "app", f.root / "app-renamed");
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(100ms);
    touch(f.root / ("note-" + std::to_string(i)));
  }
  const auto last_event = Clock::now();
  ASSERT_TRUE(f.record.wait_reconciles(1, 5s));
  EXPECT_GE(f.record.reconciles().at(0) - last_event, 240ms);
  ASSERT_TRUE(f.record.wait_events(1, 1s));
  // Nothing more comes of it.
  EXPECT_FALSE(f.record.wait_reconciles(2, 800ms));
  EXPECT_EQ(f.record.events(), 1u);
  EXPECT_EQ(f.log.matching("INFO project.live_reconcile healed=true availability_changed=false").size(), 1u);
  EXPECT_EQ(f.live().at(0).path, (f.root / "app-renamed").string());
  EXPECT_EQ(f.on_disk().projects.at(0).path, (f.root / "app-renamed").string());

  // An unrelated file in a watched parent reconciles too, and announces nothing.
  touch(f.root / "README");
  ASSERT_TRUE(f.record.wait_reconciles(2, 5s));
  EXPECT_FALSE(f.record.wait_events(2, 300ms));

  // A file in a subdirectory of the parent is not watched.
  touch(f.root / "docs" / "inner");
  EXPECT_FALSE(f.record.wait_reconciles(3, 800ms));
}

// A parent where some file changes more often than the quiet window (a home
// folder, where shells and editors write all the time) never goes quiet: the
// burst is still reconciled once the cap has passed since its first notice.
TEST(ProjectWatchThread, ARenameAmidEndlessWritesIsReconciledWithinTheCap) {
  Fixture f;
  git_repo(f.root / "app");
  f.seed({project("p1", f.root / "app")});
  project_watch::ThreadOptions options = no_check();
  options.burst_cap = 1s;
  f.start(options);

  const auto renamed = Clock::now();
  fs::rename(f.root / "app", f.root / "app-renamed");
  // The same unrelated file appended to every 20 ms until the end of the
  // test, as a shell keeps its history. Not rewritten: opening a file with
  // truncation waits for the write-back of what its last close flushed, which
  // on a disk busy with a whole test run's syncs took longer than the quiet
  // window, and the burst then rightly ended before its cap.
  std::atomic<int> writes = 0;
  std::atomic<long long> longest_gap_ms = 0;
  std::jthread writer([&](std::stop_token stop) {
    auto last = Clock::now();
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(20ms);
      std::ofstream(f.root / ".history", std::ios::app) << "x";
      ++writes;
      const auto now = Clock::now();
      const long long gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
      if (gap > longest_gap_ms) longest_gap_ms = gap;
      last = now;
    }
  });

  // the event is emitted inside the reconcile, before its time is noted
  ASSERT_TRUE(f.record.wait_reconciles(1, options.burst_cap + 1500ms))
      << "the rename was not reconciled while the writes went on (" << writes << " writes)";
  ASSERT_TRUE(f.record.wait_events(1, 1s));
  const auto reconciled = f.record.reconciles().at(0);
  // the writes did hold the burst open
  EXPECT_GE(reconciled - renamed, options.burst_cap)
      << writes << " writes, the longest time between two of them " << longest_gap_ms << " ms";
  EXPECT_EQ(f.live().at(0).path, (f.root / "app-renamed").string());
  EXPECT_EQ(f.on_disk().projects.at(0).path, (f.root / "app-renamed").string());
  EXPECT_EQ(f.log.matching("INFO project.live_reconcile healed=true availability_changed=false").size(), 1u);
}

TEST(ProjectWatchThread, AParentThatAppearsOrIsAddedGetsWatched) {
  enginelog::set_debug_enabled(true);
  Fixture f;
  fs::create_directories(f.root / "a" / "one");
  // Its parent does not exist yet: the watch is skipped and tried again.
  f.seed({project("p1", f.root / "a" / "one"), project("p2", f.root / "later" / "two", false)});
  project_watch::ThreadOptions options;
  options.check_every = 300ms;
  f.start(options);
  EXPECT_EQ(f.log.matching("INFO project.watch started parents=1").size(), 1u);
  EXPECT_GE(f.log.matching("DEBUG project.watch watch_skipped err=").size(), 1u);
  EXPECT_TRUE(f.record.reconciles().empty());

  // The folder appears where no event can tell: the periodic check finds its
  // flag wrong, and the sync then watches the parent and reconciles again.
  fs::create_directories(f.root / "later" / "two");
  ASSERT_TRUE(f.record.wait_events(1, 5s));
  ASSERT_TRUE(f.record.wait_reconciles(2, 5s));
  EXPECT_TRUE(f.live().at(1).available);
  EXPECT_GE(f.log.matching("DEBUG project.watch watch_skipped").size(), 1u);
  const std::size_t skipped = f.log.matching("DEBUG project.watch watch_skipped").size();
  // Only an event in the new parent can reconcile now (no flag is wrong).
  std::this_thread::sleep_for(400ms);
  const std::size_t before = f.record.reconciles().size();
  touch(f.root / "later" / "x");
  EXPECT_TRUE(f.record.wait_reconciles(before + 1, 5s));
  EXPECT_EQ(f.log.matching("DEBUG project.watch watch_skipped").size(), skipped);

  // A project added in a third parent: the next sync watches it and reconciles.
  fs::create_directories(f.root / "b" / "three");
  const std::size_t at_add = f.record.reconciles().size();
  f.add(project("p3", f.root / "b" / "three"));
  ASSERT_TRUE(f.record.wait_reconciles(at_add + 1, 5s));
  std::this_thread::sleep_for(400ms);
  const std::size_t settled = f.record.reconciles().size();
  fs::rename(f.root / "b" / "three", f.root / "b" / "three-renamed");
  ASSERT_TRUE(f.record.wait_reconciles(settled + 1, 5s));
  ASSERT_TRUE(f.record.wait_events(2, 5s));
  EXPECT_EQ(f.live().at(2).path, (f.root / "b" / "three-renamed").string());
  enginelog::set_debug_enabled(false);
}

TEST(ProjectWatchThread, NoProjectsWatchNothingAndAStopEndsTheThread) {
  Fixture f;
  project_watch::ThreadOptions options;
  options.check_every = 100ms;
  f.start(options);
  EXPECT_EQ(f.log.matching("INFO project.watch started parents=0").size(), 1u);
  touch(f.root / "x");
  EXPECT_FALSE(f.record.wait_reconciles(1, 500ms));
  f.thread.request_stop();
  f.thread.join();
  EXPECT_EQ(f.log.matching("WARN project.watch channel_closed \u2014 live sync is off").size(), 1u);
}

TEST(ProjectWatchHandler, AnOverflowIsANoticeAndErrorsAreOnlyLogged) {
  auto watched = std::make_shared<project_watch::WatchedSet>();
  watched->replace({"/home/u/code"});
  auto signals = std::make_shared<project_watch::Signals>();
  auto lost = std::make_shared<project_watch::LostWatches>();
  const auto handler = project_watch::watch_handler(watched, signals, lost);
  testing_support::LogCapture log;

  handler(kit::WatchEvent{kit::WatchKind::other, {}, true});
  EXPECT_EQ(signals->pending(), 1u);
  handler(kit::WatchEvent{kit::WatchKind::create, {"/home/u/other/app"}, false});
  EXPECT_EQ(signals->pending(), 1u);
  handler(kit::WatchEvent{kit::WatchKind::remove, {"/home/u/code/app"}, false});
  EXPECT_EQ(signals->pending(), 2u);
  handler(kit::WatchError{kit::from_errno(EIO, "read file events")});
  EXPECT_EQ(signals->pending(), 2u);
  EXPECT_EQ(log.matching("WARN project.watch event_error err=").size(), 1u);
  EXPECT_TRUE(lost->take().empty());

  // A lost watch of a parent: a notice, and the parent for the thread to forget.
  handler(kit::WatchEvent{kit::WatchKind::other, {"/home/u/code"}, false, true});
  EXPECT_EQ(signals->pending(), 3u);
  EXPECT_EQ(lost->take(), std::set<fs::path>{"/home/u/code"});
  EXPECT_TRUE(lost->take().empty());
}

// Unmounts `dir` when it goes, so the temporary folder can be removed.
struct Mounted {
  fs::path dir;
  bool mounted = false;
  bool mount() { return mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") == 0; }
  bool unmount() {
    if (!mounted) return true;
    mounted = !(::umount(dir.c_str()) == 0 || ::umount2(dir.c_str(), MNT_DETACH) == 0);
    return !mounted;
  }
  ~Mounted() { unmount(); }
};

TEST(ProjectWatchThread, AnUnmountedDiskIsUnavailableAndARemountAvailableAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  // A mount namespace of this test's own, before any thread starts.
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "mounts cannot be made private: " << std::strerror(errno);
  }
  Fixture f;
  Mounted disk{f.root / "disk"};
  fs::create_directories(disk.dir);
  if (!disk.mount()) GTEST_SKIP() << "no tmpfs: " << std::strerror(errno);
  fs::create_directories(disk.dir / "proj");
  f.seed({project("p1", disk.dir / "proj")});
  f.start({});  // the periodic check every 5 s
  EXPECT_EQ(f.log.matching("INFO project.watch started parents=1").size(), 1u);

  const auto unmounted = Clock::now();
  ASSERT_TRUE(disk.unmount());
  ASSERT_TRUE(f.record.wait_events(1, 6s)) << "no change within 6 s of the unmount";
  EXPECT_LE(Clock::now() - unmounted, 6s);
  EXPECT_FALSE(f.live().at(0).available);
  EXPECT_EQ(f.log.matching("INFO project.live_reconcile healed=false availability_changed=true").size(), 1u);

  ASSERT_TRUE(disk.mount());
  fs::create_directories(disk.dir / "proj");
  fs::create_directories(disk.dir / "aside");  // not beside the project: the heal never looks in it
  // found by the periodic check (every 5 s); the margin is for a loaded machine
  ASSERT_TRUE(f.record.wait_events(2, 10s)) << "no change within 10 s of the remount";
  EXPECT_TRUE(f.live().at(0).available);

  // The remounted parent is watched again. When the sync after the unmount
  // watched the directory below the mount, the reconcile after that watch may
  // be what found the folder, and the next sync watches the new root. Touch
  // until a reconcile comes after that one: an event in the new root, or the
  // reconcile after its new watch (the periodic check finds no flag wrong).
  // Either way the new root is watched from then on; with a dead watch kept,
  // nothing would come.
  const std::size_t settled = f.record.reconciles_through_event(2);
  bool seen = false;
  for (int i = 0; i < 24 && !seen; ++i) {
    touch(disk.dir / ("x" + std::to_string(i)));
    seen = f.record.wait_reconciles(settled + 1, 500ms);
  }
  ASSERT_TRUE(seen) << "the remounted parent is not watched";

  // The project folder moved out of it and back is seen at once, a reconcile
  // each that flips its flag. The periodic check comes 5 s after the last
  // reconcile at the earliest, so it cannot be what flips them within 3 s.
  fs::rename(disk.dir / "proj", disk.dir / "aside" / "proj");
  EXPECT_TRUE(f.record.wait_events(3, 3s)) << "the move out of the remounted parent was not seen";
  EXPECT_FALSE(f.live().at(0).available);
  fs::rename(disk.dir / "aside" / "proj", disk.dir / "proj");
  EXPECT_TRUE(f.record.wait_events(4, 3s)) << "the move back into the remounted parent was not seen";
  EXPECT_TRUE(f.live().at(0).available);

  f.thread.request_stop();
  f.thread.join();
}

// Unmounted and mounted again before the thread's next sync: the new root
// has the old one's inode and, as a rule, its device number, so only the
// report of the lost watch tells the thread to watch the parent again. No
// periodic check here: nothing else would ever look.
TEST(ProjectWatchThread, ADiskRemountedBeforeTheNextSyncIsWatchedAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "mounts cannot be made private: " << std::strerror(errno);
  }
  Fixture f;
  Mounted disk{f.root / "disk"};
  fs::create_directories(disk.dir);
  if (!disk.mount()) GTEST_SKIP() << "no tmpfs: " << std::strerror(errno);
  fs::create_directories(disk.dir / "proj");
  f.seed({project("p1", disk.dir / "proj")});
  project_watch::ThreadOptions options = no_check();
  // A long quiet window: the remount below is done well before the sync that
  // follows the report, so that sync watches the new root.
  options.quiet = 1s;
  f.start(options);

  ASSERT_TRUE(disk.unmount());
  ASSERT_TRUE(disk.mount());
  fs::create_directories(disk.dir / "proj");
  // The report wakes the thread: a reconcile, the sync that watches the
  // parent again, and the reconcile that follows a new watch.
  ASSERT_TRUE(f.record.wait_reconciles(2, 6s)) << "the lost watch was not acted on";
  EXPECT_EQ(f.log.matching("INFO project.watch watch_lost dir=" + disk.dir.string()).size(), 1u);
  EXPECT_TRUE(f.live().at(0).available);

  // Nothing is unavailable now: only an event in the parent reconciles.
  touch(disk.dir / "x");
  EXPECT_TRUE(f.record.wait_reconciles(3, 5s)) << "the remounted parent is not watched";
  EXPECT_FALSE(f.record.wait_reconciles(4, 1s)) << "the parent's watch keeps being made again";
  EXPECT_EQ(f.record.events(), 0u);  // no flag changed

  f.thread.request_stop();
  f.thread.join();
}

}  // namespace

}  // namespace thread_test
