// The plug-in's exit event ends the hosts' control masters: two masters open
// to the loopback host, both gone after the event, one line for them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents-plugin/agents/app_state/app_state.hpp"
#include "agents-plugin/hosts_and_terminals/transport/master.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/startup/plugin/plugin.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"

namespace exit_test {

namespace {

namespace fs = std::filesystem;

TEST(AgentsPluginExit, TheExitEventEndsEveryControlMaster) {
  testing_support::OwnHome home;
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  testing_support::RecordingApp app;
  const auto state = agents_plugin::AppState::make(app);
  ASSERT_TRUE(app.manage(state));

  const auto socket = [&](const std::string& alias) { return sshd.control_dir() / (alias + ".sock"); };
  const auto alive = [&](const std::string& alias) {
    return remote_test::run_program({"ssh", "-O", "check", "-o", "ControlPath=" + socket(alias).string(), alias})
               .code == 0;
  };
  transport::ensure_host_master(state->masters, {"h1", "box", socket("box"), {}, {}, {}});
  transport::ensure_host_master(state->masters, {"h2", "box-nolock", socket("box-nolock"), {}, {}, {}});
  ASSERT_TRUE(alive("box"));
  ASSERT_TRUE(alive("box-nolock"));
  state->masters.forwards = {{"a1", "h1"}};

  api::Plugin plugin = agents_plugin::init();
  testing_support::LogCapture logs;
  plugin.on_run_event(app, api::RunEvent::ExitRequested);
  EXPECT_TRUE(alive("box")) << "only the exit event ends the masters";
  plugin.on_run_event(app, api::RunEvent::Exit);
  EXPECT_FALSE(alive("box"));
  EXPECT_FALSE(alive("box-nolock"));
  EXPECT_EQ(logs.matching("host.masters_reaped"),
            (std::vector<std::string>{"[vantory] INFO host.masters_reaped count=2"}));
  EXPECT_TRUE(state->masters.masters.empty());
  EXPECT_TRUE(state->masters.forwards.empty());
}

}  // namespace

}  // namespace exit_test
