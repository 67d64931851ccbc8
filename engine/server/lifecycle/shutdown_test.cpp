#include "engine/server/lifecycle/shutdown.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "engine/child/child_test_support.hpp"
#include "engine/keeper/keeper.hpp"
#include "engine/server/lifecycle/shared.hpp"
#include "engine/server/test_support.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace {

using server::ExitReason;
using server_test::LogCapture;
using server_test::make_shared_state;

// The events with their variable figures (took_ms, uptime_s) replaced by N.
std::vector<std::string> normalized(const LogCapture& log) {
  static const std::regex kFigures(R"((took_ms|uptime_s)=\d+)");
  std::vector<std::string> out;
  for (const std::string& e : log.events()) out.push_back(std::regex_replace(e, kFigures, "$1=N"));
  return out;
}

TEST(ExitReason, NamesAndFirstRecordedWins) {
  const std::pair<ExitReason, const char*> names[] = {
      {ExitReason::retire, "retire"},         {ExitReason::retire_now, "retireNow"},
      {ExitReason::abandoned, "abandoned"},   {ExitReason::binary_gone, "binaryGone"},
      {ExitReason::no_launcher, "noLauncher"}, {ExitReason::signal, "signal"}};
  for (const auto& [reason, name] : names) EXPECT_EQ(server::exit_reason_name(reason), name);

  auto shared = make_shared_state();
  EXPECT_EQ(server::recorded_exit_reason(*shared), std::nullopt);
  EXPECT_TRUE(server::record_exit_reason(*shared, ExitReason::retire));
  EXPECT_FALSE(server::record_exit_reason(*shared, ExitReason::abandoned));
  EXPECT_EQ(server::recorded_exit_reason(*shared), ExitReason::retire);
}

// A shared state whose tasks run on a live io_context.
struct Engine {
  Engine() { shared->io.fill(&runner.io); }
  bool exited() const { return testing_support::eventually([&] { return server::shutdown_raised(*shared); }); }

  std::shared_ptr<server::Shared> shared = make_shared_state();
  child_test::IoRunner runner;  // stopped before the state goes
};

TEST(OnSignal, FirstRetiresWithReasonSignalSecondExitsAtOnce) {
  LogCapture log;
  Engine engine;
  auto& shared = engine.shared;
  server::on_signal(*shared, "TERM");
  EXPECT_TRUE(shared->signalled);
  EXPECT_TRUE(shared->retiring);
  ASSERT_TRUE(engine.exited());
  // Retire now records retireNow only when nothing was recorded: the signal came first.
  EXPECT_EQ(server::recorded_exit_reason(*shared), ExitReason::signal);
  // The retire task runs beside the signal handler: only its own lines keep their order.
  const std::vector<std::string> events = normalized(log);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], "INFO corrald.retire_now live_agents=0 busy_agents=0 interrupted=0");
  std::vector<std::string> task_lines;
  for (const std::string& e : events) {
    if (e != events[0] && e != "INFO corrald.signal sig=TERM action=retire") task_lines.push_back(e);
  }
  EXPECT_EQ(task_lines, (std::vector<std::string>{"INFO corrald.retire_now_done released=0 took_ms=N",
                                                  "INFO corrald.retire_exit uptime_s=N"}));

  server::on_signal(*shared, "TERM");
  EXPECT_EQ(log.events().back(), "INFO corrald.signal sig=TERM action=exit");
  EXPECT_EQ(log.events().size(), 5u);
  EXPECT_EQ(server::recorded_exit_reason(*shared), ExitReason::signal);
}

TEST(OnSignal, JoinsARetireNowTheApplicationStarted) {
  Engine engine;
  auto& shared = engine.shared;
  LogCapture started;
  EXPECT_TRUE(server::request_retire_now(*shared));
  ASSERT_TRUE(engine.exited());
  EXPECT_EQ(server::recorded_exit_reason(*shared), ExitReason::retire_now);
  LogCapture log;
  EXPECT_FALSE(server::request_retire_now(*shared));
  EXPECT_TRUE(log.events().empty());

  server::on_signal(*shared, "INT");
  EXPECT_EQ(log.events(), std::vector<std::string>{"INFO corrald.signal sig=INT action=joined"});
  EXPECT_TRUE(shared->signalled);
  EXPECT_EQ(server::recorded_exit_reason(*shared), ExitReason::retire_now);
}

TEST(RetireWhenIdle, ExitsWithTheFirstReasonAndOnlyOnce) {
  LogCapture log;
  Engine engine;
  auto& shared = engine.shared;
  // The reaper records its reason before it asks.
  server::record_exit_reason(*shared, ExitReason::abandoned);
  server::request_retire_when_idle(*shared);
  server::request_retire_when_idle(*shared);
  ASSERT_TRUE(engine.exited());
  EXPECT_EQ(normalized(log), (std::vector<std::string>{"INFO corrald.retire_requested live_agents=0 busy_agents=0",
                                                       "INFO corrald.retire_exit uptime_s=N"}));
  EXPECT_TRUE(shared->retiring);
  EXPECT_EQ(server::recorded_exit_reason(*shared), ExitReason::abandoned);

  Engine fresh;
  server::request_retire_when_idle(*fresh.shared);
  ASSERT_TRUE(fresh.exited());
  EXPECT_EQ(server::recorded_exit_reason(*fresh.shared), ExitReason::retire);
}

TEST(RetireWhenIdle, DoesNothingOnceRetireNowRuns) {
  Engine engine;
  auto& shared = engine.shared;
  EXPECT_TRUE(server::request_retire_now(*shared));
  ASSERT_TRUE(engine.exited());
  LogCapture log;
  server::request_retire_when_idle(*shared);
  EXPECT_TRUE(log.events().empty());
  EXPECT_EQ(server::recorded_exit_reason(*shared), ExitReason::retire_now);
}

TEST(ExitWith, NoReasonIsUnexpected) {
  auto shared = make_shared_state();
  LogCapture log;
  EXPECT_EQ(server::exit_with(*shared), 1);
  EXPECT_EQ(log.events(), std::vector<std::string>{"WARN corrald.exit_unexpected code=1"});
}

TEST(ExitWith, RemovesTheKeeperEntryOnlyWhenTheEngineIsNoLongerWanted) {
  struct Case {
    ExitReason reason;
    bool plist_exists;
    const char* removed_line;  // null: the entry stays
  };
  const Case cases[] = {
      {ExitReason::retire, true, "plist=removed bootout=requested"},
      {ExitReason::retire_now, true, "plist=removed bootout=requested"},
      {ExitReason::abandoned, false, "plist=absent bootout=requested"},
      {ExitReason::no_launcher, true, "plist=removed bootout=requested"},
      {ExitReason::binary_gone, true, nullptr},
      {ExitReason::signal, true, nullptr},
  };
  for (const Case& c : cases) {
    const std::string name(server::exit_reason_name(c.reason));
    SCOPED_TRACE(name);
    testing_support::TempDir dir;
    const auto plist = dir.path() / "com.vantory.engine.x.a.plist";
    if (c.plist_exists) std::ofstream(plist) << "<plist/>";
    auto launchctl = std::make_shared<keeper::RecordingLaunchctl>();
    auto shared = make_shared_state();
    server::set_keeper(*shared, keeper::Keeper{.label = "com.vantory.engine.x.a",
                                               .plist = plist,
                                               .engine_dir = dir.path(),
                                               .domain = "gui/501",
                                               .launchctl = "/bin/launchctl",
                                               .runner = launchctl});
    server::record_exit_reason(*shared, c.reason);

    LogCapture log;
    EXPECT_EQ(server::exit_with(*shared), 0);
    std::vector<std::string> expected;
    if (c.removed_line) {
      expected.push_back("INFO corrald.keeper_entry_removed label=com.vantory.engine.x.a reason=" + name + " " +
                         c.removed_line);
      EXPECT_EQ(launchctl->targets(), std::vector<std::string>{"gui/501/com.vantory.engine.x.a"});
      EXPECT_FALSE(std::filesystem::exists(plist));
    } else {
      EXPECT_TRUE(launchctl->targets().empty());
      EXPECT_TRUE(std::filesystem::exists(plist));
    }
    expected.push_back("INFO corrald.exit_deliberate reason=" + name + " code=0");
    EXPECT_EQ(log.events(), expected);
  }
}

TEST(ExitWith, WithoutKeeperOnlyTheExitLine) {
  auto shared = make_shared_state();
  server::record_exit_reason(*shared, ExitReason::retire);
  LogCapture log;
  EXPECT_EQ(server::exit_with(*shared), 0);
  EXPECT_EQ(log.events(), std::vector<std::string>{"INFO corrald.exit_deliberate reason=retire code=0"});
}

}  // namespace
