// The shell commands over a real tmux server with a socket folder of the
// test's own, real ptys, the plug-in's state over a real agents.json, and a
// loopback SSH host for the remote cases.
#include "agents-plugin/agents/hosts/shell_commands/shell_commands.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/clones/removal/cleanup/markers.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace shell_commands_test {

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::LogCapture;

// The command's own lines among `lines` (the ownership registry logs its claims).
std::vector<std::string> sc_own(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.find("agent.owner ") == std::string::npos) out.push_back(l);
  return out;
}

// Member order matters: the environment guards are set before the state and the dock are built and
// outlive them. The destructor body runs before any member is destroyed, so its kill-server calls
// still see this test's TMUX_TMPDIR and reach this test's server.
struct ShellWorld {
  testing_support::ChildReaper reaper;
  testing_support::OwnHome home;
  testing_support::TempDir tmux_dir{"vy-tmux"};
  // tmux keeps its sockets under TMUX_TMPDIR, so "-L vantory" names a server of this test alone
  // and not one already running for the user.
  EnvGuard tmux_tmpdir{EnvGuard::Unprefixed{}, "TMUX_TMPDIR", tmux_dir.path().string()};
  // resolve_shell_target reads SHELL for local agents; a fixed /bin/sh keeps the sessions
  // independent of the login shell of whoever runs the tests.
  EnvGuard shell{EnvGuard::Unprefixed{}, "SHELL", "/bin/sh"};
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  gui::AppShellDock dock{state};
  fs::path project = home.path() / "proj";
  // The transports whose tmux server the destructor kills. A test that adds a host pushes its
  // transport here and takes it out again before stopping that host.
  std::vector<transport::Transport> servers{transport::Transport::local()};

  ShellWorld() {
    app.manage(state);
    fs::create_directories(project);
  }
  ~ShellWorld() {
    {
      // The ptys are retired and dropped under the mutex before their servers are killed. A map
      // value can be an empty optional or hold a null pointer, so both levels are tested.
      std::lock_guard lock(state->sessions_mutex);
      for (auto& [id, session] : state->sessions)
        if (session && *session) (*session)->retire();
      state->sessions.clear();
    }
    // The result is dropped because kill-server fails when a test never started a server, as when
    // every open was refused.
    for (const auto& t : servers) (void)tmux::run_tmux(t, {"-L", "vantory", "kill-server"});
  }
  // Project p1 at `project`, in memory and in agents.json.
  void put(std::vector<workspace::Agent> agents, std::vector<workspace::Host> hosts = {},
           std::function<void(workspace::Workspace&)> more = {}) {
    // Each call replaces the whole workspace, in the file and in memory, so a second put also
    // removes agents, hosts and settings left by the first.
    workspace::Project p;
    p.id = "p1";
    p.name = "p1";
    p.path = project.string();
    p.agents = std::move(agents);
    workspace::Workspace ws;
    ws.projects.push_back(std::move(p));
    ws.hosts = std::move(hosts);
    // Runs before the encoding, so a change made by `more` lands in agents.json and in the
    // in-memory copy alike.
    if (more) more(ws);
    const fs::path file = state->workspace_file();
    fs::create_directories(file.parent_path());
    auto text = workspace_codec::encode(ws);
    // A failed ASSERT returns from put only; the calling test goes on, with neither the file nor
    // the memory changed.
    ASSERT_TRUE(text);
    std::ofstream(file) << *text;
    *state->store().workspace.lock() = std::move(ws);
  }
  std::expected<std::string, std::string> open(std::string_view agent, std::uint16_t rows = 24,
                                               std::uint16_t cols = 80) {
    return gui::open_shell_blocking(dock, *state, "p1", agent, rows, cols);
  }
  // Hands out a shared owner, so a caller can still compare or query a pty after the map has
  // dropped it. Null when the id is unknown or its entry is empty.
  std::shared_ptr<pty::PtySession> pty(const std::string& id) {
    std::lock_guard lock(state->sessions_mutex);
    const auto it = state->sessions.find(id);
    return it == state->sessions.end() || !it->second ? nullptr : *it->second;
  }
  // The "=" makes tmux match the full session name instead of a prefix, and the closing ":"
  // selects that session's current window. The answer is width first, such as "80x24", or "none"
  // when tmux fails.
  std::string size_of(const std::string& session, const transport::Transport& t = transport::Transport::local()) {
    auto shown = t.run_tmux_control(
        {"-L", "vantory", "display-message", "-p", "-t", "=" + session + ":", "#{window_width}x#{window_height}"});
    if (!shown || !shown->status.success()) return "none";
    std::string out = shown->stdout_bytes;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // has_session uses nothing of the target but its transport, so a default target will do for
  // local sessions.
  bool has(const std::string& session) { return dock.has_session(gui::ShellTarget{}, session); }
};

// Pass std::nullopt for an agent with no stored slot; leaving the argument out stores slot 0.
// Tests that want a clone clear in_place and set clone_path themselves.
workspace::Agent sc_agent(std::string id, std::optional<std::uint32_t> slot = 0) {
  workspace::Agent a;
  a.id = std::move(id);
  a.in_place = true;
  a.port_slot = slot;
  a.ui_mode = workspace::UiMode::gui;
  return a;
}

TEST(ShellCommands, OpenBuildsOnceThenReusesTheLivePty) {
  ShellWorld w;
  w.put({sc_agent("a")});
  LogCapture logs;
  auto first = w.open("a");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "gui-shell:a");
  EXPECT_TRUE(w.has("vantory-p1-a-shell"));
  EXPECT_EQ(logs.matching("INFO gui.shell_opened agent=a project=p1 remote=false warm=false took_ms=").size(), 1u);
  EXPECT_TRUE(w.state->ownership.owners.holds("a"));
  const auto pty = w.pty("gui-shell:a");
  ASSERT_TRUE(pty);
  // Only a live pty is answered at once, so the test waits for the running flag before it opens
  // again.
  ASSERT_TRUE(testing_support::eventually([&] { return pty->running->load(); }));
  logs.take();
  // A second open runs no tmux and logs nothing: the same pty answers.
  EXPECT_EQ(w.open("a").value(), "gui-shell:a");
  EXPECT_EQ(sc_own(logs.take()), std::vector<std::string>{});
  // Both opens return the same id, so comparing the pointers is what tells a reused pty from a
  // replaced one.
  EXPECT_EQ(w.pty("gui-shell:a"), pty);

  // Its client gone, the pty is dropped and a new one attaches to the warm session.
  pty->retire();
  ASSERT_TRUE(testing_support::eventually([&] { return !pty->running->load(); }));
  EXPECT_EQ(w.open("a").value(), "gui-shell:a");
  EXPECT_NE(w.pty("gui-shell:a"), pty);
  // Retiring the pty ends only the tmux client; the session lives on, hence warm=true. The take()
  // above emptied the capture, so the first open's gui.shell_created is not counted below.
  EXPECT_EQ(logs.matching("INFO gui.shell_opened agent=a project=p1 remote=false warm=true").size(), 1u);
  EXPECT_TRUE(logs.matching("gui.shell_created").empty());
}

TEST(ShellCommands, OpenStoresAFreshSlotAndRowsZeroBuildOneRow) {
  ShellWorld w;
  workspace::Agent a = sc_agent("c", std::nullopt);
  a.in_place = false;
  a.clone_path = (w.project / "clones" / "c").string();
  // The folder has to exist: resolve_shell_target answers "cloneNotReady" for a local working
  // directory that is not there.
  fs::create_directories(a.clone_path.value());
  w.put({sc_agent("other", 0), a});
  auto opened = w.open("c", 0, 0);
  ASSERT_TRUE(opened) << opened.error();
  {
    auto ws = w.state->store().workspace.lock();
    const workspace::Agent& stored = ws->projects[0].agents[1];
    // Slot 0 belongs to "other", so the open reserves 1 for "c" and writes it to the workspace.
    EXPECT_EQ(stored.port_slot, std::optional<std::uint32_t>(1));
    EXPECT_EQ(stored.preparation, std::optional<std::string>("pending"));
  }
  // Only the height is compared: the text is cut from the 'x' on, so "1x1" would become "x1".
  EXPECT_EQ(w.size_of("vantory-p1-c-shell").substr(w.size_of("vantory-p1-c-shell").find('x')), "x1");
}

TEST(ShellCommands, RefusalsOfTheClaimAndTheThreadCheck) {
  ShellWorld w;
  w.put({sc_agent("a"), sc_agent("b", 1)}, {}, [&](workspace::Workspace& ws) {
    // A marker owned by a different instance, in its deleting phase, whose footprint names p1:
    // that is enough to block launches in the whole project.
    const cleanup::CleanupMarker marker{"another-instance", "8d1e4f5a-7b2c-4d3e-9f10-112233445566",
                                        cleanup::Phase::deleting,
                                        cleanup::Footprint{"local", {{(w.project / "gone").string(), false}}, "p1", {}},
                                        {}};
    cleanup::write_marker(ws.settings.extra, cleanup::marker_key(marker.footprint), marker);
  });
  LogCapture logs;
  // A cleanup holds the project: the claim made for it is given back.
  EXPECT_EQ(w.open("b").error(), "cleanupInProgress");
  EXPECT_EQ(logs.matching("INFO thread.launch_abandoned agent=b reason=cleanupInProgress").size(), 1u);
  // The claim comes before the thread check, so a refusal there must release it, or the agent
  // would stay held with no shell running.
  EXPECT_FALSE(w.state->ownership.owners.holds("b"));
  EXPECT_FALSE(w.has("vantory-p1-b-shell"));

  // Another instance holds the agent.
  w.put({sc_agent("a"), sc_agent("b", 1)});
  // A second registry over the same directories plays the other instance. It must claim "a" before
  // the open does.
  agent_ownership::Owners other("other");
  ASSERT_TRUE(std::holds_alternative<agent_ownership::Claimed>(other.claim(w.state->dirs(), "a")));
  logs.take();
  auto refused = w.open("a");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("agentOwnedElsewhere")) << refused.error();
  EXPECT_EQ(sc_own(logs.take()), std::vector<std::string>{});
  EXPECT_EQ(w.open("nobody").error(), "agent not found");

  // Prewarm skips the same way, with a DEBUG line.
  enginelog::set_debug_enabled(true);
  gui::prewarm_shell_blocking(w.dock, *w.state, "p1", "a");
  enginelog::set_debug_enabled(false);
  EXPECT_EQ(logs.matching("DEBUG gui.shell_prewarm agent=a outcome=skipped reason=agentOwnedElsewhere").size(), 1u);
  EXPECT_FALSE(w.has("vantory-p1-a-shell"));
}

TEST(ShellCommands, RacingPrewarmsBuildOnce) {
  ShellWorld w;
  w.put({sc_agent("a"), sc_agent("fresh", std::nullopt)});
  LogCapture logs;
  std::vector<std::thread> racers;
  // The four calls take turns on the spawn guard: the first builds, and the other three find the
  // session and log nothing. That is why one created line and one ready line are expected.
  for (int i = 0; i < 4; ++i) racers.emplace_back([&] { gui::prewarm_shell_blocking(w.dock, *w.state, "p1", "a"); });
  for (auto& t : racers) t.join();
  EXPECT_EQ(logs.matching("INFO gui.shell_created agent=a").size(), 1u);
  EXPECT_EQ(logs.matching("INFO gui.shell_prewarm agent=a project=p1 remote=false outcome=ready took_ms=").size(), 1u);
  EXPECT_EQ(w.size_of("vantory-p1-a-shell"), "80x24");
  // The session exists: a later prewarm logs nothing; an agent without a slot gets none built.
  logs.take();
  gui::prewarm_shell_blocking(w.dock, *w.state, "p1", "a");
  gui::prewarm_shell_blocking(w.dock, *w.state, "p1", "fresh");
  EXPECT_EQ(sc_own(logs.take()), std::vector<std::string>{});
  EXPECT_FALSE(w.has("vantory-p1-fresh-shell"));
  EXPECT_TRUE(w.state->ownership.owners.holds("fresh"));  // the claim is still made
  // Prewarm reserves no slot: an agent without one stays without until an open stores it.
  EXPECT_FALSE(w.state->store().workspace.lock()->projects[0].agents[1].port_slot);
  // An open afterwards finds it warm.
  EXPECT_TRUE(w.open("a"));
  EXPECT_EQ(logs.matching("gui.shell_opened agent=a project=p1 remote=false warm=true").size(), 1u);
}

TEST(ShellCommands, ReattachNeverBuilds) {
  ShellWorld w;
  w.put({sc_agent("a")});
  LogCapture logs;
  EXPECT_EQ(gui::reattach_shell_blocking(w.state, "p1", "a", 24, 80).error(), "shellEnded");
  EXPECT_EQ(logs.matching("INFO gui.shell_reattached agent=a project=p1 remote=false outcome=ended took_ms=").size(),
            1u);
  EXPECT_FALSE(w.has("vantory-p1-a-shell"));
  // Unlike open and prewarm, a reattach leaves no ownership claim behind.
  EXPECT_FALSE(w.state->ownership.owners.holds("a"));

  ASSERT_TRUE(w.open("a"));
  EXPECT_EQ(gui::reattach_shell_blocking(w.state, "p1", "a", 24, 80).value(), "gui-shell:a");
  EXPECT_EQ(logs.matching("outcome=attached").size(), 1u);
  // The session killed under a dead pty: ended.
  w.pty("gui-shell:a")->retire();
  ASSERT_TRUE(tmux::run_tmux(transport::Transport::local(), {"-L", "vantory", "kill-session", "-t", "=vantory-p1-a-shell"}));
  // Retiring leaves the entry in the map, so w.pty() still finds it here. Waiting for the flag
  // makes sure the next reattach meets a dead pty and a missing session.
  ASSERT_TRUE(testing_support::eventually([&] { return !w.pty("gui-shell:a")->running->load(); }));
  EXPECT_EQ(gui::reattach_shell_blocking(w.state, "p1", "a", 24, 80).error(), "shellEnded");
}

TEST(ShellCommands, OnAHost) {
  // Held by pointer so the test can stop the host halfway. Declared before the world, it is
  // destroyed after it, so the world's destructor can still reach the host when an ASSERT ends the
  // test early.
  auto sshd = std::make_unique<remote_test::LoopbackSshd>();
  if (!sshd->unavailable().empty()) GTEST_SKIP() << sshd->unavailable();
  ShellWorld w;
  w.servers.push_back(sshd->transport());
  const fs::path root = sshd->home() / ".vantory";
  const fs::path clone = root / "clones" / "p1" / "a1";
  fs::create_directories(clone);
  fs::create_directories(root / "support");
  // For a host agent resolve_shell_target only puts the path of support/tmux.conf together and
  // does not create the file, so the test supplies it.
  std::ofstream(root / "support" / "tmux.conf") << "";
  workspace::Agent a = sc_agent("a1", 2);
  a.in_place = false;
  a.host_id = "h1";
  a.clone_path = clone.string();
  workspace::Host h;
  h.id = "h1";
  h.alias = "box";
  // Without a base root the target is refused with "remoteHostNotReady".
  h.remote_base_root = root.string();
  w.put({a}, {h});
  LogCapture logs;
  auto opened = w.open("a1");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(logs.matching("INFO gui.shell_opened agent=a1 project=p1 remote=true warm=false").size(), 1u);
  w.pty("gui-shell:a1")->retire();
  ASSERT_TRUE(testing_support::eventually([&] { return !w.pty("gui-shell:a1")->running->load(); }));
  EXPECT_EQ(gui::reattach_shell_blocking(w.state, "p1", "a1", 24, 80).value(), "gui-shell:a1");
  EXPECT_EQ(logs.matching("INFO gui.shell_reattached agent=a1 project=p1 remote=true outcome=attached").size(), 1u);

  w.pty("gui-shell:a1")->retire();
  ASSERT_TRUE(testing_support::eventually([&] { return !w.pty("gui-shell:a1")->running->load(); }));
  (void)tmux::run_tmux(sshd->transport(), {"-L", "vantory", "kill-server"});
  // The host's tmux server is killed while ssh still works, then its transport leaves the list so
  // the destructor does not call a stopped host.
  w.servers.pop_back();
  sshd.reset();
  // The session is gone as well, but the failed connection decides the answer: "hostUnreachable",
  // not "shellEnded".
  EXPECT_EQ(gui::reattach_shell_blocking(w.state, "p1", "a1", 24, 80).error(), "hostUnreachable");
  EXPECT_EQ(logs.matching("outcome=unreachable").size(), 1u);
}

}  // namespace shell_commands_test
