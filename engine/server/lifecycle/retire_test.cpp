// Retire now and retire when idle with real provider children: the fake
// Claude Code program started through child::spawn, its tasks and the retire
// tasks on one io_context, its processes watched through /proc.
#include <signal.h>
#include <sys/types.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/child/child_test_support.hpp"
#include "engine/child/ops/commands.hpp"
#include "engine/child/ops/spawn.hpp"
#include "engine/child/queries.hpp"
#include "engine/server/lifecycle/release_tickets.hpp"
#include "engine/server/lifecycle/shared.hpp"
#include "engine/server/lifecycle/shutdown.hpp"
#include "engine/server/test_support.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using server::ChildPtr;
using server::ExitReason;
using testing_support::eventually;
using testing_support::running;

constexpr const char* kFake = VANTORY_FAKE_CLAUDE;

class DeclineKill : public child::SignalFilter {
 public:
  bool may_signal(std::uint32_t, int signal) override { return signal != SIGKILL; }
};

// The figure after `key=` in a line.
std::optional<long> figure(const std::string& line, const std::string& key) {
  const std::size_t at = line.find(key + "=");
  if (at == std::string::npos) return std::nullopt;
  return std::stol(line.substr(at + key.size() + 1));
}

class RetireTest : public ::testing::Test {
 protected:
  RetireTest() { shared_->io.fill(&runner_.io); }
  void SetUp() override { ASSERT_TRUE(reaper_.ok()); }
  ~RetireTest() override {
    // Nothing a test started may outlive it, whatever the test's outcome: a
    // child the retire gave up on is released (its gone watch is set) but
    // still runs. Its group goes while the exit watcher can still reap it;
    // the reaper ends whatever is left once the runner has stopped.
    for (const ChildPtr& c : spawned_) {
      c->reaped->with([&](const bool& reaped) {
        if (!reaped) ::kill(-static_cast<pid_t>(c->pid), SIGKILL);
      });
      EXPECT_TRUE(eventually([&] { return c->reaped->copy(); }, 10s)) << c->agent_id;
    }
  }

  // A fake Claude Code child for `agent`, handshake done, entered in the agent table.
  ChildPtr spawn(const std::string& agent, std::map<std::string, std::string> env,
                 std::shared_ptr<child::SignalFilter> filter = nullptr) {
    child::SpawnRequest request;
    request.agent_id = agent;
    request.argv = {kFake, "-p", "--verbose", "--input-format", "stream-json", "--output-format", "stream-json"};
    request.cwd = dir_.path().string();
    request.env = std::move(env);
    child::ChildConfig config;
    // Room for a loaded machine where each step is expected to work; short where it is not.
    config.release = {1'000ms, 1'000ms, 300ms, 300ms};
    config.signal_filter = std::move(filter);
    auto spawned = child::spawn(runner_.io, std::move(request), std::move(config));
    if (!spawned) {
      ADD_FAILURE() << spawned.error().chain();
      return nullptr;
    }
    const ChildPtr c = *spawned;
    spawned_.push_back(c);
    EXPECT_TRUE(eventually([&] { return !c->models->copy().empty(); }, 10s)) << "no handshake from " << agent;
    shared_->agents.with([&](auto& agents) { agents[agent] = c; });
    return c;
  }

  // A child whose turn waits for a permission answer; with `grandchild` it
  // also starts a process of its own.
  ChildPtr spawn_busy(const std::string& agent, bool grandchild = false) {
    std::map<std::string, std::string> env{{"FAKE_CLAUDE_PERMISSION", "1"}};
    const auto pid_file = dir_.path() / (agent + ".grandchild");
    if (grandchild) env.emplace("FAKE_CLAUDE_GRANDCHILD", pid_file.string());
    const ChildPtr c = spawn(agent, std::move(env));
    if (!c) return c;
    if (grandchild) {
      EXPECT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); }));
      pid_t pid = -1;
      std::ifstream(pid_file) >> pid;
      if (pid > 0) grandchildren_.push_back(pid);
    }
    const auto sent = child::user_message(*c, json::Value("build it"), "conn:1", std::nullopt);
    EXPECT_TRUE(sent.has_value());
    EXPECT_TRUE(eventually([&] { return !child::pending_requests(*c).empty(); }, 10s)) << "no permission prompt";
    EXPECT_TRUE(child::is_busy(*c));
    return c;
  }

  bool exited(std::chrono::milliseconds within = 15s) {
    return eventually([&] { return server::shutdown_raised(*shared_); }, within);
  }
  bool nothing_runs() {
    for (const ChildPtr& c : spawned_) {
      if (running(c->pid)) return false;
    }
    for (const pid_t pid : grandchildren_) {
      if (running(static_cast<std::uint32_t>(pid))) return false;
    }
    return true;
  }
  std::size_t agents() const { return shared_->agents.with([](const auto& a) { return a.size(); }); }
  std::size_t count(const std::string& needle) const { return log_.matching(needle).size(); }

  testing_support::LogCapture log_;  // first in, last out: the tasks log until they end
  // Orphans of the released children become our zombies, not a stray init's.
  testing_support::ChildReaper reaper_;
  testing_support::OwnHome home_;
  testing_support::TempDir dir_{"retire"};
  std::shared_ptr<server::Shared> shared_ = server_test::make_shared_state();
  child_test::IoRunner runner_;
  std::vector<ChildPtr> spawned_;
  std::vector<pid_t> grandchildren_;
};

TEST_F(RetireTest, RetireNowInterruptsTheTurnReleasesEveryChildAndLeavesNothingRunning) {
  const ChildPtr busy = spawn_busy("busy", /*grandchild=*/true);
  const ChildPtr stubborn = spawn("stubborn", {{"FAKE_CLAUDE_IGNORE_EOF", "1"}});
  ASSERT_TRUE(busy && stubborn);
  ASSERT_EQ(grandchildren_.size(), 1u);

  EXPECT_TRUE(server::request_retire_now(*shared_));
  EXPECT_FALSE(server::request_retire_now(*shared_));
  EXPECT_TRUE(shared_->retiring);
  ASSERT_TRUE(exited());

  EXPECT_EQ(count("INFO corrald.retire_now live_agents=2 busy_agents=1 interrupted=1"), 1u)
      << fmt::format("{}", fmt::join(log_.matching("corrald.retire_now "), "\n"));
  EXPECT_EQ(count("corrald.child_interrupt agent=busy pid=" + std::to_string(busy->pid) + " cancel_queued=true"), 1u);
  EXPECT_EQ(count("INFO corrald.retire_release agent=busy reason=retireNow"), 1u);
  EXPECT_EQ(count("INFO corrald.retire_release agent=stubborn reason=retireNow"), 1u);
  EXPECT_EQ(count("step=sigint"), 1u);  // the stubborn one; the other ends on end of input
  // The grandchild was photographed before the exit and swept after it.
  EXPECT_EQ(count("corrald.child_tree_swept agent=busy pid=" + std::to_string(busy->pid) + " cause=release tree=1"),
            1u);
  EXPECT_EQ(count("retire_now_unconfirmed"), 0u);
  const auto done = log_.matching("INFO corrald.retire_now_done released=2 took_ms=");
  ASSERT_EQ(done.size(), 1u);
  // The interrupted turn ended at once; nobody waited out the 5 s.
  EXPECT_LT(figure(done[0], "took_ms").value_or(99'999), 5'000);
  EXPECT_EQ(count("INFO corrald.retire_exit uptime_s="), 1u);

  EXPECT_EQ(server::recorded_exit_reason(*shared_), ExitReason::retire_now);
  EXPECT_FALSE(busy->turn->copy().has_value());
  EXPECT_EQ(agents(), 0u);
  EXPECT_EQ(shared_->releases_in_flight_count.load(), 0u);
  EXPECT_TRUE(shared_->unconfirmed_releases.copy().empty());
  EXPECT_TRUE(nothing_runs());
}

TEST_F(RetireTest, RetireNowNamesTheChildItCouldNotConfirmAndExitsAnyway) {
  const ChildPtr stuck = spawn("stuck", {{"FAKE_CLAUDE_IGNORE_EOF", "1"}, {"FAKE_CLAUDE_IGNORE_SIGINT", "1"}},
                               std::make_shared<DeclineKill>());
  ASSERT_TRUE(stuck);
  EXPECT_TRUE(server::request_retire_now(*shared_));
  ASSERT_TRUE(exited());
  EXPECT_EQ(count("WARN corrald.child_release_unconfirmed agent=stuck"), 1u);
  EXPECT_EQ(count("WARN corrald.retire_now_unconfirmed count=1 pids=" + std::to_string(stuck->pid)), 1u);
  EXPECT_EQ(count("INFO corrald.retire_now_done released=1 "), 1u);
  // Only reaped children are retried while retiring now.
  EXPECT_EQ(count("child_release_retry"), 0u);
  EXPECT_EQ(shared_->unconfirmed_releases.copy(), std::vector<ChildPtr>{stuck});
  EXPECT_EQ(server::recorded_exit_reason(*shared_), ExitReason::retire_now);
  EXPECT_TRUE(running(stuck->pid));
}

TEST_F(RetireTest, RetireNowWithoutPassesStillSweepsAndReports) {
  shared_->settings.with([](server::Settings& s) { s.retire_passes = 0; });
  const ChildPtr idle = server_test::make_child("idle");
  shared_->agents.with([&](auto& agents) { agents["idle"] = idle; });
  EXPECT_TRUE(server::request_retire_now(*shared_));
  ASSERT_TRUE(exited());
  EXPECT_EQ(count("retire_release"), 0u);
  EXPECT_EQ(count("WARN corrald.retire_now_unconfirmed count=1 pids=0"), 1u);
  EXPECT_EQ(count("INFO corrald.retire_now_done released=0 "), 1u);
  EXPECT_EQ(agents(), 1u);
  EXPECT_EQ(server::recorded_exit_reason(*shared_), ExitReason::retire_now);
}

TEST_F(RetireTest, RetireWhenIdleWaitsForTheBusyChildAndReleasesItOnceIdle) {
  const ChildPtr busy = spawn_busy("busy");
  const ChildPtr idle = spawn("idle", {});
  ASSERT_TRUE(busy && idle);

  server::request_retire_when_idle(*shared_);
  server::request_retire_when_idle(*shared_);
  EXPECT_EQ(count("INFO corrald.retire_requested live_agents=2 busy_agents=1"), 1u);
  ASSERT_TRUE(eventually([&] { return !running(idle->pid) && agents() == 1; }, 10s));
  EXPECT_EQ(count("INFO corrald.retire_release agent=idle"), 1u);

  // Several rounds later the busy child is still there, and so is the engine.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(count("retire_release agent=busy"), 0u);
  EXPECT_EQ(server::lookup_agent(*shared_, "busy"), busy);
  EXPECT_TRUE(running(busy->pid));
  EXPECT_FALSE(server::shutdown_raised(*shared_));

  // The turn ends: the next round releases it and the engine exits.
  ASSERT_TRUE(child::interrupt(*busy, true).has_value());
  ASSERT_TRUE(exited());
  EXPECT_EQ(count("INFO corrald.retire_release agent=busy"), 1u);
  EXPECT_EQ(count("INFO corrald.retire_exit uptime_s="), 1u);
  EXPECT_EQ(server::recorded_exit_reason(*shared_), ExitReason::retire);
  EXPECT_EQ(agents(), 0u);
  EXPECT_TRUE(nothing_runs());
}

TEST_F(RetireTest, RetireWhenIdleGivesWayToRetireNow) {
  const ChildPtr busy = spawn_busy("busy");
  ASSERT_TRUE(busy);
  server::request_retire_when_idle(*shared_);
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(server::request_retire_now(*shared_));
  ASSERT_TRUE(exited());
  EXPECT_TRUE(eventually([&] { return count("INFO corrald.retire_when_idle_superseded reason=retireNow") == 1; }));
  // Only retire now finished the job.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count("retire_when_idle_superseded"), 1u);
  EXPECT_EQ(count("retire_exit"), 1u);
  EXPECT_EQ(server::recorded_exit_reason(*shared_), ExitReason::retire_now);
  EXPECT_TRUE(nothing_runs());
}

TEST_F(RetireTest, RetireWhenIdleRetriesAnUnconfirmedChildOncePerInterval) {
  shared_->settings.with([](server::Settings& s) { s.retire_wait_retry_every = 300ms; });
  // Left unconfirmed by an earlier release; no process behind it.
  const ChildPtr left = server_test::make_child("left", /*alive=*/false);
  left->config.release = {20ms, 20ms, 20ms, 0ms};
  server::note_unconfirmed_release(*shared_, left);

  const auto begun = std::chrono::steady_clock::now();
  server::request_retire_when_idle(*shared_);
  ASSERT_TRUE(eventually([&] { return count("child_release_retry ") >= 2; }, 5s));
  const std::vector<std::string> events = log_.events();
  const auto elapsed = std::chrono::steady_clock::now() - begun;
  EXPECT_FALSE(server::shutdown_raised(*shared_));

  // Each announcement is followed by one retry, and they come at most once per interval.
  std::vector<std::string> steps;
  for (const std::string& e : events) {
    if (e.find("retire_wait_unconfirmed") != std::string::npos) steps.push_back(e);
    if (e.find("child_release_retry ") != std::string::npos) steps.push_back("retry");
  }
  ASSERT_GE(steps.size(), 4u);
  for (std::size_t i = 0; i + 1 < steps.size(); i += 2) {
    EXPECT_EQ(steps[i], "INFO corrald.retire_wait_unconfirmed count=1");
    EXPECT_EQ(steps[i + 1], "retry");
  }
  EXPECT_LE(steps.size() / 2, static_cast<std::size_t>(elapsed / 300ms) + 1);

  // Its process is reaped at last: the next retry confirms it and the engine exits.
  left->reaped->set(true);
  ASSERT_TRUE(exited(5s));
  EXPECT_TRUE(shared_->unconfirmed_releases.copy().empty());
  EXPECT_EQ(server::recorded_exit_reason(*shared_), ExitReason::retire);
}

}  // namespace
