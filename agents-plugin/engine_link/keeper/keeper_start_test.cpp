// The local engine start against the real things: a network namespace of its
// own (the slot ports are fixed), a tmux server of its own (TMUX_TMPDIR), the
// built corrald as the bundle's vantory-engine.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/engine_link/corrald_client/supervise/probe_family.hpp"
#include "agents-plugin/engine_link/engine_install/install.hpp"
#include "agents-plugin/engine_link/engine_install/token.hpp"
#include "agents-plugin/engine_link/keeper/local_start.hpp"
#include "agents-plugin/engine_link/keeper/tmux_keeper.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "kit/capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/keeper_home.hpp"
#include "testing/netns.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/harness.hpp"

namespace keeper_start_test {

namespace {

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::in_own_netns;

// A home, a tmux server and a bundle of the test's own.
struct KeeperWorld : testing_support::KeeperHome {
  // Keeps the guards alive as long as the world, so the variables named in the constructor stay
  // unset through the whole test.
  std::vector<std::unique_ptr<EnvGuard>> knobs;

  KeeperWorld() : KeeperHome(VANTORY_CORRALD) {
    // Values from the surrounding shell would reach the engines started here and could change how
    // they behave.
    for (const char* knob : {"MAX_CLAUDE_PROCS", "MIN_MEM_FREE_PCT", "CORRALD_ABANDON_SECS", "LAYOUT_PHASE2_DELAY_MS"})
      knobs.push_back(std::make_unique<EnvGuard>(knob, std::nullopt));
    // These names are taken as written, which the Unprefixed tag selects.
    for (const char* knob : {"FAKE_CLAUDE_BIG_BYTES", "FAKE_CLAUDE_TRANSCRIPT"})
      knobs.push_back(std::make_unique<EnvGuard>(EnvGuard::Unprefixed{}, knob, std::nullopt));
  }

  // Options shared by the tests: nothing to resolve, the suite's usual wait, and a launchctl only
  // when the test hands one in. Tests change single fields afterwards.
  corrald_client::LocalStartOptions options(keeper::launchd::Launchctl* launchctl = nullptr) const {
    corrald_client::LocalStartOptions o;
    o.resolve_probes = [] {};
    o.answer_wait = e2e::kStartWait;
    o.launchctl = launchctl;
    // A fixed path that need not exist; the first test expects to find it again in the engine's
    // command line.
    o.launcher = fs::path("/opt/Vantory.app/Contents/MacOS/vantory");
    return o;
  }
  fs::path data_dir() const { return home.path() / ".config" / "vantory"; }
};

// Follows one start from several sides: the result, the session's command, the log, a client that
// connects with the token, and a second process that asks for the same engine.
TEST(KeeperStart, EmptySlotStartsTheTmuxKeeperAndAnswers) {
  KeeperWorld world;
  // Passed in only to prove that a tmux start never calls it; the check is at the end of the test.
  keeper::launchd::ScriptedLaunchctl launchctl;
  // The result carries a reason when the namespace is refused, and the test is then skipped. An
  // ASSERT inside the lambda leaves only the lambda, so the code after it still runs.
  const auto refused = in_own_netns([&] {
    // Taken before the start and kept, both to connect with and to search the log and the command
    // line for it.
    auto token = corrald_client::local_token(world.app);
    ASSERT_TRUE(token) << token.error().describe();
    // The shipped engine goes into the engines directory first, as a planning cycle does.
    engine::install::RunningBuildsFn none([] { return std::vector<std::string>{}; });
    // The installer is told that no build is running. It returns the installed copy's path, and
    // that copy, not the one in the bundle, is started.
    const fs::path binary = corrald_client::install_local_engine(world.app, world.bundle_engine, none);
    ASSERT_EQ(binary.parent_path(), world.data_dir() / "engines" / "channels" / "bin");

    // Capturing begins after the installation, so the counts below cover the start alone.
    testing_support::LogCapture logs;
    const auto started = corrald_client::start_local_engine(world.app, 3044, binary, world.options(&launchctl));
    ASSERT_TRUE(started) << started.error().reason << ": " << started.error().error;
    // This call launched the engine itself; `adopted` is for an engine of another install, as the
    // 3045 case of the next test shows.
    EXPECT_FALSE(started->adopted);

    // The session runs exactly the LaunchPlan's command line.
    const fs::path engines = world.data_dir() / "engines" / "channels";
    // The expected values are written out by hand and then put through the same
    // engine_command_line. The test therefore checks which values reach the command, not how that
    // function quotes them.
    corrald_client::CommandLineArgs args;
    args.binary = binary;
    args.port = 3044;
    args.token_file = world.data_dir() / "apps" / "agents" / "corrald-token";
    args.log_file = engines / "logs" / "engine.log";
    args.launcher = fs::path("/opt/Vantory.app/Contents/MacOS/vantory");
    args.engine_dir = engines;
    args.flavour = "channels";
    args.owner_claims = true;
    args.cache_dir = world.home.path() / ".cache" / "com.vantory" / "corrald-history";
    // The "=" makes tmux match the session name exactly; without it a mere prefix of another name
    // could match.
    const auto panes = testing_support::own_tmux({"list-panes", "-t", "=vantory-engine-channels-3044", "-F", "#{pane_start_command}"});
    ASSERT_TRUE(panes);
    EXPECT_EQ(*panes, "sh -c \"" + corrald_client::engine_command_line(args) + "\"\n");

    // Port 3044 is slot a, and the "-" says that no fallback led to tmux.
    EXPECT_EQ(logs.matching("INFO engine.keeper kind=tmux outcome=bootstrapped label=vantory-engine-channels-3044 slot=a reason=-").size(), 1u);
    const auto launched = logs.matching("INFO corrald.launched session=vantory-engine-channels-3044 keeper=tmux port=3044 token=present");
    EXPECT_EQ(launched.size(), 1u);
    // The token must stay out of the log and, just below, out of the command line, which process
    // listings show. The launch line says only that one is present.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(*token), std::string::npos) << line;
    EXPECT_EQ(panes->find(*token), std::string::npos);

    // The engine answers with the token: a welcome.
    auto ws = e2e::WsClient::connect(e2e::Endpoint{3044, {}}, *token);
    ASSERT_TRUE(ws) << ws.error();
    auto welcome = ws->hello();
    ASSERT_TRUE(welcome) << welcome.error();
    EXPECT_NE(welcome->find("\"type\":\"welcome\""), std::string::npos) << *welcome;
    ws->close();

    // A new application process finds it serving and starts nothing.
    const auto pane_pid = testing_support::own_tmux({"list-panes", "-t", "=vantory-engine-channels-3044", "-F", "#{pane_pid}"});
    // A separate program, so nothing remembered in this process can help it find the engine.
    auto child = spawn_gate::command(KEEPER_START_CHILD);
    child.args({"3044", binary.string()});
    subprocess::CaptureBudget budget;
    budget.timeout = std::chrono::seconds(60);
    auto second = subprocess::capture_until(child, std::nullopt, budget);
    ASSERT_TRUE(second);
    // Still 0 although the engine was already running: an engine of the same family is used
    // without counting as adopted.
    EXPECT_EQ(second->stdout_bytes, "ok adopted=0\n") << second->stderr_bytes;
    EXPECT_EQ(second->stderr_bytes.find("corrald.launched"), std::string::npos) << second->stderr_bytes;
    EXPECT_EQ(testing_support::own_tmux({"list-panes", "-t", "=vantory-engine-channels-3044", "-F", "#{pane_pid}"}), pane_pid);
  });
  // A GTEST_SKIP inside the lambda would leave only the lambda, so the skip has to happen out
  // here.
  if (refused) {
    GTEST_SKIP() << *refused;
  }
  // Nothing of the launchd path was touched: no call was made and no Library directory appeared.
  EXPECT_TRUE(launchctl.calls().empty());
  EXPECT_FALSE(fs::exists(world.home.path() / "Library"));
}

// Runs the cases in order in one world, each on the state the earlier ones left: the token file,
// the busy ports, PATH. Moving a case can break those after it.
TEST(KeeperStart, LinuxCases) {
  KeeperWorld world;
  struct Outcome {
    bool ok = false;
    bool adopted = false;
    std::string reason;
    // Matched as a part only, since the tmux error goes on with text that depends on the system.
    std::string error;  // a part of the error text
  };
  struct Case {
    const char* name;
    std::uint16_t port;
    std::function<std::optional<fs::path>()> setup;  // the binary to hand over
    std::chrono::milliseconds wait;
    Outcome want;
    const char* log;  // a line that must have been written
  };
  const auto token_file = world.data_dir() / "apps" / "agents" / "corrald-token";
  // Both are filled by a setup and must outlive it: the foreign engine has to serve while the
  // start runs, and the narrowed PATH has to hold until the last case lifts it.
  std::unique_ptr<e2e::Engine> other;
  std::unique_ptr<EnvGuard> no_tmux;
  const fs::path slow = world.home.path() / "slow-engine";
  const std::vector<Case> cases = {
      {"plain start off the slots", 3025,
       [&]() -> std::optional<fs::path> {
         // Creates the token file that this start and the following ones rely on. Port 3025 is no
         // slot, hence the "stable" session name in the expected log line.
         EXPECT_TRUE(corrald_client::local_token(world.app));
         return world.bundle_engine;
       },
       e2e::kStartWait, {true, false, "", ""}, "corrald.launched session=vantory-engine-stable-3025 keeper=tmux port=3025"},
      {"another install's engine is adopted", 3045,
       [&]() -> std::optional<fs::path> {
         e2e::EngineConfig cfg;
         cfg.listen = e2e::EngineConfig::Listen::none;
         cfg.args = {"--port", "3045"};
         // Another flavour than this build's, which makes the probe below report the listener as
         // foreign.
         cfg.env = {{"VANTORY_CORRALD_FLAVOR", "nightly"}};
         auto launched = e2e::Engine::launch(cfg);
         EXPECT_TRUE(launched);
         if (launched) other = std::move(*launched);
         // Waits until the other engine answers; a start made earlier could find the port still
         // empty and launch an engine of its own.
         EXPECT_TRUE(testing_support::eventually(
             [] { return corrald_client::probe_family(3045).kind == corrald_client::FamilyVerdict::Kind::foreign; },
             e2e::kStartWait));
         return world.bundle_engine;
       },
       e2e::kStartWait, {true, true, "", ""}, "WARN corrald.foreign_daemon port=3045 owner=nightly self=stable"},
      // the text names both places looked at: the given file and this program's folder
      {"no binary", 3044, []() -> std::optional<fs::path> { return fs::path("/nonexistent/vantory-engine"); },
       e2e::kStartWait,
       {false, false, "noBinary",
        "vantory-engine binary not found at /nonexistent/vantory-engine nor beside " +
            fs::read_symlink("/proc/self/exe").parent_path().string() +
            " (build it with `make build`: the build places it beside vantory)"},
       nullptr},
      {"blank token file", 3044,
       [&]() -> std::optional<fs::path> {
         // A file that holds only blanks is an error; it is not quietly replaced by a new token.
         testing_support::spill(token_file, " \n");
         return world.bundle_engine;
       },
       e2e::kStartWait, {false, false, "noToken", "corrald token file unreadable: corrald token file is empty"}, nullptr},
      {"tmux missing", 3044,
       [&]() -> std::optional<fs::path> {
         ::unlink(token_file.c_str());
         // Makes a new token, as the case before left a blank file that would fail this start
         // before it reached tmux.
         EXPECT_TRUE(corrald_client::local_token(world.app));
         // Points PATH at a directory this test never creates, so no tmux can be found.
         no_tmux = std::make_unique<EnvGuard>(EnvGuard::Unprefixed{}, "PATH", (world.home.path() / "empty").string());
         return world.bundle_engine;
       },
       e2e::kStartWait, {false, false, "launchFailed", "launch vantory-engine in tmux: "}, nullptr},
      {"engine that never answers", 3044,
       [&]() -> std::optional<fs::path> {
         // Gives PATH back first; this case needs the real tmux, and its script needs sleep.
         no_tmux.reset();
         // A process that stays alive but never opens the port, so the start succeeds in tmux and
         // fails only in the wait for an answer. It ends by itself after 30 seconds.
         testing_support::spill(slow, "#!/bin/sh\nexec sleep 30\n");
         ::chmod(slow.c_str(), 0755);
         return slow;
       },
       std::chrono::milliseconds(1000), {false, false, "notAnswering", "vantory-engine did not answer /health within 1s"},
       "corrald.launched session=vantory-engine-channels-3044"},
  };
  const auto refused = in_own_netns([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Runs before the log capture, so lines written by the setup are not counted.
      const auto binary = c.setup();
      testing_support::LogCapture logs;
      auto options = world.options();
      options.answer_wait = c.wait;
      const auto result = corrald_client::start_local_engine(world.app, c.port, binary, options);
      // Stops at the first wrong outcome, because the later cases build on the state this one
      // should have left.
      ASSERT_EQ(result.has_value(), c.want.ok) << (result ? "" : result.error().reason + ": " + result.error().error);
      if (result) {
        EXPECT_EQ(result->adopted, c.want.adopted);
      } else {
        EXPECT_EQ(result.error().reason, c.want.reason);
        EXPECT_NE(result.error().error.find(c.want.error), std::string::npos) << result.error().error;
      }
      if (c.log != nullptr) {
        EXPECT_EQ(logs.matching(c.log).size(), 1u);
      }
    }
    // The plain engine's output went to the application's own log.
    EXPECT_TRUE(testing_support::eventually(
        [&] { return !testing_support::slurp(world.home.path() / ".config" / "com.vantory" / "logs" / "vantory.log").empty(); },
        e2e::kWait));
    // Ends the nightly engine while still inside the namespace it was launched in.
    other.reset();
  });
  if (refused) {
    GTEST_SKIP() << *refused;
  }
}

// Another user's listener on slot a that claims to be the family's engine is
// no engine of ours: slot a is Foreign and the plan takes slot b; our own
// engine's listener passes the same check.
TEST(KeeperStart, AnotherUsersListenerIsForeign) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  KeeperWorld world;
  const auto refused = in_own_netns([&] {
    // Takes slot a's port under another user before anything of this user listens there.
    auto impostor = testing_support::start_impostor_listener(3044);
    ASSERT_TRUE(impostor);
    // probe_family goes by the answer alone and says ours. The probe_port result below also tells
    // whose listener it is, and there the two part.
    ASSERT_TRUE(testing_support::eventually(
        [] { return corrald_client::probe_family(3044).kind == corrald_client::FamilyVerdict::Kind::ours; },
        e2e::kWait));

    const auto probe_a = corrald_client::probe_port(3044);
    EXPECT_TRUE(probe_a.health);
    EXPECT_FALSE(probe_a.listener_ours);
    // Both slots are classified against the same local build, so the labels differ only because of
    // what was found on the ports.
    corrald_client::LocalBuild build;
    build.app_build = 1;
    const auto a = corrald_client::classify_slot(3044, true, probe_a, build, false);
    const auto b = corrald_client::classify_slot(3045, true, corrald_client::probe_port(3045), build, false);
    EXPECT_EQ(a.label(), "foreign");
    EXPECT_EQ(b.label(), "empty");
    const auto plan = corrald_client::plan_slots(a, b, {});
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->primary, 3045);
    // The foreign slot is left out altogether: it is neither the primary nor listed as an older
    // engine of this family.
    EXPECT_TRUE(plan->legacy.empty());
    ::kill(impostor->pid, SIGKILL);
    (void)spawn_gate::reap(impostor->pid);

    // Our own engine's listener is ours.
    e2e::EngineConfig cfg;
    // The port is given as an argument instead of by the harness. Slot b is free, since the plan
    // above was only computed and nothing was started.
    cfg.listen = e2e::EngineConfig::Listen::none;
    cfg.args = {"--port", "3045"};
    // The channels flavour makes the verdict ours, where "nightly" gave foreign in the cases
    // above.
    cfg.env = {{"VANTORY_CORRALD_FLAVOR", "channels"}};
    auto own = e2e::Engine::launch(cfg);
    ASSERT_TRUE(own);
    ASSERT_TRUE(testing_support::eventually(
        [] { return corrald_client::probe_family(3045).kind == corrald_client::FamilyVerdict::Kind::ours; },
        e2e::kStartWait));
    EXPECT_TRUE(corrald_client::probe_port(3045).listener_ours);
  });
  if (refused) {
    GTEST_SKIP() << *refused;
  }
}

// Launchd mode with a scripted launchctl: an unwritable agents directory
// falls back to the tmux keeper; a job that keeps exiting trips the guard
// after five failed starts, and the sixth start runs no launchctl at all.
TEST(KeeperStart, LaunchdModeScripted) {
  // Two parts share the guard and the options: first the fallback to tmux, then the job that keeps
  // exiting. The second replaces only the launchctl and the wait.
  KeeperWorld world;
  const auto refused = in_own_netns([&] {
    ASSERT_TRUE(corrald_client::local_token(world.app));
    // A plain file where a directory is needed makes creating LaunchAgents fail for root too,
    // which permission bits would not.
    testing_support::spill(world.home.path() / "Library", "not a directory");
    // Answers every call with code 113 and "not found", so the job's label is never seen as
    // loaded.
    keeper::launchd::ScriptedLaunchctl not_loaded(
        [](const std::vector<std::string>&) { return keeper::launchd::LaunchctlOutput{"", "not found", 113}; });
    // One guard for all starts of this test; it must outlive them, because the failed starts are
    // counted across calls.
    keeper::CrashLoopGuard guard;
    auto options = world.options(&not_loaded);
    // Set by hand, so the launchd path is taken whatever the environment of the test says.
    options.mode = keeper::KeeperMode::launchd;
    options.guard = &guard;
    options.agents_dir = world.home.path() / "Library" / "LaunchAgents";
    std::vector<std::pair<std::string, std::optional<std::string>>> notes;
    // Records which keeper each start reports and why it fell back; exactly one entry is expected
    // after the first start.
    options.note_start = [&](std::string_view keeper, const std::optional<std::string>& fallback) {
      notes.emplace_back(std::string(keeper), fallback);
    };
    testing_support::LogCapture logs;
    const auto started = corrald_client::start_local_engine(world.app, 3044, world.bundle_engine, options);
    ASSERT_TRUE(started) << started.error().reason << ": " << started.error().error;
    EXPECT_EQ(logs.matching("WARN engine.keeper kind=tmux outcome=fallback reason=plistUnwritable err=create "
                            "LaunchAgents: not a directory").size(), 1u);
    EXPECT_EQ(logs.matching("INFO engine.keeper_env path_entries=").size(), 1u);
    EXPECT_EQ(notes, (decltype(notes){{"tmux", std::string("plistUnwritable")}}));
    EXPECT_TRUE(testing_support::own_tmux({"has-session", "-t", "=vantory-engine-channels-3044"}));
    (void)testing_support::own_tmux({"kill-server"});
    // The engine has to be gone before the next part, or the starts below would find it serving on
    // 3044 and never turn to launchctl.
    ASSERT_TRUE(testing_support::eventually(
        [] { return corrald_client::probe_family(3044).kind == corrald_client::FamilyVerdict::Kind::nobody; },
        e2e::kWait));

    // The job is loaded with our binary but keeps exiting non-zero.
    const std::string program = world.bundle_engine.string();
    // "print" shows a job that runs this very binary, is waiting and last exited non-zero. Every
    // other command succeeds with no output.
    keeper::launchd::ScriptedLaunchctl exiting([&](const std::vector<std::string>& args) {
      if (args[0] == "print") {
        return keeper::launchd::LaunchctlOutput{"\tprogram = " + program + "\n\tstate = waiting\n\tlast exit code = 78\n", "", 0};
      }
      return keeper::launchd::LaunchctlOutput{"", "", 0};
    });
    // With the blocking file gone, the LaunchAgents directory can be created and the starts stay
    // on the launchd path.
    fs::remove(world.home.path() / "Library");
    options.launchctl = &exiting;
    // Nothing will ever answer, so a short wait keeps the five starts to about a second of
    // waiting.
    options.answer_wait = std::chrono::milliseconds(200);
    // All five report the missing answer, the fifth included: the guard refuses only the start
    // after it.
    for (int i = 0; i < 5; ++i) {
      const auto failed = corrald_client::start_local_engine(world.app, 3044, world.bundle_engine, options);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().reason, "notAnswering");
    }
    // Taken after the fifth start; the same count after the sixth proves that the refusal came
    // before any launchctl run.
    const std::size_t calls = exiting.calls().size();
    const auto sixth = corrald_client::start_local_engine(world.app, 3044, world.bundle_engine, options);
    ASSERT_FALSE(sixth);
    EXPECT_EQ(sixth.error().reason, "engineCrashLoop");
    EXPECT_EQ(sixth.error().error,
              "the engine on com.vantory.engine.channels.a keeps exiting; not bootstrapping it again until the app restarts");
    EXPECT_EQ(exiting.calls().size(), calls);
  });
  if (refused) {
    GTEST_SKIP() << *refused;
  }
}

// The tmux keeper alone (no port is used): a second start of a slot replaces
// its session; a tmux that fails is named in the error.
TEST(TmuxKeeper, SecondStartReplacesTheSession) {
  KeeperWorld world;
  const fs::path engine = world.home.path() / "idle-engine";
  // The script must keep running, since a tmux session ends with its command and there would be
  // nothing left to replace. It ignores its arguments, so the missing token file does not matter.
  testing_support::spill(engine, "#!/bin/sh\nexec sleep 600\n");
  ::chmod(engine.c_str(), 0755);
  const auto conf = corrald_client::engine_tmux_conf(world.app);
  ASSERT_TRUE(conf) << conf.error();
  // Port 3045 makes this a plan for slot b, which names the session vantory-engine-channels-3045.
  const auto launch = corrald_client::launch_plan_for(keeper::KeeperMode::tmux, std::nullopt, 3045, engine,
                                                    world.home.path() / "token", std::nullopt,
                                                    world.data_dir() / "engines" / "channels", {}, std::nullopt);
  keeper::tmux::TmuxKeeper tmux_keeper(*conf);
  ASSERT_TRUE(tmux_keeper.start(launch));
  const auto first = testing_support::own_tmux({"list-panes", "-t", "=vantory-engine-channels-3045", "-F", "#{pane_pid}"});
  ASSERT_TRUE(first);
  ASSERT_TRUE(tmux_keeper.start(launch));
  // The whole list is compared, so a second session left beside the first would fail here.
  EXPECT_EQ(testing_support::own_tmux({"list-sessions", "-F", "#{session_name}"}), "vantory-engine-channels-3045\n");
  // Another pane process shows that the session was replaced and not just kept.
  EXPECT_NE(testing_support::own_tmux({"list-panes", "-t", "=vantory-engine-channels-3045", "-F", "#{pane_pid}"}), first);
  // The test never made this directory, so it came with the plan or the start.
  EXPECT_TRUE(fs::is_directory(world.data_dir() / "engines" / "channels" / "logs"));

  // A tmux that exits 1.
  const fs::path bin = world.home.path() / "fake-bin";
  fs::create_directories(bin);
  testing_support::spill(bin / "tmux", "#!/bin/sh\nexit 1\n");
  ::chmod((bin / "tmux").c_str(), 0755);
  {
    // The fake tmux comes first on PATH; the system folders stay for the tools that a script may
    // need. The guard ends with the block.
    EnvGuard path(EnvGuard::Unprefixed{}, "PATH", bin.string() + ":/usr/bin:/bin");
    auto slot_a_launch = launch;
    // Port and slot flag are changed together so the copied plan stays consistent; the session
    // name in the error follows the port.
    slot_a_launch.port = 3044;
    slot_a_launch.slot_b = false;
    const auto failed = tmux_keeper.start(slot_a_launch);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().printed(), "Failed(\"tmux new-session for vantory-engine-channels-3044 exited non-zero\")");
  }
}

}  // namespace

}  // namespace keeper_start_test
