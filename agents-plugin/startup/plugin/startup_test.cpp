// The plug-in's start-up sequence with the recording application, in a HOME
// and a network namespace of the test's own: the order of its steps and what
// each step is given, the backend decision's branches, the load and heal of
// the user's workspace, the environment it reads, and the local engine
// started for real.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/base/stop_wait/stop_wait.hpp"
#include "agents-plugin/engine_link/corrald_client/local/local_cycle.hpp"
#include "agents-plugin/startup/plugin/plugin.hpp"
#include "agents-plugin/startup/plugin/startup.hpp"
#include "agents-plugin/startup/plugin/startup_test_support.hpp"
#include "agents-plugin/workspace_store/project_identity/identity.hpp"
#include "agents-plugin/workspace_store/app_store/cutover.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "engine/cutover/stamps.hpp"
#include "testing/env_guard.hpp"
#include "testing/keeper_home.hpp"
#include "testing/netns.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/harness.hpp"

namespace startup_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agents_plugin::AppState;
using startup_support::quick_options;
using startup_support::slurp;
using startup_support::World;
using testing_support::EnvGuard;
using testing_support::LogCapture;
using testing_support::RecordingApp;

// What the hooks saw, in the order they were called.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> names;
  void add(std::string name) {
    std::lock_guard lock(mutex);
    names.push_back(std::move(name));
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return names;
  }
  std::size_t count(const std::string& name) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
  }
};

workspace::Project project_at(std::string id, const fs::path& dir) {
  workspace::Project p;
  p.id = std::move(id);
  p.name = dir.filename().string();
  p.path = dir.string();
  p.identity = project_identity::capture_stat(dir);
  return p;
}

workspace::Agent agent(std::string id, workspace::AgentKind kind) {
  workspace::Agent a;
  a.id = std::move(id);
  a.kind = kind;
  return a;
}

bool gate_settles(AppState& state) {
  return testing_support::eventually([&] { return !state.store().store.pending(); }, e2e::kWait);
}

TEST(Startup, EveryStepRunsOnceInOrderWithWhatItIsGiven) {
  World world;
  const fs::path folder = world.home.path() / "code" / "app";
  fs::create_directories(folder);
  workspace::Workspace ws;
  auto p = project_at("p1", folder);
  auto with_slot = agent("a-slot", workspace::AgentKind::claude);
  with_slot.port_slot = 3;
  with_slot.clone_path = (world.home.path() / "clones" / "c1").string();
  auto kept = agent("a-kept", workspace::AgentKind::muse);
  kept.preserved = true;
  auto remote = agent("a-remote", workspace::AgentKind::codex);
  remote.host_id = "h1";
  remote.clone_path = "/srv/clones/c9";
  p.agents = {with_slot, kept, remote};
  ws.projects.push_back(p);
  auto gone = project_at("p2", world.home.path() / "code" / "gone");
  gone.path = (world.home.path() / "code" / "gone").string();
  ws.projects.push_back(gone);
  world.write_workspace(ws);

  Calls calls;
  agents_plugin::PluginOptions o = quick_options();
  auto& h = o.hooks;
  const auto configure = h.configure_engine;
  h.declare_instance = [&](api::App&, AppState&) { calls.add("declare"); };
  h.ensure_browser_listener = [&](api::App&, AppState&, const std::string& id) { calls.add("browser:" + id); };
  h.base_refresh = [&](std::vector<std::string> paths) {
    EXPECT_EQ(paths, std::vector<std::string>{folder.string()});
    calls.add("base-refresh");
  };
  h.thread_audit = [&](api::App&, workspace::Workspace snapshot, std::stop_token) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    EXPECT_STREQ(name, "vantory-thread-");  // "vantory-thread-audit" cut to 15 bytes
    EXPECT_EQ(snapshot.projects.size(), 2u);
    calls.add("audit");
  };
  h.disk_snapshot = [&](AppState&, const fs::path& file, std::chrono::seconds max_age, const disk::SnapshotDoc* doc) {
    EXPECT_EQ(file, world.data_dir() / "disk-usage-snapshot.json");
    EXPECT_EQ(max_age, 900s);
    EXPECT_EQ(doc, nullptr);  // no snapshot file
    calls.add("disk-snapshot");
    return std::size_t{0};
  };
  h.maintenance = [&](AppState&, agents_plugin::MaintenanceInputs in, fs::path dir) {
    EXPECT_EQ(dir, world.home.path() / ".vantory" / "projects");
    EXPECT_EQ(in.project_ids, (std::set<std::string>{"p1", "p2"}));
    EXPECT_EQ(in.clone_names_in_use, (std::set<std::string>{"c1"}));  // the remote agent's clone is not local
    ASSERT_EQ(in.available.size(), 1u);
    EXPECT_EQ(in.available[0].id, "p1");
    calls.add("maintenance");
  };
  h.startup_reap = [&](api::App&, AppState&, std::stop_token) { calls.add("startup-reap"); };
  h.stray_agents = [&](api::App&, AppState& state, std::stop_token) {
    // it reads the loaded workspace
    EXPECT_EQ(state.store().workspace.lock()->projects.size(), 2u);
    calls.add("stray-agents");
  };
  h.tarnhook_sweep = [&](AppState&) -> std::expected<void, std::string> {
    calls.add("tarnhook-sweep");
    return std::unexpected(std::string("no marker root"));
  };
  h.tarnhook_bridge = [&](api::App&, AppState&, std::stop_token) { calls.add("tarnhook-bridge"); };
  h.tailnet_refresh = [&](api::App&, AppState&, std::stop_token) { calls.add("tailnet"); };
  h.effort_defaults_refresh = [&](api::App&, AppState&, std::stop_token) { calls.add("effort-defaults"); };
  h.claude_sync = [&](api::App&, AppState&, std::stop_token) { calls.add("claude-sync"); };
  h.cli_sync = [&](api::App&, AppState&, workspace::AgentKind k, std::stop_token) {
    calls.add(std::string("cli-sync:") + std::string(workspace::spelling(k)));
  };
  h.periodic_maintenance = [&](api::App&, AppState&, std::stop_token) { calls.add("periodic"); };
  h.dogfood_reap = [&](AppState&, std::uint64_t, std::stop_token) { calls.add("dogfood"); };
  h.thread_requests = [&](api::App&, AppState&, std::stop_token) { calls.add("thread-requests"); };
  h.install_claude = [&](fs::path home) {
    EXPECT_EQ(home, world.home.path());
    calls.add("install-claude");
  };
  h.install_muse = [&](api::App&, AppState&, std::stop_token) { calls.add("install-muse"); };  // a Muse agent is there
  h.configure_engine = [&, configure](corrald_client::LocalEngineServices& s) {
    configure(s);
    calls.add("engine");
  };
  h.orphan_attachments = [&](AppState&, std::chrono::system_clock::time_point, std::stop_token) { calls.add("orphans"); };

  IN_NETNS({
    LogCapture logs;
    RecordingApp app;
    ASSERT_TRUE(app.register_plugin(agents_plugin::init(o)));
    const auto state = app.state<AppState>();
    ASSERT_TRUE(state);
    // The steps on the setup thread, in their order.
    std::vector<std::string> inline_steps;
    for (const auto& n : calls.copy()) {
      if (n == "declare" || n.starts_with("browser:") || n == "disk-snapshot" || n == "tarnhook-sweep" || n == "engine")
        inline_steps.push_back(n);
    }
    EXPECT_EQ(inline_steps,
              (std::vector<std::string>{"declare", "browser:a-slot", "disk-snapshot", "tarnhook-sweep", "engine"}));
    // Each thread's body once (the two sync loops: Codex, then Muse).
    for (const char* n : {"base-refresh", "audit", "maintenance", "startup-reap", "stray-agents", "tarnhook-bridge", "tailnet",
                          "effort-defaults", "claude-sync", "cli-sync:codex", "cli-sync:muse", "periodic",
                          "thread-requests", "install-claude", "install-muse", "orphans"}) {
      EXPECT_TRUE(testing_support::eventually([&] { return calls.count(n) == 1; }, e2e::kWait)) << n;
    }
    EXPECT_EQ(calls.count("dogfood"), 0u);
    EXPECT_TRUE(logs.matching("reap.dogfood-loop").empty());

    EXPECT_EQ(logs.matching("[vantory] INFO 1 preserved agent clone(s) from the old close model remain on disk and "
                            "are hidden from the UI. They are never auto-deleted; run scripts/reset to reclaim that "
                            "space.")
                  .size(),
              1u);
    EXPECT_EQ(logs.matching("[vantory] WARN tarnhook.sweep startup failed err=no marker root").size(), 1u);
    EXPECT_EQ(logs.matching("[vantory] INFO local claude not found; installing in background").size(), 1u);
    {
      std::lock_guard lock(state->local_claude_mutex);
      EXPECT_TRUE(state->local_claude_missing);
    }
    // The load and the heal: the missing folder is marked unavailable in memory.
    {
      auto live = state->store().workspace.lock();
      ASSERT_EQ(live->projects.size(), 2u);
      EXPECT_TRUE(live->projects[0].available);
      EXPECT_FALSE(live->projects[1].available);
    }
    // A plain file in this build: the decision runs on "store-cutover" and,
    // with no engine, settles on the file.
    EXPECT_TRUE(gate_settles(*state));
    EXPECT_EQ(logs.matching("[vantory] INFO store.cutover decision=stayFile reason=engineUnreachable").size(), 1u);
    EXPECT_TRUE(state->local_client()->started.load());
  });
}

TEST(Startup, AHeldEngineStoreKeepsTheFileWithTwoLinesAndNoDecisionThread) {
  World world;
  fs::create_directories(world.engine_dir());
  std::ofstream(world.engine_dir() / std::string(store::cutover::kHoldFile)) << "{}";
  workspace::Workspace ws;
  ws.settings.model = "sonnet";
  world.write_workspace(ws);
  IN_NETNS({
    LogCapture logs;
    RecordingApp app;
    ASSERT_TRUE(app.register_plugin(agents_plugin::init(quick_options())));
    const auto state = app.state<AppState>();
    EXPECT_FALSE(state->store().store.pending());
    std::vector<std::string> lines = logs.matching("store.cutover");
    for (auto& l : logs.matching("store.backend")) lines.push_back(l);
    EXPECT_EQ(lines, (std::vector<std::string>{"[vantory] INFO store.cutover decision=stayFile reason=held",
                                               "[vantory] INFO store.backend kind=file reason=held"}));
    EXPECT_EQ(state->store().workspace.lock()->settings.model, "sonnet");
    // Nothing decides later either.
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(logs.matching("store.cutover decision=stayFile reason=engine").empty());
  });
}

TEST(Startup, AMissingWorkspaceFileGoesOn) {
  World world;
  Calls calls;
  auto o = quick_options();
  const auto configure = o.hooks.configure_engine;
  o.hooks.configure_engine = [&, configure](corrald_client::LocalEngineServices& s) {
    configure(s);
    calls.add("engine");
  };
  IN_NETNS({
    LogCapture logs;
    RecordingApp app;
    ASSERT_TRUE(app.register_plugin(agents_plugin::init(o)));
    EXPECT_EQ(calls.count("engine"), 1u);
    EXPECT_TRUE(logs.matching("workspace load failed").empty());
    EXPECT_TRUE(app.state<AppState>()->store().workspace.lock()->projects.empty());
    EXPECT_TRUE(gate_settles(*app.state<AppState>()));
  });
}

// A workspace read in part (a newer schema) or not at all (a corrupt file
// without a backup) does not list every agent, so no process is taken for a
// gone agent's, and the processes it does not list are recorded as spared
// instead; a missing file is a workspace without agents.
TEST(Startup, OnlyAWholeStoredWorkspaceEndsTheProcessesOfAgentsItDoesNotList) {
  struct Case {
    const char* what;
    std::function<void(const World&)> write;
    bool sweeps;
  };
  const Case cases[] = {
      {"corrupt", [](const World& w) {
         fs::create_directories(w.workspace_file().parent_path());
         std::ofstream(w.workspace_file()) << "{\"schemaVersion\": 1, \"projects\": [";
       }, false},
      {"newer schema", [](const World& w) { w.write_workspace(workspace::Workspace{}, 99); }, false},
      {"missing", [](const World&) {}, true},
      {"whole", [](const World& w) { w.write_workspace(workspace::Workspace{}); }, true},
  };
  for (const Case& c : cases) {
    World world;
    c.write(world);
    Calls calls;
    auto o = quick_options();
    o.hooks.stray_agents = [&](api::App&, AppState&, std::stop_token) { calls.add("stray-agents"); };
    o.hooks.stray_spare = [&](AppState&) { calls.add("stray-spare"); };
    IN_NETNS({
      {
        RecordingApp app;
        ASSERT_TRUE(app.register_plugin(agents_plugin::init(o)));
      }
      // the application's end joined every thread the start-up started
      EXPECT_EQ(calls.count("stray-agents"), c.sweeps ? 1u : 0u) << c.what;
      EXPECT_EQ(calls.count("stray-spare"), c.sweeps ? 0u : 1u) << c.what;
    });
  }
}

// The start-up starts the base refresh only for a list that is not empty.
TEST(Startup, NoAvailableProjectStartsNoBaseRefresh) {
  World world;
  workspace::Workspace ws;
  ws.projects.push_back(project_at("p1", world.home.path() / "code" / "gone"));
  world.write_workspace(ws);
  Calls calls;
  auto o = quick_options();
  o.hooks.base_refresh = [&](std::vector<std::string>) { calls.add("base-refresh"); };
  o.hooks.maintenance = [&](AppState&, agents_plugin::MaintenanceInputs, fs::path) { calls.add("maintenance"); };
  IN_NETNS({
    LogCapture logs;
    RecordingApp app;
    ASSERT_TRUE(app.register_plugin(agents_plugin::init(o)));
    EXPECT_FALSE(app.state<AppState>()->store().workspace.lock()->projects.at(0).available);
    // The maintenance thread is started after the refresh's would have been.
    ASSERT_TRUE(testing_support::eventually([&] { return calls.count("maintenance") == 1; }, e2e::kWait));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls.count("base-refresh"), 0u);
    EXPECT_TRUE(logs.matching("duty=base-refresh").empty());
    EXPECT_TRUE(gate_settles(*app.state<AppState>()));
  });
}

TEST(Startup, AMovedProjectIsHealedAndPersistedOnceTheDecisionSettles) {
  World world;
  const fs::path before = world.home.path() / "code" / "app";
  const fs::path after = world.home.path() / "code" / "app-renamed";
  fs::create_directories(before);
  workspace::Workspace ws;
  ws.projects.push_back(project_at("p1", before));
  world.write_workspace(ws);
  fs::rename(before, after);
  IN_NETNS({
    LogCapture logs;
    RecordingApp app;
    ASSERT_TRUE(app.register_plugin(agents_plugin::init(quick_options())));
    const auto state = app.state<AppState>();
    EXPECT_EQ(state->store().workspace.lock()->projects.at(0).path, after.string());
    ASSERT_TRUE(testing_support::eventually(
        [&] { return !logs.matching("project.reconcile persisted=1").empty(); }, e2e::kWait));
    EXPECT_NE(slurp(world.workspace_file()).find("app-renamed"), std::string::npos);
  });
}

TEST(Startup, ANewerSchemaMakesTheWorkspaceReadOnlyAndWritesNothing) {
  World world;
  const fs::path before = world.home.path() / "code" / "app";
  fs::create_directories(before);
  workspace::Workspace ws;
  ws.projects.push_back(project_at("p1", before));
  world.write_workspace(ws, 3);
  fs::rename(before, world.home.path() / "code" / "moved");
  const std::string bytes = slurp(world.workspace_file());
  IN_NETNS({
    LogCapture logs;
    RecordingApp app;
    ASSERT_TRUE(app.register_plugin(agents_plugin::init(quick_options())));
    const auto state = app.state<AppState>();
    EXPECT_EQ(state->store().newer_schema.load(std::memory_order_acquire), 3u);
    EXPECT_TRUE(gate_settles(*state));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(slurp(world.workspace_file()), bytes);
    EXPECT_TRUE(logs.matching("project.reconcile").empty());
  });
}

TEST(Startup, FileProbeTable) {
  testing_support::TempDir dir;
  struct Case {
    const char* name;
    const char* text;  // none: no file; "<dir>": a folder in its place
    agents_plugin::FileProbe probe;
  };
  using P = agents_plugin::FileProbe;
  const Case cases[] = {
      {"missing", nullptr, P::missing},
      {"version 1", R"({"schemaVersion":1,"projects":[]})", P::version1},
      {"no version", R"({"projects":[]})", P::version1},
      {"not a workspace", "not json", P::version1},
      {"newer", R"({"schemaVersion":2})", P::newer},
      {"a folder", "<dir>", P::unreadable},
  };
  for (const Case& c : cases) {
    const fs::path path = dir.path() / c.name;
    if (c.text && std::string_view(c.text) == "<dir>")
      fs::create_directories(path);
    else if (c.text)
      std::ofstream(path) << c.text;
    EXPECT_EQ(agents_plugin::probe_workspace_file(path), c.probe) << c.name;
  }
  EXPECT_EQ(agents_plugin::probe_workspace_file(""), P::unreadable);
}

TEST(Startup, ReapSweepSecondsTable) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<std::uint64_t> secs;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},   {"0", std::nullopt},  {"-3", std::nullopt},
      {"x", std::nullopt},          {" 15 ", 15},         {"+7", 7},            {"\t42\n", 42},
      {"1.5", std::nullopt},        {"15s", std::nullopt}, {"++1", std::nullopt}, {"18446744073709551616", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agents_plugin::reap_sweep_secs(c.value), c.secs) << (c.value ? *c.value : "unset");
  }
}

TEST(Startup, AReapSweepVariableArmsOneLoop) {
  World world;
  for (const char* value : {" 15 ", "x"}) {
    SCOPED_TRACE(value);
    EnvGuard reap("REAP_SWEEP_SECS", std::string(value));
    std::atomic<int> loops{0};
    std::atomic<std::uint64_t> secs{0};
    auto o = quick_options();
    o.hooks.dogfood_reap = [&](AppState&, std::uint64_t n, std::stop_token) {
      secs = n;
      loops.fetch_add(1);
    };
    IN_NETNS({
      LogCapture logs;
      RecordingApp app;
      ASSERT_TRUE(app.register_plugin(agents_plugin::init(o)));
      if (std::string_view(value) == " 15 ") {
        EXPECT_EQ(logs.matching("[vantory] WARN reap.dogfood-loop secs=15 \u2014 extra reap-only pass armed by "
                                "REAP_SWEEP_SECS")
                      .size(),
                  1u);
        EXPECT_TRUE(testing_support::eventually([&] { return loops.load() == 1; }, e2e::kWait));
        EXPECT_EQ(secs.load(), 15u);
      } else {
        EXPECT_TRUE(logs.matching("reap.dogfood-loop").empty());
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(loops.load(), 0);
      }
    });
  }
}

TEST(Startup, WithoutHomeTheClaudeCheckWarnsAndTheEngineStillStarts) {
  World world;
  EnvGuard config(EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", (world.home.path() / ".config").string());
  EnvGuard no_home(EnvGuard::Unprefixed{}, "HOME", std::nullopt);
  std::atomic<int> installs{0};
  auto o = quick_options();
  o.hooks.install_claude = [&](fs::path) { installs.fetch_add(1); };
  o.hooks.install_muse = [&](api::App&, AppState&, std::stop_token) { installs.fetch_add(1); };
  o.hooks.maintenance = [&](AppState&, agents_plugin::MaintenanceInputs, fs::path) { installs.fetch_add(100); };
  IN_NETNS({
    LogCapture logs;
    RecordingApp app;
    ASSERT_TRUE(app.register_plugin(agents_plugin::init(o)));
    EXPECT_EQ(logs.matching("[vantory] WARN local claude check skipped: $HOME not set").size(), 1u);
    EXPECT_EQ(logs.matching("[vantory] WARN startup maintenance skipped: HOME environment variable is not set").size(),
              1u);
    EXPECT_TRUE(logs.matching("local claude not found").empty());
    EXPECT_TRUE(app.state<AppState>()->local_client()->started.load());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(installs.load(), 0);
  });
}

// The local engine for real: the supervisor installs the shipped corrald,
// starts it under tmux and links; the cleanup resumption that waited for it
// then runs, and the store's decision settles with the engine in the picture.
TEST(Startup, TheLocalEngineStartsAndTheCleanupResumptionWaitsForIt) {
  World world;
  fs::create_directories(world.data_dir().parent_path() / "com.vantory");
  std::ofstream(world.data_dir().parent_path() / "com.vantory" / "corrald-restart") << "";
  workspace::Workspace ws;
  ws.settings.model = "sonnet";
  world.write_workspace(ws);
  std::atomic<int> resumed{0};
  std::atomic<bool> ready_at_resume{false};
  agents_plugin::PluginOptions o;
  o.timings.engine_ready_wait = e2e::kStartWait;
  o.hooks.configure_engine = [&](corrald_client::LocalEngineServices& s) {
    s.options.shipped_engine = world.bundle_engine;
    s.options.start.resolve_probes = [] {};
    s.options.start.answer_wait = e2e::kStartWait;
    s.options.start.launcher = fs::path("/opt/Vantory.app/Contents/MacOS/vantory");
  };
  o.hooks.has_cleanup_marker = [](const workspace::Workspace& w, std::string_view host) {
    return host == "local" && w.settings.model == "sonnet";
  };
  o.hooks.resume_cleanups = [&](api::App&, AppState& state, store::Backend&, std::string_view host, std::stop_token) {
    EXPECT_EQ(host, "local");
    ready_at_resume = state.local_client()->is_ready();
    resumed.fetch_add(1);
  };
  IN_NETNS({
    LogCapture logs;
    RecordingApp app;
    ASSERT_TRUE(app.register_plugin(agents_plugin::init(o)));
    const auto state = app.state<AppState>();
    ASSERT_TRUE(testing_support::eventually([&] { return state->local_client()->is_ready(); }, e2e::kStartWait));
    ASSERT_TRUE(testing_support::eventually([&] { return resumed.load() == 1; }, e2e::kWait));
    EXPECT_TRUE(ready_at_resume.load());
    EXPECT_TRUE(gate_settles(*state));
    // The backend line follows the settle.
    EXPECT_TRUE(testing_support::eventually([&] { return !logs.matching("store.backend kind=").empty(); }, e2e::kWait));
    EXPECT_TRUE(logs.matching("reason=engineUnreachable").empty());
  });
}

// The decision waits up to a minute for an engine that is not coming; the
// application's end must not wait with it.
TEST(Startup, TheStateGoesWithoutWaitingForAPendingDecision) {
  World world;
  workspace::Workspace ws;
  world.write_workspace(ws);
  auto o = quick_options();
  o.timings.engine_ready_wait = 60s;
  IN_NETNS({
    std::chrono::steady_clock::time_point t0;
    {
      RecordingApp app;
      ASSERT_TRUE(app.register_plugin(agents_plugin::init(o)));
      EXPECT_TRUE(app.state<AppState>()->store().store.pending());
      t0 = std::chrono::steady_clock::now();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  });
}

// The loops and threads the start-up hands the application or the state run
// on threads the state owns: when the application ends, each is asked to stop
// and joined before the application's end goes on, so none of them reaches a
// freed application or state (AddressSanitizer would report it) and the end
// waits for none of their rounds. That holds while a holder elsewhere keeps
// the state past the application's end, as a thread the exit does not join
// may (an engine supervisor's call into the state, a host's sweep): the
// test keeps it too.
TEST(Startup, EveryThreadGivenTheStateEndsBeforeTheStateGoes) {
  World world;
  workspace::Workspace ws;
  workspace::Project p = project_at("p1", world.home.path());
  p.agents = {agent("a-muse", workspace::AgentKind::muse)};  // the Muse install runs
  ws.projects.push_back(p);
  world.write_workspace(ws);
  EnvGuard reap("REAP_SWEEP_SECS", std::string("60"));
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  std::atomic<bool> state_gone{false};
  std::atomic<int> touched_after{0};
  // A loop's round: it reads the workspace, as a refresh loop would.
  const auto rounds = [&](AppState& state, std::stop_token stop) {
    started.fetch_add(1);
    while (stop_wait::wait_or_stop(stop, 5ms)) {
      if (state_gone.load()) touched_after.fetch_add(1);
      (void)state.store().workspace.lock()->projects.size();
    }
    ended.fetch_add(1);
  };
  auto o = quick_options();
  auto& h = o.hooks;
  for (auto* body : {&h.startup_reap, &h.stray_agents, &h.tarnhook_bridge, &h.tailnet_refresh,
                     &h.effort_defaults_refresh, &h.claude_sync, &h.periodic_maintenance, &h.thread_requests,
                     &h.install_muse})
    *body = [&](api::App&, AppState& state, std::stop_token stop) { rounds(state, std::move(stop)); };
  h.cli_sync = [&](api::App&, AppState& state, workspace::AgentKind, std::stop_token stop) {
    rounds(state, std::move(stop));
  };
  h.dogfood_reap = [&](AppState& state, std::uint64_t, std::stop_token stop) { rounds(state, std::move(stop)); };
  h.orphan_attachments = [&](AppState& state, std::chrono::system_clock::time_point, std::stop_token stop) {
    rounds(state, std::move(stop));
  };
  h.thread_audit = [&](api::App&, workspace::Workspace, std::stop_token stop) {
    started.fetch_add(1);
    while (stop_wait::wait_or_stop(stop, 5ms)) {
    }
    ended.fetch_add(1);
  };
  constexpr int kThreads = 14;  // nine bodies, two sync loops, the reap loop, the orphans, the audit
  IN_NETNS({
    std::chrono::steady_clock::time_point t0;
    std::shared_ptr<AppState> held;  // a holder that outlives the application
    {
      RecordingApp app;
      ASSERT_TRUE(app.register_plugin(agents_plugin::init(o)));
      ASSERT_TRUE(testing_support::eventually([&] { return started.load() == kThreads; }, e2e::kWait))
          << started.load();
      EXPECT_EQ(ended.load(), 0);
      held = app.state<AppState>();
      t0 = std::chrono::steady_clock::now();
    }
    state_gone = true;
    EXPECT_EQ(ended.load(), kThreads) << "every thread ended before the application did";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(touched_after.load(), 0);
    // What the holder reaches of the application now answers that it is gone.
    EXPECT_FALSE(held->presence()->with([] {}));
    EXPECT_EQ(held->app_state<AppState>(), nullptr);
    held.reset();
  });
}

// A re-decision (the engine came back, agents.json was stamped) runs on a
// thread of its own that reaches the store's part of the state: the state
// ends it and joins it before any of its members go, without waiting out
// the decision's readiness wait.
TEST(Startup, AReDecisionInFlightEndsBeforeTheState) {
  World world;
  RecordingApp app;
  auto state = AppState::make(app);
  auto env = state->cutover_env();
  env.ready_wait = 60s;  // no engine comes: only the state's end cuts the wait short
  std::atomic<bool> completed{false};
  ASSERT_TRUE(store::cutover::decide_off_thread(env, "test-redecide",
                                                [&completed](const store::cutover::DecisionOutcome&) { completed = true; }));
  const auto t0 = std::chrono::steady_clock::now();
  state.reset();
  EXPECT_TRUE(completed.load()) << "the re-decision ended before the state went";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

// The engine store's follow loops read into the store's part of the state:
// they end when the application lets go of the state, even while a holder
// elsewhere keeps it (a thread the exit does not join), and one that a later
// outcome starts is stopped as it comes.
TEST(Startup, TheEngineStoresFollowLoopsEndWithTheApplication) {
  World world;
  std::shared_ptr<AppState> held;  // a holder that outlives the application
  auto stop = std::make_shared<store::engine_backend::FollowStop>();
  std::atomic<bool> ended{false};
  {
    RecordingApp app;
    held = AppState::make(app);
    ASSERT_TRUE(app.manage(held));
    // A stand-in for a follow loop: it reads until asked to stop.
    held->cutover().followers.add(stop, std::thread([stop, &ended] {
      while (!stop->stop.load()) std::this_thread::sleep_for(2ms);
      ended = true;
    }));
  }
  EXPECT_TRUE(ended.load()) << "the follow loop ended with the application";
  auto late = std::make_shared<store::engine_backend::FollowStop>();
  held->cutover().followers.add(late, std::thread([] {}));
  EXPECT_TRUE(late->stop.load());
  held.reset();
}

TEST(CleanupResumption, WaitsForTheEngineAtMostItsWaitAndOnlyWithALocalMarker) {
  World world;
  RecordingApp app;
  const auto state = AppState::make(app);
  struct Case {
    const char* name;
    bool marker;
    bool stop;
    int resumed;
  };
  const Case cases[] = {
      {"no marker: ends at once", false, false, 0},
      {"a marker and no engine: resumes after the wait", true, false, 1},
      {"a stop request ends the wait without resuming", true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int resumed = 0;
    agents_plugin::StartupHooks hooks;
    hooks.has_cleanup_marker = [&](const workspace::Workspace&, std::string_view host) {
      return c.marker && host == "local";
    };
    hooks.resume_cleanups = [&](api::App&, AppState&, store::Backend&, std::string_view, std::stop_token) { ++resumed; };
    agents_plugin::StartupTimings timings;
    timings.cleanup_engine_wait = 300ms;
    std::stop_source stop;
    if (c.stop) stop.request_stop();
    const auto t0 = std::chrono::steady_clock::now();
    agents_plugin::resume_local_cleanups(app, *state, hooks, timings, stop.get_token());
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(resumed, c.resumed);
    if (c.marker && !c.stop) {
      EXPECT_GE(took, 300ms);
    } else {
      EXPECT_LT(took, 250ms);
    }
  }
}

TEST(ModDirs, OnlyALocalAgentWhoseProviderTakesProjectMods) {
  World world;
  RecordingApp app;
  const auto state = AppState::make(app);
  {
    auto ws = state->store().workspace.lock();
    workspace::Project p;
    p.id = "p";
    p.path = "/w/app";
    auto claude = agent("claude", workspace::AgentKind::claude);
    claude.clone_path = "/w/clones/claude";
    auto codex = agent("codex", workspace::AgentKind::codex);
    codex.clone_path = "/w/clones/codex";
    auto remote = agent("remote", workspace::AgentKind::claude);
    remote.clone_path = "/srv/clones/remote";
    remote.host_id = "h1";
    auto in_place = agent("in-place", workspace::AgentKind::claude);
    in_place.in_place = true;
    p.agents = {claude, codex, remote, in_place};
    ws->projects.push_back(p);
  }
  EXPECT_EQ(state->agent_mod_dirs("claude"), std::vector<std::string>{"/w/clones/claude"});
  EXPECT_EQ(state->agent_mod_dirs("in-place"), std::vector<std::string>{"/w/app"});
  EXPECT_TRUE(state->agent_mod_dirs("codex").empty());
  EXPECT_TRUE(state->agent_mod_dirs("remote").empty());
  EXPECT_TRUE(state->agent_mod_dirs("nobody").empty());
}

TEST(PluginExit, TheExitEventRunsTheExitDutiesInOrder) {
  std::vector<std::string> order;
  agents_plugin::PluginOptions o;
  o.exit.close_port_forwards = [&](api::App&) { order.push_back("forwards"); };
  o.exit.reap_control_masters = [&](api::App&) { order.push_back("masters"); };
  o.exit.last_tarnhook_sweep = [&](api::App&) { order.push_back("sweep"); };
  const api::Plugin plugin = agents_plugin::init(o);
  RecordingApp app;
  plugin.on_run_event(app, api::RunEvent::Ready);
  plugin.on_run_event(app, api::RunEvent::ExitRequested);
  EXPECT_TRUE(order.empty());
  plugin.on_run_event(app, api::RunEvent::Exit);
  EXPECT_EQ(order, (std::vector<std::string>{"forwards", "masters", "sweep"}));
}

}  // namespace startup_test
