// The application's shell dock against a real tmux server of the test's own,
// on this computer and on a loopback host over ssh: where the shell runs, the
// session built with the agent's variables (read back from the shells'
// environments), a failing split, and the pty attached to it.
#include "agents-plugin/agents/hosts/shell_dock/app_dock.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/workspace_store/workspace/launch_line.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace app_dock_test {

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::LogCapture;

// An id that a shell would split, expand or run if it were not quoted.
constexpr std::string_view kOddId = "a'b;$(x)";

// The environment of a process, read from /proc (the loopback host is this
// computer, so its panes are readable too).
std::map<std::string, std::string> adt_environ(const std::string& pid) {
  std::map<std::string, std::string> out;
  const std::string bytes = testing_support::slurp(fs::path("/proc") / pid / "environ");
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t end = bytes.find('\0', at);
    if (end == std::string::npos) end = bytes.size();
    const std::string entry = bytes.substr(at, end - at);
    if (const auto eq = entry.find('='); eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
    at = end + 1;
  }
  return out;
}

// One line per pane of the session: "<pid> <active> <command> <path>".
std::vector<std::vector<std::string>> adt_panes(const transport::Transport& box, const std::string& session) {
  auto listed = box.run_tmux_control({"-L", "vantory", "list-panes", "-s", "-t", "=" + session, "-F",
                                      "#{pane_pid} #{pane_active} #{pane_current_command} #{pane_current_path}"});
  std::vector<std::vector<std::string>> out;
  if (!listed || !listed->status.success()) return out;
  for (const std::string& line : tmux::non_empty_lines(listed->stdout_bytes)) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
      const std::size_t sp = line.find(' ', at);
      fields.push_back(line.substr(at, sp - at));
      at = sp + 1;
    }
    fields.push_back(line.substr(at));
    out.push_back(std::move(fields));
  }
  return out;
}

// Runs tmux as Blocking does, except a split, which fails as tmux does when
// the window has no room.
struct NoSplitExec final : tmux::Exec {
  tmux::Blocking blocking;
  std::expected<subprocess::Output, std::string> output(spawn_gate::Command& command) override {
    for (const std::string& a : command.arguments())
      if (a == "split-window") return subprocess::Output{spawn_gate::ExitStatus{1 << 8}, "", "no space for new pane\n"};
    return blocking.output(command);
  }
};

struct AdtWorld {
  testing_support::ChildReaper reaper;
  testing_support::OwnHome home;
  testing_support::TempDir tmux_dir{"vy-tmux"};
  EnvGuard tmux_tmpdir{EnvGuard::Unprefixed{}, "TMUX_TMPDIR", tmux_dir.path().string()};
  EnvGuard shell{EnvGuard::Unprefixed{}, "SHELL", "/bin/sh"};
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  gui::AppShellDock dock{state};
  fs::path project = home.path() / "proj";

  AdtWorld() {
    app.manage(state);
    fs::create_directories(project);
  }
  ~AdtWorld() {
    {
      std::lock_guard lock(state->sessions_mutex);
      for (auto& [id, session] : state->sessions)
        if (session && *session) (*session)->retire();
      state->sessions.clear();
    }
    (void)tmux::run_tmux(transport::Transport::local(), {"-L", "vantory", "kill-server"});
  }
  // Project p1 at `project` with the agents (in place unless they have a
  // clone) and the hosts.
  void put(std::vector<workspace::Agent> agents, std::vector<workspace::Host> hosts = {}) {
    workspace::Project p;
    p.id = "p1";
    p.name = "p1";
    p.path = project.string();
    p.agents = std::move(agents);
    workspace::Workspace ws;
    ws.projects.push_back(std::move(p));
    ws.hosts = std::move(hosts);
    *state->store().workspace.lock() = std::move(ws);
  }
  gui::AgentSnapshot snapshot(std::string_view id) {
    auto snap = gui::snapshot_agent(*state, "p1", id);
    EXPECT_TRUE(snap) << snap.error();
    return snap ? *snap : gui::AgentSnapshot{};
  }
};

workspace::Agent adt_agent(std::string id, std::optional<std::uint32_t> slot = std::nullopt) {
  workspace::Agent a;
  a.id = std::move(id);
  a.in_place = true;
  a.port_slot = slot;
  return a;
}

TEST(AppShellDock, ALocalShellHasTheAgentsVariablesInBothPanes) {
  AdtWorld w;
  w.put({adt_agent(std::string(kOddId), 3)});
  const gui::AgentSnapshot snap = w.snapshot(kOddId);
  auto target = w.dock.resolve_target(snap);
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(target->dir, w.project.string());
  EXPECT_EQ(target->shell, "/bin/sh");
  EXPECT_EQ(target->tmux_conf, (w.home.path() / ".config" / "vantory" / "tmux.conf").string());
  EXPECT_FALSE(target->remote);
  EXPECT_FALSE(target->persist_slot) << "the agent has its slot";

  const std::string session = workspace::shell_session_name("p1", kOddId);
  tmux::Blocking blocking;
  EXPECT_EQ(w.dock.probe_session(*target, session, blocking), gui::ShellProbe::absent);
  EXPECT_FALSE(w.dock.has_session(*target, session));
  LogCapture logs;
  ASSERT_TRUE(w.dock.build_session(snap, *target, session, 30, 100, blocking));
  EXPECT_EQ(w.dock.probe_session(*target, session, blocking), gui::ShellProbe::present);
  EXPECT_TRUE(w.dock.has_session(*target, session));
  EXPECT_EQ(logs.matching("INFO gui.shell_created").size(), 1u);
  EXPECT_TRUE(logs.matching("WARN").empty());

  // The first pane runs the login shell the command set up; the bottom one,
  // started by tmux, has the variables from the session's environment.
  const auto panes = adt_panes(transport::Transport::local(), session);
  ASSERT_EQ(panes.size(), 2u);
  EXPECT_EQ(panes[0][1], "1") << "the first pane has the focus";
  for (const auto& pane : panes) {
    SCOPED_TRACE(pane[0]);
    EXPECT_EQ(pane[3], w.project.string());
    const auto env = adt_environ(pane[0]);
    EXPECT_EQ(env.count("VANTORY_AGENT_ID") ? env.at("VANTORY_AGENT_ID") : "<unset>", std::string(kOddId));
    EXPECT_EQ(env.count("VANTORY_PROJECT_ID") ? env.at("VANTORY_PROJECT_ID") : "<unset>", "p1");
    EXPECT_EQ(env.count("VANTORY_PORT_BASE") ? env.at("VANTORY_PORT_BASE") : "<unset>", "3300");
    EXPECT_EQ(env.count("VANTORY_THEME") ? env.at("VANTORY_THEME") : "<unset>", "light");
  }
}

TEST(AppShellDock, AFailedSplitStillBuildsTheSession) {
  AdtWorld w;
  w.put({adt_agent("a1")});
  const gui::AgentSnapshot snap = w.snapshot("a1");
  auto target = w.dock.resolve_target(snap);
  ASSERT_TRUE(target) << target.error();
  EXPECT_TRUE(target->persist_slot) << "a shell of an agent without a slot stores one first";
  const std::string session = workspace::shell_session_name("p1", "a1");
  NoSplitExec exec;
  LogCapture logs;
  ASSERT_TRUE(w.dock.build_session(snap, *target, session, 24, 80, exec));
  EXPECT_EQ(logs.matching("WARN gui.shell_split agent=a1 err=").size(), 1u);
  EXPECT_TRUE(logs.matching("gui.shell_focus").empty()) << "no focus without a split";
  EXPECT_EQ(logs.matching("INFO gui.shell_created agent=a1").size(), 1u);
  EXPECT_EQ(adt_panes(transport::Transport::local(), session).size(), 1u);

  // Building it again fails at new-session: the name is taken.
  const auto again = w.dock.build_session(snap, *target, session, 24, 80, exec);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with("tmux new-session -d for " + session + " failed")) << again.error();
}

TEST(AppShellDock, TheTargetNeedsAFolderAndAReadyHost) {
  AdtWorld w;
  workspace::Agent gone = adt_agent("gone");
  gone.in_place = false;
  gone.clone_path = (w.home.path() / "deleted").string();
  workspace::Agent no_host = adt_agent("nohost");
  no_host.host_id = "h9";
  no_host.clone_path = "/srv/clone";
  workspace::Agent unready = adt_agent("unready");
  unready.host_id = "h1";
  unready.clone_path = "/srv/clone";
  workspace::Agent no_clone = adt_agent("noclone");
  no_clone.in_place = false;
  no_clone.host_id = "h2";
  workspace::Host h1;
  h1.id = "h1";
  h1.alias = "box";
  workspace::Host h2 = h1;
  h2.id = "h2";
  h2.remote_base_root = "/srv/vantory";
  w.put({gone, no_host, unready, no_clone}, {h1, h2});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"gone", "cloneNotReady"},
      {"nohost", "remoteHostNotReady"},
      {"unready", "remoteHostNotReady"},
      {"noclone", "cloneNotReady"},
  };
  for (const auto& [agent, error] : cases) {
    const auto target = w.dock.resolve_target(w.snapshot(agent));
    ASSERT_FALSE(target) << agent;
    EXPECT_EQ(target.error(), error) << agent;
  }
  // Without SHELL the login shell is zsh.
  w.put({adt_agent("a1")});
  EnvGuard no_shell{EnvGuard::Unprefixed{}, "SHELL", std::nullopt};
  auto target = w.dock.resolve_target(w.snapshot("a1"));
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(target->shell, "/bin/zsh");
}

TEST(AppShellDock, ASecondAttachOfOneIdIsRefused) {
  AdtWorld w;
  w.put({adt_agent("a1", 0)});
  const gui::AgentSnapshot snap = w.snapshot("a1");
  auto target = w.dock.resolve_target(snap);
  ASSERT_TRUE(target) << target.error();
  const std::string session = workspace::shell_session_name("p1", "a1");
  tmux::Blocking blocking;
  ASSERT_TRUE(w.dock.build_session(snap, *target, session, 24, 80, blocking));
  LogCapture logs;
  // Rows and columns of 0 make a 1 × 1 terminal.
  auto first = w.dock.attach("gui-shell:a1", *target, session, 0, 0, true);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  std::shared_ptr<pty::PtySession> registered;
  {
    std::lock_guard lock(w.state->sessions_mutex);
    ASSERT_TRUE(w.state->sessions.contains("gui-shell:a1"));
    registered = *w.state->sessions.at("gui-shell:a1");
  }
  auto second = w.dock.attach("gui-shell:a1", *target, session, 24, 80, false);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second);
  {
    std::lock_guard lock(w.state->sessions_mutex);
    EXPECT_EQ(*w.state->sessions.at("gui-shell:a1"), registered) << "the first pty stays";
  }
  EXPECT_TRUE(registered->live->load());
  const std::string quoted_session = "vantory-p1-a1-shell";
  EXPECT_EQ(logs.matching("INFO pty.spawn transport=local session=" + quoted_session + " fresh=1").size(), 1u);
  EXPECT_EQ(logs.matching("INFO pty.spawn transport=local session=" + quoted_session).size(), 2u);
  // The client is attached to the session.
  EXPECT_TRUE(testing_support::eventually([&] {
    auto clients = transport::Transport::local().run_tmux_control(
        {"-L", "vantory", "list-clients", "-t", "=" + session, "-F", "#{client_tty}"});
    return clients && clients->status.success() && !tmux::non_empty_lines(clients->stdout_bytes).empty();
  }));
}

// The pty's client attaches to the session of exactly that name: the shell
// of agent "a1-shell" starts with the name of a1's shell, and a1 has none.
TEST(AppShellDock, AnAttachNeverTakesAnotherAgentsSession) {
  AdtWorld w;
  w.put({adt_agent("a1", 0), adt_agent("a1-shell", 1)});
  auto target = w.dock.resolve_target(w.snapshot("a1"));
  ASSERT_TRUE(target) << target.error();
  tmux::Blocking blocking;
  const std::string other = workspace::shell_session_name("p1", "a1-shell");
  ASSERT_TRUE(w.dock.build_session(w.snapshot("a1-shell"), *target, other, 24, 80, blocking));
  auto attached = w.dock.attach("gui-shell:a1", *target, workspace::shell_session_name("p1", "a1"), 24, 80, true);
  ASSERT_TRUE(attached) << attached.error();
  std::shared_ptr<pty::PtySession> pty;
  {
    std::lock_guard lock(w.state->sessions_mutex);
    pty = *w.state->sessions.at("gui-shell:a1");
  }
  // The client finds no session of its name and ends; it never shows the other one.
  EXPECT_TRUE(testing_support::eventually([&] { return !pty->running->load(); }));
  auto clients = transport::Transport::local().run_tmux_control({"-L", "vantory", "list-clients", "-F", "#{client_session}"});
  ASSERT_TRUE(clients);
  EXPECT_EQ(clients->stdout_bytes, "");
}

TEST(AppShellDock, OnAHostTheShellIsBashInTheClone) {
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  AdtWorld w;
  const fs::path root = sshd.home() / ".vantory";
  const fs::path clone = root / "clones" / "p1" / "a1";
  fs::create_directories(clone);
  fs::create_directories(root / "support");
  std::ofstream(root / "support" / "tmux.conf") << "";
  workspace::Agent a = adt_agent("a1", 2);
  a.in_place = false;
  a.host_id = "h1";
  a.clone_path = clone.string();
  workspace::Host h;
  h.id = "h1";
  h.alias = "box";
  h.remote_base_root = root.string();
  w.put({a}, {h});
  const gui::AgentSnapshot snap = w.snapshot("a1");
  auto target = w.dock.resolve_target(snap);
  ASSERT_TRUE(target) << target.error();
  EXPECT_TRUE(target->remote);
  EXPECT_EQ(target->shell, "/bin/bash");
  EXPECT_EQ(target->dir, clone.string());
  EXPECT_EQ(target->tmux_conf, (root / "support" / "tmux.conf").string());
  EXPECT_EQ(target->host_id, std::optional<std::string>("h1"));
  EXPECT_FALSE(target->persist_slot);

  const std::string session = workspace::shell_session_name("p1", "a1");
  tmux::Blocking blocking;
  ASSERT_TRUE(w.dock.build_session(snap, *target, session, 24, 80, blocking));
  const auto panes = adt_panes(sshd.transport(), session);
  ASSERT_EQ(panes.size(), 2u);
  EXPECT_EQ(panes[0][2], "bash");
  EXPECT_EQ(panes[0][3], clone.string());
  const auto env = adt_environ(panes[0][0]);
  EXPECT_EQ(env.count("VANTORY_PORT_BASE") ? env.at("VANTORY_PORT_BASE") : "<unset>", "3200");
  EXPECT_EQ(env.count("VANTORY_AGENT_ID") ? env.at("VANTORY_AGENT_ID") : "<unset>", "a1");

  auto attached = w.dock.attach("gui-shell:a1", *target, session, 24, 80, true);
  ASSERT_TRUE(attached) << attached.error();
  EXPECT_TRUE(*attached);
}

}  // namespace app_dock_test
