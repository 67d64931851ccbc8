#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/engine_link/keeper/inventory.hpp"
#include "agents-plugin/engine_link/keeper/task.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "json/parse_value.hpp"
#include "testing/env_guard.hpp"
#include "testing/temp_dir.hpp"

namespace task_inventory_test {

namespace {

using corrald_client::inventory_entry;
using corrald_client::inventory_summary;

TEST(TaskKeeper, ThisBuildComposesScriptsAndTouchesNothing) {
  keeper::task::SystemTaskRunner refused(false);
  testing_support::LogCapture logs;
  const auto name = keeper::task::engine_task_name(false, 3000);
  EXPECT_EQ(name, "Engine-channels");
  EXPECT_EQ(keeper::task::engine_task_name(true, 4000), "Engine-dev-4000");
  EXPECT_FALSE(refused.query(keeper::task::kTaskFolder, name));
  EXPECT_NE(refused.last_script().find("Get-ScheduledTask -TaskPath '\\Vantory\\' -TaskName 'Engine-channels'"),
            std::string::npos);
  const auto r = refused.unregister(keeper::task::kTaskFolder, name);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (keeper::task::TaskFailure{"0x80070005", "elevation refused (task-logon)"}));
  EXPECT_EQ(logs.matching("WARN keeper.task op=unregister outcome=refused reason=taskLogon").size(), 1u);

  keeper::task::SystemTaskRunner elevating(true);
  const auto e = elevating.unregister(keeper::task::kTaskFolder, name);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().hresult, "0x80004005");
  EXPECT_EQ(logs.matching("keeper.task").size(), 1u);
  EXPECT_EQ(keeper::task::ps_quote("it's"), "'it''s'");
}

TEST(TaskKeeper, RemovalsNeverGoBelowZero) {
  EXPECT_EQ(keeper::task::removals_in_progress(), 0u);
  { keeper::task::RemovalGuard unpaired; }
  EXPECT_EQ(keeper::task::removals_in_progress(), 0u);
  keeper::task::ScriptedTaskRunner runner;
  runner.unregister_result = std::unexpected(keeper::task::TaskFailure{"0x80070005", "access denied"});
  keeper::task::KeeperContext context(false, 3000, runner);
  const auto removed = keeper::task::remove_engine_task(context);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "0x80070005 access denied");
  EXPECT_EQ(runner.ops, (std::vector<std::string>{"query Engine-channels", "stop Engine-channels",
                                                  "unregister Engine-channels"}));
  EXPECT_EQ(keeper::task::removals_in_progress(), 0u);
}

// The removal's task name, the trigger mode it queries once and logs, and
// the failure of a platform without a task scheduler.
TEST(TaskKeeper, RemovalNamesTheTaskAndLogsItsMode) {
  using keeper::task::TriggerMode;
  struct Case {
    const char* name;
    bool dev;
    std::optional<keeper::task::TaskFacts> facts;
    std::optional<TriggerMode> known;
    std::vector<std::string> ops;
    const char* mode;
  };
  const keeper::task::TaskFacts logon{{"present", "1"}, {"trigger", "MSFT_TaskLogonTrigger"}};
  const keeper::task::TaskFacts boot{{"present", "1"}, {"trigger", "MSFT_TaskBootTrigger"}};
  const std::vector<Case> cases{
      {"channels, queried logon", false, logon, std::nullopt,
       {"query Engine-channels", "stop Engine-channels", "unregister Engine-channels", "count"}, "logon"},
      {"dev family, queried boot", true, boot, std::nullopt,
       {"query Engine-dev-3000", "stop Engine-dev-3000", "unregister Engine-dev-3000", "count"}, "startup"},
      {"not queryable: startup", false, std::nullopt, std::nullopt,
       {"query Engine-channels", "stop Engine-channels", "unregister Engine-channels", "count"}, "startup"},
      {"known mode: no query", false, boot, TriggerMode::Logon,
       {"stop Engine-channels", "unregister Engine-channels", "count"}, "logon"},
  };
  for (const Case& c : cases) {
    testing_support::LogCapture logs;
    keeper::task::ScriptedTaskRunner runner;
    runner.facts = c.facts;
    keeper::task::KeeperContext context(c.dev, 3000, runner);
    context.mode = c.known;
    ASSERT_TRUE(keeper::task::remove_engine_task(context)) << c.name;
    std::vector<std::string> ops;
    for (const std::string& op : runner.ops) ops.push_back(op.starts_with("count") ? "count" : op);
    EXPECT_EQ(ops, c.ops) << c.name;
    const auto lines = logs.matching("INFO keeper.task op=remove mode=" + std::string(c.mode) + " outcome=ok dur_ms=");
    EXPECT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(logs.matching("keeper.task").size(), 1u) << c.name;
    if (c.facts && !c.known) {
      EXPECT_EQ(context.mode, keeper::task::trigger_mode_of(*c.facts)) << c.name;
    }
  }

  testing_support::LogCapture logs;
  keeper::task::SystemTaskRunner system(true);
  keeper::task::KeeperContext here(false, 3000, system);
  const auto removed = keeper::task::remove_engine_task(here);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "0x80004005 Scheduled Tasks are Windows-only");
  EXPECT_TRUE(logs.matching("keeper.task").empty());
}

// The inventory's port lines: trimmed, the prefix, then a 16-bit decimal
// with one optional "+"; the caller's sort and dedup are part of it.
TEST(PortsAfterPrefix, Table) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::uint16_t> ports;
  };
  const std::string prefix = "engine port ";
  const std::vector<Case> cases{
      {{"   engine port 4100"}, {4100}},
      {{"engine port +3044"}, {3044}},
      {{"engine port +"}, {}},
      {{"engine port -"}, {}},
      {{"engine port -3044"}, {}},
      {{"engine port 65536"}, {}},
      {{"engine port 65535"}, {65535}},
      {{"engine port 0"}, {0}},
      {{"engine port 30a"}, {}},
      {{"engine port x"}, {}},
      {{"engine port "}, {}},
      {{"engine port"}, {}},
      {{"other port 3044"}, {}},
      {{"engine port 3045\t", "engine port 3044", "engine port 3045"}, {3044, 3045}},
  };
  for (const Case& c : cases) EXPECT_EQ(corrald_client::tmux_keeper_ports(c.lines, prefix), c.ports) << c.lines.front();
}

TEST(Inventory, SessionAndLaunchdNames) {
  EXPECT_EQ(corrald_client::tmux_keeper_ports({" vantory-engine-channels-3045 ", "vantory-engine-channels-+3044",
                                               "vantory-engine-channels-3044x", "vantory-engine-channels--3044",
                                               "vantory-engine-channels-70000", "vantory-engine-channels-3045"},
                                              "vantory-engine-channels-"),
            (std::vector<std::uint16_t>{3044, 3045}));
  const std::string list =
      "PID\tStatus\tLabel\n"
      "123\t0\tcom.vantory.engine.channels.b\n"
      "-\t0\tcom.vantory.engine.channels.a\n"
      "77\t0\tcom.vantory.engine.channels.ab\n"
      "88\t0\tcom.vantory.engine.dev-3000.a\n";
  EXPECT_EQ(corrald_client::launchd_list_ports(list, false), (std::vector<std::uint16_t>{3045}));
  const std::string dev = "1\t0\tcom.vantory.engine.dev-3000.a\n2\t0\tcom.vantory.engine.dev-03000.b\n"
                          "3\t0\tcom.vantory.engine.dev-65493.a\n4\t0\tcom.vantory.engine.dev-4000.b\n";
  EXPECT_EQ(corrald_client::launchd_list_ports(dev, true), (std::vector<std::uint16_t>{3041, 4043}));
}

// One line of launchctl's listing at a time, for each family.
TEST(Inventory, LaunchdJobLines) {
  struct Case {
    const char* line;
    bool dev;
    std::vector<std::uint16_t> ports;
  };
  const Case cases[] = {
      {"123\t0\tcom.vantory.engine.channels.a", false, {3044}},
      {"123\t0\tcom.vantory.engine.channels.b", false, {3045}},
      {"-\t0\tcom.vantory.engine.channels.a", false, {}},
      {"+123\t0\tcom.vantory.engine.channels.a", false, {3044}},
      {"+\t0\tcom.vantory.engine.channels.a", false, {}},
      {"12a\t0\tcom.vantory.engine.channels.a", false, {}},
      {"4294967295\t0\tcom.vantory.engine.channels.a", false, {3044}},
      {"4294967296\t0\tcom.vantory.engine.channels.a", false, {}},
      {"123\tcom.vantory.engine.channels.a", false, {}},
      {"123\t0\tcom.vantory.engine.channels.a\r", false, {3044}},
      {"123\t0\tcom.vantory.engine.channels.a\tmore", false, {3044}},
      {"123\t0\tcom.vantory.engine.channels.c", false, {}},
      {"123\t0\tcom.vantory.engine.channels.a", true, {}},
      {"123\t0\tcom.vantory.engine.dev-3000.a", true, {3041}},
      {"123\t0\tcom.vantory.engine.dev-3000.b", true, {3043}},
      {"123\t0\tcom.vantory.engine.dev-3000.b", false, {}},
      {"123\t0\tcom.vantory.engine.dev-03000.b", true, {}},
      {"123\t0\tcom.vantory.engine.dev-+3000.b", true, {}},
      {"123\t0\tcom.vantory.engine.dev-.b", true, {}},
      {"123\t0\tcom.vantory.engine.dev-0.a", true, {41}},
      {"123\t0\tcom.vantory.engine.dev-65492.b", true, {65535}},
      {"123\t0\tcom.vantory.engine.dev-65493.a", true, {}},
      {"-\t0\tcom.vantory.engine.dev-3000.b", true, {}},
      {"123\t0\tcom.other.engine.dev-3000.b", true, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(corrald_client::launchd_list_ports(c.line, c.dev), c.ports) << c.line << " dev=" << c.dev;
  }
}

TEST(Inventory, EntriesAndSummary) {
  const auto ready = json::parse_value(
      R"({"status":"ready","liveAgents":2,"children":[{"backgroundShells":1,"cwdPresent":false},{"turnOpen":"x"}],)"
      R"("uptimeSeconds":9,"memFreePct":40,"buildNumber":12,"engineId":"0123456789abcdef"})");
  const auto starting = json::parse_value(R"({"status":"starting","liveAgents":1})");
  const auto a = inventory_entry(3044, false, ready);
  ASSERT_TRUE(a.answered);
  EXPECT_EQ(a.live_agents, 2u);
  ASSERT_EQ(a.children.size(), 2u);
  EXPECT_EQ(a.children[0], (corrald_client::InventoryChild{1, false, true}));
  EXPECT_EQ(a.children[1], (corrald_client::InventoryChild{0, true, true}));
  const auto b = inventory_entry(3045, true, starting);
  EXPECT_FALSE(b.answered);
  EXPECT_EQ(inventory_summary({a, b}),
            "flavor=stable daemons=2 live_children=2 ports=3044,3045 machine_claude=- mem_free_pct=40 launchd=1 "
            "engines=3044:tmux:12:01234567,3045:launchd:-:-");
  EXPECT_EQ(inventory_summary({}),
            "flavor=stable daemons=0 live_children=0 ports=- machine_claude=- mem_free_pct=- launchd=0 engines=-");
}

TEST(Inventory, NoTmuxServerNoLaunchd) {
  testing_support::TempDir tmp;
  testing_support::EnvGuard tmux_dir(testing_support::EnvGuard::Unprefixed{}, "TMUX_TMPDIR", tmp.path().string());
  EXPECT_TRUE(corrald_client::engine_inventory(nullptr).empty());
}

}  // namespace

}  // namespace task_inventory_test
