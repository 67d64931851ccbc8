#include "agents-plugin/hosts_and_terminals/pty/session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/hosts_and_terminals/distro/standin.hpp"
#include "agents-plugin/hosts_and_terminals/pty/test_terminal.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "kit/capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace pty_session_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::EnvGuard;
using testing_support::eventually;

using Env = std::vector<std::pair<std::string, std::string>>;

// The seven session variables as the application gives them, one value
// holding a single quote.
Env seven_pairs(std::string_view agent, std::string_view project, std::uint16_t port, bool dark) {
  return {{"VANTORY_AGENT_ID", std::string(agent)},
          {"VANTORY_PORT_BASE", std::to_string(port)},
          {"VANTORY_PROJECT_ID", std::string(project)},
          {"LANG", "C.UTF-8"},
          {"LC_CTYPE", "C.UTF-8"},
          {"VANTORY_THEME", dark ? "dark" : "light"},
          {"COLORFGBG", dark ? "15;0" : "0;15"}};
}

// What the page was sent.
struct Page {
  std::mutex mutex;
  std::map<std::string, std::string> data;  // event -> all chunks
  std::vector<std::pair<std::string, std::optional<int>>> exits;
  std::vector<std::string> fallbacks;

  std::string text(const std::string& event) {
    std::lock_guard lock(mutex);
    return data[event];
  }
  bool shows(const std::string& event, const std::string& needle, std::chrono::milliseconds limit = 10s) {
    return eventually([&] { return text(event).find(needle) != std::string::npos; }, limit);
  }
  std::vector<std::pair<std::string, std::optional<int>>> exit_list() {
    std::lock_guard lock(mutex);
    return exits;
  }
  std::vector<std::string> fallback_list() {
    std::lock_guard lock(mutex);
    return fallbacks;
  }
};

std::string slurp_or_empty(const fs::path& p) { return fs::exists(p) ? testing_support::slurp(p) : std::string(); }

void write_script(const fs::path& path, const std::string& body) {
  testing_support::spill(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

// Host callbacks that record what the page would see.
pty::SessionHost page_host(std::shared_ptr<Page> page, std::shared_ptr<pty::ConfReload> reload,
                           std::shared_ptr<std::atomic<bool>> dark) {
  pty::SessionHost h;
  h.emit_data = [page](std::string_view event, std::string_view chunk) {
    std::lock_guard lock(page->mutex);
    page->data[std::string(event)] += chunk;
    return true;
  };
  h.emit_exit = [page](std::string_view event, std::optional<int> code) {
    std::lock_guard lock(page->mutex);
    page->exits.emplace_back(std::string(event), code);
  };
  h.theme_dark = [dark] { return dark->load(); };
  h.session_env = seven_pairs;
  h.ensure_conf = [reload] { return pty::ensure_tmux_conf(kit::AppHandle{}, *reload); };
  return h;
}

// A tmux server of the test's own, a tmux (and ssh, mosh) on PATH that logs
// each invocation's arguments as one line (fields split by \x1f), and the
// host callbacks recording what the page would see.
struct World {
  testing_support::ChildReaper reaper;
  testing_support::OwnHome home;
  testing_support::TempDir tmux_dir{"vantory-tmux"};
  testing_support::TempDir dir{"vantory-ptysession"};
  EnvGuard tmux_tmpdir{EnvGuard::Unprefixed{}, "TMUX_TMPDIR", tmux_dir.path().string()};
  EnvGuard no_config_home{EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt};
  EnvGuard no_shell{EnvGuard::Unprefixed{}, "SHELL", std::nullopt};
  std::optional<testing_support::PathGuard> path;
  // The session threads outlive a test's world: they keep the page and the reload.
  std::shared_ptr<Page> page_ptr = std::make_shared<Page>();
  Page& page = *page_ptr;
  std::shared_ptr<pty::ConfReload> reload_ptr = std::make_shared<pty::ConfReload>();
  pty::ConfReload& reload = *reload_ptr;
  std::shared_ptr<std::atomic<bool>> dark = std::make_shared<std::atomic<bool>>(false);

  World() {
    reload.started = true;  // no live reload here
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    const std::string log = (dir.path() / "calls").string();
    const std::string fail = (dir.path() / "fail").string();
    write_script(bin / "tmux", "printf '%s\\037' tmux \"$@\" >>'" + log + "'; echo >>'" + log + "'\n" +
                                   "mode=$(cat '" + fail + "' 2>/dev/null)\n"
                                   "case \"$mode:$*\" in\n"
                                   "  chain:*new-session*split-window*) echo 'chain refused' >&2; exit 1;;\n"
                                   "  new:*new-session*) echo 'no new sessions' >&2; exit 1;;\n"
                                   "esac\n"
                                   "exec /usr/bin/tmux \"$@\"\n");
    write_script(bin / "ssh", "printf '%s\\037' ssh \"$@\" >>'" + log + "'; echo >>'" + log + "'\nexit 255\n");
    path.emplace(testing_support::path_with_first(bin.string()));
  }
  ~World() { tmux({"kill-server"}); }

  void fail(std::string_view mode) { testing_support::spill(dir.path() / "fail", mode); }

  // The invocations so far, each as its arguments (program first).
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : tmux::non_empty_lines(slurp_or_empty(dir.path() / "calls"))) {
      std::vector<std::string> fields;
      std::size_t start = 0;
      for (std::size_t sep; (sep = line.find('\x1f', start)) != std::string::npos; start = sep + 1)
        fields.push_back(line.substr(start, sep - start));
      out.push_back(std::move(fields));
    }
    return out;
  }
  std::vector<std::vector<std::string>> calls_with(std::string_view word) const {
    std::vector<std::vector<std::string>> out;
    for (auto& c : calls())
      if (std::find(c.begin(), c.end(), word) != c.end()) out.push_back(c);
    return out;
  }

  // The real tmux on the test's server, bypassing the log.
  static std::optional<std::string> tmux(const std::vector<std::string>& args) {
    std::vector<std::string> full{"-L", "vantory"};
    full.insert(full.end(), args.begin(), args.end());
    auto command = spawn_gate::command("/usr/bin/tmux");
    command.args(full);
    auto r = subprocess::capture_until(command, std::nullopt, subprocess::CaptureBudget{});
    if (!r || !r->status.success()) return std::nullopt;
    return r->stdout_bytes;
  }

  pty::SessionHost host() {
    pty::SessionHost h;
    return page_host(page_ptr, reload_ptr, dark);
  }

  // An agent program: records its arguments and environment, says it is
  // ready, and ends with status 0 on a line of input.
  fs::path agent() const {
    const fs::path p = dir.path() / "agent.sh";
    const std::string out = (dir.path() / "agent.out").string();
    write_script(p, "for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done >'" + out + "'\n"
                    "for v in VANTORY_AGENT_ID VANTORY_PORT_BASE VANTORY_PROJECT_ID LANG LC_CTYPE VANTORY_THEME "
                    "COLORFGBG; do eval \"printf '%s=%s\\n' $v \\\"\\$$v\\\"\"; done >>'" + out + "'\n"
                    "echo agent-ready; read line; echo agent-done\n");
    return p;
  }
  std::string agent_out() const { return slurp_or_empty(dir.path() / "agent.out"); }

  pty::SpawnRequest request(std::string agent_id, pty::SessionMode mode) const {
    pty::SpawnRequest r;
    r.agent_id = agent_id;
    r.project_id = "it's";
    r.session = "vantory-" + agent_id;
    r.cwd = dir.path();
    r.argv = {"/bin/sh", agent().string(), "it's", "two words"};
    r.port_base = 4100;
    r.rows = 30;
    r.cols = 100;
    r.mode = mode;
    return r;
  }
};

std::size_t threads_named(const std::string& name) {
  const auto names = pty_test::thread_names();
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

// A missing session is built in one tmux call: the agent left at 65 %, two
// shells halving the right column, the focus left, the variables in the
// session in order; the agent gets its arguments and variables unchanged, its
// input through the writer, and its end ends the session and the client.
TEST(PtySpawn, ProbeBuildsTheLayoutInOneCallAndTheAgentsEndEndsTheSession) {
  World world;
  testing_support::LogCapture log;
  pty::SpawnRequest r = world.request("a1", pty::SessionMode::Probe);
  pty::SpawnMarks marks;
  marks.agent_id = "a1";
  marks.spawn_start = std::chrono::steady_clock::now();
  r.timeline = marks;
  auto session = pty::spawn_session(world.host(), r);
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE(world.page.shows("pty:data:a1", "agent-ready")) << world.page.text("pty:data:a1");

  const auto builds = world.calls_with("new-session");
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(world.calls_with("split-window").size(), 1u) << "the splits are chained into the build";
  EXPECT_EQ(world.calls_with("select-pane").size(), 1u);
  std::vector<std::string> env_names;
  const auto& build = builds.front();
  for (std::size_t i = 0; i + 4 < build.size(); ++i)
    if (build[i] == "set-environment") env_names.push_back(build[i + 3]);
  std::vector<std::string> want_names;
  for (const auto& [name, value] : seven_pairs("a1", "it's", 4100, false)) want_names.push_back(name);
  EXPECT_EQ(env_names, want_names);
  EXPECT_EQ(log.matching("INFO pty.spawn transport=local session=vantory-a1 fresh=1").size(), 1u);
  EXPECT_EQ(log.matching("stage=session_up agent=a1 dur_ms=").size(), 1u);
  EXPECT_TRUE(eventually([&] { return log.matching("INFO spawn_timeline agent=a1 ").size() == 1; }));

  const auto panes = World::tmux({"list-panes", "-t", "=vantory-a1:", "-F",
                                  "#{pane_left} #{pane_top} #{pane_width} #{pane_height} #{pane_active} "
                                  "#{pane_current_path}|#{pane_start_command}"});
  ASSERT_TRUE(panes);
  const auto rows = tmux::non_empty_lines(*panes);
  ASSERT_EQ(rows.size(), 3u) << *panes;
  int left = 0, top = 0, width = 0, height = 0, active = 0;
  std::vector<std::array<int, 5>> geo;
  for (const std::string& row : rows) {
    ASSERT_EQ(std::sscanf(row.c_str(), "%d %d %d %d %d", &left, &top, &width, &height, &active), 5) << row;
    geo.push_back({left, top, width, height, active});
    EXPECT_NE(row.find(" " + world.dir.path().string() + "|"), std::string::npos) << row;
  }
  EXPECT_EQ(geo[0][0], 0);
  EXPECT_EQ(geo[0][4], 1) << "the focus is on the agent";
  EXPECT_NEAR(geo[0][2], 65, 1) << *panes;
  EXPECT_EQ(geo[1][0], geo[2][0]);
  EXPECT_EQ(geo[1][1], 0);
  EXPECT_NEAR(geo[1][3], geo[2][3], 1) << *panes;
  EXPECT_NE(rows[0].find("/bin/zsh"), std::string::npos) << "SHELL unset: " << rows[0];
  const auto shown = World::tmux({"show-environment", "-t", "=vantory-a1"});
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->find("VANTORY_PROJECT_ID=it's\n"), std::string::npos) << *shown;

  EXPECT_TRUE(eventually([&] { return world.agent_out().find("COLORFGBG=") != std::string::npos; }));
  EXPECT_EQ(world.agent_out(),
            "arg=it's\narg=two words\nVANTORY_AGENT_ID=a1\nVANTORY_PORT_BASE=4100\nVANTORY_PROJECT_ID=it's\n"
            "LANG=C.UTF-8\nLC_CTYPE=C.UTF-8\nVANTORY_THEME=light\nCOLORFGBG=0;15\n");
  EXPECT_EQ((*session)->tty, (*session)->master->pair.secondary_path());
  EXPECT_FALSE((*session)->pid) << "only a mosh attach records its pid";
  EXPECT_GE(threads_named("vantory-pty-wai"), 1u);
  EXPECT_GE(threads_named("vantory-pty-rea"), 1u);

  ASSERT_TRUE((*session)->input->push("go\r"));
  ASSERT_TRUE(eventually([&] { return !world.page.exit_list().empty(); }, 10s));
  EXPECT_EQ(world.page.exit_list(), (std::vector<std::pair<std::string, std::optional<int>>>{{"pty:exit:a1", 0}}));
  EXPECT_FALSE((*session)->running->load());
  EXPECT_EQ(tmux::has_session(transport::Transport::local(), "vantory-a1"), false) << "the agent's end kills it";
}

// An existing session is attached as it is: no build, the "already exists"
// line, no fresh mark; retiring the session kills the client, not the session.
TEST(PtySpawn, ProbeOfAnExistingSessionBuildsNothing) {
  World world;
  testing_support::LogCapture log;
  ASSERT_TRUE(World::tmux({"new-session", "-d", "-s", "vantory-a2", "-x", "80", "-y", "24", "echo there; sleep 60"}));
  auto session = pty::spawn_session(world.host(), world.request("a2", pty::SessionMode::Probe));
  ASSERT_TRUE(session) << session.error();
  EXPECT_TRUE(world.page.shows("pty:data:a2", "there"));
  EXPECT_TRUE(world.calls_with("new-session").empty());
  EXPECT_EQ(log.matching("INFO session vantory-a2 already exists \u2014 attaching without layout build").size(), 1u);
  EXPECT_EQ(log.matching("INFO pty.spawn transport=local session=vantory-a2").size(), 1u);
  EXPECT_TRUE(log.matching(" fresh=1").empty());

  (*session)->retire();
  EXPECT_FALSE((*session)->live->load());
  EXPECT_TRUE(eventually([&] { return !(*session)->running->load(); }));
  EXPECT_EQ(tmux::has_session(transport::Transport::local(), "vantory-a2"), true);
}

// A refused chained build is logged with its status, the half-built session
// killed, and the layout made step by step; when even the new session cannot
// be made, the spawn fails with the layout's context.
TEST(PtySpawn, FailedChainedBuildGoesStepwise) {
  World world;
  testing_support::LogCapture log;
  world.fail("chain");
  auto session = pty::spawn_session(world.host(), world.request("a3", pty::SessionMode::Fresh));
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(log.matching("WARN layout_chain_failed session=vantory-a3 rc=1 \u2014 falling back to stepwise layout "
                         "build")
                .size(),
            1u);
  EXPECT_EQ(world.calls_with("kill-session").size(), 1u);
  EXPECT_EQ(world.calls_with("set-environment").size(), 8u) << "one refused chain and seven steps";
  EXPECT_EQ(world.calls_with("split-window").size(), 3u);
  const auto panes = World::tmux({"list-panes", "-t", "=vantory-a3:", "-F", "#{pane_active}"});
  ASSERT_TRUE(panes);
  EXPECT_EQ(*panes, "1\n0\n0\n");
  (*session)->retire();

  world.fail("new");
  auto refused = pty::spawn_session(world.host(), world.request("a4", pty::SessionMode::Fresh));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("build three-pane tmux layout: tmux new-session -d for vantory-a4 failed"))
      << refused.error();
}

// Off this computer a build needs the host's own tmux.conf and fails before
// any call without one; attaching to an existing session needs none (here
// the host is unreachable, which ends the client with ssh's 255).
TEST(PtySpawn, RemoteBuildWithoutHostConfigurationFailsBeforeAnyCall) {
  World world;
  const auto box = transport::Transport::ssh("box", world.dir.path() / "box.sock");
  pty::SpawnRequest r = world.request("r1", pty::SessionMode::Fresh);
  r.transport = box;
  auto refused = pty::spawn_session(world.host(), r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "remote agent requires a materialized remote tmux.conf path");
  EXPECT_TRUE(world.calls().empty());

  r.mode = pty::SessionMode::Existing;
  auto attached = pty::spawn_session(world.host(), r);
  ASSERT_TRUE(attached) << attached.error();
  ASSERT_TRUE(eventually([&] { return !world.page.exit_list().empty(); }));
  EXPECT_EQ(world.page.exit_list().front(), (std::pair<std::string, std::optional<int>>{"pty:exit:r1", 255}));
  const auto calls = world.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls.front().front(), "ssh");
  EXPECT_NE(std::find(calls.front().begin(), calls.front().end(), "'attach-session'"), calls.front().end());
  EXPECT_TRUE(world.calls_with("new-session").empty());
}

// A spawn that cannot go on says where it stopped, and leaves no tmux call
// behind the step that failed.
TEST(PtySpawn, RefusalsNameTheirStep) {
  World world;
  pty::SessionHost no_conf = world.host();
  no_conf.ensure_conf = []() -> std::expected<fs::path, std::string> { return std::unexpected("create data dir: x"); };
  EXPECT_EQ(pty::spawn_session(no_conf, world.request("e1", pty::SessionMode::Probe)).error(),
            "prepare vantory tmux.conf: create data dir: x");
  pty::SpawnRequest bad_cwd = world.request("e2", pty::SessionMode::Fresh);
  bad_cwd.cwd = world.dir.path() / "\xff";
  EXPECT_EQ(pty::spawn_session(world.host(), bad_cwd).error(), "cwd path is not valid UTF-8");
  EXPECT_TRUE(world.calls().empty());
  pty::SpawnRequest gone = world.request("e3", pty::SessionMode::Existing);
  gone.cwd = world.dir.path() / "missing";
  const auto refused = pty::spawn_session(world.host(), gone);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("spawn tmux session: ")) << refused.error();
}

// A mosh attach's end within the watchdog's window goes to the watchdog
// unless it succeeded; after the window, or once the watchdog fired, the
// waiter decides as for any session. The page is told one of the two, never
// both: a marker whose fallback comes only once the exit was told (the pump
// and the waiter race at a client's end) finds the watchdog spent.
TEST(PtySpawn, MoshClientEndGoesThroughTheWatchdog) {
  struct Case {
    std::string name;
    std::string mosh;  // the mosh client's script
    std::chrono::milliseconds window;
    std::vector<std::pair<std::string, std::optional<int>>> exits;
    std::vector<std::string> fallbacks;
    bool marker_after_exit = false;  // the pump's look at the marker waits for the exit's event
  };
  const std::vector<Case> cases{
      {"early failure", "exit 1", 45s, {}, {"early-exit"}},
      {"late failure", "exit 1", 0ms, {{"pty:exit:m1", 1}}, {}},
      {"early success", "exit 0", 45s, {{"pty:exit:m1", 0}}, {}},
      {"marker seen", "echo 'Please verify that UDP port'; sleep 1; exit 0", 45s, {}, {"udp-giveup"}},
      {"marker behind the exit", "echo 'Please verify that UDP port'; exit 0", 45s, {{"pty:exit:m1", 0}}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    write_script(world.dir.path() / "bin" / "mosh", c.mosh + "\n");
    pty::SessionHost host = world.host();
    host.mosh_window = c.window;
    host.mosh.fallback = [page = world.page_ptr](const std::shared_ptr<pty::MoshWatchdog>& dog,
                                                 std::string_view reason) {
      if (dog->fired->exchange(true)) return;
      std::lock_guard lock(page->mutex);
      page->fallbacks.push_back(dog->agent_id + " " + std::string(reason));
    };
    host.mosh.output = [fallback = host.mosh.fallback, page = world.page_ptr, late = c.marker_after_exit](
                           const std::shared_ptr<pty::MoshWatchdog>& dog, std::string_view text) {
      if (text.find("Please verify that UDP port") == std::string_view::npos) return;
      if (late) (void)eventually([&] { return !page->exit_list().empty(); }, 5s);
      fallback(dog, "udp-giveup");
    };
    pty::SpawnRequest r = world.request("m1", pty::SessionMode::Existing);
    r.transport = transport::Transport::ssh("box", world.dir.path() / "box.sock");
    r.mosh = transport::MoshServer{"/usr/bin/mosh-server", "C.UTF-8"};
    auto session = pty::spawn_session(host, r);
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE((*session)->pid);
    ASSERT_TRUE(eventually([&] { return !(*session)->running->load(); }));
    std::this_thread::sleep_for(100ms);  // an exit event would follow the running flag at once
    EXPECT_EQ(world.page.exit_list(), c.exits);
    std::vector<std::string> want;
    for (const std::string& f : c.fallbacks) want.push_back("m1 " + f);
    EXPECT_EQ(world.page.fallback_list(), want);
    testing_support::LogCapture log;
    EXPECT_TRUE((*session)->repaint_mosh());
    // the exited client is reaped: its number is not signalled, whoever has it now
    EXPECT_EQ(log.matching("WARN repaint_mosh SIGCONT pid=" + std::to_string(*(*session)->pid) +
                           " not sent: the mosh client has exited")
                  .size(),
              1u);
  }
}

// On an SSH host the left pane runs bash, the host's configuration is used,
// and the agent's end reaches this computer as the client's exit.
TEST(PtySpawn, BuildsOnAnSshHost) {
  testing_support::ChildReaper reaper;
  remote_test::LoopbackSshd host;
  if (!host.unavailable().empty()) GTEST_SKIP() << host.unavailable();
  auto page_ptr = std::make_shared<Page>();
  Page& page = *page_ptr;
  auto reload = std::make_shared<pty::ConfReload>();
  reload->started = true;
  pty::SessionHost h = page_host(page_ptr, reload, std::make_shared<std::atomic<bool>>(false));
  auto conf = h.ensure_conf();
  ASSERT_TRUE(conf) << conf.error();

  const fs::path agent = host.home() / "agent.sh";
  write_script(agent, "echo \"remote-ready $1 $VANTORY_PROJECT_ID\"; read line; exit 0\n");
  pty::SpawnRequest r;
  r.agent_id = "h1";
  r.project_id = "it's";
  r.session = "vantory-h1";
  r.cwd = host.home();
  r.argv = {"/bin/sh", agent.string(), "it's"};
  r.remote_conf = conf->string();
  r.transport = host.transport();
  r.mode = pty::SessionMode::Probe;
  auto session = pty::spawn_session(h, r);
  ASSERT_TRUE(session) << session.error();
  EXPECT_TRUE(page.shows("pty:data:h1", "remote-ready it's it's")) << page.text("pty:data:h1");
  auto panes = r.transport.run_tmux_control(
      {"-L", "vantory", "list-panes", "-t", "=vantory-h1:", "-F", "pane:#{pane_start_command}"});
  ASSERT_TRUE(panes) << panes.error();
  const auto starts = tmux::non_empty_lines(panes->stdout_bytes);
  ASSERT_EQ(starts.size(), 3u) << panes->stdout_bytes;
  EXPECT_TRUE(starts[0].starts_with("pane:/bin/bash -c ") || starts[0].starts_with("pane:\"/bin/bash\" "))
      << starts[0];

  ASSERT_TRUE((*session)->input->push("\r"));
  ASSERT_TRUE(eventually([&] { return !page.exit_list().empty(); }, 15s));
  EXPECT_EQ(page.exit_list().front(), (std::pair<std::string, std::optional<int>>{"pty:exit:h1", 0}));
}

// Inside a WSL distribution, through the wsl.exe stand-in: the session is
// built and attached through wsl.exe, the agent runs in it, its input and its
// end go the same way as on any other transport.
TEST(PtySpawn, BuildsAndAttachesInAWslDistribution) {
  World world;
  distro_test::Standin standin(VANTORY_WSL_STANDIN);
  standin.seed("Vantory");
  const EnvGuard path(EnvGuard::Unprefixed{}, "PATH",
                      fs::path(VANTORY_WSL_STANDIN).parent_path().string() + ":" + std::string(::getenv("PATH")));
  const EnvGuard state(EnvGuard::Unprefixed{}, "WSL_STANDIN_DIR", standin.state().string());
  testing_support::LogCapture log;
  pty::SessionHost h = world.host();
  auto conf = h.ensure_conf();
  ASSERT_TRUE(conf) << conf.error();

  const fs::path agent = world.dir.path() / "wsl-agent.sh";
  write_script(agent, "echo \"in-distro $1 $VANTORY_PROJECT_ID\"; read line; exit 0\n");
  pty::SpawnRequest r = world.request("w1", pty::SessionMode::Probe);
  r.argv = {"/bin/sh", agent.string(), "it's"};
  r.remote_conf = conf->string();
  r.transport = transport::Transport::wsl("Vantory");
  auto session = pty::spawn_session(h, r);
  ASSERT_TRUE(session) << session.error() << "\n" << standin.calls();
  EXPECT_TRUE(world.page.shows("pty:data:w1", "in-distro it's it's")) << world.page.text("pty:data:w1");
  EXPECT_NE(standin.calls().find("-d Vantory --cd ~ -e tmux -L vantory"), std::string::npos) << standin.calls();
  EXPECT_NE(standin.calls().find("attach-session"), std::string::npos) << standin.calls();
  EXPECT_EQ(log.matching("INFO transport.wsl op=attach outcome=ok dur_ms=").size(), 1u);
  EXPECT_TRUE(World::tmux({"has-session", "-t", "=vantory-w1"})) << "the session lives on the test's own server";

  ASSERT_TRUE((*session)->input->push("\r"));
  ASSERT_TRUE(eventually([&] { return !world.page.exit_list().empty(); }, 15s));
  EXPECT_EQ(world.page.exit_list().front(), (std::pair<std::string, std::optional<int>>{"pty:exit:w1", 0}));
}

// A raw session keeps what it printed before anyone subscribed; the
// subscriber gets it, then live output; resizes reach the program; its exit
// code reaches the page.
TEST(PtyRaw, ReplayBeforeSubscribeResizeAndExitCode) {
  World world;
  auto command = spawn_gate::command("sh");
  command.args({"-c", "printf 'open https://login.example.test/device\\n'; read line; stty size; exit 1"});
  auto session = pty::spawn_raw_session(world.host(), "host-login:h1", std::move(command), 24, 80);
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE((*session)->replay);
  ASSERT_TRUE(eventually([&] { return (*session)->replay->contents().find("/device") != std::string::npos; }));
  EXPECT_EQ(world.page.text("pty:data:host-login:h1"), "") << "nothing is sent before a subscriber";
  // each names itself once it runs
  EXPECT_TRUE(eventually([&] { return threads_named("vantory-login-p") == 2u; }))
      << threads_named("vantory-login-p") << " of the reader and the waiter";

  std::string replayed;
  ASSERT_TRUE((*session)->replay->subscribe([&](std::string_view chunk) {
    replayed += chunk;
    return true;
  }));
  EXPECT_NE(replayed.find("open https://login.example.test/device"), std::string::npos) << replayed;
  ASSERT_TRUE((*session)->resize(40, 120));
  ASSERT_TRUE((*session)->input->push("\r"));
  EXPECT_TRUE(world.page.shows("pty:data:host-login:h1", "40 120"));
  ASSERT_TRUE(eventually([&] { return !world.page.exit_list().empty(); }));
  EXPECT_EQ(world.page.exit_list(),
            (std::vector<std::pair<std::string, std::optional<int>>>{{"pty:exit:host-login:h1", 1}}));
  EXPECT_FALSE((*session)->running->load());
  EXPECT_FALSE((*session)->pid);
}

// Retiring a session whose program reads nothing ends the program and the
// writer blocked on its full terminal, which holds its own copy of it.
TEST(PtyRaw, RetireEndsTheChildAndABlockedWriter) {
  World world;
  const std::size_t writers = threads_named("vantory-pty-wri");
  auto command = spawn_gate::command("sh");
  command.args({"-c", "stty raw -echo; echo ready; exec sleep 300"});
  auto session = pty::spawn_raw_session(world.host(), "shell:a1", std::move(command), 24, 80);
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE((*session)->replay->subscribe([](std::string_view) { return true; }));
  ASSERT_TRUE(eventually([&] { return (*session)->replay->contents().find("ready") != std::string::npos; }));
  EXPECT_TRUE(eventually([&] { return threads_named("vantory-pty-wri") == writers + 1; }))  // it names itself
      << threads_named("vantory-pty-wri") << " writers, " << writers << " before";

  ASSERT_TRUE((*session)->input->push(std::string(4 << 20, 'x')));  // an empty queue takes any size
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ((*session)->input->queued(), 0u) << "the writer took the chunk and blocks on it";
  (*session)->retire();
  EXPECT_TRUE(eventually([&] { return !(*session)->running->load(); }));
  EXPECT_TRUE(eventually([&] { return threads_named("vantory-pty-wri") == writers; }, 5s))
      << "the writer is still blocked";
  EXPECT_EQ(world.page.exit_list(),
            (std::vector<std::pair<std::string, std::optional<int>>>{{"pty:exit:shell:a1", std::nullopt}}))
      << "a killed program has no exit code";
  EXPECT_FALSE((*session)->input->push("more"));
}

// The shell dock's tmux runs name their failure by label.
TEST(ShellDock, RunTmuxForSessionNamesTheFailure) {
  World world;
  tmux::Blocking blocking;
  const auto box = transport::Transport::local();
  ASSERT_TRUE(World::tmux({"new-session", "-d", "-s", "vantory-s1", "sleep 60"}));
  EXPECT_TRUE(shell_dock::run_tmux_for_session(blocking, box,
                                               {"-L", "vantory", "set-environment", "-t", "=vantory-s1", "A", "B"},
                                               "set-environment"));
  EXPECT_EQ(World::tmux({"show-environment", "-t", "=vantory-s1", "A"}), "A=B\n");
  const auto failed = shell_dock::run_tmux_for_session(
      blocking, box, {"-L", "vantory", "set-environment", "-t", "=vantory-none", "A", "B"}, "set-environment");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("tmux set-environment failed: ")) << failed.error();
  EXPECT_NE(failed.error().find("vantory-none"), std::string::npos) << failed.error();

  struct Refusing final : tmux::Exec {
    std::expected<subprocess::Output, std::string> output(spawn_gate::Command&) override {
      return std::unexpected("no tmux here");
    }
  } refusing;
  EXPECT_EQ(shell_dock::run_tmux_for_session(refusing, box, {"-L", "vantory", "list-sessions"}, "set-environment")
                .error(),
            "invoke tmux set-environment: no tmux here");
}

}  // namespace

}  // namespace pty_session_test
