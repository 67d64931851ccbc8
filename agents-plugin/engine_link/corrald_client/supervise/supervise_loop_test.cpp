// The supervisor's loop with scripted cycles: the back-off after failures and
// its reset, wake_reconnect, stop during a wait, the session-end pause.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/supervise/supervise_test_support.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervisor.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/process.hpp"

namespace supervise_loop_test {

namespace {

using namespace std::chrono_literals;
using corrald_client::Clock;
using corrald_client::CycleFailure;
using corrald_client::CycleResult;
using sv_test::TestServices;

// The delay_ms values of the reconnect_wait lines so far.
std::vector<int> loop_waits(const testing_support::LogCapture& log) {
  std::vector<int> out;
  // Only lines with these fields in this order count. A renamed or reordered field gives an empty
  // result here, which the size checks in the tests then report.
  const std::regex re("reconnect_wait endpoint=local attempt=\\d+ delay_ms=(\\d+)");
  for (const std::string& line : log.matching("corrald.reconnect_wait")) {
    std::smatch m;
    if (std::regex_search(line, m, re)) out.push_back(std::stoi(m[1]));
  }
  return out;
}

// Runs the supervisor's loop against scripted results, so no engine has to listen on port 1. The
// scripted function keeps a raw pointer to the fixture and must not run after it is destroyed.
// Each test therefore declares the fixture before its Supervision, which C++ destroys first.
struct LoopFixture {
  std::shared_ptr<corrald_client::recorders::RecordingApp> app =
      std::make_shared<corrald_client::recorders::RecordingApp>();
  corrald_client::ClientPtr client = corrald_client::CorraldClient::create(corrald_client::Endpoint::local(1),
                                                                           corrald_client::ClientRole::Primary, app);
  std::shared_ptr<TestServices> services = std::make_shared<TestServices>("t");
  std::mutex mutex;                       // guards starts
  std::vector<Clock::time_point> starts;  // when each cycle began

  void script(std::function<CycleResult(int)> by_index) {
    // This is the services' own lock, not the fixture's mutex. Tests call script before they
    // create the Supervision, so the first cycle is already a scripted one.
    std::lock_guard lock(services->mutex);
    services->cycle = [this, by_index](const corrald_client::ClientPtr&) {
      int n = 0;
      {
        // The lock ends before by_index runs, so a script may sleep or call the client while the
        // test thread reads the starts. The index is zero-based: the first cycle leaves one entry,
        // and 1 - 1 gives 0.
        std::lock_guard l(mutex);
        starts.push_back(Clock::now());
        n = static_cast<int>(starts.size()) - 1;
      }
      return by_index(n);
    };
  }
  std::vector<Clock::time_point> cycle_starts() {
    // Returns a copy, so the caller can index it while the loop keeps appending.
    std::lock_guard lock(mutex);
    return starts;
  }
};

CycleResult loop_fail(int) { return std::unexpected(CycleFailure{"connectFailed", "connect corrald: refused"}); }

TEST(SuperviseLoop, FailedCyclesBackOffAndASuccessResetsTheWait) {
  testing_support::LogCapture log;
  LoopFixture f;
  // Three failures, one served link, one more failure.
  f.script([](int n) -> CycleResult { return n == 3 ? CycleResult{} : loop_fail(n); });
  corrald_client::Supervision sup(f.client, f.services);
  // Six starts enclose five complete waits, the number compared below.
  ASSERT_TRUE(testing_support::eventually([&] { return f.cycle_starts().size() >= 6; }, 20s));
  sup.stop();

  const std::vector<int> waits = loop_waits(log);
  // Has to be an ASSERT: with fewer than five waits, begin() + 5 would run past the end.
  ASSERT_GE(waits.size(), 5u);
  // These are the reconnect_delay values of attempts 1, 2, 3, 0 and 1. Three failures climb to
  // 2000 ms, the served cycle drops the wait to 250 ms, and the next failure climbs again from 500
  // ms.
  EXPECT_EQ(std::vector<int>(waits.begin(), waits.begin() + 5), (std::vector<int>{500, 1000, 2000, 250, 500}));
  // The measured gaps between cycle starts follow the waits.
  const auto starts = f.cycle_starts();
  for (std::size_t i = 0; i < 5; ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(starts[i + 1] - starts[i]);
    EXPECT_GE(gap.count(), waits[i]) << "gap " << i;
    // A gap also holds the cycle's own run time and scheduling delay, so a 500 ms wait may measure
    // anything from 500 to 1499 ms.
    EXPECT_LT(gap.count(), waits[i] + 1000) << "gap " << i;
  }
  const auto failed = log.matching("corrald.cycle_failed");
  ASSERT_FALSE(failed.empty());
  EXPECT_NE(failed[0].find("WARN corrald.cycle_failed endpoint=local reason=connectFailed err=\"connect corrald: "
                           "refused\""),
            std::string::npos)
      << failed[0];
  // Each failure is published as unavailable with its reason, each cycle starts connecting.
  const auto statuses = f.app->payloads("corrald:status");
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], R"({"kind":"connecting"})");
  EXPECT_EQ(statuses[1], R"({"kind":"unavailable","reason":"connectFailed"})");
}

TEST(SuperviseLoop, WakeReconnectCutsTheLongestWaitAndStopEndsAWait) {
  testing_support::LogCapture log;
  LoopFixture f;
  // Starts as true so that the later EXPECT_FALSE can only pass if cycle 0 ran and stored the
  // answer of its wake. Both flags are atomic because the script runs outside the test's thread.
  std::atomic<bool> woken_in_cycle{true};
  std::atomic<bool> slow{false};
  f.script([&](int n) {
    if (n == 0) woken_in_cycle = f.client->wake_reconnect("inCycle");
    // Once slow, a second wake lands while this cycle still runs.
    if (slow) std::this_thread::sleep_for(300ms);
    return loop_fail(n);
  });
  corrald_client::Supervision sup(f.client, f.services);
  // Cut every wait short until the capped 15 s wait is reached.
  const auto in_wait = [&] {
    std::lock_guard lock(f.client->reconnect.mutex);
    return f.client->reconnect.waiting;
  };
  // The waits go 500, 1000, 2000, 4000, 8000 and 15000 ms, so the cap is due in the sixth round
  // and 20 leaves room. A wake ends the wait but does not reset the back-off, or the cap would
  // never be reached.
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(testing_support::eventually(in_wait, 10s));
    const auto w = loop_waits(log);
    if (!w.empty() && w.back() == 15000) break;
    ASSERT_TRUE(f.client->wake_reconnect("test"));
    // The next round needs a new wait: a second wake within the same one returns false and would
    // fail the assertion above.
    ASSERT_TRUE(testing_support::eventually([&] { return loop_waits(log).size() > w.size(); }, 10s));
  }
  EXPECT_FALSE(woken_in_cycle.load()) << "a wake while a cycle runs does nothing";
  // The loop above can also end by using up its rounds, so the cap is checked again here.
  ASSERT_EQ(loop_waits(log).back(), 15000);
  // Set before the wake, so the next cycle lasts at least 300 ms. The second wake then meets
  // either the wait already cut or a cycle still running, and returns false in both cases.
  slow = true;
  const std::size_t before = f.cycle_starts().size();
  const auto woke_at = Clock::now();
  EXPECT_TRUE(f.client->wake_reconnect("tailnet"));
  EXPECT_FALSE(f.client->wake_reconnect("tailnet")) << "a second wake during the same wait";
  ASSERT_TRUE(testing_support::eventually([&] { return f.cycle_starts().size() > before; }, 5s));
  EXPECT_LT(f.cycle_starts().back() - woke_at, 2s) << "the 15 s wait was cut short";
  EXPECT_EQ(log.matching("reconnect_woken endpoint=local reason=tailnet").size(), 1u);

  // A stop during the next (15 s) wait ends the supervisor without a further cycle or status.
  ASSERT_TRUE(testing_support::eventually(in_wait, 10s));
  // Both counts are taken while the loop sits in a 15 s wait, so nothing but the stop could change
  // them before the comparison.
  const std::size_t cycles = f.cycle_starts().size();
  const std::size_t statuses = f.app->payloads("corrald:status").size();
  const auto stop_at = Clock::now();
  sup.stop();
  EXPECT_LT(Clock::now() - stop_at, 2s);
  EXPECT_EQ(f.cycle_starts().size(), cycles);
  EXPECT_EQ(f.app->payloads("corrald:status").size(), statuses);
  EXPECT_FALSE(f.client->wake_reconnect("late"));
}

TEST(SuperviseLoop, StandsAsideWhileTheSessionEnds) {
  testing_support::LogCapture log;
  LoopFixture f;
  f.services->timings.pause_poll = 50ms;
  // Set before the Supervision exists, so even the first cycle is held back.
  f.services->ending = true;
  f.script([](int) { return CycleResult{}; });
  corrald_client::Supervision sup(f.client, f.services);
  // Room for about six polls of 50 ms. The single reconnect_paused line expected below shows that
  // the pause is logged once and not at each poll.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(f.cycle_starts().empty());
  EXPECT_EQ(log.matching("reconnect_paused endpoint=local reason=sessionEnding").size(), 1u);
  f.services->ending = false;
  ASSERT_TRUE(testing_support::eventually([&] { return !f.cycle_starts().empty(); }, 5s));
  sup.stop();
  const auto resumed = log.matching("corrald.reconnect_resumed endpoint=local waited_ms=");
  ASSERT_EQ(resumed.size(), 1u);
  // "waited_ms=" is ten characters long, so the text starts at the digits, and stoi stops at the
  // first character that is not one.
  const std::string ms = resumed[0].substr(resumed[0].find("waited_ms=") + 10);
  // The logged time is a sum of poll steps and not a clock reading, hence a multiple of 50. The
  // lower bound of 250 allows one step fewer than the six that fit into 300 ms.
  EXPECT_EQ(std::stoi(ms) % 50, 0) << resumed[0];
  EXPECT_GE(std::stoi(ms), 250);
}

}  // namespace

}  // namespace supervise_loop_test
