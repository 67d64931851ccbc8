// A host agent's GUI session through the running plug-in's dispatcher, on
// the loopback SSH host: `gui_spawn` prepares the agent's clone there and
// starts fake_claude through the host's engine (the real corrald, deployed
// by the host's engine client), "hi" gets the fake's reply, a second launch
// resumes the session the host's transcript holds and `gui_hydrate` replays
// it; a host without a base root is refused before anything reaches it.
// The same on a host as people have it: a home of 40 bytes with a blank and
// an underscore whose login shell prints a banner, provisioned from the page
// first.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/host_links/engine_build_beside.hpp"
#include "agents-plugin/agents/hosts/host_links/host_links_test_world.hpp"
#include "agents-plugin/agents/hosts/remote_launch/remote_launch_test_support.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/page_commands/hosts/host_setup/setup.hpp"
#include "agents-plugin/page_commands/hosts/terminal_attach/attach_test_support.hpp"
#include "agents-plugin/startup/plugin/plugin.hpp"
#include "agents-plugin/startup/plugin/startup_test_support.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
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
  explicit RlWorld(std::string home_name = "home") : sshd(std::move(home_name)) {}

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

// Provisioning, a chat and a relaunch that continues it, on a host whose
// home is 40 bytes long with a blank and an underscore and whose login shell
// prints a banner. The host's installers are stand-ins: curl answers the
// installer addresses with scripts that put the fake programs into
// ~/.local/bin.
void rl_odd_host_provision_chat_continue() {
  RlWorld w(remote_test::home_name_of_length("j doe_", 40));
  if (!w.sshd.unavailable().empty()) GTEST_SKIP() << w.sshd.unavailable();
  const fs::path box = w.sshd.home();
  ASSERT_EQ(box.native().size(), 40u) << box;
  remote_test::bare_box_path(box);
  remote_test::chatty_login(box);
  const auto installer = [](std::string_view name, const std::string& body) {
    return "mkdir -p \"$HOME/.local/bin\"\ncat > \"$HOME/.local/bin/" + std::string(name) + "\" <<'WRAPPER'\n" +
           body + "WRAPPER\nchmod 755 \"$HOME/.local/bin/" + std::string(name) + "\"\n";
  };
  const fs::path standins = box / "standins";
  fs::create_directories(standins);
  testing_support::spill_executable(standins / "curl",
                                    "#!/bin/sh\nfor a; do url=$a; done\ncase \"$url\" in\n"
                                    "  https://claude.test/install.sh) cat \"$HOME/standins/claude.install\";;\n"
                                    "  https://muse.test/install.sh) cat \"$HOME/standins/muse.install\";;\n"
                                    "  https://codex.test/install.sh) cat \"$HOME/standins/codex.install\";;\n"
                                    "  https://nvm.test/nvm-sh/nvm/v0.40.3/install.sh) cat \"$HOME/standins/nvm.install\";;\n"
                                    "  *) exit 22;;\nesac\n");
  testing_support::spill(standins / "claude.install",
                         installer("claude", "#!/bin/sh\nexport FAKE_CLAUDE_ARGV='" + w.argv_file.string() +
                                                 "' FAKE_CLAUDE_REPLY='hello from the host'\nexec '" +
                                                 std::string(VANTORY_FAKE_CLAUDE) + "' \"$@\"\n"));
  testing_support::spill(standins / "muse.install",
                         installer("muse", "#!/bin/sh\nexec '" + std::string(VANTORY_FAKE_MUSE) + "' \"$@\"\n"));
  testing_support::spill(standins / "codex.install",
                         installer("codex", "#!/bin/sh\nexec '" + std::string(VANTORY_FAKE_CODEX) + "' \"$@\"\n"));
  testing_support::spill(standins / "nvm.install",
                         "mkdir -p \"$NVM_DIR\"\ncat > \"$NVM_DIR/nvm.sh\" <<'NVM'\n"
                         "export PATH=\"$NVM_DIR/node/bin:$PATH\"\n"
                         "nvm() { mkdir -p \"$NVM_DIR/node/bin\"; printf '#!/bin/sh\\necho v22.0.0\\n' > "
                         "\"$NVM_DIR/node/bin/node\"; chmod 755 \"$NVM_DIR/node/bin/node\"; }\nNVM\n");
  testing_support::spill_executable(standins / "sudo", "#!/bin/sh\nexit 0\n");
  testing_support::spill_executable(
      standins / "ssh-keyscan",
      "#!/bin/sh\necho 'git.test ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl'\n");
  host_setup::Factory factory = host_setup::real_factory();
  factory.sources = host::ProvisionSources{"https://claude.test/install.sh", "https://muse.test/install.sh",
                                           "https://codex.test/install.sh", "https://nvm.test", "git.test"};
  host_setup::set_factory(factory);
  struct FactoryBack {
    ~FactoryBack() { host_setup::set_factory(host_setup::real_factory()); }
  } factory_back;

  const fs::path origin = w.sshd.scratch() / "origin.git";
  const fs::path folder = w.sshd.scratch() / "proj";
  remote_launch_testing::make_origin_and_project(origin, folder);
  ASSERT_TRUE(w.plugin.setup(w.app));
  w.state = w.app.state<agents_plugin::AppState>();
  ASSERT_TRUE(w.state);
  {
    auto guard = store::lock_for_write(w.state->store(), *w.state);
    ASSERT_TRUE(guard);
    workspace::Agent a1 = host_links_test::hl_agent("a1", std::nullopt, "h1");
    a1.ui_mode = workspace::UiMode::gui;
    workspace::Project p = host_links_test::hl_project("p", {a1});
    p.path = folder.string();
    workspace::Host h1 = host_links_test::hl_host("h1", "box", std::nullopt);
    h1.label = "box";
    guard->workspace().projects = {p};
    guard->workspace().hosts = {h1};
    ASSERT_TRUE(store::save(*guard));
  }

  // Provisioning from the page: the host's programs found by their own
  // lines, not the banner, and the engine pushed.
  testing_support::LogCapture log;
  auto provision = testing_support::make_call("plugin:agents|host_provision", R"({"hostId":"h1","copyClaudeConfig":false})");
  ASSERT_TRUE(gui::dispatch(w.app, provision.invocation));
  const auto provisioned = provision.box->wait(240s);
  ASSERT_TRUE(provisioned.has_value());
  ASSERT_NE(provisioned->kind, testing_support::Answer::Kind::Error) << provisioned->text;
  EXPECT_NE(provisioned->text.find(R"("provisioned":true)"), std::string::npos) << provisioned->text;
  const workspace::Host host = [&] {
    auto ws = w.state->store().workspace.lock();
    return ws->hosts.front();
  }();
  EXPECT_TRUE(host.provisioned);
  EXPECT_EQ(host.remote_base_root, w.root);
  EXPECT_EQ(host.remote_claude_path, (box / ".local/bin/claude").string());
  EXPECT_TRUE(log.matching("outcome=noBinary").empty());

  auto made = w.state->services.hosts->client_for_host(*w.state, "h1");
  ASSERT_TRUE(made) << made.error();
  const cc::ClientPtr client = *made;
  ASSERT_TRUE(testing_support::eventually([&] { return client->is_ready(); }, 180s));

  // The first launch seeds the clone (its .env too) and starts the host's claude.
  const fs::path clone = fs::path(w.root) / "clones/p/a1";
  const std::string first = w.call("gui_spawn", R"({"projectId":"p","agentId":"a1"})");
  EXPECT_NE(first.find(R"("resuming":false)"), std::string::npos) << first;
  EXPECT_EQ(testing_support::slurp(clone / "README"), "hello\n");
  EXPECT_EQ(testing_support::slurp(clone / ".env"), "KEY=1\n");
  ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(w.argv_file); }, 30s));
  EXPECT_EQ(w.argv_text().find("--resume"), std::string::npos) << w.argv_text();

  // A chat: "hi" gets the host's answer and the session is recorded.
  EXPECT_EQ(w.call("gui_subscribe", R"({"agentId":"a1"})"), "null");
  EXPECT_EQ(w.call("gui_send", R"({"agentId":"a1","content":"hi","messageId":"m1"})"), "null");
  EXPECT_TRUE(testing_support::eventually([&] { return w.event_holds("gui:event:a1", "hello from the host"); }, 30s))
      << w.events_seen();
  ASSERT_TRUE(testing_support::eventually([&] { return w.agent("a1").claude_session_id.has_value(); }, 30s));
  const std::string session = *w.agent("a1").claude_session_id;

  // Launched again, the agent continues that conversation.
  EXPECT_EQ(gui::release_child_for_relaunch(client, "a1"), cc::ReleaseOutcome::Released);
  fs::remove(w.argv_file);
  const std::string second = w.call("gui_spawn", R"({"projectId":"p","agentId":"a1"})");
  EXPECT_NE(second.find(R"("resuming":true)"), std::string::npos) << second;
  ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(w.argv_file); }, 30s));
  EXPECT_NE(w.argv_text().find("--resume\n" + session + "\n"), std::string::npos) << w.argv_text();
  EXPECT_TRUE(log.matching("gui.remote_transcripts_unavailable").empty());
  EXPECT_TRUE(log.matching("config transfer failed").empty());

  (void)gui::release_child_for_relaunch(client, "a1");
  client->stop();
  (void)w.sshd.transport().run_tmux_control({"-L", "vantory", "kill-server"});
}

TEST(RemoteGuiLaunch, AnOddHomeWithABannerIsProvisionedChatsAndContinues) {
  if (const auto refused = testing_support::in_own_netns(rl_odd_host_provision_chat_continue)) GTEST_SKIP() << *refused;
}

TEST(RemoteGuiLaunch, AHostAgentStartsThroughTheHostsEngineResumesAndReplays) {
  if (const auto refused = testing_support::in_own_netns(rl_launch_resume_replay)) GTEST_SKIP() << *refused;
}

}  // namespace
}  // namespace remote_launch_e2e_test
