// The reaper in the running application: the plug-in as the application
// registers it, the real corrald its start-up started, fake_claude as an
// agent's child that answered one turn, and VANTORY_REAP_SWEEP_SECS arming
// the extra loop. The idle child is released and the page hears of it.
// Beside it, the start-up's maintenance, reap and marker duties and the
// exit's three duties, in order; and a removed agent's provider process, left
// running while the program was down, ended at the next start.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/state_poll/tarnhook.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/hosts_and_terminals/transport/master.hpp"
#include "agents-plugin/hosts_and_terminals/wsl_forwards/wsl_forwards.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_e2e_support.hpp"
#include "agents-plugin/startup/plugin/plugin.hpp"
#include "agents-plugin/startup/plugin/startup_test_support.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "engine/fleet/scans.hpp"
#include "engine/fleet/test_children.hpp"
#include "kit/dirs.hpp"
#include "testing/agent_ids.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/harness.hpp"

namespace reap_app_test {
namespace {

namespace fs = std::filesystem;
namespace cc = corrald_client;
using namespace std::chrono_literals;
using testing_support::EnvGuard;

bool rt_reaped(const testing_support::RecordingApp& app) {
  for (const auto& e : app.emitted())
    if (e.event == "agent:reaped") return true;
  return false;
}

// The start-up runs the real corrald as the shipped engine.
void rt_real_engine(const startup_support::World& world, agents_plugin::PluginOptions& o) {
  o.timings.engine_ready_wait = e2e::kStartWait;
  o.hooks.configure_engine = [engine = world.bundle_engine](cc::LocalEngineServices& s) {
    s.options.shipped_engine = engine;
    s.options.start.resolve_probes = [] {};
    s.options.start.answer_wait = e2e::kStartWait;
    s.options.start.launcher = fs::path("/opt/Vantory.app/Contents/MacOS/vantory");
  };
}

// In the network namespace: the application starts, the child answers a
// turn, and the extra loop reaps it once it has been quiet past a second.
void rt_run(const startup_support::World& world, const fs::path& project, const agents_plugin::PluginOptions& o) {
  testing_support::LogCapture logs;
  testing_support::RecordingApp app;
  ASSERT_TRUE(app.register_plugin(agents_plugin::init(o)));
  EXPECT_EQ(logs.matching("WARN reap.dogfood-loop secs=2 \u2014 extra reap-only pass armed by REAP_SWEEP_SECS").size(),
            1u);
  const auto state = app.state<agents_plugin::AppState>();
  ASSERT_TRUE(state);
  const cc::ClientPtr client = state->local_client();
  ASSERT_TRUE(client);
  ASSERT_TRUE(testing_support::eventually([&] { return client->is_ready(); }, e2e::kStartWait));

  // fake_claude answers one turn, then stays quiet.
  protocol::Spawn spawn;
  spawn.argv = {VANTORY_FAKE_CLAUDE, "-p",          "--verbose", "--input-format", "stream-json",
                "--output-format",   "stream-json", "--replay-user-messages"};
  spawn.cwd = project.string();
  spawn.env["HOME"] = world.home.path().string();
  spawn.wire = protocol::ClaudeStreamJson{};
  client->attach_view("a1");
  cc::subscribe(client, "a1");
  const auto spawned = cc::send_spawn_frame(client, "a1", spawn, cc::kBypassFalse);
  ASSERT_TRUE(spawned) << spawned.error();
  ASSERT_TRUE(testing_support::eventually([&] { return client->child_live_here("a1"); }, e2e::kWait));
  ASSERT_TRUE(cc::send(client, "a1", sv_test::user_text("hello", "m1")));
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        const cc::ActivityFacts facts = client->agent_activity("a1");
        return facts.since_output.has_value() && !facts.busy;
      },
      e2e::kWait));

  ASSERT_TRUE(testing_support::eventually([&] { return rt_reaped(app); }, 20s))
      << fmt::format("{}", fmt::join(logs.lines(), "\n")) << "\nactivity: since="
      << client->agent_activity("a1").since_output.value_or(999999) << " live=" << client->agent_activity("a1").live
      << " busy=" << client->agent_activity("a1").busy << " shell=" << client->agent_activity("a1").shell
      << " attention=" << client->agent_activity("a1").attention;
  EXPECT_FALSE(client->child_live_here("a1"));
  EXPECT_EQ(logs.matching("INFO reap agent=a1 idle_h=0 surface=chat dur_ms=").size(), 1u);
  for (const auto& e : app.emitted()) {
    if (e.event == "agent:reaped") {
      EXPECT_EQ(e.payload, std::optional<std::string>(R"({"agentId":"a1","idleHours":0})"));
    }
  }
  // The agent record stays.
  EXPECT_EQ(state->store().workspace.lock()->projects.at(0).agents.size(), 1u);
}

TEST(ReapInTheApplication, TheExtraLoopReleasesAnIdleAgentsChild) {
  startup_support::World world;
  const fs::path project = world.home.path() / "src" / "p1";
  fs::create_directories(project);
  {
    workspace::Agent a;
    a.id = "a1";
    a.label = "a1";
    a.ui_mode = workspace::UiMode::gui;
    workspace::Project p;
    p.id = "p1";
    p.name = "p1";
    p.path = project.string();
    p.agents = {a};
    workspace::Workspace ws;
    ws.projects = {p};
    world.write_workspace(ws);
  }
  EnvGuard sweep{"REAP_SWEEP_SECS", "2"};
  EnvGuard idle{"REAP_IDLE_SECS", "1"};
  agents_plugin::PluginOptions o;
  agents_plugin::fill_reap_hooks(o.hooks);
  rt_real_engine(world, o);
  IN_NETNS(rt_run(world, project, o));
}

// The index of the first log line holding `what`, or the line count.
std::size_t rt_at(const std::vector<std::string>& lines, std::string_view what) {
  const auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(what) != std::string::npos; });
  return static_cast<std::size_t>(it - lines.begin());
}

void rt_write(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "1";
}

void rt_duties(const startup_support::World& world, const fs::path& root, agents_plugin::PluginOptions o) {
  std::atomic<bool> bridge{false}, periodic{false};
  o.hooks.tarnhook_bridge = [&bridge, real = o.hooks.tarnhook_bridge](api::App& app, agents_plugin::AppState& s,
                                                                       std::stop_token stop) {
    bridge = true;
    real(app, s, std::move(stop));
  };
  o.hooks.periodic_maintenance = [&periodic, real = o.hooks.periodic_maintenance](
                                     api::App& app, agents_plugin::AppState& s, std::stop_token stop) {
    periodic = true;
    real(app, s, std::move(stop));
  };
  const fs::path projects = world.home.path() / ".vantory" / "projects";
  fs::create_directories(projects / "proj" / (".trash-" + std::to_string(testing_support::dead_pid()) + "-1"));

  testing_support::LogCapture logs;
  testing_support::RecordingApp app;
  api::Plugin plugin = agents_plugin::init(o);
  ASSERT_TRUE(app.register_plugin(plugin));
  const auto state = app.state<agents_plugin::AppState>();
  ASSERT_TRUE(state);
  const cc::ClientPtr client = state->local_client();
  ASSERT_TRUE(client);
  ASSERT_TRUE(testing_support::eventually([&] { return client->is_ready(); }, e2e::kStartWait));
  {
    // the page reports its focus: the start-up reap waits no longer
    std::lock_guard lock(state->focused_agent_mutex);
    state->focused_agent = "a1";
  }
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        const auto e = app.emitted();
        return std::any_of(e.begin(), e.end(), [](const auto& x) { return x.event == "gc:sweep-complete"; }) &&
               !logs.matching("INFO reap skipped reason=disabled-by-env").empty() && bridge && periodic;
      },
      e2e::kWait))
      << fmt::format("{}", fmt::join(logs.lines(), "\n"));
  EXPECT_EQ(logs.matching("INFO gc_sweep root=" + projects.string() + " deleted=1 orphans=0 dur_ms=").size(), 1u);
  EXPECT_EQ(logs.matching("INFO reap skipped reason=disabled-by-env").size(), 1u);
  // the start-up marker sweep took this application's files, not another writer's
  EXPECT_FALSE(fs::exists(root / "markers" / "vantory-stable-a1"));
  EXPECT_TRUE(fs::exists(root / "pending" / "other-writer"));

  // One of each for the exit: a forward, a master, and a marker root the last
  // sweep refuses (it then logs).
  ASSERT_GT(startup_support::register_cat_forward("wsl-1"), 0);
  {
    std::lock_guard lock(state->masters.masters_mutex);
    state->masters.masters["h9"] = transport::MasterHandle{"nohost.invalid", world.home.path() / "h9.sock",
                                                           std::make_shared<transport::MasterState>()};
  }
  fs::permissions(root, fs::perms::all);
  plugin.on_run_event(app, api::RunEvent::Exit);
  const std::vector<std::string> lines = logs.lines();
  const std::size_t forwards = rt_at(lines, "INFO host.wsl forward_closed host_id=wsl-1");
  const std::size_t masters = rt_at(lines, "INFO host.masters_reaped count=1");
  const std::size_t sweep = rt_at(lines, "WARN tarnhook.sweep exit failed err=refuse marker dir");
  EXPECT_LT(forwards, masters) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_LT(masters, sweep) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_LT(sweep, lines.size());
  fs::permissions(root, fs::perms::owner_all);
}

TEST(StartupAndExitInTheApplication, TheSweepsRunAtStartAndTheExitDutiesInOrder) {
  startup_support::World world;
  testing_support::TempDir markers{"tarnhook"};
  const fs::path root = markers.path() / "root";
  EnvGuard dir{"TARNHOOK_DIR", root.string()};
  EnvGuard reap{"REAP", "0"};
  ASSERT_TRUE(tarnhook::ensure_private_layout(root));
  rt_write(root / "markers" / "vantory-stable-a1");
  rt_write(root / "pending" / "other-writer");
  agents_plugin::PluginOptions o;
  agents_plugin::fill_reap_hooks(o.hooks);
  agents_plugin::fill_sweep_hooks(o);
  rt_real_engine(world, o);
  IN_NETNS(rt_duties(world, root, o));
}

// Processes named as providers this program starts (its hooks settings path
// on the command line), one of an agent the workspace lists and one of an
// agent removed while the program was down: the start ends the second and
// says so once; the first runs on.
TEST(StartupAndExitInTheApplication, ARemovedAgentsProviderLeftRunningEndsAtTheNextStart) {
  startup_support::World world;
  const std::string kept = testing_support::own_agent_id("kept");
  const std::string gone = testing_support::own_agent_id("gone");
  {
    workspace::Agent a;
    a.id = kept;
    workspace::Project p;
    p.id = "p1";
    p.name = "p1";
    p.path = world.home.path().string();
    p.agents = {a};
    workspace::Workspace ws;
    ws.projects = {p};
    world.write_workspace(ws);
  }
  const auto data = kit::data_dir_path(kit::AppHandle{});
  ASSERT_TRUE(data);
  const std::string settings = (*data / "vantory-hooks-settings.json").string();
  const auto provider = [&] {
    return std::vector<std::string>{"/usr/bin/perl", "-e", "sleep 600", "--", "--settings", settings};
  };
  fleet::testing::Child listed(provider(), world.home.path(), {"VANTORY_AGENT_ID=" + kept});
  fleet::testing::Child removed(provider(), world.home.path(), {"VANTORY_AGENT_ID=" + gone});
  ASSERT_TRUE(listed.started() && removed.started());
  // both carry the mark before the program starts
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        const auto runs = fleet::scan_marked_runs("/proc", settings);
        return runs && runs->size() == 2;
      },
      e2e::kWait));
  const auto running = [](const fleet::testing::Child& c) {
    const std::optional<char> state = fleet::proc_state("/proc/" + std::to_string(c.pid()));
    return state && *state != 'Z';
  };

  agents_plugin::PluginOptions o = startup_support::quick_options();
  agents_plugin::fill_reap_hooks(o.hooks);
  IN_NETNS({
    testing_support::LogCapture logs;
    testing_support::RecordingApp app;
    ASSERT_TRUE(app.register_plugin(agents_plugin::init(o)));
    // the sweep says so once the process it ended is gone
    EXPECT_TRUE(testing_support::eventually(
        [&] { return !running(removed) && !logs.matching("gui.stray_agent_ended").empty(); }, 10s));
    EXPECT_TRUE(running(listed));
    const auto said = logs.matching("gui.stray_agent_ended");
    ASSERT_EQ(said.size(), 1u) << fmt::format("{}", said);
    EXPECT_TRUE(said[0].ends_with("agent=" + gone + " pid=" + std::to_string(removed.pid()))) << said[0];
  });
}

}  // namespace
}  // namespace reap_app_test
