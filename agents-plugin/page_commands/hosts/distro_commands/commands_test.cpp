// The distribution and first-run commands through the plug-in's dispatcher
// with a recording application as the page, in a HOME of the test's own: as
// this build answers them (the real runner, not Windows), and on the wsl.exe
// stand-in as a Windows build would reach WSL.
#include "agents-plugin/page_commands/hosts/distro_commands/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/engine_link/distro_removal/engine_store_fixture.hpp"
#include "agents-plugin/hosts_and_terminals/distro/standin.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "agents-plugin/workspace_store/app_store/cutover.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "kit/capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"

namespace distro_commands_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using agents_plugin::AppState;
using distro_test::Standin;
using testing_support::EnvGuard;

// These commands share one expected answer on a build without WSL, so the loop below can run them
// all with the same argument object and one comparison.
const std::vector<std::string> kFirstRun = {"wsl_enable_begin",         "firstrun_arm_runonce",
                                            "firstrun_restart_now",     "distro_git_setup",
                                            "distro_claude_login_begin", "distro_claude_login_status",
                                            "claude_subset_sync"};

// One test's surroundings. Members are destroyed in reverse order of declaration, so this handle
// on the state is released before the app, the environment guards and the home directory.
struct World {
  testing_support::OwnHome home;
  EnvGuard config{EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt};
  EnvGuard data{EnvGuard::Unprefixed{}, "XDG_DATA_HOME", std::nullopt};
  EnvGuard local{EnvGuard::Unprefixed{}, "LOCALAPPDATA", std::nullopt};
  testing_support::RecordingApp app;
  std::shared_ptr<AppState> state;

  // With `managed` false the application holds no plug-in state and `state` stays null; such a
  // test may only go through `call`.
  explicit World(bool managed = true) {
    if (managed) {
      state = AppState::make(app);
      app.manage(state);
    }
  }
  // set_factory replaces the pieces for the whole process. Putting the real ones back here keeps
  // one test's lambdas, which capture its world, from being used by the next test.
  ~World() { distro_commands::set_factory(distro_commands::real_factory()); }

  // Sends one command the way the page does and returns the raw answer text. Refusals get the
  // prefix "error: ", so a single string comparison checks both the kind of answer and its
  // wording. Successful answers stay JSON, which is why a plain word comes back with its quotes.
  std::string call(const std::string& command, const std::string& args = "{}") {
    auto c = testing_support::make_call("plugin:agents|" + command, args);
    EXPECT_TRUE(gui::dispatch(app, c.invocation)) << command;
    // Some commands answer later from another thread, so the box is waited on; a lost answer ends
    // as a failed comparison instead of a hang.
    const auto answer = c.box->wait(60s);
    if (!answer) return "<no answer>";
    return answer->kind == testing_support::Answer::Kind::Error ? "error: " + answer->text : answer->text;
  }
  // Payloads in the order they were emitted. An event without a payload becomes an empty string,
  // so it still shows up as an extra entry.
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (const auto& e : app.emitted())
      if (e.event == "distro://progress") out.push_back(e.payload.value_or(""));
    return out;
  }
  // Every file under HOME.
  std::vector<std::string> files() const {
    // Directories are listed along with files, so even an empty folder left behind makes two
    // listings differ.
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home.path())) out.push_back(e.path().string());
    return out;
  }
};

// Polls the process-wide phase until it is empty, which means no creation is running; returns
// false when the limit passes first. The creation thread writes the phase, hence the lock. Wait on
// this before reading the full progress or letting the world go, because the thread still reports
// through its app.
bool creation_ends(std::chrono::milliseconds limit) {
  return testing_support::eventually([] {
    auto& p = distro::IN_PROGRESS();
    std::lock_guard lock(p.mutex);
    return !p.phase.has_value();
  }, limit);
}

// ---- this build: the real runner, not Windows ---------------------------------------

TEST(DistroCommandsHere, EveryCommandAnswersWithoutWsl) {
  World w;
  testing_support::LogCapture log;
  testing_support::KitLogCapture kit_log;
  // A missing WSL is a normal status and comes back as JSON, while create and remove report the
  // same condition as an error.
  EXPECT_EQ(w.call("distro_status"), R"({"state":"wslMissing","distro":"Vantory"})");
  EXPECT_EQ(w.call("distro_create"), "error: wslMissing");
  EXPECT_EQ(w.call("distro_remove", R"({"confirm":"Vantory"})"), "error: wslMissing");
  // The confirmation is compared with exact case and before WSL is looked for: the lower-case name
  // gives confirmMismatch here, not wslMissing.
  EXPECT_EQ(w.call("distro_remove", R"({"confirm":"vantory"})"), "error: confirmMismatch");
  // rfind from position 0 is a prefix test; the wording after the prefix is left open.
  EXPECT_EQ(w.call("distro_remove", "{}").rfind("error: invalid args `confirm` for command `distro_remove`", 0), 0u);
  EXPECT_EQ(w.call("distro_presence"), R"("unknown")");
  EXPECT_TRUE(w.progress().empty());
  EXPECT_EQ(w.state->cutover().last_outcome, std::nullopt) << "the store is not switched";

  auto f = distro_commands::real_factory();
  // Only the readiness check is replaced, yet the answer turns from unknown to present: a ready
  // engine is proof enough without a working runner.
  f.engine_ready = [](AppState&) { return true; };
  distro_commands::set_factory(f);
  EXPECT_EQ(w.call("distro_presence"), R"("present")");
  EXPECT_TRUE(log.lines().empty());
}

TEST(DistroCommandsHere, FirstRunCommandsAnswerWslMissingAndLeaveNothing) {
  World w;
  // Taken after the world is built, so files made by setting it up do not count as left by a
  // command.
  const auto before = w.files();
  testing_support::LogCapture log;
  testing_support::KitLogCapture kit_log;
  // The second round shows that a first call leaves nothing behind that changes a later answer.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& command : kFirstRun) {
      // The unknown member must be ignored: none of these commands may answer with an argument
      // error before wslMissing.
      EXPECT_EQ(w.call(command, R"({"ignored":1})"), "error: wslMissing") << command;
      EXPECT_TRUE(subprocess::in_flight_groups().empty()) << command;
    }
  }
  EXPECT_EQ(w.files(), before);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(kit_log.lines().empty());
  EXPECT_TRUE(w.app.emitted().empty());
}

TEST(DistroCommandsHere, SignInNeedsThePluginState) {
  World w(false);
  // The sign-in command looks up the plug-in state first, so its absence hides the missing WSL.
  // Git setup, called next in the same world, gets as far as wslMissing.
  EXPECT_EQ(w.call("distro_claude_login_begin"),
            "error: state not managed for field `state` on command `distro_claude_login_begin`");
  EXPECT_EQ(w.call("distro_git_setup"), "error: wslMissing");
}

// The distribution gets the hosts' provision script: the push key under the
// user's home, its public half reported back.
TEST(DistroCommandsHere, TheDistributionIsProvisionedWithTheHostsScript) {
  // The script is only built and searched as text; nothing runs it.
  const std::string script =
      distro_commands::real_factory().create.provision_script("/home/u/.ssh/id_vantory-stable", "vantory-stable-distro");
  EXPECT_NE(script.find("VANTORY_PROVISION_PUBKEY="), std::string::npos) << script;
  EXPECT_NE(script.find("/home/u/.ssh/id_vantory-stable"), std::string::npos);
  EXPECT_NE(script.find("vantory-stable-distro"), std::string::npos);
}

// ---- on the stand-in, as a Windows build ---------------------------------------------

struct StandinWorld : World {
  Standin s{VANTORY_WSL_STANDIN};
  StandinWorld() {
    // Starts from the real pieces and replaces the runner, the environment and the keeper, so the
    // undo, the readiness check and the creation options stay real. The lambdas capture `this`, so
    // the world must not be moved or copied.
    auto f = distro_commands::real_factory();
    f.runner = [this] { return s.runner(); };
    f.env = [this] { return s.env(); };
    // A keeper that does nothing, so that a removal can run in full without touching a scheduled
    // task of the machine.
    f.keeper = [] {
      struct None final : distro::RemovalKeeper {
        void remove_task() override {}
      };
      return std::make_unique<None>();
    };
    distro_commands::set_factory(f);
  }
};

TEST(DistroCommandsStandin, CreateStartsOneCreationAndReportsItsProgress) {
  StandinWorld w;
  EXPECT_EQ(w.call("distro_status"), R"({"state":"absent","distro":"Vantory"})");
  const std::string first = w.call("distro_create");
  const std::string second = w.call("distro_create");
  EXPECT_EQ(first, R"({"state":"creating","distro":"Vantory"})");
  // The second call races the creation thread, which may already have moved on to the next phase,
  // so both phases are accepted.
  EXPECT_TRUE(second == R"({"state":"creating","distro":"Vantory"})" ||
              second == R"({"state":"provisioning","distro":"Vantory"})")
      << second;
  ASSERT_TRUE(creation_ends(60s));
  EXPECT_EQ(w.progress(), (std::vector<std::string>{R"({"step":"install","pct":10})", R"({"step":"user","pct":40})",
                                                    R"({"step":"provision","pct":60})", R"({"step":"marker","pct":90})",
                                                    R"({"step":"ready","pct":100})"}));
  const std::string calls = w.s.calls();
  // Equal first and last positions mean the text does not occur twice, so the second call started
  // no installation of its own.
  EXPECT_EQ(calls.find("--install"), calls.rfind("--install")) << "one creation";
  EXPECT_EQ(w.call("distro_status"),
            R"({"state":"ready","distro":"Vantory","revision":2,"generation":"2","user":"build_admin"})");
}

TEST(DistroCommandsStandin, StatusDuringACreationIsItsPhaseWithoutWsl) {
  StandinWorld w;
  {
    // Sets the phase by hand, with no thread behind it, so the test holds the creation at a known
    // point for as long as it needs.
    std::lock_guard lock(distro::IN_PROGRESS().mutex);
    distro::IN_PROGRESS().phase = "provisioning";
  }
  EXPECT_EQ(w.call("distro_status"), R"({"state":"provisioning","distro":"Vantory"})");
  EXPECT_EQ(w.call("distro_create"), R"({"state":"provisioning","distro":"Vantory"})");
  {
    // The phase outlives this test. Left set, it would make later tests see a creation that never
    // ends.
    std::lock_guard lock(distro::IN_PROGRESS().mutex);
    distro::IN_PROGRESS().phase.reset();
  }
  EXPECT_EQ(w.s.calls().find("-d Vantory"), std::string::npos) << "status asked nothing of the distribution";
}

TEST(DistroCommandsStandin, AFailedCreationSendsNoFailureAndTheStatusShowsWhere) {
  StandinWorld w;
  // Installation succeeds and the user step fails, so progress stops at 40 with no event for the
  // failure. The page learns of it by asking for the status, which names the step as the reason.
  w.s.fail("useradd");
  EXPECT_EQ(w.call("distro_create"), R"({"state":"creating","distro":"Vantory"})");
  ASSERT_TRUE(creation_ends(60s));
  EXPECT_EQ(w.progress(), (std::vector<std::string>{R"({"step":"install","pct":10})", R"({"step":"user","pct":40})"}));
  EXPECT_EQ(w.call("distro_status"), R"({"state":"broken","distro":"Vantory","reason":"userSetup"})");
  // A refused preflight is the refusal's text, and no thread starts.
  StandinWorld small;
  // Building `small` replaced the factory of `w`, so this copy carries the runner and keeper of
  // `small`; only the environment is changed.
  auto f = distro_commands::factory();
  f.env = [&small] {
    auto e = small.s.env();
    // Reported back as free_mb=100, below the needed 3072, so the creation is refused before a
    // phase is set.
    e.free_space = 100;
    return e;
  };
  distro_commands::set_factory(f);
  EXPECT_EQ(small.call("distro_create"), "error: insufficientDisk needed_mb=3072 free_mb=100");
  EXPECT_EQ(distro::current_phase(), std::nullopt);
}

TEST(DistroCommandsStandin, RemoveConfirmsThenRemovesAndSwitchesTheStore) {
  StandinWorld w;
  w.s.seed("Vantory", distro::record_json({1, 2, "2", 5, "Ubuntu-24.04"}));
  // A mismatch must stop everything: the next two checks find the store not switched and the
  // distribution's directory still there.
  EXPECT_EQ(w.call("distro_remove", R"({"confirm":"vantory"})"), "error: confirmMismatch");
  EXPECT_EQ(w.state->cutover().last_outcome, std::nullopt);
  EXPECT_TRUE(fs::exists(w.s.root("Vantory")));
  // No stamped workspace: nothing to hand back; the distribution goes and the store switches.
  EXPECT_EQ(w.call("distro_remove", R"({"confirm":"Vantory"})"), R"({"state":"absent","distro":"Vantory"})");
  EXPECT_FALSE(fs::exists(w.s.root("Vantory")));
  ASSERT_TRUE(w.state->cutover().last_outcome);
  EXPECT_EQ(w.state->cutover().last_outcome->reason, "distroRemoved");
}

TEST(DistroCommandsStandin, RemoveBringsTheEnginesWorkspaceHome) {
  StandinWorld w;
  w.s.seed("Vantory", distro::record_json({1, 2, "2", 5, "Ubuntu-24.04"}), "dev");
  const auto store = distro_test::put_engine_store(w.s, "Vantory", "dev", w.state->workspace_file());
  EXPECT_EQ(w.call("distro_remove", R"({"confirm":"Vantory"})"), R"({"state":"absent","distro":"Vantory"})");
  // The workspace file must hold exactly the bytes the engine exported, so the engine's data is
  // home once the distribution is gone.
  EXPECT_EQ(w.s.read(w.state->workspace_file()), store.exported);
  ASSERT_TRUE(w.state->cutover().last_outcome);
  EXPECT_EQ(w.state->cutover().last_outcome->reason, "distroRemoved");
}

TEST(DistroCommandsStandin, AnUnregisterFailureIsUndoneOrWhenTheUndoFailsStillSwitchesTheStore) {
  // Both rounds fail at unregister, after the workspace was brought home. With a working undo the
  // stamped file returns and the store is not switched. With a failing undo the exported file
  // stays, so the store switches although the distribution still exists, and the error has its own
  // name.
  for (const bool undo_fails : {false, true}) {
    SCOPED_TRACE(undo_fails);
    StandinWorld w;
    w.s.seed("Vantory", distro::record_json({1, 2, "2", 5, "Ubuntu-24.04"}), "dev");
    w.s.fail("unregister");
    const auto store = distro_test::put_engine_store(w.s, "Vantory", "dev", w.state->workspace_file());
    if (undo_fails) {
      auto f = distro_commands::factory();
      // Returns an error without touching the file, which leaves the exported workspace in place
      // for the check below.
      f.undo = [](const store::rehome::Kept&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("the kept stamped copy is unreadable"));
      };
      distro_commands::set_factory(f);
    }
    EXPECT_EQ(w.call("distro_remove", R"({"confirm":"Vantory"})"),
              undo_fails ? "error: unregisterFailedCatalogHome" : "error: unregisterFailed");
    EXPECT_TRUE(fs::exists(w.s.root("Vantory")));
    EXPECT_EQ(w.s.read(w.state->workspace_file()), undo_fails ? store.exported : store.stamped);
    if (undo_fails) {
      ASSERT_TRUE(w.state->cutover().last_outcome);
      EXPECT_EQ(w.state->cutover().last_outcome->reason, "distroRemoved");
    } else {
      EXPECT_EQ(w.state->cutover().last_outcome, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace distro_commands_test
