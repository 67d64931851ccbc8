// The launch end to end: the plug-in's state in a HOME of the test's own
// over a real agents.json, a clone of a bare origin made by real git, the
// local engine client linked to the real corrald (in a network namespace of
// the test's own, on the local slot port), and fake_claude (or fake_muse)
// started by the engine with the planned command line.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agents-plugin/agents/creation/launch_prep/claude_hooks_installer.hpp"
#include "agents-plugin/agents/creation/launch_prep/recording_services.hpp"
#include "agents-plugin/agents/state/session_services/engine_test_support.hpp"
#include "agents-plugin/agents/sessions/session_hydrate/hydrate.hpp"
#include "agents-plugin/agents/launch/session_launch/session_launch_parts.hpp"
#include "agents-plugin/agents/launch/spawn_admission/spawn_admission.hpp"
#include "agents-plugin/agents/launch/session_takeover/takeover_recording.hpp"
#include "agents-plugin/agents/sessions/spawn_wiring/admission_sessions.hpp"
#include "agents-plugin/engine_link/corrald_client/effects/app_effects.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/probe_family.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_e2e_support.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/page_commands/dispatch/gui/session_test_support.hpp"
#include "agents-plugin/providers/claude/claude_hooks/hooks.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "kit/dirs.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/netns.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/agent_session.hpp"
#include "tests/e2e/harness.hpp"

namespace session_launch_e2e_test {

namespace fs = std::filesystem;
namespace cc = corrald_client;
using namespace std::chrono_literals;
using testing_support::LogCapture;

// The application's services; the settle thread is recorded, and the PATH
// the child gets finds "claude" (fake_claude) in the test's ~/.local/bin.
class SleServices final : public gui::AppLaunchServices {
 public:
  // Empty until start() fills it in. resolvable_path() reads it at each call, so setting it any
  // time before the launch is enough.
  fs::path bin;
  // One "agent cwd" entry per settle asked for, in call order. The first test compares the whole
  // vector, so a second settle for the same launch would fail it.
  std::vector<std::string> settles;
  // Takes the place of the real settle: it notes the request and reports success without touching
  // the clone. Nothing here completes the preparation, which is why the first test still finds it
  // "pending" on disk after the launch.
  std::expected<void, std::string> start_settle(agents_plugin::AppState&, std::string_view agent,
                                                const fs::path& cwd, std::uint32_t) override {
    settles.push_back(std::string(agent) + " " + cwd.string());
    return {};
  }
  // The test's directory comes first, so "claude" and "muse" resolve to the fakes even on a
  // machine with real ones in /usr/bin. The first test looks for this exact string as PATH in the
  // child's environment.
  std::optional<std::string> resolvable_path() override { return bin.string() + ":/usr/bin:/bin"; }
  // Kept as a member so that a test can read the calls after the launch. The takeover test expects
  // none after a refused launch and exactly one after the next.
  gui_testing::RecordingTakeoverKill kill;
  // Hands out a reference to the member, so this object has to outlive the launch that uses it.
  gui::TakeoverKill& takeover_kill() override { return kill; }
};

// A test builds the rig, calls start() once, then launches. The rig's base supplies `state` and
// `home`, which the initialisers below already use. Members go in reverse order of declaration:
// after the destructor body, `leftovers` is destroyed before the supervision and the engine, and
// the base with the state and the home directory comes last.
struct SleLinked : session_test::Rig {
  std::unique_ptr<e2e::Engine> engine;
  std::unique_ptr<cc::Supervision> supervision;
  e2e::Leftovers leftovers;
  // Taken from the state at construction, before supervision links it to an engine. The tests
  // watch this same client for the child's pid and liveness.
  cc::ClientPtr client = state->local_client();
  SleServices services;
  // Only computed here; the directories are made in start(). Having the paths from construction
  // lets a test put `clone` into an agent before it calls start(). `clone` is built from
  // `project`, so the order of these two matters.
  fs::path project = home.path() / "proj";
  fs::path clone = project / "clones" / "a1";
  fs::path argv_file;
  fs::path record_file;
  fs::path muse_calls;   // fake_muse's starts
  fs::path muse_record;  // what fake_muse read

  // The pids are collected while the client still lists its children, before supervision stops.
  // The loop walks a copy, so it does not depend on the live map staying unchanged.
  ~SleLinked() {
    for (const auto& [agent, pid] : client->child_pids.copy()) leftovers.add(pid);
    // Null when start() failed before its last step, so a rig that never got an engine is still
    // destroyed cleanly.
    if (supervision) supervision->stop();
  }
  // Builds everything a launch needs, in order of dependence: repositories, fakes, engine,
  // workspace, supervision. It returns false at the first step that fails, and callers assert on
  // it. One call per rig: a second would fail when git is asked to add the remote "origin" again.
  // `auto_resume` goes into the workspace settings; false shows up in the child as
  // VANTORY_CORRALD_AUTO_RESUME=0.
  bool start(std::vector<workspace::Agent> agents, std::optional<bool> auto_resume) {
    // A project with a bare origin, and the agent's clone of it.
    const fs::path origin = home.path() / "origin.git";
    // Only the project's own directory is needed; git creates the origin, and `clones` above the
    // clone, by itself.
    fs::create_directories(project);
    // Each step relies on the one before, and the || chain stops at the first failure. The empty
    // commit is what gives `main` something to point at: without it the push would have no branch
    // to send and the clone would be empty. Paths are quoted because the commands go through a
    // shell.
    if (!testing_support::sh_ok(std::string(testing_support::kGit) + " init -q --bare " +
                                testing_support::sh_quote(origin)) ||
        !testing_support::sh_ok(std::string(testing_support::kGit) + " init -q " + testing_support::sh_quote(project)) ||
        !testing_support::sh_ok(testing_support::git_in(project) + "commit -q --allow-empty -m first") ||
        !testing_support::sh_ok(testing_support::git_in(project) + "remote add origin " +
                                testing_support::sh_quote(origin)) ||
        !testing_support::sh_ok(testing_support::git_in(project) + "push -q origin main") ||
        !testing_support::sh_ok(std::string(testing_support::kGit) + " clone -q " + testing_support::sh_quote(origin) +
                                " " + testing_support::sh_quote(clone))) {
      // ADD_FAILURE records the failure and carries on, so the return below is still needed. A
      // fatal ASSERT cannot be used here, since it needs a function that returns void.
      ADD_FAILURE() << "git fixture failed";
      return false;
    }
    // The links carry the names that are looked up on PATH, while their targets are the fakes the
    // build provides. They have to exist before a launch resolves the program.
    services.bin = home.path() / ".local" / "bin";
    fs::create_directories(services.bin);
    fs::create_symlink(VANTORY_FAKE_CLAUDE, services.bin / "claude");
    fs::create_symlink(VANTORY_FAKE_MUSE, services.bin / "muse");

    // These files do not exist until a fake writes them, so the tests poll for their content
    // instead of reading them straight after a launch.
    argv_file = home.path() / "argv";
    record_file = home.path() / "record";
    muse_calls = home.path() / "muse-calls";
    muse_record = home.path() / "muse-record";
    // The fakes are started by the engine and not by the test, so their settings travel in the
    // engine's environment, which its children take over. The paths therefore have to be set
    // before this call.
    engine = session_test::launch_slot_engine({{"FAKE_CLAUDE_ARGV", argv_file.string()},
                                               {"FAKE_CLAUDE_RECORD", record_file.string()},
                                               {"FAKE_CLAUDE_REPLY", "ok"},
                                               {"FAKE_MUSE_CALLS", muse_calls.string()},
                                               {"FAKE_MUSE_RECORD", muse_record.string()}});
    // Without an engine no launch can succeed, so the workspace is not written at all.
    if (!engine) return false;
    workspace::Workspace ws = session_test::test_workspace(std::move(agents), project.string());
    ws.settings.auto_resume_at_usage_limit = auto_resume;
    // The file is written while `ws` is still whole; the next step moves it into the state. In the
    // reverse order a moved-from workspace would go to disk. Both places have to agree, because
    // launches start from the state and on_disk() checks what was saved.
    if (!session_test::write_workspace_file(*state, ws)) return false;
    put_workspace(std::move(ws));
    // Last, because it needs both the state and a running engine. It does not wait for the link to
    // be up: the 20 s engine budget given to each launch covers that.
    supervision = session_test::supervise_local(*state, *engine);
    return true;  // the launch itself waits for the engine
  }
  // Looks at the saved workspace and not at the one in memory, so a change that was made but never
  // saved does not pass a test.
  workspace::Agent on_disk(std::string_view id) const { return session_test::agent_on_disk(*state, id); }
  // Agent a1 "first" in the clone, in `permission_mode`.
  workspace::Agent first_agent(std::string permission_mode) const {
    // Can be called before start(), since the clone's path is fixed at construction even though
    // the directory is not there yet.
    workspace::Agent a = session_test::test_agent("a1");
    a.label = "first";
    a.clone_path = clone.string();
    a.permission_mode = std::move(permission_mode);
    return a;
  }
};

// Calls launch_session directly, without dispatcher or admission, and follows one launch through
// the reply, the saved agent, the log, the child's arguments and its environment. The agent starts
// without a port slot, so slot 0 and port base 3000 are the launch's own doing. The logged argc
// counts the program name while the recorded arguments do not, hence the + 1 in the wait: with
// argc=9 it waits for eight arguments, so a half-written file is not judged.
TEST(SessionLaunchE2e, AFirstLocalLaunchStartsTheChildWithThePlannedCommandLine) {
  // The engine listens on the fixed local slot port. The namespace keeps that port apart from an
  // engine already running on the machine.
  SESSION_IN_NETNS({
    SleLinked l;
    workspace::Agent a = session_test::test_agent("a1");
    a.label = "first";
    a.clone_path = l.clone.string();
    a.model = "opus";
    a.permission_mode = "default";
    ASSERT_TRUE(l.start({a}, false));
    auto snap = gui::snapshot_agent(*l.state, "p1", "a1");
    ASSERT_TRUE(snap) << snap.error();
    LogCapture logs;
    auto reply = gui::launch_session(l.app, *l.state, "p1", "a1", std::move(*snap),
                                     gui::LaunchOptions{.engine_budget = 20s, .services = &l.services});
    ASSERT_TRUE(reply) << reply.error() << "\n" << l.engine->stderr_text();
    EXPECT_EQ(reply->to_json(), R"({"cwd":")" + l.clone.string() +
                                    R"(","resuming":false,"bare":false,"heldByPeer":false,"settling":true,"peerTitle":null})");
    // The first launch reserved slot 0, marked the clone for settling and
    // started the settle on its working directory.
    const workspace::Agent saved = l.on_disk("a1");
    EXPECT_EQ(saved.port_slot, std::optional<std::uint32_t>(0));
    EXPECT_EQ(saved.preparation, std::optional<std::string>("pending"));
    EXPECT_EQ(l.services.settles, std::vector<std::string>{"a1 " + l.clone.string()});
    EXPECT_TRUE(logs.matching("gui.spawn_daemon_wait").empty());
    EXPECT_EQ(logs.matching("INFO gui.spawn_path agent=a1 source=app").size(), 1u);
    // The engine claims the owner lock itself: this instance only records that.
    EXPECT_EQ(logs.matching("agent.owner delegated agent=a1 to=engine reason=free").size(), 1u);
    EXPECT_TRUE(l.state->ownership.owners.holds("a1"));
    EXPECT_FALSE(l.state->ownership.owners.holds_file("a1"));
    const auto spawned = logs.matching("INFO gui.spawn agent=a1 project=p1 ui=gui slot=0 resuming=false bare=false argc=");
    ASSERT_EQ(spawned.size(), 1u);
    const std::size_t argc = std::stoul(spawned[0].substr(spawned[0].find("argc=") + 5));

    // fake_claude runs with the plan's arguments after the program name.
    ASSERT_TRUE(testing_support::eventually([&] { return l.client->child_live_here("a1"); }, e2e::kWait))
        << l.engine->stderr_text();
    ASSERT_TRUE(testing_support::eventually([&] { return session_test::fake_claude_args(l.argv_file).size() + 1 >= argc; }, e2e::kWait));
    const std::vector<std::string> args = session_test::fake_claude_args(l.argv_file);
    const auto has = [&](std::string_view flag, std::string_view value) {
      // Looks for the value right behind the flag, so "opus" elsewhere on the line does not count.
      // Writing the bound as i + 1 < size keeps args[i + 1] in range and also holds for an empty
      // list, where size() - 1 would wrap round. A flag in last place has no value and gives
      // false.
      for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == flag && args[i + 1] == value) return true;
      return false;
    };
    EXPECT_TRUE(has("--input-format", "stream-json"));
    EXPECT_TRUE(has("--output-format", "stream-json"));
    EXPECT_TRUE(has("--model", "opus")) << testing_support::slurp(l.argv_file);
    EXPECT_EQ(std::find(args.begin(), args.end(), "--dangerously-skip-permissions"), args.end());
    EXPECT_EQ(std::find(args.begin(), args.end(), "--resume"), args.end());

    // Its environment: the session's variables, the app's PATH and the
    // auto-resume choice.
    const auto pid = l.client->child_pids.with([](const cc::IdMap<std::uint32_t>& m) {
      // Copies just the number out of the map. A missing agent gives 0, which is no process's pid,
      // so the ASSERT_NE that follows stops the test before it reads a wrong /proc path. The
      // environment entries are then matched with their closing NUL, so PORT_BASE=3000 is not
      // satisfied by 30001.
      auto it = m.find("a1");
      return it == m.end() ? 0u : it->second;
    });
    ASSERT_NE(pid, 0u);
    const std::string environ = testing_support::slurp(fs::path("/proc") / std::to_string(pid) / "environ");
    const auto has_env = [&](const std::string& entry) { return environ.find(entry + '\0') != std::string::npos; };
    EXPECT_TRUE(has_env("VANTORY_AGENT_ID=a1"));
    EXPECT_TRUE(has_env("VANTORY_PROJECT_ID=p1"));
    EXPECT_TRUE(has_env("VANTORY_PORT_BASE=3000"));
    EXPECT_TRUE(has_env("VANTORY_CORRALD_AUTO_RESUME=0"));
    EXPECT_TRUE(has_env("PATH=" + l.services.bin.string() + ":/usr/bin:/bin"));
  });
}

// A terminal agent whose Claude Code TUI still runs in its tmux session: the
// launch refuses while the TUI works and leaves it alone; once the TUI is idle
// its session is killed and the agent opens as a GUI agent. A conversion
// that cannot be saved is only logged: the GUI session runs all the same.
TEST(SessionLaunchE2e, ATerminalAgentIsTakenOverOnceItsTuiIsIdle) {
  // The order of these locals matters. They are destroyed in reverse, so the tmux server is killed
  // while TMUX_TMPDIR still names the private directory; then the variable is restored and the
  // directory removed. With the guard gone first, kill-server would reach for the user's own
  // server of the same socket name.
  SESSION_IN_NETNS({
    testing_support::TempDir tmux_dir{"vy-tmux"};
    testing_support::EnvGuard tmux_tmpdir{testing_support::EnvGuard::Unprefixed{}, "TMUX_TMPDIR",
                                          tmux_dir.path().string()};
    const transport::Transport box = transport::Transport::local();
    struct KillServer {
      // Runs on every way out, a failed ASSERT included. The result is dropped because tmux exits
      // by itself once its last session is gone, so there may be no server left to kill.
      ~KillServer() { (void)tmux::run_tmux(transport::Transport::local(), {"-L", "vantory", "kill-server"}); }
    } kill_server;
    const auto set_state = [&](const std::string& value) {
      // The "=" asks tmux for an exact session name instead of a prefix match, and the trailing
      // ":" picks that session's current window, where -w stores the option. This option stands
      // for the TUI's state in the test: "busy" defers the takeover, and "done" is logged as
      // state=idle.
      auto set = tmux::run_tmux(box, {"-L", "vantory", "set-option", "-w", "-t", "=vantory-p1-a1:",
                                      "@vantory_claude_state", value});
      return set && set->success();
    };
    const auto alive = [&] {
      // True needs both an answer from tmux and a yes; a failed query and an absent session both
      // give false.
      auto exists = tmux::has_session(box, "vantory-p1-a1");
      return exists && *exists;
    };
    for (const bool save_refused : {false, true}) {
      // Both rounds share one tmux server and one session name, so the second can create its
      // session only because the first had it killed. The rig is new each round and goes at the
      // end of it, which frees the slot port for the next engine.
      SCOPED_TRACE(save_refused ? "save refused" : "saved");
      SleLinked l;
      workspace::Agent a = l.first_agent("auto");
      a.ui_mode = workspace::UiMode::terminal;
      // The slot is given up front, as for an agent that has been launched before.
      a.port_slot = 0;
      ASSERT_TRUE(l.start({a}, false));
      tmux::Blocking blocking;
      // No Claude Code runs here: a ten-minute sleep keeps the pane open well past the waits, and
      // the state comes from the window option alone. The name has to match project p1 and agent
      // a1, since that is the session the launch looks for.
      ASSERT_TRUE(tmux::new_session(blocking, box, {"/dev/null", "vantory-p1-a1", l.clone.string(), "/bin/sh",
                                                    "sleep 600", 80, 24}));
      ASSERT_TRUE(set_state("busy"));
      // Takes a new snapshot for each attempt, because launch_session consumes it and the second
      // attempt should start from the state as it then is. A failed snapshot comes back with the
      // prefix "snapshot: ", so it cannot be mistaken for the launch's own "tuiStillRunning".
      const auto launch = [&] {
        auto snap = gui::snapshot_agent(*l.state, "p1", "a1");
        if (!snap) return std::expected<gui::SpawnReply, std::string>(std::unexpected("snapshot: " + snap.error()));
        return gui::launch_session(l.app, *l.state, "p1", "a1", std::move(*snap),
                                   gui::LaunchOptions{.engine_budget = 20s, .services = &l.services});
      };
      {
        // Captured in a block of its own, so the log lines of the refused attempt are not counted
        // with those of the second.
        LogCapture logs;
        EXPECT_EQ(launch().error(), "tuiStillRunning");
        EXPECT_EQ(logs.matching("INFO gui.surface_borrowed agent=a1 ui_mode=terminal flavor=").size(), 1u);
        EXPECT_EQ(logs.matching("INFO gui.takeover_deferred agent=a1 remote=false reason=busy").size(), 1u);
        EXPECT_TRUE(alive());
        // A refusal must leave no trace: the session lives, no kill was asked for, and the saved
        // agent is still a terminal one.
        EXPECT_TRUE(l.services.kill.calls().empty());
        EXPECT_EQ(l.on_disk("a1").ui_mode, workspace::UiMode::terminal);
      }
      ASSERT_TRUE(set_state("done"));
      if (save_refused) {
        // Put in place only now, after the refused attempt and before the one that converts, so
        // that the conversion's save is what meets it. The launch is still expected to succeed.
        store_testing::put(l.home.path() / ".vantory" / "workspace-backup.json", R"({"schemaVersion":3,"projects":[]})");
      }
      LogCapture logs;
      auto reply = launch();
      ASSERT_TRUE(reply) << reply.error() << "\n" << l.engine->stderr_text();
      // The recorder is not reset between the attempts, so one entry here means one kill over both
      // launches, aimed at this session on the local host for this agent.
      EXPECT_EQ(l.services.kill.calls(),
                (std::vector<gui_testing::KillCall>{{"vantory-p1-a1", "local", "a1"}}));
      EXPECT_FALSE(alive());
      EXPECT_EQ(logs.matching("INFO gui.takeover agent=a1 remote=false state=idle outcome=killed").size(), 1u);
      // Awaited before the two outcomes part: the GUI session has to run whether or not the
      // conversion was saved.
      ASSERT_TRUE(testing_support::eventually([&] { return l.client->child_live_here("a1"); }, e2e::kWait))
          << l.engine->stderr_text();
      // When the save is refused, the warning is the only sign of it and the file keeps the
      // terminal mode. Otherwise the file says gui, and the session is logged as fresh because no
      // earlier one is resumed.
      if (save_refused) {
        EXPECT_EQ(logs.matching("WARN gui.convert_failed agent=a1 err=").size(), 1u);
        EXPECT_EQ(l.on_disk("a1").ui_mode, workspace::UiMode::terminal);
      } else {
        EXPECT_EQ(logs.matching("INFO gui.converted_on_open agent=a1 session=fresh").size(), 1u);
        EXPECT_EQ(l.on_disk("a1").ui_mode, workspace::UiMode::gui);
      }
    }
  });
}

// The plug-in's own road: `gui_spawn` through the dispatcher, the admission
// and the launch with the application's services (the settle handed to the
// life cycle's settle starter), then `gui_send`: fake_claude reads the line.
class SleAppServices final : public gui::AppLaunchServices {
 public:
  // Unlike SleServices, this class leaves start_settle to the application's implementation, so
  // settling goes through the state's life cycle, where sle_plugin_road puts its recorder.
  fs::path bin;
  std::optional<std::string> resolvable_path() override { return bin.string() + ":/usr/bin:/bin"; }
};

// Puts the plug-in's spawn road in place with `services` as the launch's
// services (the launch runs after `before`, when set); the settle is
// recorded and settles at once.
std::shared_ptr<launch_prep_testing::RecordingSettle> sle_plugin_road(SleLinked& l, SleAppServices& services,
                                                                      std::function<void()> before = {}) {
  // Copied from the rig, so start() has to run before this function; earlier the directory would
  // still be empty and the fakes would not be found.
  services.bin = l.services.bin;
  // Starts from the plug-in's own seams and replaces just the launch, so the other seams stay as
  // the plug-in sets them.
  gui::SpawnSeams seams = gui::plugin_spawn_seams();
  // `services` is captured by reference and must outlive every spawn made through this state,
  // while `before` is moved into the closure.
  seams.launch = [&services, before = std::move(before)](api::App& app, agents_plugin::AppState& state,
                                                         std::string_view project_id, std::string_view agent_id,
                                                         gui::AgentSnapshot snapshot) {
    // Runs once the spawn has got as far as the launch and before the engine is asked for
    // anything, which lets a test check what must already be on disk by then. Calling an empty
    // std::function would throw, hence the check.
    if (before) before();
    return gui::launch_session(app, state, project_id, agent_id, std::move(snapshot),
                               gui::LaunchOptions{.engine_budget = 20s, .services = &services});
  };
  // Replaces the state's session service, so it has to happen before the first `gui_spawn`. From
  // then on the command passes through the admission before it reaches the launch above.
  l.state->services.sessions =
      std::make_shared<gui::PluginSessions>(std::make_shared<gui::AdmissionSessions>(std::move(seams)));
  auto settle = std::make_shared<launch_prep_testing::RecordingSettle>();
  // Lets the settle count as done as soon as it is asked for, so no test waits on it.
  settle->settle_now = true;
  // Shared with the state: a test that drops the returned pointer still has its recorder in place,
  // and one that keeps it can read the jobs.
  l.state->life_cycle.settle = settle;
  return settle;
}

// A reply is a line that starts with "ok ", and rfind with position 0 tests just that start. The
// spawn's reply says settling although the recorder settles at once. The message is sent only
// after the child is live, and the agent's target must be locked on disk by the end.
TEST(SessionLaunchE2e, GuiSpawnThenGuiSendReachFakeClaude) {
  SESSION_IN_NETNS({
    SleLinked l;
    ASSERT_TRUE(l.start({l.first_agent("auto")}, false));
    SleAppServices services;
    const auto settle = sle_plugin_road(l, services);

    const std::string spawned = l.call("gui_spawn", R"({"projectId":"p1","agentId":"a1"})");
    ASSERT_EQ(spawned.rfind("ok ", 0), 0u) << spawned << "\n" << l.engine->stderr_text();
    EXPECT_NE(spawned.find(R"("settling":true)"), std::string::npos) << spawned;
    const auto jobs = settle->jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].working_dir, l.clone);
    EXPECT_EQ(jobs[0].project_folder, l.project);
    ASSERT_TRUE(testing_support::eventually([&] { return l.client->child_live_here("a1"); }, e2e::kWait))
        << l.engine->stderr_text();

    ASSERT_EQ(l.call("gui_send", R"({"agentId":"a1","content":"hello after the spawn","messageId":"m1"})"), "ok null");
    EXPECT_TRUE(testing_support::eventually(
        [&] {
          // With an error code, exists() reports a missing file as false instead of throwing, so
          // the poll simply goes on until the fake has made it. The text is searched as a part of
          // the record, since the message arrives wrapped in a longer line.
          std::error_code ec;
          return fs::exists(l.record_file, ec) &&
                 testing_support::slurp(l.record_file).find("hello after the spawn") != std::string::npos;
        },
        e2e::kWait))
        << l.engine->stderr_text();
    EXPECT_TRUE(l.on_disk("a1").target_locked);
  });
}

// The Claude theme reaches the agents launched after it: once the page has
// set the dark theme, `gui_spawn` starts fake_claude with the dark theme's
// variables.
TEST(SessionLaunchE2e, AGuiSpawnAfterTheDarkThemeGivesClaudeTheDarkVariables) {
  // The theme has to be set before the spawn, because a process gets its environment when it is
  // started. TMUX_TMPDIR points to a private directory, so tmux calls made meanwhile do not use
  // the user's socket directory.
  SESSION_IN_NETNS({
    SleLinked l;
    const testing_support::TempDir tmux_dir("vantory-tmux");
    const testing_support::EnvGuard tmux_tmpdir(testing_support::EnvGuard::Unprefixed{}, "TMUX_TMPDIR",
                                                tmux_dir.path().string());
    ASSERT_TRUE(l.start({l.first_agent("auto")}, false));
    SleAppServices services;
    sle_plugin_road(l, services);
    ASSERT_EQ(l.call("claude_set_theme", R"({"theme":"dark"})"), "ok null");

    const std::string spawned = l.call("gui_spawn", R"({"projectId":"p1","agentId":"a1"})");
    ASSERT_EQ(spawned.rfind("ok ", 0), 0u) << spawned << "\n" << l.engine->stderr_text();
    // the child's pid is recorded apart from its being live here: await both
    ASSERT_TRUE(testing_support::eventually(
        [&] { return l.client->child_live_here("a1") && l.client->child_pids.copy().contains("a1"); }, e2e::kWait))
        << l.engine->stderr_text();
    const auto pids = l.client->child_pids.copy();
    // until the child has exec'ed, its environment is the engine's
    std::string environ;
    EXPECT_TRUE(testing_support::eventually([&] {
      // Entries in /proc are ended by NUL and the first has nothing before it. The added newline
      // and the replacement put one on both sides of each entry: "A=1\0B=2\0" becomes
      // "\nA=1\nB=2\n". A search for "\nNAME=value\n" then matches whole entries only, the first
      // and last included.
      environ = "\n" + testing_support::slurp("/proc/" + std::to_string(pids.at("a1")) + "/environ");
      std::replace(environ.begin(), environ.end(), '\0', '\n');
      // Waits for the variable with whatever value it has. A wrong theme then fails in the check
      // below, with the environment printed, instead of running out the wait.
      return environ.find("\nVANTORY_THEME=") != std::string::npos;
    }, e2e::kWait)) << environ;
    EXPECT_NE(environ.find("\nVANTORY_THEME=dark\n"), std::string::npos) << environ;
    EXPECT_NE(environ.find("\nCOLORFGBG=15;0\n"), std::string::npos) << environ;
  });
}

// The provider settings on the plug-in's road: the installer the plug-in's
// setup puts in the life cycle writes the hooks script (0755) and its
// settings into the data directory, and Claude Code is started with those
// settings, and with --chrome as the user's Claude Code settings ask.
TEST(SessionLaunchE2e, AGuiSpawnWritesTheHooksAndStartsClaudeWithTheirSettings) {
  // The installer and the user's settings.json are both in place before the spawn, since the
  // launch reads them while it plans the command line. The mode is masked with 07777 to drop the
  // file type: a regular file's 0100755 becomes 0755, and a stray setuid or sticky bit would still
  // show.
  SESSION_IN_NETNS({
    SleLinked l;
    ASSERT_TRUE(l.start({l.first_agent("default")}, false));
    SleAppServices services;
    sle_plugin_road(l, services);
    l.state->life_cycle.hooks = std::make_shared<launch_prep::ClaudeHooksInstaller>(l.state->dirs());
    const auto data = kit::data_dir_path(l.state->dirs());
    ASSERT_TRUE(data) << data.error().describe();
    const fs::path script = *data / std::string(claude_hooks::kScriptName);
    const fs::path settings = *data / std::string(claude_hooks::kSettingsName);
    fs::create_directories(l.home.path() / ".claude");
    testing_support::spill(l.home.path() / ".claude" / "settings.json", R"({"claudeInChromeDefaultEnabled": true})");

    LogCapture logs;
    const std::string spawned = l.call("gui_spawn", R"({"projectId":"p1","agentId":"a1"})");
    ASSERT_EQ(spawned.rfind("ok ", 0), 0u) << spawned << "\n" << l.engine->stderr_text();
    EXPECT_TRUE(logs.matching("gui.hooks_unavailable").empty());
    EXPECT_EQ(testing_support::slurp(script), claude_hooks::script_text());
    struct stat st {};
    ASSERT_EQ(::stat(script.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(testing_support::slurp(settings), claude_hooks::hooks_settings_json(script.string()));

    ASSERT_TRUE(testing_support::eventually([&] { return l.client->child_live_here("a1"); }, e2e::kWait))
        << l.engine->stderr_text();
    std::vector<std::string> args;
    ASSERT_TRUE(testing_support::eventually(
        [&] {
          // Assigned to the variable outside the lambda, so the checks after the wait look at the
          // very list in which the flag was found.
          args = session_test::fake_claude_args(l.argv_file);
          return std::find(args.begin(), args.end(), "--settings") != args.end();
        },
        e2e::kWait))
        << testing_support::slurp(l.argv_file);
    const auto flag = std::find(args.begin(), args.end(), "--settings");
    ASSERT_NE(flag + 1, args.end());
    EXPECT_EQ(*(flag + 1), settings.string());
    EXPECT_NE(std::find(args.begin(), args.end(), "--chrome"), args.end()) << testing_support::slurp(l.argv_file);
    EXPECT_TRUE(logs.matching("claude_trust").empty());
  });
}

// A Muse agent's first `gui_spawn` through the dispatcher writes the
// profile of its mode into Muse's settings before the engine starts
// fake_muse, which then starts the session with that profile.
TEST(SessionLaunchE2e, AMuseAgentsFirstGuiSpawnWritesItsProfile) {
  // The variables are set before the rig starts its engine, which takes them over. With
  // XDG_CONFIG_HOME unset, Muse's settings are under .config in the test's HOME, where the test
  // looks for them. The mode "readOnly" is followed as ":read-only" through three places: the
  // settings file just before the launch, the same file after the spawn, and the session start
  // that fake_muse read.
  SESSION_IN_NETNS({
    using testing_support::EnvGuard;
    const EnvGuard key(EnvGuard::Unprefixed{}, "META_API_KEY", "test-key");
    const EnvGuard config(EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt);
    SleLinked l;
    workspace::Agent a = session_test::test_agent("a1", workspace::AgentKind::muse);
    a.clone_path = l.clone.string();
    a.permission_mode = "readOnly";
    ASSERT_TRUE(l.start({a}, false));
    SleAppServices services;
    const fs::path settings = l.home.path() / ".config" / "muse" / "settings.json";
    // The profile is in place before the engine is asked.
    sle_plugin_road(l, services,
                    [&] { EXPECT_NE(testing_support::slurp(settings).find(":read-only"), std::string::npos); });

    LogCapture logs;
    const std::string spawned = l.call("gui_spawn", R"({"projectId":"p1","agentId":"a1"})");
    ASSERT_EQ(spawned.rfind("ok ", 0), 0u) << spawned << "\n" << l.engine->stderr_text();
    EXPECT_EQ(logs.matching("INFO gui.muse_profile_seed agent=a1 posture=readOnly outcome=written").size(), 1u);
    EXPECT_EQ(logs.matching("INFO muse_config.write keys=permissions.default_profile created=true").size(), 1u);
    EXPECT_EQ(testing_support::slurp(settings),
              "{\n  \"schema_version\": 1,\n  \"permissions\": {\n    \"schema_version\": 1,\n    "
              "\"default_profile\": \":read-only\"\n  }\n}\n");
    EXPECT_TRUE(logs.matching("gui.muse_box_settings_unread").empty());

    ASSERT_TRUE(testing_support::eventually([&] { return l.client->child_live_here("a1"); }, e2e::kWait))
        << l.engine->stderr_text();
    ASSERT_TRUE(testing_support::eventually(
        [&] {
          // A live child may not have read its first request yet, so the test waits for the
          // session start to be recorded before it looks there for the permission profile.
          std::error_code ec;
          return fs::exists(l.muse_record, ec) &&
                 testing_support::slurp(l.muse_record).find("session/start") != std::string::npos;
        },
        e2e::kWait))
        << l.engine->stderr_text();
    EXPECT_NE(testing_support::slurp(l.muse_calls).find(R"({"args":["serve","--trust-workspace"],"cwd":")" +
                                                        l.clone.string() + "\""),
              std::string::npos)
        << testing_support::slurp(l.muse_calls);
    EXPECT_NE(testing_support::slurp(l.muse_record).find(R"("permissionProfile":":read-only")"), std::string::npos)
        << testing_support::slurp(l.muse_record);
  });
}

}  // namespace session_launch_e2e_test
