// The plug-in's exit event ends the hosts' control masters: two masters open
// to the loopback host, both gone after the event, one line for them; while
// another instance of the home still runs, they stay for it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents-plugin/agents/state/agent_ownership/coordination.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/hosts_and_terminals/transport/forwards.hpp"
#include "agents-plugin/hosts_and_terminals/transport/master.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/startup/plugin/plugin.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/harness.hpp"

namespace exit_test {

namespace {

namespace fs = std::filesystem;

// Opens two real ssh masters through the state, then sends the plug-in its run events by hand. The
// plug-in is never registered with the app, so no start-up runs and the events alone cause what is
// checked.
TEST(AgentsPluginExit, TheExitEventEndsEveryControlMaster) {
  testing_support::OwnHome home;
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  testing_support::RecordingApp app;
  const auto state = agents_plugin::AppState::make(app);
  // The run events carry only the app, so the state has to be managed by it for the exit to reach
  // these masters.
  ASSERT_TRUE(app.manage(state));

  const auto socket = [&](const std::string& alias) { return sshd.control_dir() / (alias + ".sock"); };
  // `ssh -O check` asks the master behind the control socket and exits with 0 only if one answers,
  // so this tests the process and not the state's own record of it.
  const auto alive = [&](const std::string& alias) {
    return remote_test::run_program({"ssh", "-O", "check", "-o", "ControlPath=" + socket(alias).string(), alias})
               .code == 0;
  };
  transport::ensure_host_master(state->masters, {"h1", "box", socket("box"), {}, {}, {}});
  transport::ensure_host_master(state->masters, {"h2", "box-nolock", socket("box-nolock"), {}, {}, {}});
  ASSERT_TRUE(alive("box"));
  ASSERT_TRUE(alive("box-nolock"));
  // A forward entry put in by hand, agent a1 on host h1, so that the empty map at the end shows
  // that the exit cleared it.
  state->masters.forwards = {{"a1", "h1"}};

  api::Plugin plugin = agents_plugin::init();
  testing_support::LogCapture logs;
  // ExitRequested comes before Exit and must leave the masters running.
  plugin.on_run_event(app, api::RunEvent::ExitRequested);
  EXPECT_TRUE(alive("box")) << "only the exit event ends the masters";
  plugin.on_run_event(app, api::RunEvent::Exit);
  EXPECT_FALSE(alive("box"));
  EXPECT_FALSE(alive("box-nolock"));
  // Both masters are counted in a single line: box and box-nolock give count=2.
  EXPECT_EQ(logs.matching("host.masters_reaped"),
            (std::vector<std::string>{"[vantory] INFO host.masters_reaped count=2"}));
  EXPECT_TRUE(state->masters.masters.empty());
  EXPECT_TRUE(state->masters.forwards.empty());
}

// Two instances of one home share a host's master: the one that quits first
// leaves it, and the other's engine link through it (a socket forward to the
// real corrald on the host) goes on answering; the last one to quit ends it.
TEST(AgentsPluginExit, AnInstanceThatQuitsLeavesTheMastersAnotherInstanceRidesOn) {
  // Both instances live in this one process, each with its own app and state but the same home.
  // What they share is the control socket on disk and the declarations that let each see the
  // other.
  testing_support::OwnHome home;
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  const fs::path remote = sshd.scratch() / "corrald.sock";
  e2e::EngineConfig config;
  config.listen = e2e::EngineConfig::Listen::socket;
  config.socket_path = remote;
  auto engine = e2e::Engine::start(config);
  ASSERT_TRUE(engine.has_value()) << engine.error();

  testing_support::RecordingApp first_app;
  testing_support::RecordingApp second_app;
  const auto first = agents_plugin::AppState::make(first_app);
  const auto second = agents_plugin::AppState::make(second_app);
  ASSERT_TRUE(first_app.manage(first));
  ASSERT_TRUE(second_app.manage(second));
  // Each exit below decides by the declarations of other instances, so both must be declared
  // before the first one quits.
  ASSERT_TRUE(agent_ownership::declare_instance(first->ownership, first->dirs()));
  ASSERT_TRUE(agent_ownership::declare_instance(second->ownership, second->dirs()));

  const transport::HostConn conn{"h1", "box", sshd.control_dir() / "box.sock", {}, {}, {}};
  const transport::Transport box = sshd.transport("box");
  // Both calls name the same control path, so there is one ssh master on the host while each state
  // keeps its own record of it.
  transport::ensure_host_master(first->masters, conn);
  transport::ensure_host_master(second->masters, conn);
  testing_support::TempDir local_dir{"exit-sock"};
  const fs::path local = local_dir.path() / "h1.sock";
  // The local socket leads through the shared master to corrald's socket on the host, so a health
  // answer over it proves that the master still lives.
  auto forwarded = box.socket_forward_control(transport::Transport::ForwardOp::Forward, local, remote.string());
  ASSERT_TRUE(forwarded.has_value()) << forwarded.error();
  e2e::Endpoint through;
  through.socket = local;
  const auto healthy = [&] {
    auto health = e2e::http_get(through, "/health");
    return health.has_value() && health->status == 200;
  };
  ASSERT_TRUE(testing_support::eventually(healthy, e2e::kWait));

  api::Plugin plugin = agents_plugin::init();
  {
    // This capture ends with its block, so the second exit is checked against a fresh one.
    testing_support::LogCapture logs;
    plugin.on_run_event(first_app, api::RunEvent::Exit);
    // The second instance is the one peer counted, hence peers=1 and no reaped line.
    EXPECT_EQ(logs.matching("host.masters_kept"), (std::vector<std::string>{"[vantory] INFO host.masters_kept peers=1"}));
    EXPECT_TRUE(logs.matching("host.masters_reaped").empty());
  }
  EXPECT_TRUE(healthy()) << "the other instance's engine link went with the first one's exit";
  {
    // An exit event does not end this process, so the first declaration is dropped by hand. Were
    // it still held, the second exit would count a peer and keep the master too.
    std::lock_guard lock(first->ownership.declaration_mutex);
    first->ownership.declaration.reset();  // the first instance's process is gone
  }

  testing_support::LogCapture logs;
  plugin.on_run_event(second_app, api::RunEvent::Exit);
  // With no peer left the shared master is ended, and it counts once although both states had
  // recorded it.
  EXPECT_EQ(logs.matching("host.masters_reaped"),
            (std::vector<std::string>{"[vantory] INFO host.masters_reaped count=1"}));
  EXPECT_FALSE(remote_test::run_program({"ssh", "-O", "check", "-o", "ControlPath=" + conn.control_path.string(), "box"})
                   .code == 0);
  // The forward lived in the master, so its local socket stops answering with it.
  EXPECT_FALSE(transport::socket_answers(local));
}

}  // namespace

}  // namespace exit_test
