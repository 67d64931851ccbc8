// The reaper's scheduling threads with the passes recorded: the start-up
// reap's wait for the page's focus (both ways out), the six-hourly order
// and the extra loop's rhythm, each ending at a stop.
#include "agents-plugin/startup/reap_schedule/schedule.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"

namespace reap_schedule {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::LogCapture;

struct ScheduleWorld {
  testing_support::OwnHome home;
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  std::mutex mutex;  // guards calls
  std::vector<std::pair<std::string, Clock::time_point>> calls;
  Passes passes{[this](agents_plugin::AppState&) { note("reap"); },
                [this](agents_plugin::AppState&) { note("evict"); }};
  ScheduleWorld() { app.manage(state); }
  void note(std::string what) {
    std::lock_guard lock(mutex);
    calls.emplace_back(std::move(what), Clock::now());
  }
  std::vector<std::pair<std::string, Clock::time_point>> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }
  void focus(std::string id) {
    std::lock_guard lock(state->focused_agent_mutex);
    state->focused_agent = std::move(id);
  }
};

// The page reports its focus 2 s after start: the pass follows within about
// 100 ms, without a focus-wait line.
TEST(StartupReap, RunsSoonAfterThePageReportsItsFocus) {
  ScheduleWorld w;
  LogCapture logs;
  const auto started = Clock::now();
  std::jthread body([&](std::stop_token stop) { spawn_startup_reap(*w.state, stop, w.passes); });
  std::this_thread::sleep_for(2s);
  const auto focused_at = Clock::now();
  w.focus("a1");
  body.join();
  const auto calls = w.seen();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "reap");
  EXPECT_LT(calls[0].second - focused_at, 400ms);
  EXPECT_GE(calls[0].second - started, 2s);
  EXPECT_TRUE(logs.matching("focus-wait").empty());
}

// No focus: the pass runs at the focus deadline, after its line. 15 s by
// default, run scaled down (15 s as 1.5 s).
TEST(StartupReap, WithoutAFocusTheDeadlineRunsIt) {
  EXPECT_EQ(ScheduleTimings{}.focus_deadline, 15s);
  ScheduleTimings timings;
  timings.focus_deadline = 1500ms;
  ScheduleWorld w;
  LogCapture logs;
  const auto started = Clock::now();
  spawn_startup_reap(*w.state, {}, w.passes, timings);
  const auto calls = w.seen();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_GE(calls[0].second - started, timings.focus_deadline);
  EXPECT_LT(calls[0].second - started, timings.focus_deadline + 1500ms);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[vantory] INFO reap.focus-wait timed_out=true"});
}

TEST(StartupReap, AStopDuringTheWaitRunsNoPass) {
  ScheduleWorld w;
  std::jthread body([&](std::stop_token stop) { spawn_startup_reap(*w.state, stop, w.passes); });
  std::this_thread::sleep_for(150ms);
  const auto asked = Clock::now();
  body.request_stop();
  body.join();
  EXPECT_LT(Clock::now() - asked, 500ms);
  EXPECT_TRUE(w.seen().empty());
}

// Reap then evict every period, the first one period after start; the
// extra loop reaps every N seconds; both end at a stop.
TEST(ReapLoops, PeriodicOrderAndTheExtraLoopsRhythm) {
  {
    ScheduleWorld w;
    ScheduleTimings timings;
    timings.maintenance_period = 300ms;
    const auto started = Clock::now();
    std::jthread body([&](std::stop_token stop) { spawn_periodic_maintenance(*w.state, stop, w.passes, timings); });
    std::this_thread::sleep_for(750ms);
    body.request_stop();
    body.join();
    const auto calls = w.seen();
    ASSERT_EQ(calls.size(), 4u);
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].first, i % 2 ? "evict" : "reap");
    EXPECT_GE(calls[0].second - started, 300ms);
  }
  {
    ScheduleWorld w;
    const auto started = Clock::now();
    std::jthread body([&](std::stop_token stop) { spawn_dogfood_reap_loop(*w.state, 1, stop, w.passes); });
    std::this_thread::sleep_for(2500ms);
    const auto asked = Clock::now();
    body.request_stop();
    body.join();
    EXPECT_LT(Clock::now() - asked, 500ms);
    const auto calls = w.seen();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_GE(calls[0].second - started, 1s);
    EXPECT_GE(calls[1].second - started, 2s);
    for (const auto& c : calls) EXPECT_EQ(c.first, "reap");
  }
}

}  // namespace
}  // namespace reap_schedule
