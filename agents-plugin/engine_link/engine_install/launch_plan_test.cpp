#include "agents-plugin/engine_link/engine_install/launch_plan.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/engine_link/engine_install/keeper_names.hpp"
#include "agents-plugin/engine_link/engine_install/ports.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace engine_install_launch_plan_test {

namespace {

using testing_support::EnvGuard;

TEST(EnginePorts, PortBaseAndCandidates) {
  struct Case {
    std::optional<std::string> value;
    std::uint16_t base;
    std::vector<std::uint16_t> candidates;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 3000, {3025, 3035}},
      {"3000", 3000, {3025, 3035}},
      {"3010", 3010, {3025, 3035}},
      {"3019", 3019, {3025, 3035}},
      {"3020", 3020, {3025, 3035}},
      {" +4000 ", 4000, {3025, 3035, 4025}},
      {"65530", 65530, {3025, 3035, 65535}},
      {"-1", 3000, {3025, 3035}},
      {"70000", 3000, {3025, 3035}},
      {"abc", 3000, {3025, 3035}},
      {"+", 3000, {3025, 3035}},
      {"0", 0, {3025, 3035, 25}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("unset"));
    EnvGuard env("PORT_BASE", c.value);
    EXPECT_EQ(corrald_client::engine_port_base(), c.base);
    EXPECT_EQ(corrald_client::candidate_engine_ports(), c.candidates);
  }
  EnvGuard env("PORT_BASE", "5011");  // derived 5036 is a peer port: asked once
  EXPECT_EQ(corrald_client::known_engine_ports(), (std::vector<std::uint16_t>{3025, 3035, 3044, 3045, 5026, 5036}));
}

TEST(EnginePorts, LogOncePrintsChangesOnly) {
  testing_support::LogCapture logs;
  for (const char* line : {"engine.install outcome=kept reason=equal build=1 app=1",
                           "engine.install outcome=kept reason=equal build=1 app=1", "engine.install outcome=failed err=x",
                           "engine.install outcome=kept reason=equal build=1 app=1"}) {
    corrald_client::log_once(line);
  }
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"[vantory] INFO engine.install outcome=kept reason=equal build=1 app=1",
                                                    "[vantory] WARN engine.install outcome=failed err=x",
                                                    "[vantory] INFO engine.install outcome=kept reason=equal build=1 app=1"}));
}

TEST(LaunchPlan, CommandLine) {
  corrald_client::CommandLineArgs args;
  args.binary = "/opt/it's/vantory-engine";
  args.port = 3044;
  args.token_file = "/h/apps/agents/corrald-token";
  args.flavour = "channels";
  EXPECT_EQ(corrald_client::engine_command_line(args),
            "VANTORY_CORRALD_TOKEN_FILE='/h/apps/agents/corrald-token' VANTORY_CORRALD_FLAVOR='channels' "
            "exec '/opt/it'\\''s/vantory-engine' --port 3044");
  args.cache_dir = "/h/.cache/com.vantory/corrald-history";
  args.knobs = {{"VANTORY_MAX_CLAUDE_PROCS", "4"}};
  args.launcher = "/Apps/Vantory";
  args.engine_dir = "/h/engines/channels";
  args.owner_claims = true;
  args.log_file = "/h/engines/channels/logs/engine.log";
  EXPECT_EQ(corrald_client::engine_command_line(args),
            "VANTORY_CORRALD_TOKEN_FILE='/h/apps/agents/corrald-token' VANTORY_CORRALD_FLAVOR='channels' "
            "VANTORY_CORRALD_CACHE_DIR='/h/.cache/com.vantory/corrald-history' VANTORY_MAX_CLAUDE_PROCS='4' "
            "exec '/opt/it'\\''s/vantory-engine' --port 3044 --launcher '/Apps/Vantory' "
            "--engine-dir '/h/engines/channels' --owner-claims >> '/h/engines/channels/logs/engine.log' 2>&1");
}

TEST(LaunchPlan, KeeperModeAndNames) {
  testing_support::LogCapture logs;
  EnvGuard keeper("ENGINE_KEEPER", "launchd");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(keeper::keeper_mode_from_env(), keeper::KeeperMode::tmux);
  EXPECT_LE(logs.matching("WARN engine.keeper override_ignored value=launchd build=release").size(), 1u);
  EXPECT_EQ(keeper::mode_for(true, true), keeper::KeeperMode::launchd);
  EXPECT_EQ(keeper::mode_for(false, true), keeper::KeeperMode::tmux);
  EXPECT_EQ(keeper::own_labels(false, 3000),
            (std::array<std::string, 2>{"com.vantory.engine.channels.a", "com.vantory.engine.channels.b"}));
  EXPECT_EQ(keeper::own_labels(true, 4000)[1], "com.vantory.engine.dev-4000.b");
  EXPECT_EQ(keeper::slot_session_name(3044), "vantory-engine-channels-3044");
  EXPECT_EQ(corrald_client::plain_session_name(3025), "vantory-engine-stable-3025");
  EXPECT_EQ(corrald_client::plain_session_name(3045), "vantory-engine-channels-3045");
  EXPECT_EQ(keeper::plist_path_value("x\t\t<key>PATH</key>\n\t\t<string>/a&amp;b:&lt;c&gt;</string>"), "/a&b:<c>");
  EXPECT_FALSE(keeper::plist_path_value("<key>PATH</key><string>/a</string>"));
}

// The engine's PATH: the own one when it finds tmux and claude, else a slot's
// property list's one that does, else the own one, logged deficient.
TEST(LaunchPlan, PathChoice) {
  testing_support::TempDir dir;
  const auto good = dir.path() / "good";
  const auto half = dir.path() / "half";
  std::filesystem::create_directories(good);
  std::filesystem::create_directories(half);
  for (const auto& [folder, program] : {std::pair{good, "tmux"}, {good, "claude"}, {half, "tmux"}}) {
    testing_support::spill(folder / program, "#!/bin/sh\n");
    ::chmod((folder / program).c_str(), 0755);
  }
  const auto agents = dir.path() / "LaunchAgents";
  std::filesystem::create_directories(agents);
  testing_support::spill(agents / "com.vantory.engine.channels.b.plist",
                         "\t\t<key>PATH</key>\n\t\t<string>" + good.string() + "</string>\n");
  EnvGuard path(EnvGuard::Unprefixed{}, "PATH", half.string());
  {
    testing_support::LogCapture logs;
    const auto launch = corrald_client::launch_plan_for(keeper::KeeperMode::launchd, agents, 3045, "/e", "/t", std::nullopt,
                                                      "/d", {}, std::nullopt);
    EXPECT_EQ(launch.path, good.string());
    EXPECT_TRUE(launch.slot_b);
    EXPECT_EQ(launch.log_file, "/d/logs/engine.log");
    EXPECT_EQ(logs.matching("WARN engine.keeper_path source=previous").size(), 1u);
  }
  {
    testing_support::LogCapture logs;
    const auto launch = corrald_client::launch_plan_for(keeper::KeeperMode::tmux, agents, 3044, "/e", "/t", std::nullopt,
                                                      "/d", {}, std::nullopt);
    EXPECT_EQ(launch.path, half.string());
    EXPECT_FALSE(launch.slot_b);
    EXPECT_EQ(logs.matching("WARN engine.keeper_path source=deficient").size(), 1u);
  }
}

TEST(LaunchPlan, RecordLauncherWritesOnlyOnChange) {
  testing_support::TempDir dir;
  ASSERT_TRUE(keeper::record_launcher(dir.path(), "stable", "/Apps/Vantory.app/Contents/MacOS/vantory"));
  const auto file = dir.path() / "launchers" / "stable";
  EXPECT_EQ(testing_support::slurp(file), "/Apps/Vantory.app/Contents/MacOS/vantory\n");
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_TRUE(keeper::record_launcher(dir.path(), "stable", "/Apps/Vantory.app/Contents/MacOS/vantory"));
  struct stat same {};
  ASSERT_EQ(::stat(file.c_str(), &same), 0);
  EXPECT_EQ(same.st_ino, before.st_ino);  // left as it was
  ASSERT_TRUE(keeper::record_launcher(dir.path(), "stable", "/other/vantory"));
  EXPECT_EQ(testing_support::slurp(file), "/other/vantory\n");
  testing_support::spill(dir.path() / "blocked", "x");
  EXPECT_FALSE(keeper::record_launcher(dir.path() / "blocked", "stable", "/x"));
}

}  // namespace

}  // namespace engine_install_launch_plan_test
