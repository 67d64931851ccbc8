/*
 * Checks the child queries on slots filled by hand and the signal path on a real process. A table
 * drives the busy, armed, reason and unfinished answers together, so that their differences show
 * side by side. Separate tests cover the Muse workflow seen only through a handle, the exact edge
 * of the pending window, the copied values and the growing process tree. The signal tests use a
 * recording filter to tell "not asked" from "asked and declined", and a sleep process to see
 * whether a signal arrived.
 */
#include "engine/child/queries.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/child/muse/session.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/process.hpp"

// Has to stand at global scope: declared inside the namespace it would name a different variable,
// not the C library's environment.
extern char** environ;

namespace child {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Wall-clock milliseconds since the epoch, the scale on which turn_pending compares the request
// time. A steady clock has another starting point and would give meaningless ages.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

TEST(ChildQueries, BusyAndUnfinishedWorkFollowTheSlots) {
  // `reason` is set in exactly the rows where `busy` is true. `unfinished` is independent of both:
  // the task row is busy but not unfinished, the permission prompt row the reverse.
  struct Case {
    const char* name;
    std::function<void(ChildState&)> set;
    bool busy;
    bool busy_or_armed;
    std::optional<std::string_view> reason;
    bool unfinished;
  };
  const auto armed = [](bool resumes, std::size_t deferred) {
    // Captures by copy, because the setter runs from the table long after `armed` has returned and
    // its parameters are gone. The inner lambda may capture by reference, as `with` runs it before
    // returning.
    return [=](ChildState& s) {
      s.auto_continue->with([&](auto_continue::State& a) {
        a.armed = auto_continue::Armed{1, 1, 1};
        a.resumes = resumes;
        // Default entries are enough, since the query looks only at whether the list is empty.
        a.deferred.resize(deferred);
      });
    };
  };
  // The setters take the time when their row runs, not when the table is built. Ages of 29 s and
  // 31 s leave a second on either side of the 30 s limit, so the moments spent between the four
  // queries do not matter; TurnPendingWindow tests the limit itself.
  const std::vector<Case> cases = {
      {"idle", [](ChildState&) {}, false, false, std::nullopt, false},
      {"turn open", [](ChildState& s) { s.turn->set(1); }, true, true, "turn", true},
      {"turn requested 29 s ago", [](ChildState& s) { s.turn_request->set({true, now_ms() - 29'000}); }, true, true,
       "turn", true},
      {"turn requested 31 s ago", [](ChildState& s) { s.turn_request->set({true, now_ms() - 31'000}); }, false,
       false, std::nullopt, false},
      {"workflow", [](ChildState& s) { s.workflow->set(Workflow{"w1"}); }, true, true, "workflow", true},
      {"task only", [](ChildState& s) { s.tasks->set({"t1"}); }, true, true, "task", false},
      {"turn and task",
       [](ChildState& s) {
         s.turn->set(1);
         s.tasks->set({"t1"});
       },
       true, true, "turn", true},
      {"permission prompt only", [](ChildState& s) { s.pending_requests->set({PendingRequest{"r1"}}); }, false,
       false, std::nullopt, true},
      {"background shell only", [](ChildState& s) { s.task_sets->set(TaskSets{{"sh1"}, {}}); }, false, false,
       std::nullopt, true},
      {"armed, will not resume, nothing deferred", armed(false, 0), false, false, std::nullopt, false},
      {"armed, will not resume, one deferred", armed(false, 1), false, true, std::nullopt, true},
      {"armed, will resume", armed(true, 0), false, true, std::nullopt, true},
  };
  for (const Case& c : cases) {
    // A new state for each row, so that nothing set by one row reaches the next.
    ChildState state = ChildState::make(ChildConfig{});
    c.set(state);
    EXPECT_EQ(is_busy(state), c.busy) << c.name;
    EXPECT_EQ(is_busy_or_armed(state), c.busy_or_armed) << c.name;
    EXPECT_EQ(busy_reason(state), c.reason) << c.name;
    EXPECT_EQ(has_unfinished_work(state), c.unfinished) << c.name;
  }
}

TEST(ChildQueries, MuseWorkflowCountsOnlyThroughTheHandle) {
  ChildHandle handle;
  static_cast<ChildState&>(handle) = ChildState::make(ChildConfig{});
  MuseSessionPtr session =
      make_muse_session("agent-1", protocol::MuseMsp{}, std::nullopt, handle, ChildConfig{}, 4242, false, std::nullopt);
  handle.driver = Muse{session};
  // The baseline: a Muse driver without a workflow is not busy, so the answers below can only come
  // from the workflow set next.
  EXPECT_FALSE(workflow_running(handle));
  EXPECT_FALSE(has_unfinished_work(handle));

  // Set in the driver's own state. The child's workflow slot stays empty, so a yes has to come
  // through the driver branch of workflow_with.
  session->state.with([](MuseState& s) { s.workflow = MuseWorkflow{"r1", json::Object{}, 1}; });
  EXPECT_TRUE(workflow_running(handle));
  EXPECT_TRUE(is_busy(handle));
  EXPECT_TRUE(is_busy_or_armed(handle));
  EXPECT_EQ(busy_reason(handle), "workflow");
  EXPECT_TRUE(has_unfinished_work(handle));
  // A turn still comes first.
  handle.turn->set(1);
  EXPECT_EQ(busy_reason(handle), "turn");
  // The turn has to be closed again, or is_busy on the slots below would be true because of it.
  handle.turn->set(std::nullopt);
  // The slots alone know nothing of the driver's workflow.
  const ChildState& slots = handle;
  // The static type chooses the overload: this is the same object as `handle`, whose workflow is
  // still running, yet through the base reference no driver is consulted.
  EXPECT_FALSE(workflow_running(slots));
  EXPECT_FALSE(is_busy(slots));

  // A Codex handle has no Muse workflow, whatever else it holds.
  ChildHandle codex;
  static_cast<ChildState&>(codex) = ChildState::make(ChildConfig{});
  codex.driver = Codex{};
  EXPECT_FALSE(workflow_running(codex));
}

TEST(ChildQueries, TurnPendingWindow) {
  ChildState state = ChildState::make(ChildConfig{});
  state.turn_request->set({true, 1'000'000});
  // The time is passed in, so the edge can be tested exactly and without sleeping: an age of
  // 29'999 ms is below the limit, 30'000 ms no longer is.
  EXPECT_TRUE(turn_pending(state, 1'000'000 + 29'999));
  EXPECT_FALSE(turn_pending(state, 1'000'000 + 30'000));
  EXPECT_TRUE(turn_pending(state, 0));  // a clock that reads before the request
  state.turn_request->set({false, 1'000'000});
  EXPECT_FALSE(turn_pending(state, 1'000'000));
}

TEST(ChildQueries, CopiesOfTheReplayedState) {
  ChildState state = ChildState::make(ChildConfig{});
  EXPECT_EQ(session_id(state), std::nullopt);
  EXPECT_EQ(last_user_sender(state), std::nullopt);
  EXPECT_THAT(pending_requests(state), IsEmpty());

  state.session_id->set("s-1");
  const auto first = std::make_shared<const json::Value>(json::Object{{"request_id", "a"}});
  const auto second = std::make_shared<const json::Value>(json::Object{{"request_id", "b"}});
  state.pending_requests->set({PendingRequest{"a", first}, PendingRequest{"b", second}});
  state.last_user->set(LastUser{nullptr, "conn:3"});
  EXPECT_EQ(session_id(state), "s-1");
  // Compares the shared pointers, so it asks for the very same record objects in arrival order,
  // not merely for equal JSON.
  EXPECT_THAT(pending_requests(state), ElementsAre(first, second));
  EXPECT_EQ(last_user_sender(state), "conn:3");
  // A user record is present but its sender is unknown; the answer is the same as with no record
  // at all.
  state.last_user->set(LastUser{nullptr, std::nullopt});
  EXPECT_EQ(last_user_sender(state), std::nullopt);
}

TEST(ChildQueries, RememberedTreeOnlyGrows) {
  ChildState state = ChildState::make(ChildConfig{});
  // The first merge fills the empty slot, the second adds to it. Pid 10 is in both with the same
  // row and is kept once, pid 20 survives although the second snapshot lacks it, and the rows come
  // out by pid: 10, 20, 30.
  merge_tree_snapshot(state, proctree::Snapshot::from_rows({{20, 1, 20, "a"}, {10, 1, 10, "a"}}));
  merge_tree_snapshot(state, proctree::Snapshot::from_rows({{10, 1, 10, "a"}, {30, 1, 30, "a"}}));
  const std::optional<proctree::Snapshot> held = state.tree_snapshot->copy();
  ASSERT_TRUE(held);
  EXPECT_THAT(held->rows(), ElementsAre(proctree::Proc{10, 1, 10, "a"}, proctree::Proc{20, 1, 20, "a"},
                                        proctree::Proc{30, 1, 30, "a"}));
}

// Records what it was asked and answers as told.
class RecordingFilter : public SignalFilter {
 public:
  explicit RecordingFilter(bool allow) : allow_(allow) {}
  bool may_signal(std::uint32_t pid, int signal) override {
    std::lock_guard lock(mutex_);
    // Recorded before answering, so a declined request shows up in asked() too.
    asked_.emplace_back(pid, signal);
    return allow_;
  }
  // Returns a copy made under the lock, so the caller can inspect it while the filter is still in
  // use.
  std::vector<std::pair<std::uint32_t, int>> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  bool allow_;
  std::mutex mutex_;  // guards asked_
  std::vector<std::pair<std::uint32_t, int>> asked_;
};

// Starts a process that lives long enough for all the checks and returns its pid, or -1 on
// failure. posix_spawn reports an error through its return value, so that is what is tested. The
// caller has to reap the process.
pid_t start_sleep() {
  const char* argv[] = {"/bin/sleep", "100", nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  return pid;
}

TEST(SignalChild, SendsOnlyToAnUnreapedChildTheFilterAllows) {
  testing_support::ChildReaper reaper;  // the sleep goes on every way out
  const pid_t pid = start_sleep();
  // Must stop the test: after a failed start pid is -1, and waitpid(-1) would wait for any child
  // at all.
  ASSERT_GT(pid, 0);
  const auto upid = static_cast<std::uint32_t>(pid);
  Slot<bool> reaped = make_slot<bool>(false);

  // Declined: nothing is sent, and that still counts as handled.
  RecordingFilter decline(false);
  EXPECT_TRUE(signal_child("a1", upid, reaped, &decline, SIGTERM));
  EXPECT_THAT(decline.asked(), ElementsAre(std::pair<std::uint32_t, int>{upid, SIGTERM}));
  int status = 0;
  // With WNOHANG, 0 means that the child exists and has not ended, so the sleep is still there for
  // the allowed signal.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);

  // Allowed: the process gets the signal.
  RecordingFilter allow(true);
  EXPECT_TRUE(signal_child("a1", upid, reaped, &allow, SIGTERM));
  // Blocks until the signal has ended the sleep, and reaps it. From here on the system may reuse
  // the pid, so the slot is set to true before signal_child is called again.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

  // Reaped: the pid may be someone else's now; nothing is asked or sent.
  reaped->set(true);
  // The skipped signal is logged at DEBUG level, so debug output has to be on during the call. It
  // is switched off again right after, so that the setting does not stay on for other tests.
  enginelog::set_debug_enabled(true);
  testing_support::LogCapture log;
  RecordingFilter after(true);
  EXPECT_FALSE(signal_child("a 1", upid, reaped, &after, SIGKILL));
  enginelog::set_debug_enabled(false);
  EXPECT_THAT(after.asked(), IsEmpty());
  EXPECT_THAT(log.events(), ElementsAre("DEBUG corrald.child_signal_skipped agent=a\\u{20}1 pid=" +
                                        std::to_string(upid) + " sig=9 reason=reaped"));
}

TEST(SignalChild, NeverSignalsPidZero) {
  // kill(0, ...) would hit the engine's own process group.
  // The filter declines, so a regression cannot hurt: it would only be asked.
  Slot<bool> reaped = make_slot<bool>(false);
  RecordingFilter decline(false);
  signal_child("a1", 0, reaped, &decline, SIGTERM);
  // An empty record shows that the pid check comes before the filter. Had the filter been asked,
  // pid 0 would have been one allowing answer away from the send.
  EXPECT_THAT(decline.asked(), IsEmpty());
}

}  // namespace
}  // namespace child
