// A remote agent's first attach in the running plug-in: `agent_attach`
// through the plug-in's dispatcher prepares the agent on the loopback host
// through the remote launch service the setup installed (base, clone,
// record), then attaches its terminal over SSH.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/host_links/host_links_test_world.hpp"
#include "agents-plugin/agents/hosts/remote_launch/remote_launch_test_support.hpp"
#include "agents-plugin/agents/creation/spawn_timeline/spawn_timeline.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/page_commands/hosts/terminal_attach/attach_test_support.hpp"
#include "agents-plugin/startup/plugin/plugin.hpp"
#include "agents-plugin/startup/plugin/startup_test_support.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/launch_line.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "json/value.hpp"
#include "testing/env_guard.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"

namespace remote_attach_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The plug-in's home and tmux server, a PATH with the usual programs and a
// `claude` of the test's own (the host's sessions find it by the host's
// `remoteClaudePath`, their PATH being sshd's), then the loopback host's ssh
// wrapper.
struct RaWorld {
  startup_support::World world;
  testing_support::PathGuard path{terminal_attach_testing::claude_bin(world.home.path(), "exec sleep 300\n").string() +
                                  ":/usr/local/bin:/usr/bin:/bin"};
  remote_test::LoopbackSshd sshd;
  testing_support::RecordingApp app;
  std::string root = (sshd.home() / ".vantory").string();
};

// Project "p" at `folder` with agent a1 on host h1, whose `remoteClaudePath`
// is `claude` (none: the host's sessions look `claude` up on sshd's PATH).
void ra_seed(agents_plugin::AppState& state, RaWorld& w, const fs::path& folder,
             const std::optional<std::string>& claude) {
  auto guard = store::lock_for_write(state.store(), state);
  ASSERT_TRUE(guard);
  workspace::Project p = host_links_test::hl_project("p", {host_links_test::hl_agent("a1", std::nullopt, "h1")});
  p.path = folder.string();
  workspace::Host h = host_links_test::hl_host("h1", "box", w.root);
  h.remote_claude_path = claude;
  guard->workspace().projects = {p};
  guard->workspace().hosts = {h};
  ASSERT_TRUE(store::save(*guard));
}

// The first attach: the clone appears on the host, the slot and clone path
// are saved in agents.json, one preparation line; the terminal attaches in
// the clone and the page gets its output. Later attaches prepare nothing.
TEST(RemoteAttach, TheFirstAttachOfARemoteAgentPreparesItOnTheHostAndAttaches) {
  IN_NETNS({
    RaWorld w;
    if (!w.sshd.unavailable().empty()) GTEST_SKIP() << w.sshd.unavailable();
    const fs::path origin = w.sshd.scratch() / "origin.git";
    const fs::path folder = w.sshd.scratch() / "proj";
    remote_launch_testing::make_origin_and_project(origin, folder);
    api::Plugin plugin = agents_plugin::init(startup_support::quick_options());
    ASSERT_TRUE(plugin.setup(w.app));
    const auto state = w.app.state<agents_plugin::AppState>();
    ASSERT_TRUE(state);
    ASSERT_NO_FATAL_FAILURE(ra_seed(*state, w, folder, (w.world.home.path() / "bin/claude").string()));

    testing_support::LogCapture log;
    EXPECT_EQ(terminal_attach_testing::dispatch_call(w.app, "agent_attach", R"({"agentId":"a1","rows":30,"cols":100})"),
              "null");
    const fs::path clone = fs::path(w.root) / "clones/p/a1";
    EXPECT_EQ(startup_support::slurp(clone / "README"), "hello\n");
    EXPECT_EQ(startup_support::slurp(clone / ".env"), "KEY=1\n") << "the configuration file came along";
    EXPECT_EQ(log.matching("INFO remote_launch_prepared").size(), 1u);

    // What agents.json holds on disk.
    boost::system::error_code bad;
    const json::Value saved = boost::json::parse(startup_support::slurp(w.world.workspace_file()), bad);
    ASSERT_FALSE(bad) << bad.message();
    const auto& agent = saved.at("projects").at(0).at("agents").at(0).as_object();
    ASSERT_TRUE(agent.contains("portSlot"));
    EXPECT_TRUE(agent.at("portSlot").is_int64() || agent.at("portSlot").is_uint64());
    ASSERT_TRUE(agent.contains("clonePath"));
    EXPECT_EQ(agent.at("clonePath").as_string(), clone.string());

    std::shared_ptr<pty::PtySession> session;
    {
      std::lock_guard lock(state->sessions_mutex);
      ASSERT_TRUE(state->sessions.contains("a1"));
    }
    EXPECT_EQ(log.matching("INFO agent_attach.transport agent_id=a1 transport=ssh").size(), 1u);
    EXPECT_TRUE(testing_support::eventually([&] {
      for (const auto& e : w.app.emitted())
        if (e.event == "pty:data:a1") return true;
      return false;
    }, 15s));
    const auto listed = w.sshd.transport().run_tmux_control({"-L", "vantory", "list-sessions", "-F", "#{session_name}"});
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(listed->status.success()) << listed->stderr_bytes;
    EXPECT_NE(listed->stdout_bytes.find(workspace::session_name("p", "a1")), std::string::npos) << listed->stdout_bytes;
    const auto panes = w.sshd.transport().run_tmux_control(
        {"-L", "vantory", "list-panes", "-t", workspace::session_name("p", "a1"), "-F", "#{pane_current_path}"});
    ASSERT_TRUE(panes && panes->status.success());
    EXPECT_TRUE(panes->stdout_bytes.starts_with(clone.string() + "\n")) << panes->stdout_bytes;

    // Attached again: the registered session, no second preparation. Its
    // client gone, the next attach finds the host's session alive and skips
    // the seeding.
    const std::string attach = R"({"agentId":"a1","rows":40,"cols":120})";
    EXPECT_EQ(terminal_attach_testing::dispatch_call(w.app, "agent_attach", attach), "null");
    EXPECT_EQ(log.matching("INFO agent_attach reattach agent=a1 rows=40 cols=120").size(), 1u);
    {
      std::lock_guard lock(state->sessions_mutex);
      session = spawn_timeline::take_session(state->sessions, "a1");
    }
    ASSERT_TRUE(session);
    session->retire();
    EXPECT_EQ(terminal_attach_testing::dispatch_call(w.app, "agent_attach", attach), "null");
    EXPECT_EQ(log.matching("INFO remote_reattach_fast_path agent=a1 session=vantory-p-a1 (alive; skipping seed)").size(),
              1u);
    EXPECT_EQ(log.matching("INFO remote_launch_prepared").size(), 1u);
    {
      std::lock_guard lock(state->sessions_mutex);
      session = spawn_timeline::take_session(state->sessions, "a1");
    }
    if (session) session->retire();
    // Its shells leave on the hang-up of their server (they ignore SIGTERM).
    (void)w.sshd.transport().run_tmux_control({"-L", "vantory", "kill-server"});
  });
}

// A host without the Claude Code path, whose sessions find no `claude`: the
// pane would end at once, so the attach answers that the program is missing,
// naming it, and registers nothing; the host's session is not there. With the
// path recorded the next attach starts it.
TEST(RemoteAttach, AProviderProgramTheHostLacksRefusesTheAttachNamingIt) {
  IN_NETNS({
    RaWorld w;
    if (!w.sshd.unavailable().empty()) GTEST_SKIP() << w.sshd.unavailable();
    const fs::path origin = w.sshd.scratch() / "origin.git";
    const fs::path folder = w.sshd.scratch() / "proj";
    remote_launch_testing::make_origin_and_project(origin, folder);
    api::Plugin plugin = agents_plugin::init(startup_support::quick_options());
    ASSERT_TRUE(plugin.setup(w.app));
    const auto state = w.app.state<agents_plugin::AppState>();
    ASSERT_TRUE(state);
    ASSERT_NO_FATAL_FAILURE(ra_seed(*state, w, folder, std::nullopt));

    testing_support::LogCapture log;
    const std::string attach = R"({"agentId":"a1","rows":30,"cols":100})";
    EXPECT_EQ(terminal_attach_testing::dispatch_call(w.app, "agent_attach", attach),
              "error: providerProgramMissing:claude");
    EXPECT_EQ(log.matching("INFO agent_attach.refused agent=a1 reason=providerProgramMissing program=claude").size(), 1u);
    {
      std::lock_guard lock(state->sessions_mutex);
      EXPECT_FALSE(state->sessions.contains("a1"));
    }
    const auto sessions = [&] {
      const auto listed = w.sshd.transport().run_tmux_control({"-L", "vantory", "list-sessions", "-F", "#{session_name}"});
      return listed && listed->status.success() ? listed->stdout_bytes : std::string();
    };
    EXPECT_EQ(sessions().find(workspace::session_name("p", "a1")), std::string::npos) << sessions();

    {
      auto guard = store::lock_for_write(state->store(), *state);
      ASSERT_TRUE(guard);
      guard->workspace().hosts.at(0).remote_claude_path = (w.world.home.path() / "bin/claude").string();
      ASSERT_TRUE(store::save(*guard));
    }
    EXPECT_EQ(terminal_attach_testing::dispatch_call(w.app, "agent_attach", attach), "null");
    EXPECT_NE(sessions().find(workspace::session_name("p", "a1")), std::string::npos) << sessions();
    std::shared_ptr<pty::PtySession> session;
    {
      std::lock_guard lock(state->sessions_mutex);
      session = spawn_timeline::take_session(state->sessions, "a1");
    }
    if (session) session->retire();
    (void)w.sshd.transport().run_tmux_control({"-L", "vantory", "kill-server"});
  });
}

}  // namespace
}  // namespace remote_attach_test
