/*
 * Runs the release against real shell processes and checks its verdict, its log lines and what is
 * left running. A ReleasedChild spawns the script and plays the exit watcher and the stdin writer
 * on two threads, which meet the release only through the flags of the handle. Its release()
 * drives the coroutine to its end on an io thread of its own and blocks for the outcome. The log
 * is captured around that call, and its lines show which steps were reached and in what order.
 */
#include "engine/child/release.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/child/tree.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"

extern char** environ;

namespace child {
namespace {

using testing_support::running;
using testing_support::eventually;

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Refuses SIGKILL alone, so the last step has no effect and the unconfirmed verdict can be reached
// with an ordinary process.
class DeclineKill : public SignalFilter {
 public:
  bool may_signal(std::uint32_t, int signal) override { return signal != SIGKILL; }
};

// A real process behind a child handle, with stand-ins for the two tasks the
// release relies on: an exit watcher that reaps the pid under the `reaped`
// lock, clears `alive` and raises `gone`, and a stdin writer that closes the
// child's stdin once `gone` is raised.
class ReleasedChild {
 public:
  // Leaves `handle` null when the pipe or the spawn fails, and then starts no thread; the tests
  // assert on `handle` before they use it.
  ReleasedChild(const std::string& script, ChildConfig config) {
    int fds[2];
    // Close-on-exec keeps the write end out of the child. If it inherited that end, it would hold
    // its own stdin open and `cat` would never see the end of input. The copy made onto descriptor
    // 0 does not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec. Resetting SIGINT here makes the `sleep` case
    // end on it even when the test runner itself was started with SIGINT ignored.
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 means a new group whose id is the child's pid, so a kill of `-pid` reaches the
    // script's processes and not the test's own.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[0]);
    stdin_fd_ = fds[1];
    if (rc != 0) return;

    handle = std::make_shared<ChildHandle>();
    static_cast<ChildState&>(*handle) = ChildState::make(config);
    handle->pid = static_cast<std::uint32_t>(pid);
    handle->agent_id = "a1";
    handle->config = std::move(config);

    // The thread works on a copy of the state, whose flags are the ones the handle shows: a change
    // made here is seen by the release.
    watcher_ = std::thread([this, pid, state = static_cast<ChildState>(*handle)] {
      while (!stop_) {
        // Reaping and setting the flag happen under one lock. Whoever checks the flag and signals
        // under that lock cannot hit a pid that was already freed and given to another process.
        const bool done = state.reaped->with([&](bool& reaped) {
          int status = 0;
          if (::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
          return reaped;
        });
        if (done) {
          state.alive->store(false);
          mark_gone(state.gone);
          return;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
    // Stops on `gone` or, when no release ever ran, on `stop_`; it closes the pipe either way. The
    // descriptor is swapped for -1 so that the destructor does not close it a second time.
    closer_ = std::thread([this, gone = handle->gone] {
      while (!stop_ && !gone->get()) std::this_thread::sleep_for(5ms);
      ::close(std::exchange(stdin_fd_, -1));
    });
  }
  ReleasedChild(const ReleasedChild&) = delete;
  ReleasedChild& operator=(const ReleasedChild&) = delete;
  ~ReleasedChild() {
    // A child that outlived its release, as in the declined SIGKILL case, is ended here with a
    // direct kill that does not pass the signal filter. This has to come before `stop_` is set,
    // since the watcher thread must still be running to reap it.
    if (handle && !handle->reaped->copy()) {
      ::kill(-static_cast<pid_t>(handle->pid), SIGKILL);
      eventually([&] { return handle->reaped->copy(); });
    }
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
    if (closer_.joinable()) closer_.join();
    // Looked at only after the joins, when the closer can no longer change it. It is still open
    // here only if the spawn failed and no closer was started.
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
  }

  ReleaseOutcome release(SweepOptions sweep) {
    boost::asio::io_context io;
    // Keeps run() from returning before the coroutine is spawned; once the outcome is in, letting
    // go of it allows the runner to end and be joined.
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto outcome = boost::asio::co_spawn(io, release_task(handle, std::move(sweep)), boost::asio::use_future);
    const ReleaseOutcome result = outcome.get();
    work.reset();
    runner.join();
    return result;
  }

  ChildPtr handle;

 private:
  int stdin_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
  std::thread closer_;
};

std::vector<std::string> release_events(const testing_support::LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& event : log.events()) {
    // The first search also matches "child_release_unconfirmed", which contains it.
    if (event.find("child_release") != std::string::npos || event.find("child_tree_swept") != std::string::npos) {
      out.push_back(event);
    }
  }
  return out;
}

class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(reaper_.ok()); }

  static ChildConfig quick(std::shared_ptr<SignalFilter> filter = nullptr) {
    ChildConfig config;
    // In order: the stdin, SIGINT and SIGKILL waits, then the drain. A child that survives all
    // three steps is given up after about 900 ms.
    config.release = {300ms, 300ms, 300ms, 200ms};
    config.signal_filter = std::move(filter);
    return config;
  }
  static SweepOptions quick_sweep() {
    SweepOptions sweep;
    sweep.grace = 300ms;
    return sweep;
  }

  // Orphans of the released children become our zombies, not a stray init's;
  // whatever of their trees a failed test left behind ends with the fixture.
  testing_support::ChildReaper reaper_;
  testing_support::OwnHome home_;
};

// Each row needs one step more than the row before it, and the last never gets its exit confirmed.
TEST_F(ReleaseTest, EscalatesUntilTheChildEnds) {
  struct Case {
    const char* name;
    const char* script;
    std::shared_ptr<SignalFilter> filter;
    ReleaseOutcome outcome;
    std::vector<std::string> steps;  // level and step of each child_release line, then the verdict
  };
  const std::vector<Case> cases = {
      {"ends on end of input", "exec cat >/dev/null", nullptr, ReleaseOutcome::confirmed, {"INFO stdin"}},
      {"ends on SIGINT", "exec sleep 100", nullptr, ReleaseOutcome::confirmed, {"INFO stdin", "WARN sigint"}},
      {"ignores SIGINT", "trap '' INT; exec sleep 100", nullptr, ReleaseOutcome::confirmed,
       {"INFO stdin", "WARN sigint", "WARN sigkill"}},
      {"outlives the kill grace", "trap '' INT; exec sleep 100", std::make_shared<DeclineKill>(),
       ReleaseOutcome::unconfirmed, {"INFO stdin", "WARN sigint", "WARN sigkill", "unconfirmed"}},
  };
  for (const Case& c : cases) {
    ReleasedChild child(c.script, quick(c.filter));
    ASSERT_TRUE(child.handle) << c.name;
    const std::string pid = std::to_string(child.handle->pid);
    testing_support::LogCapture log;
    EXPECT_EQ(child.release(quick_sweep()), c.outcome) << c.name;
    EXPECT_TRUE(child.handle->expected_exit->load()) << c.name;

    std::vector<std::string> expected;
    for (const std::string& step : c.steps) {
      if (step == "unconfirmed") {
        expected.push_back("WARN corrald.child_release_unconfirmed agent=a1 pid=" + pid);
      } else {
        // Splits a step after its four-letter level: "WARN sigint" gives "WARN" and "sigint".
        expected.push_back(step.substr(0, 4) + " corrald.child_release agent=a1 pid=" + pid + " step=" + step.substr(5));
      }
    }
    // With nothing left of the tree, a confirmed sweep writes no INFO line.
    EXPECT_THAT(release_events(log), ElementsAreArray(expected)) << c.name;
  }
}

TEST_F(ReleaseTest, SweepsWhatTheChildLeftBehind) {
  // The background sleep outlives its parent, which ends on end of input.
  ReleasedChild child("sleep 100 & exec cat >/dev/null", quick());
  ASSERT_TRUE(child.handle);
  const std::uint32_t root = child.handle->pid;
  proctree::Snapshot before;
  // Waits until the shell has forked the sleep. A release started sooner could photograph a tree
  // without it, and the sweep would then find nothing. The root is not a row of its own snapshot,
  // so the single row is the sleeper.
  ASSERT_TRUE(eventually([&] {
    before = proctree::Snapshot::read(std::span<const std::uint32_t>(&root, 1));
    return before.size() == 1;
  }));
  const std::uint32_t sleeper = before.rows().front().pid;

  testing_support::LogCapture log;
  EXPECT_EQ(child.release(quick_sweep()), ReleaseOutcome::confirmed);
  const std::string pid = std::to_string(root);
  EXPECT_THAT(release_events(log),
              ElementsAreArray({"INFO corrald.child_release agent=a1 pid=" + pid + " step=stdin",
                                "INFO corrald.child_tree_swept agent=a1 pid=" + pid +
                                    " cause=release tree=1 groups=0 pids=1 outcome=sigterm"}));
  EXPECT_FALSE(running(sleeper));
  EXPECT_FALSE(child.handle->tree_snapshot->copy().has_value());  // taken by the sweep
  ::waitpid(static_cast<pid_t>(sleeper), nullptr, WNOHANG);
}

TEST_F(ReleaseTest, AChildReapedBeforehandIsConfirmedAtOnce) {
  ReleasedChild child("exit 0", quick());
  ASSERT_TRUE(child.handle);
  // Waits for `alive`, which the watcher clears after setting `reaped`, so neither wait in the
  // release has to nap.
  ASSERT_TRUE(eventually([&] { return !child.handle->alive->load(); }));

  // The sweep of an empty tree is logged at DEBUG, so its line is captured only with debug on.
  enginelog::set_debug_enabled(true);
  testing_support::LogCapture log;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(child.release(quick_sweep()), ReleaseOutcome::confirmed);
  enginelog::set_debug_enabled(false);
  // Below the 300 ms stdin wait, so a release that sat out that wait would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms);
  const std::string pid = std::to_string(child.handle->pid);
  EXPECT_THAT(release_events(log),
              ElementsAreArray({"INFO corrald.child_release agent=a1 pid=" + pid + " step=stdin",
                                "DEBUG corrald.child_tree_swept agent=a1 pid=" + pid +
                                    " cause=release tree=0 outcome=nothing"}));
}

TEST(WaitReaped, LooksOnceMoreAtTheDeadline) {
  boost::asio::io_context io;
  Slot<bool> reaped = make_slot<bool>(false);
  auto waited = boost::asio::co_spawn(io, wait_reaped(reaped, 60ms), boost::asio::use_future);
  io.run();
  EXPECT_FALSE(waited.get());
  reaped->set(true);
  // The first run() ended for lack of work and left the context stopped; without a restart the
  // second would return at once and the coroutine would not run.
  io.restart();
  // With a wait of 0 ms the deadline has passed before the loop starts, so the true can only come
  // from the look after it.
  auto at_once = boost::asio::co_spawn(io, wait_reaped(reaped, 0ms), boost::asio::use_future);
  io.run();
  EXPECT_TRUE(at_once.get());
}

}  // namespace
}  // namespace child
