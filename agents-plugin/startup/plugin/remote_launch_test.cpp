// A host agent's GUI session through the running plug-in's dispatcher, on
// the loopback SSH host: `gui_spawn` prepares the agent's clone there and
// starts fake_claude through the host's engine (the real corrald, deployed
// by the host's engine client), "hi" gets the fake's reply, a second launch
// resumes the session the host's transcript holds and `gui_hydrate` replays
// it; a host without a base root is refused before anything reaches it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/app_state/app_state.hpp"
#include "agents-plugin/agents/host_links/engine_build_beside.hpp"
#include "agents-plugin/agents/host_links/host_links_test_world.hpp"
#include "agents-plugin/agents/remote_launch/remote_launch_test_support.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/page_commands/terminal_attach/attach_test_support.hpp"
#include "agents-plugin/startup/plugin/plugin.hpp"
#include "agents-plugin/startup/plugin/startup_test_support.hpp"
#include "agents-plugin/workspace_store/store/store.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/netns.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"

namespace remote_launch_e2e_test {
namespace {

namespace fs = std::filesystem;
namespace cc = corrald_client;
using namespace std::chrono_literals;

struct RlWorld {
  startup_support::World world;
  testing_support::PathGuard path{"/usr/local/bin:/usr/bin:/bin"};
  remote_test::LoopbackSshd sshd;
  testing_support::RecordingApp app;
  host_links_test::EngineBuildBeside build;
  std::string root = (sshd.home() / ".vantory").string();
  fs::path argv_file = sshd.scratch() / "claude-argv";
  api::Plugin plugin = agents_plugin::init(startup_support::quick_options());
  std::shared_ptr<agents_plugin::AppState> state;

  std::string call(const std::string& command, const std::string& args) {
    return terminal_attach_testing::dispatch_call(app, command, args);
  }
  bool event_holds(const std::string& event, std::string_view needle) const {
    for (const auto& e : app.emitted())
      if (e.event == event && e.payload && e.payload->find(needle) != std::string::npos) return true;
    return false;
  }
  workspace::Agent agent(std::string_view id) const {
    auto ws = state->store().workspace.lock();
    for (const auto& p : ws->projects)
      for (const auto& a : p.agents)
        if (a.id == id) return a;
    return {};
  }
  // What the page got, for a failure's message.
  std::string events_seen() const {
    std::string out;
    for (const auto& e : app.emitted()) out += e.event + " " + e.payload.value_or("").substr(0, 300) + "\n";
    return out;
  }
  std::string argv_text() const { return testing_support::slurp(argv_file); }
};

void rl_launch_resume_replay() {
    RlWorld w;
    if (!w.sshd.unavailable().empty()) GTEST_SKIP() << w.sshd.unavailable();
    const fs::path origin = w.sshd.scratch() / "origin.git";
    const fs::path folder = w.sshd.scratch() / "proj";
    remote_launch_testing::make_origin_and_project(origin, folder);
    // The host's claude: fake_claude with its reply, telling its arguments.
    const fs::path host_bin = w.sshd.scratch() / "host-bin";
    fs::create_directories(host_bin);
    testing_support::spill_executable(host_bin / "claude",
                                      "#!/bin/sh\nexport FAKE_CLAUDE_ARGV='" + w.argv_file.string() +
                                          "' FAKE_CLAUDE_REPLY='hello from the host'\nexec '" +
                                          std::string(VANTORY_FAKE_CLAUDE) + "' \"$@\"\n");

    ASSERT_TRUE(w.plugin.setup(w.app));
    w.state = w.app.state<agents_plugin::AppState>();
    ASSERT_TRUE(w.state);
    {
      auto guard = store::lock_for_write(w.state->store(), *w.state);
      ASSERT_TRUE(guard);
      workspace::Agent a1 = host_links_test::hl_agent("a1", std::nullopt, "h1");
      a1.ui_mode = workspace::UiMode::gui;
      a1.created_at = 1;
      workspace::Agent a2 = host_links_test::hl_agent("a2", std::nullopt, "h2");
      a2.ui_mode = workspace::UiMode::gui;
      workspace::Project p = host_links_test::hl_project("p", {a1, a2});
      p.path = folder.string();
      workspace::Host h1 = host_links_test::hl_host("h1", "box", w.root);
      h1.remote_claude_path = (host_bin / "claude").string();
      // Never provisioned: no base root.
      workspace::Host h2 = host_links_test::hl_host("h2", "box-nolock", std::nullopt);
      guard->workspace().projects = {p};
      guard->workspace().hosts = {h1, h2};
      ASSERT_TRUE(store::save(*guard));
    }

    // The host without a base root: refused before any ssh runs.
    {
      testing_support::LogCapture log;
      EXPECT_EQ(w.call("gui_spawn", R"({"projectId":"p","agentId":"a2"})"), "error: remoteHostNotReady");
      EXPECT_EQ(log.matching("INFO gui.spawn_refused agent=a2 reason=remoteHostNotReady").size(), 1u);
      auto control = transport::control_socket_path_ensured("box-nolock");
      ASSERT_TRUE(control);
      EXPECT_FALSE(fs::exists(*control)) << "no master was started for the host";
      EXPECT_TRUE(log.matching("corrald.remote_platform").empty());
    }

    // The host's engine, warm: its client made through client_for_host and
    // its build uploaded (over 100 MiB with the sanitizers).
    auto made = w.state->services.hosts->client_for_host(*w.state, "h1");
    ASSERT_TRUE(made) << made.error();
    const cc::ClientPtr client = *made;
    ASSERT_TRUE(testing_support::eventually([&] { return client->is_ready(); }, 180s));

    // The first launch: the clone on the host, fake_claude started there.
    testing_support::LogCapture log;
    const fs::path clone = fs::path(w.root) / "clones/p/a1";
    const std::string first = w.call("gui_spawn", R"({"projectId":"p","agentId":"a1"})");
    EXPECT_EQ(first, R"({"cwd":")" + clone.string() +
                         R"(","resuming":false,"bare":false,"heldByPeer":false,"settling":false,"peerTitle":null})");
    EXPECT_EQ(log.matching("INFO remote_launch_prepared").size(), 1u);
    EXPECT_EQ(log.matching("INFO gui.spawn agent=a1 project=p ui=gui").size(), 1u);
    EXPECT_EQ(testing_support::slurp(clone / "README"), "hello\n");
    ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(w.argv_file); }, 30s));
    const std::string argv1 = w.argv_text();
    EXPECT_EQ(argv1.find("--resume"), std::string::npos) << argv1;
    EXPECT_NE(argv1.find("--settings\n" + w.root + "/"), std::string::npos) << "the host's hooks: " << argv1;
    // the engine's word on its child may come after the child's first steps
    EXPECT_TRUE(testing_support::eventually([&] { return client->child_pids.copy().contains("a1"); }, 10s))
        << "the host's engine runs the child";
    EXPECT_FALSE(w.state->local_client()->child_pids.copy().contains("a1"));

    // The page opens the agent; "hi" gets the fake's answer from the host,
    // and the session is recorded.
    EXPECT_EQ(w.call("gui_subscribe", R"({"agentId":"a1"})"), "null");
    EXPECT_EQ(w.call("gui_send", R"({"agentId":"a1","content":"hi","messageId":"m1"})"), "null");
    EXPECT_TRUE(testing_support::eventually([&] { return w.event_holds("gui:event:a1", "hello from the host"); }, 30s))
        << w.events_seen();
    ASSERT_TRUE(testing_support::eventually([&] { return w.agent("a1").claude_session_id.has_value(); }, 30s));
    const std::string session = *w.agent("a1").claude_session_id;
    const fs::path transcripts = w.sshd.home() / ".claude" / "projects";
    ASSERT_TRUE(fs::exists(transcripts)) << "fake_claude writes the transcript on the host";

    // Released, and launched again: the host lists the recorded session's
    // transcript, so the child resumes it.
    EXPECT_EQ(gui::release_child_for_relaunch(client, "a1"), cc::ReleaseOutcome::Released);
    fs::remove(w.argv_file);
    const std::string second = w.call("gui_spawn", R"({"projectId":"p","agentId":"a1"})");
    EXPECT_NE(second.find(R"("resuming":true)"), std::string::npos) << second;
    ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(w.argv_file); }, 30s));
    EXPECT_NE(w.argv_text().find("--resume\n" + session + "\n"), std::string::npos) << w.argv_text();
    EXPECT_TRUE(log.matching("gui.remote_transcripts_unavailable").empty());
    EXPECT_TRUE(log.matching("gui.resume_unresolvable").empty());
    EXPECT_EQ(log.matching("INFO remote_launch_prepared").size(), 2u);

    // The hydrate replays the host's transcript of the session.
    EXPECT_EQ(w.call("gui_hydrate", R"({"projectId":"p","agentId":"a1"})"), "null");
    EXPECT_TRUE(testing_support::eventually(
        [&] {
          for (const auto& e : w.app.emitted())
            if (e.event == "gui:event:a1" && e.payload && e.payload->find("hydrated") != std::string::npos &&
                e.payload->find("hello from the host") != std::string::npos)
              return true;
          return false;
        },
        30s));

    (void)gui::release_child_for_relaunch(client, "a1");
    client->stop();
    (void)w.sshd.transport().run_tmux_control({"-L", "vantory", "kill-server"});
}

TEST(RemoteGuiLaunch, AHostAgentStartsThroughTheHostsEngineResumesAndReplays) {
  if (const auto refused = testing_support::in_own_netns(rl_launch_resume_replay)) GTEST_SKIP() << *refused;
}

}  // namespace
}  // namespace remote_launch_e2e_test
