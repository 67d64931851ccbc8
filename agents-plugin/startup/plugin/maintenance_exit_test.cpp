// The running plug-in's maintenance and exit duties: the start-up sweeps the
// clone area once and starts the periodic maintenance; the exit event ends
// the tracked subprocess groups, then runs the forward, master, marker and
// browser MCP folder duties in that order. The run's browser MCP folder goes
// at the exit, and the start removes only those of runs that are over.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/launch_plan/browser_mcp_config.hpp"
#include "agents-plugin/hosts_and_terminals/wsl_forwards/wsl_forwards.hpp"
#include "agents-plugin/startup/plugin/plugin.hpp"
#include "agents-plugin/startup/plugin/startup_test_support.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace maintenance_exit_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agents_plugin::AppState;
using testing_support::LogCapture;
using testing_support::RecordingApp;

TEST(PluginMaintenance, TheStartupSweepsTheCloneAreaAndStartsThePeriodicLoop) {
  startup_support::World world;
  const fs::path projects = world.home.path() / ".vantory" / "projects";
  const fs::path trash = projects / "proj" / (".trash-" + std::to_string(testing_support::dead_pid()) + "-1");
  fs::create_directories(trash);
  fs::create_directories(projects / "proj" / "nobodys-clone");
  std::atomic<bool> periodic_started{false};
  auto o = startup_support::quick_options();
  o.hooks.maintenance = agents_plugin::startup_maintenance;
  o.hooks.periodic_maintenance = [&](api::App& app, AppState& state, std::stop_token stop) {
    periodic_started = true;
    agents_plugin::periodic_maintenance(app, state, std::move(stop));
  };
  IN_NETNS({
    LogCapture logs;
    RecordingApp app;
    ASSERT_TRUE(app.register_plugin(agents_plugin::init(o)));
    ASSERT_TRUE(testing_support::eventually(
        [&] {
          const auto e = app.emitted();
          return std::any_of(e.begin(), e.end(), [](const auto& x) { return x.event == "gc:sweep-complete"; });
        },
        e2e::kWait));
    EXPECT_EQ(logs.matching("INFO gc_sweep root=" + projects.string() + " deleted=1 orphans=1 dur_ms=").size(), 1u);
    EXPECT_FALSE(fs::exists(trash));
    EXPECT_TRUE(fs::exists(projects / "proj" / "nobodys-clone"));
    {
      const auto state = app.state<AppState>();
      std::lock_guard lock(state->orphan_clones_mutex);
      EXPECT_EQ(state->orphan_clones, std::vector<std::string>{(projects / "proj" / "nobodys-clone").string()});
    }
    // the periodic loop's thread starts beside the sweep, not after it
    EXPECT_TRUE(testing_support::eventually([&] { return periodic_started.load(); }, e2e::kWait));
  });
}

// The working folder for the object's life.
class WorkingFolder {
 public:
  explicit WorkingFolder(const fs::path& dir) : before_(fs::current_path()) { fs::current_path(dir); }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  ~WorkingFolder() {
    std::error_code ec;
    fs::current_path(before_, ec);
  }

 private:
  fs::path before_;
};

// An empty or relative HOME names no folder of the program's: the start-up
// says so and sweeps nothing, where the sweep would have taken the working
// folder's <HOME>/.vantory/projects for the clone area.
TEST(PluginMaintenance, AHomeThatIsNotAbsoluteIsRefusedAndNothingIsSwept) {
  for (const char* value : {"", "relative"}) {
    SCOPED_TRACE(std::string("HOME=\"") + value + "\"");
    startup_support::World world;
    testing_support::TempDir work;
    const fs::path trash = work.path() / value / ".vantory" / "projects" / "proj" /
                           (".trash-" + std::to_string(testing_support::dead_pid()) + "-1");
    fs::create_directories(trash);
    const WorkingFolder in(work.path());
    const startup_support::EnvGuard home(startup_support::EnvGuard::Unprefixed{}, "HOME", value);
    auto o = startup_support::quick_options();
    o.hooks.maintenance = agents_plugin::startup_maintenance;
    IN_NETNS({
      LogCapture logs;
      RecordingApp app;
      ASSERT_TRUE(app.register_plugin(agents_plugin::init(o)));
      EXPECT_EQ(logs.matching("[vantory] WARN startup maintenance skipped: HOME is not an absolute path").size(), 1u);
      EXPECT_TRUE(logs.matching("gc_sweep").empty());
      EXPECT_TRUE(fs::exists(trash));
    });
  }
}

TEST(PluginExit, EndsTheTrackedGroupsFirstAndLogsThem) {
  LogCapture logs;
  std::vector<std::string> order;
  const auto duty = [&](std::string name) {
    return [&, name](api::App&) {
      // the groups were ended (and logged) before any duty
      EXPECT_EQ(logs.matching("subprocess.exit_ended").size(), 1u) << name;
      order.push_back(name);
    };
  };
  agents_plugin::PluginOptions o;
  o.exit.close_port_forwards = duty("forwards");
  o.exit.reap_control_masters = duty("masters");
  o.exit.last_tarnhook_sweep = duty("tarnhook");
  o.exit.remove_browser_mcp_dir = duty("browser-mcp");
  api::Plugin plugin = agents_plugin::init(std::move(o));
  RecordingApp app;

  std::thread run([] {
    spawn_gate::Command sleeper = spawn_gate::command("/bin/sh");
    sleeper.args({"-c", "sleep 30"});
    subprocess::CaptureBudget budget;
    budget.timeout = 60s;
    (void)subprocess::capture_until(sleeper, std::nullopt, budget);
  });
  ASSERT_TRUE(testing_support::eventually([] { return !subprocess::in_flight_groups().empty(); }, 10s));
  plugin.on_run_event(app, api::RunEvent::ExitRequested);
  EXPECT_TRUE(order.empty());
  plugin.on_run_event(app, api::RunEvent::Exit);
  run.join();
  EXPECT_EQ(logs.matching("subprocess.exit_ended"), std::vector<std::string>{"[vantory] INFO subprocess.exit_ended groups=1"});
  EXPECT_EQ(order, (std::vector<std::string>{"forwards", "masters", "tarnhook", "browser-mcp"}));
}

// Whether this process can take the lock of `file` now (and lets it go).
bool lock_free(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// The run's browser MCP folder, made by its agents' launches with its lock
// held, goes at the exit with the files of agents still open; the start
// removes the folders of earlier runs whose lock nobody holds, and leaves
// this run's own, another live run's (its lock held by a process of its
// own), one without a lock file and a link to a folder.
TEST(PluginExit, TheRunsBrowserMcpFolderGoesAtTheExitAndTheStartRemovesOnlyThoseOfEndedRuns) {
  startup_support::World world;
  testing_support::TempDir tmp{"bmc-tmp"};
  testing_support::EnvGuard tmpdir(testing_support::EnvGuard::Unprefixed{}, "TMPDIR", tmp.path().string());
  (void)gui::remove_browser_mcp_dir();  // one an earlier test of the process made, elsewhere

  auto first = gui::write_browser_mcp_config("a1", "{}");
  auto second = gui::write_browser_mcp_config("a2", "{}");
  ASSERT_TRUE(first && second);
  const fs::path own = first->parent_path();
  ASSERT_EQ(own.parent_path(), tmp.path());
  EXPECT_TRUE(fs::is_regular_file(own / "lock"));
  EXPECT_FALSE(lock_free(own / "lock")) << "held by the run from the folder's making";

  // folders of other runs, as they leave them: a lock file, a launch's file
  const auto run_folder = [&](const fs::path& dir, bool with_lock) {
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    if (with_lock) testing_support::spill(dir / "lock", "");
    testing_support::spill(dir / "browser-mcp-a9-11111111-2222-4333-8444-555555555555.json", "{}");
    return dir;
  };
  const fs::path ended = run_folder(tmp.path() / "vantory-browser-mcp-0e4d1c2b-0000-4000-8000-000000000001", true);
  const fs::path live = run_folder(tmp.path() / "vantory-browser-mcp-0e4d1c2b-0000-4000-8000-000000000002", true);
  const fs::path lockless = run_folder(tmp.path() / "vantory-browser-mcp-0e4d1c2b-0000-4000-8000-000000000003", false);
  const fs::path target = run_folder(tmp.path() / "elsewhere", true);
  const fs::path link = tmp.path() / "vantory-browser-mcp-0e4d1c2b-0000-4000-8000-000000000004";
  fs::create_directory_symlink(target, link);

  // the live run: flock(1) holds its lock until its input closes
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  const std::string lock_path = (live / "lock").string();
  char* argv[] = {const_cast<char*>("flock"), const_cast<char*>(lock_path.c_str()), const_cast<char*>("/bin/cat"), nullptr};
  pid_t holder = -1;
  const int spawned = ::posix_spawn(&holder, "/usr/bin/flock", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ASSERT_EQ(spawned, 0);
  struct Holder {  // ends flock(1) however the test ends
    int input;
    pid_t pid;
    ~Holder() {
      ::close(input);
      ::waitpid(pid, nullptr, 0);
    }
  } const held{in[1], holder};
  ASSERT_TRUE(testing_support::eventually([&] { return !lock_free(live / "lock"); }, 10s))
      << "flock(1) did not take the live run's lock";

  // the two duties as the application's plug-in has them
  agents_plugin::PluginOptions wired;
  agents_plugin::fill_sweep_hooks(wired);
  auto o = startup_support::quick_options();
  o.hooks.browser_mcp_sweep = wired.hooks.browser_mcp_sweep;
  o.exit.remove_browser_mcp_dir = wired.exit.remove_browser_mcp_dir;
  IN_NETNS({
    LogCapture logs;
    RecordingApp app;
    api::Plugin plugin = agents_plugin::init(o);
    ASSERT_TRUE(app.register_plugin(plugin));
    EXPECT_FALSE(fs::exists(ended)) << "its run is over";
    for (const fs::path& kept : {live, lockless, target}) EXPECT_EQ(fs::is_empty(kept), false) << kept;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(*first) && fs::exists(*second)) << "the run's own folder stays while it runs";
    EXPECT_EQ(logs.matching("browser.mcp_dirs"),
              std::vector<std::string>{"[vantory] INFO browser.mcp_dirs outcome=swept count=1"});

    plugin.on_run_event(app, api::RunEvent::Exit);
    EXPECT_FALSE(fs::exists(own)) << "gone with the files of the agents still open";
    for (const fs::path& kept : {live, lockless, target}) EXPECT_EQ(fs::is_empty(kept), false) << kept;
    EXPECT_TRUE(logs.matching("remove_failed").empty());
  });
  // a launch after the exit makes a folder anew
  auto later = gui::write_browser_mcp_config("a1", "{}");
  ASSERT_TRUE(later);
  EXPECT_NE(later->parent_path(), own);
  EXPECT_TRUE(gui::remove_browser_mcp_dir().value_or(false));
}

TEST(PluginExit, TheExitEventClosesTheRegisteredForwards) {
  const pid_t pid = startup_support::register_cat_forward("wsl-1");
  ASSERT_GT(pid, 0);

  LogCapture logs;
  RecordingApp app;
  api::Plugin plugin = agents_plugin::init();
  plugin.on_run_event(app, api::RunEvent::Exit);
  EXPECT_EQ(logs.matching("forward_closed"),
            std::vector<std::string>{"[vantory] INFO host.wsl forward_closed host_id=wsl-1"});
  EXPECT_TRUE(logs.matching("subprocess.exit_ended").empty()) << "nothing to end, nothing logged";
  EXPECT_TRUE(wsl_forwards::registry().take_all().empty());
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "the forward was reaped";
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace maintenance_exit_test
