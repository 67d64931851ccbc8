// The terminal attach commands through the plug-in's dispatcher, with a
// recording application as the page, in a HOME of the test's own: real tmux
// on a server of the test's own, a fake agent program as `claude`, and a fake
// mosh client for the watchdog.
#include "agents-plugin/page_commands/hosts/terminal_attach/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/host_links/host_links_test_world.hpp"
#include "agents-plugin/agents/hosts/pty_app/pty_app.hpp"
#include "agents-plugin/agents/creation/spawn_timeline/spawn_timeline.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/state_test_world.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "agents-plugin/page_commands/hosts/terminal_attach/attach_test_support.hpp"
#include "agents-plugin/page_commands/hosts/terminal_attach/mosh_fallback.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "kit/capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace terminal_attach_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using host_links_test::hl_agent;
using host_links_test::hl_host;
using host_links_test::hl_project;
using testing_support::EnvGuard;
using testing_support::eventually;

void ta_script(const fs::path& path, const std::string& body) {
  testing_support::spill_executable(path, "#!/bin/sh\n" + body);
}

// The test's own tmux server and a `claude` on PATH that says it is ready
// and waits; the plug-in's state over agents.json with one project in a
// plain folder (its agents work in place).
struct TaWorld {
  testing_support::ChildReaper reaper;
  testing_support::TempDir dir{"vantory-attach"};
  testing_support::TempDir tmux_dir{"vantory-tmux"};
  EnvGuard tmux_tmpdir{EnvGuard::Unprefixed{}, "TMUX_TMPDIR", tmux_dir.path().string()};
  EnvGuard no_shell{EnvGuard::Unprefixed{}, "SHELL", std::nullopt};
  std::optional<testing_support::PathGuard> path;
  std::optional<host_links_test::HlWorld> hl;

  explicit TaWorld(std::vector<workspace::Agent> agents, std::vector<workspace::Host> hosts = {}) {
    const fs::path bin =
        terminal_attach_testing::claude_bin(dir.path(), "echo \"agent-ready $VANTORY_AGENT_ID\"; exec sleep 300\n");
    path.emplace(testing_support::path_with_first(bin.string()));
    const fs::path folder = dir.path() / "proj";
    fs::create_directories(folder);
    auto project = hl_project("p1", std::move(agents));
    project.path = folder.string();
    hl.emplace(std::vector<workspace::Project>{project}, std::move(hosts));
    hl->app.manage(hl->state);
    hl->state->tmux_conf_reload.started = true;  // no live reload here
    terminal_attach::AttachOptions options;
    options.release_wait = 200ms;
    terminal_attach::set_attach_options(options);
  }
  ~TaWorld() {
    tmux({"kill-server"});
    terminal_attach::set_attach_options({});
  }
  agents_plugin::AppState& state() { return *hl->state; }
  testing_support::RecordingApp& app() { return hl->app; }

  static std::optional<std::string> tmux(const std::vector<std::string>& args) {
    return tmux_test::StateWorld::tmux(args);
  }

  std::string call(const std::string& command, const std::string& args) {
    return terminal_attach_testing::dispatch_call(app(), command, args);
  }
  std::string attach(const std::string& agent) {
    return call("agent_attach", R"({"agentId":")" + agent + R"(","rows":30,"cols":100})");
  }
  std::string data(const std::string& agent) {
    std::string out;
    for (const auto& e : app().emitted())
      if (e.event == "pty:data:" + agent && e.payload) out += *e.payload;
    return out;
  }
  std::size_t events(const std::string& name) {
    std::size_t n = 0;
    for (const auto& e : app().emitted()) n += e.event == name ? 1 : 0;
    return n;
  }
  std::shared_ptr<pty::PtySession> registered(const std::string& agent) {
    std::lock_guard lock(state().sessions_mutex);
    const auto it = state().sessions.find(agent);
    return it == state().sessions.end() || !it->second ? nullptr : *it->second;
  }
  std::size_t registered_count() {
    std::lock_guard lock(state().sessions_mutex);
    return state().sessions.size();
  }
};

workspace::Agent ta_agent(std::string id) {
  workspace::Agent a = hl_agent(std::move(id), 0);
  a.model = "opus";
  return a;
}

// The first attach prepares the agent, builds and themes its session and
// registers it; its output reaches the page and one spawn_timeline line is
// logged; the next attach re-attaches without a spawn.
TEST(TerminalAttach, FirstAttachSpawnsTheNextReattaches) {
  TaWorld w({ta_agent("a1")});
  testing_support::LogCapture log;
  {
    std::lock_guard lock(w.state().theme_dark_mutex);
    w.state().theme_dark = true;
  }
  EXPECT_EQ(w.attach("a1"), "null");
  const auto session = w.registered("a1");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->session, "vantory-p1-a1");
  ASSERT_TRUE(eventually([&] { return w.data("a1").find("agent-ready a1") != std::string::npos; }, 15s))
      << w.data("a1");
  ASSERT_TRUE(eventually([&] { return log.matching("INFO spawn_timeline agent=a1").size() == 1; }));
  EXPECT_EQ(log.matching("INFO spawn_timeline stage=attach_begin agent=a1").size(), 1u);
  const auto spawn = log.matching("INFO spawn agent=a1 ");
  ASSERT_EQ(spawn.size(), 1u);
  EXPECT_NE(spawn[0].find("mode=in-place model=opus effort=medium cwd=" + (w.dir.path() / "proj").string()),
            std::string::npos)
      << spawn[0];
  EXPECT_EQ(w.tmux({"show-options", "-gv", "pane-border-style"}), "fg=#252525\n");
  const auto env = w.tmux({"show-environment", "-g", "VANTORY_THEME"});
  EXPECT_EQ(env, "VANTORY_THEME=dark\n");

  EXPECT_EQ(w.attach("a1"), "null");
  EXPECT_EQ(w.registered("a1"), session) << "the same session, not a new one";
  EXPECT_EQ(log.matching("INFO agent_attach reattach agent=a1 rows=30 cols=100").size(), 1u);
  EXPECT_EQ(log.matching("INFO pty.spawn ").size(), 1u) << "no second spawn";

  // A local agent whose client ended is re-attached as it is.
  session->running->store(false);
  EXPECT_EQ(w.attach("a1"), "null");
  EXPECT_EQ(w.registered("a1"), session);
  EXPECT_EQ(log.matching("INFO agent_attach reattach agent=a1 ").size(), 2u);
  EXPECT_EQ(log.matching("INFO pty.spawn ").size(), 1u);
}

// A launch line without "--effort" (Codex's) logs the effort as "-".
TEST(TerminalAttach, ALaunchLineWithoutEffortLogsADash) {
  workspace::Agent codex = ta_agent("c1");
  codex.kind = workspace::AgentKind::codex;
  TaWorld w({codex});
  ta_script(w.dir.path() / "bin" / "codex", "echo codex-ready; exec sleep 300\n");
  testing_support::LogCapture log;
  EXPECT_EQ(w.attach("c1"), "null");
  const auto spawn = log.matching("INFO spawn agent=c1 ");
  ASSERT_EQ(spawn.size(), 1u);
  EXPECT_NE(spawn[0].find(" effort=- cwd="), std::string::npos) << spawn[0];
}

// Two attaches of one agent at once end with one registered session.
TEST(TerminalAttach, ConcurrentAttachesRegisterOneSession) {
  TaWorld w({ta_agent("a2")});
  auto first = std::async(std::launch::async, [&] { return w.attach("a2"); });
  auto second = std::async(std::launch::async, [&] { return w.attach("a2"); });
  EXPECT_EQ(first.get(), "null");
  EXPECT_EQ(second.get(), "null");
  EXPECT_EQ(w.registered_count(), 1u);
  const auto sessions = w.tmux({"list-sessions", "-F", "#{session_name}"});
  EXPECT_EQ(sessions, "vantory-p1-a2\n");
}

// Refusals: an unknown agent; a claim held by another instance, with its
// detail and no refused line; a tmux that is not installed.
TEST(TerminalAttach, Refusals) {
  TaWorld w({ta_agent("a3"), ta_agent("a4")});
  EXPECT_EQ(w.attach("nobody"), "error: agent not found");

  agent_ownership::Owners other("elsewhere");
  ASSERT_TRUE(std::holds_alternative<agent_ownership::Claimed>(other.claim(w.state().dirs(), "a3")));
  testing_support::LogCapture log;
  const std::string refused = w.attach("a3");
  EXPECT_EQ(refused, "error: agentOwnedElsewhere:Vantory") << "the holder file's text as the detail";
  EXPECT_TRUE(log.matching("agent_attach.refused").empty());
  EXPECT_EQ(w.registered("a3"), nullptr);

  // tmux gone from PATH (claude still there, so no login shell is asked).
  const fs::path bare = w.dir.path() / "bare";
  fs::create_directories(bare);
  fs::copy_file(w.dir.path() / "bin" / "claude", bare / "claude");
  testing_support::PathGuard only(bare.string());
  EXPECT_EQ(w.attach("a4"), "error: tmux is not installed (install it via your package manager)");
  EXPECT_EQ(w.registered("a4"), nullptr);
}

// Restart kills the session and drops the terminal; restarting again, with
// the session gone, still replies null. Probe is for remote agents only.
TEST(TerminalAttach, RestartAndLocalProbe) {
  TaWorld w({ta_agent("a5")});
  ASSERT_EQ(w.attach("a5"), "null");
  {
    std::lock_guard lock(w.state().split_ratios_mutex);
    w.state().split_ratios["a5"] = 0.62;
  }
  const auto session = w.registered("a5");
  ASSERT_TRUE(session);
  EXPECT_EQ(w.call("agent_restart", R"({"agentId":"a5"})"), "null");
  EXPECT_EQ(w.registered("a5"), nullptr);
  EXPECT_FALSE(session->live->load());
  EXPECT_FALSE(w.tmux({"has-session", "-t", "=vantory-p1-a5"}));
  EXPECT_TRUE(w.state().split_ratios.empty());
  EXPECT_EQ(w.call("agent_restart", R"({"agentId":"a5"})"), "null");
  EXPECT_EQ(w.call("agent_probe_session", R"({"agentId":"a5"})"),
            "error: reconnect probe is only for remote agents");
}

// Split: right and down add panes, other directions are refused with the
// direction quoted and logged. Capture: without a registered session "agent
// not attached" even when the tmux session exists; with one, the screen
// with its blank lines.
TEST(TerminalAttach, SplitAndCapture) {
  TaWorld w({ta_agent("a6")});
  testing_support::LogCapture log;
  for (const std::string bad : {"left", "Right"}) {
    const std::string want = "unknown split direction \"" + bad + "\" (expected 'right' or 'down')";
    EXPECT_EQ(w.call("split_terminal", R"({"agentId":"a6","direction":")" + bad + R"("})"), "error: " + want);
    EXPECT_EQ(log.matching("WARN split_terminal(a6) rejected direction: " + want).size(), 1u);
  }
  const std::string gone = w.call("split_terminal", R"({"agentId":"a6","direction":"down"})");
  EXPECT_TRUE(gone.starts_with("error: ")) << "no session to split: " << gone;
  EXPECT_EQ(log.matching("WARN split_window(vantory-p1-a6) failed: ").size(), 1u);

  ASSERT_EQ(w.attach("a6"), "null");
  const auto panes = [&] {
    auto out = w.tmux({"list-panes", "-t", "=vantory-p1-a6:", "-F", "#{pane_id}"});
    return out ? tmux::non_empty_lines(*out).size() : 0u;
  };
  const std::size_t before = panes();
  EXPECT_EQ(w.call("split_terminal", R"({"agentId":"a6","direction":"right"})"), "null");
  EXPECT_EQ(w.call("split_terminal", R"({"agentId":"a6","direction":"down"})"), "null");
  EXPECT_EQ(panes(), before + 2);

  ASSERT_TRUE(w.tmux({"new-session", "-d", "-s", "vantory-p1-a7", "sleep 60"}));
  EXPECT_EQ(w.call("capture_pane", R"({"agentId":"a7"})"), "error: agent not attached");
  ASSERT_TRUE(eventually([&] {
    const std::string got = w.call("capture_pane", R"({"agentId":"a6"})");
    return got.starts_with("\"") && got.find("\\n\\n") != std::string::npos;
  })) << w.call("capture_pane", R"({"agentId":"a6"})");
}

// Records the remote spare passes the state's spares service is asked for.
class RecordingSpares final : public launch_prep::Spares {
 public:
  void maybe_build_spare_at(bool, std::string_view, const fs::path&, const std::optional<fs::path>&) override {}
  void remote_spare_pass(std::string_view host_id, std::string_view project_id) override {
    std::lock_guard lock(mutex_);
    passes_.push_back(std::string(host_id) + " " + std::string(project_id));
  }
  std::vector<std::string> passes() {
    std::lock_guard lock(mutex_);
    return passes_;
  }

 private:
  std::mutex mutex_;  // guards passes_
  std::vector<std::string> passes_;
};

// The reconnect probe of a remote agent starts its host's spare refresh:
// once per host and run, over every project the host seeds; an unprovisioned
// host says so; a host that seeds nothing runs nothing.
TEST(HostSpareRefresh, TheProbeRefreshesEverySeededProjectOncePerHost) {
  auto seeds = hl_host("h1", "nohost.invalid", "/srv/vantory");
  seeds.seeded_projects = {"p1", "p2"};
  auto bare = hl_host("h2", "nohost.invalid", std::nullopt);
  bare.seeded_projects = {"p1"};
  auto idle = hl_host("h3", "nohost.invalid", "/srv/vantory");
  const auto remote = [](std::string id, std::uint32_t slot, std::string host) {
    workspace::Agent a = hl_agent(id, slot, std::move(host));
    a.clone_path = "/srv/vantory/clones/" + id;
    return a;
  };
  TaWorld w({remote("r1", 2, "h1"), remote("r2", 3, "h2"), remote("r3", 4, "h3")}, {seeds, bare, idle});
  const auto spares = std::make_shared<RecordingSpares>();
  w.state().life_cycle.spares = spares;
  testing_support::LogCapture log;

  (void)w.call("agent_probe_session", R"({"agentId":"r1"})");
  ASSERT_TRUE(eventually([&] { return spares->passes().size() == 2u; })) << spares->passes().size();
  EXPECT_EQ(spares->passes(), (std::vector<std::string>{"h1 p1", "h1 p2"}));
  (void)w.call("agent_probe_session", R"({"agentId":"r1"})");
  (void)w.call("agent_probe_session", R"({"agentId":"r2"})");
  (void)w.call("agent_probe_session", R"({"agentId":"r3"})");
  EXPECT_EQ(log.matching("INFO remote_spare.refresh host_id=h2 project=- outcome=skipped reason=unprovisioned dur_ms=0")
                .size(),
            1u);
  EXPECT_EQ(spares->passes(), (std::vector<std::string>{"h1 p1", "h1 p2"})) << "once per host and run";
}

// The agent's session "vantory-p1-a9" has ended while its shell session
// "vantory-p1-a9-shell" runs: a split refuses in words, the theme's ratio
// and width reads find nothing, an attach's client ends instead of joining,
// and the shell session keeps its two panes and their widths untouched.
TEST(TerminalAttach, AnEndedAgentSessionNeverReachesItsShellSession) {
  TaWorld w({ta_agent("a9")});
  testing_support::LogCapture log;
  const std::string shell = "vantory-p1-a9-shell";
  ASSERT_TRUE(w.tmux({"new-session", "-d", "-x", "100", "-y", "30", "-s", shell, "sleep 300"}));
  ASSERT_TRUE(w.tmux({"split-window", "-h", "-t", "=" + shell + ":", "sleep 300"}));
  const auto shell_panes = [&] {
    return w.tmux({"list-panes", "-t", "=" + shell + ":", "-F", "#{pane_id} #{pane_width}"}).value_or("none");
  };
  const std::string before = shell_panes();
  ASSERT_EQ(tmux::non_empty_lines(before).size(), 2u) << before;

  EXPECT_EQ(w.call("split_terminal", R"({"agentId":"a9","direction":"down"})"),
            "error: the agent's terminal session has ended: attach it again to split it");
  EXPECT_EQ(tmux::read_left_ratio("vantory-p1-a9"), (std::expected<std::optional<float>, std::string>{std::nullopt}));
  EXPECT_FALSE(tmux::await_window_width("vantory-p1-a9", 100, 0ms));
  (void)tmux::apply_left_ratio(transport::Transport::local(), "vantory-p1-a9", 0.2f);

  pty::SpawnRequest r;
  r.agent_id = "a9";
  r.project_id = "p1";
  r.session = "vantory-p1-a9";
  r.cwd = w.dir.path();
  r.mode = pty::SessionMode::Existing;
  auto client = pty::spawn_session(pty_app::session_host(w.hl->state), r);
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(eventually([&] { return !(*client)->running->load(); })) << "the client joined another session";
  EXPECT_EQ(w.tmux({"list-clients", "-t", "=" + shell, "-F", "#{client_tty}"}).value_or("none"), "");

  EXPECT_EQ(shell_panes(), before);
  EXPECT_EQ(w.tmux({"has-session", "-t", "=vantory-p1-a9"}), std::nullopt);
}

// The watchdog through a real pump and waiter on a state, for the mosh
// client's ends: the marker in colour split over two writes and then an
// unsuccessful end (one fallback), an unsuccessful end alone, and a
// successful end (a plain exit event, the host untouched). A fallback marks
// the host unreachable and tripped, evicts the session, tells the page once
// and sends no exit; the next resolution for the agent is SSH.
TEST(MoshWatchdog, FallbackOnceOrAPlainExit) {
  struct Case {
    const char* name;
    std::string mosh;  // the client's script
    const char* reason;  // none: no fallback
  };
  const std::vector<Case> cases = {
      {"marker then exit", "printf '\\033[31mPlease verify'; sleep 0.2; "
                           "printf ' that UDP port\\033[0m 60001\\n'; sleep 0.2; exit 1", "udp-giveup"},
      {"early exit", "exit 1", "early-exit"},
      {"success", "exit 0", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = hl_host("h1", "box", "/srv/vantory");
    host.remote_mosh_server_path = "/usr/bin/mosh-server";
    host.mosh_reachable = true;
    workspace::Agent remote = hl_agent("r1", 3, "h1");
    remote.clone_path = "/srv/vantory/clones/r1";
    TaWorld w({remote}, {host});
    ta_script(w.dir.path() / "bin" / "mosh", c.mosh + "\n");
    testing_support::LogCapture log;
    auto shared = w.hl->state;
    pty::SessionHost host_side = pty_app::session_host(shared, terminal_attach::mosh_hooks(shared));
    pty::SpawnRequest r;
    r.agent_id = "r1";
    r.project_id = "p1";
    r.session = "vantory-p1-r1";
    r.cwd = w.dir.path();
    r.transport = transport::Transport::ssh("box", w.dir.path() / "box.sock");
    r.mosh = transport::MoshServer{"/usr/bin/mosh-server", "C.UTF-8"};
    r.mode = pty::SessionMode::Existing;
    auto session = pty::spawn_session(host_side, r);
    ASSERT_TRUE(session) << session.error();
    {
      std::lock_guard lock(w.state().sessions_mutex);
      w.state().sessions["r1"] = *session;
    }
    ASSERT_TRUE(eventually([&] { return !(*session)->running->load(); }));
    // The end's outcome comes a moment after the running flag: the exit event
    // for a plain end, the fallback (event, log line, eviction) otherwise.
    if (!c.reason) {
      ASSERT_TRUE(eventually([&] { return w.events("pty:exit:r1") == 1u; }));
      EXPECT_EQ(w.events("pty:exit:r1"), 1u);
      EXPECT_EQ(w.events("pty:mosh-fallback:r1"), 0u);
      EXPECT_EQ(w.hl->host("h1")->mosh_reachable, true);
      EXPECT_EQ(w.registered("r1"), *session) << "a plain end leaves the entry to the next attach";
      continue;
    }
    ASSERT_TRUE(eventually([&] {
      return w.events("pty:mosh-fallback:r1") == 1u && w.registered("r1") == nullptr &&
             log.matching("INFO mosh.watchdog agent=r1 flipped mosh_reachable=false").size() == 1u;
    }));
    EXPECT_EQ(w.events("pty:mosh-fallback:r1"), 1u);
    EXPECT_EQ(w.events("pty:exit:r1"), 0u);
    EXPECT_EQ(log.matching("INFO mosh.watchdog fallback reason=").size(), 1u);
    EXPECT_EQ(log.matching(std::string("INFO mosh.watchdog fallback reason=") + c.reason).size(), 1u);
    EXPECT_EQ(log.matching("INFO mosh.watchdog agent=r1 flipped mosh_reachable=false, evicted hung session").size(),
              1u);
    EXPECT_EQ(w.registered("r1"), nullptr);
    EXPECT_FALSE((*session)->live->load());
    EXPECT_EQ(w.hl->host("h1")->mosh_reachable, false);
    {
      std::lock_guard lock(w.state().host_links.watchdog_tripped.mutex);
      EXPECT_TRUE(w.state().host_links.watchdog_tripped.ids.contains("h1"));
    }
    auto meta = host_links::resolve_attach_meta(w.state(), "r1");
    ASSERT_TRUE(meta) << meta.error();
    const auto conn = host_links::host_conn_of(*meta->host);
    EXPECT_FALSE(host_links::resolve_mosh_attach(w.state(), "r1", conn, r.transport)) << "SSH now";
  }
}

// The watchdog never answers the application's own doings: a retire inside
// the window (a restart's) is a plain end, the host keeps moshReachable and
// the page gets no fallback; and of two attaches of one agent, the client
// that dies early evicts only its own session, never the healthy one
// registered after it.
TEST(MoshWatchdog, ARetireIsAPlainEndAndAFallbackEvictsOnlyItsOwnSession) {
  auto host = hl_host("h1", "box", "/srv/vantory");
  host.remote_mosh_server_path = "/usr/bin/mosh-server";
  host.mosh_reachable = true;
  workspace::Agent remote = hl_agent("r1", 3, "h1");
  remote.clone_path = "/srv/vantory/clones/r1";
  TaWorld w({remote}, {host});
  // The client for the session named "...-dying" ends unsuccessfully at once;
  // any other stays up until it is killed.
  ta_script(w.dir.path() / "bin" / "mosh", "case \"$*\" in *-dying*) exit 1;; esac\nexec sleep 60\n");
  testing_support::LogCapture log;
  auto shared = w.hl->state;
  pty::SessionHost host_side = pty_app::session_host(shared, terminal_attach::mosh_hooks(shared));
  const auto spawn = [&](const std::string& session) {
    pty::SpawnRequest r;
    r.agent_id = "r1";
    r.project_id = "p1";
    r.session = session;
    r.cwd = w.dir.path();
    r.transport = transport::Transport::ssh("box", w.dir.path() / "box.sock");
    r.mosh = transport::MoshServer{"/usr/bin/mosh-server", "C.UTF-8"};
    r.mode = pty::SessionMode::Existing;
    return pty::spawn_session(host_side, r);
  };
  const auto enrol = [&](const std::shared_ptr<pty::PtySession>& session) {
    std::lock_guard lock(w.state().sessions_mutex);
    w.state().sessions["r1"] = session;
  };

  auto first = spawn("vantory-p1-r1");
  ASSERT_TRUE(first) << first.error();
  enrol(*first);
  {
    std::lock_guard lock(w.state().sessions_mutex);
    spawn_timeline::take_session(w.state().sessions, "r1");
  }
  (*first)->retire();
  ASSERT_TRUE(eventually([&] { return w.events("pty:exit:r1") == 1u; }));
  EXPECT_EQ(w.events("pty:mosh-fallback:r1"), 0u);
  EXPECT_TRUE(log.matching("mosh.watchdog").empty());
  EXPECT_EQ(w.hl->host("h1")->mosh_reachable, true);

  auto healthy = spawn("vantory-p1-r1");
  ASSERT_TRUE(healthy) << healthy.error();
  enrol(*healthy);
  auto dying = spawn("vantory-p1-r1-dying");
  ASSERT_TRUE(dying) << dying.error();
  ASSERT_TRUE(eventually([&] { return w.events("pty:mosh-fallback:r1") == 1u; }));
  ASSERT_TRUE(eventually([&] { return !(*dying)->running->load(); }));
  EXPECT_EQ(w.registered("r1"), *healthy) << "the healthy attach stays registered";
  EXPECT_TRUE((*healthy)->live->load());
  EXPECT_TRUE((*healthy)->running->load());
  EXPECT_EQ(w.hl->host("h1")->mosh_reachable, false) << "the dead client still says UDP does not get through";
  (*healthy)->retire();
  ASSERT_TRUE(eventually([&] { return !(*healthy)->running->load(); }));
  EXPECT_EQ(w.events("pty:mosh-fallback:r1"), 1u);
}

// The fallback without attach facts: the WARN line and the event only; a
// second trigger of the same watchdog does nothing.
TEST(MoshWatchdog, UnknownAgentWarnsAndStillTellsThePage) {
  TaWorld w({ta_agent("a8")});
  testing_support::LogCapture log;
  auto dog = std::make_shared<pty::MoshWatchdog>();
  dog->agent_id = "ghost";
  dog->deadline = std::chrono::steady_clock::now() + 45s;
  const pty::MoshHooks hooks = terminal_attach::mosh_hooks(w.hl->state);
  hooks.output(dog, "Please verify that UDP port 60001");
  hooks.fallback(dog, "early-exit");
  EXPECT_EQ(w.events("pty:mosh-fallback:ghost"), 1u);
  EXPECT_EQ(log.matching("WARN mosh.watchdog agent=ghost could not resolve attach meta: agent not found").size(), 1u);
  EXPECT_TRUE(log.matching("flipped mosh_reachable").empty());
  EXPECT_TRUE(log.matching("reason=early-exit").empty());
}

}  // namespace
}  // namespace terminal_attach_test
