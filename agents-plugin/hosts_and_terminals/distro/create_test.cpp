// Creation against the wsl.exe stand-in: the install and provisioning steps
// and their progress, each stage's failure, upgrades, the test switch, the
// lock between processes, and the creation thread with its phase.
#include "agents-plugin/hosts_and_terminals/distro/create.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/hosts_and_terminals/distro/standin.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/flock_holder.hpp"

namespace distro_create_test {

namespace {

using namespace std::chrono_literals;
using distro_test::Standin;

// The generation is the revision written as text, so record_of(2, t) carries "2", the value of
// kGeneration. The result is the exact byte string of record_json, which lets tests seed it and
// also compare it with the file a creation wrote.
std::string record_of(std::uint64_t revision, std::uint64_t created) {
  return distro::record_json({1, revision, std::to_string(revision), created, "Ubuntu-24.04"});
}

// Collects progress as "step percent" strings, for example "install 10", with "-" in place of a
// missing percentage. The sink captures this object by pointer, so a Steps has to outlive the
// creation it is handed to.
struct Steps {
  std::mutex mutex;
  std::vector<std::string> seen;
  distro::ProgressSink sink() {
    return [this](std::string_view step, std::optional<std::uint8_t> pct) {
      std::lock_guard lock(mutex);
      seen.push_back(std::string(step) + " " + (pct ? std::to_string(*pct) : "-"));
    };
  }
};

TEST(DistroCreate, LinuxUserNames) {
  // The pairs pin the edge cases. The two bytes of a non-ASCII letter give one "_", runs of "_"
  // shrink to one, and leading digits go, so "9lives" gives "lives". The 31 letters plus "_b" are
  // cut at 32 characters, which leaves a trailing "_" that is dropped too, hence 31 letters. Names
  // with nothing usable left fall back to "user".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Build Admin", "build_admin"},
      {"\xc3\x89lodie", "_lodie"},
      {"__x", "_x"},
      {"12345", "user"},
      {"", "user"},
      {"9lives", "lives"},
      {"a.b-c", "a_b-c"},
      {"name___", "name"},
      {std::string(40, 'Q'), std::string(32, 'q')},
      {std::string(31, 'a') + "_b", std::string(31, 'a')},
      {"\xe6\x97\xa5\xe6\x9c\xac", "user"},
  };
  for (const auto& [windows, linux_name] : cases) EXPECT_EQ(distro::linux_user_name(windows), linux_name) << windows;
}

TEST(DistroCreate, FromAbsentInstallsProvisionsAndLeavesTheRecordAndNoMarker) {
  Standin s(VANTORY_WSL_STANDIN);
  testing_support::LogCapture log;
  auto runner = s.runner();
  Steps steps;
  const auto result = distro::create_for(*runner, s.env(), steps.sink());
  ASSERT_TRUE(result) << result.error().code;
  EXPECT_EQ(result->state, "ready") << result->reason.value_or("");
  EXPECT_EQ(result->revision, 2u);
  EXPECT_EQ(result->user, "build_admin");
  // The whole sequence is compared, so an added, missing or reordered step fails here, as does a
  // changed percentage.
  EXPECT_EQ(steps.seen, (std::vector<std::string>{"install 10", "user 40", "provision 60", "marker 90", "ready 100"}));
  EXPECT_EQ(s.read(s.root("Vantory") / "etc/vantory/distro.json"), record_of(2, 1'700'000'000'000));
  // The marker has to be gone once the record exists, while the lock file stays on disk: it is the
  // lock on it that is released, not the file that is removed.
  EXPECT_FALSE(std::filesystem::exists(distro::creation_marker(s.base(), "Vantory")));
  EXPECT_TRUE(std::filesystem::exists(distro::lock_file(s.env())));
  EXPECT_TRUE(std::filesystem::is_directory(distro::install_location(s.env(), "Vantory")));
  EXPECT_EQ(s.read(s.root("Vantory") / "etc/wsl.conf"),
            "[boot]\nsystemd=true\n[interop]\nappendWindowsPath=false\n[user]\ndefault=build_admin\n");
  EXPECT_NE(s.read(s.root("Vantory") / "etc/sudoers.d/90-vantory").find("build_admin ALL=(ALL) NOPASSWD:ALL"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(s.root("Vantory") / "usr/local/bin/claude"));
  const std::string calls = s.calls();
  EXPECT_NE(calls.find("--install Ubuntu-24.04 --name Vantory --location " +
                       distro::install_location(s.env(), "Vantory").string() + " --web-download --no-launch"),
            std::string::npos);
  EXPECT_NE(calls.find("--manage Vantory --set-default-user build_admin"), std::string::npos);
  EXPECT_NE(calls.find("--terminate Vantory"), std::string::npos);
  EXPECT_EQ(log.matching("INFO distro.provision revision=2 outcome=ok").size(), 1u);
  EXPECT_EQ(log.matching("INFO distro.create outcome=ok dur_ms=").size(), 1u);

  // Again: nothing to do.
  Steps again;
  // The record now holds the current revision, so the second call returns ready without reporting
  // a single step.
  EXPECT_EQ(distro::create_for(*runner, s.env(), again.sink())->state, "ready");
  EXPECT_TRUE(again.seen.empty());
}

TEST(DistroCreate, EachStageFailureIsABrokenStatusAndTheMarkerSaysWhere) {
  struct Case {
    const char* fail;
    std::string reason;
    std::string marker;  // the marker's content afterwards
    std::vector<std::string> steps;
  };
  // Each row lists the steps reported up to and including the failing one. A failed install leaves
  // the marker at "1", which is no stage word; marker_stage would read it as "provision", but
  // status_for doesn't get that far because the distribution is not listed. The later stages leave
  // their own word, which is also the reason reported.
  const std::vector<Case> cases = {
      {"install", "install", "1\n", {"install 10"}},
      {"useradd", "userSetup", "userSetup\n", {"install 10", "user 40"}},
      {"provision", "claudeInstall", "claudeInstall\n", {"install 10", "user 40", "provision 60"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    Standin s(VANTORY_WSL_STANDIN);
    s.fail(c.fail);
    testing_support::LogCapture log;
    auto runner = s.runner();
    Steps steps;
    const auto result = distro::create_for(*runner, s.env(), steps.sink());
    // A stage that fails is still a value, a status with state "broken". The error side of the
    // result is kept for refusals such as "foreignDistro" and "distroBusy".
    ASSERT_TRUE(result);
    EXPECT_EQ(result->state, "broken");
    EXPECT_EQ(result->reason, c.reason);
    EXPECT_EQ(steps.seen, c.steps);
    EXPECT_EQ(s.read(distro::creation_marker(s.base(), "Vantory")), c.marker);
    EXPECT_EQ(log.matching("INFO distro.create outcome=" + c.reason + " dur_ms=").size(), 1u);
    // The status reads the same stage back (an install that failed is not listed).
    EXPECT_EQ(distro::status_for(*runner, s.env()).reason,
              c.reason == "install" ? std::nullopt : std::optional<std::string>(c.reason));
  }
}

TEST(DistroCreate, AFailedUserStepRunsAgainNextTime) {
  Standin s(VANTORY_WSL_STANDIN);
  s.fail("useradd");
  auto runner = s.runner();
  // The progress sink is empty here. Calling an empty std::function throws, so create_for has to
  // check the sink before using it.
  ASSERT_EQ(distro::create_for(*runner, s.env(), {})->reason, "userSetup");
  // Removing this file takes back the failure set by s.fail, so the second run meets a working
  // useradd with the marker still at "userSetup".
  std::filesystem::remove(s.state() / "fail/useradd");
  Steps steps;
  EXPECT_EQ(distro::create_for(*runner, s.env(), steps.sink())->state, "ready");
  // No "install 10" this time: the distribution is already there, and the marker's word sends the
  // creation back to the user step, from which it runs through to the end.
  EXPECT_EQ(steps.seen, (std::vector<std::string>{"user 40", "provision 60", "marker 90", "ready 100"}));
}

TEST(DistroCreate, AnOlderRevisionIsUpgradedWithoutTheUserStepAndKeepsItsCreationTime) {
  Standin s(VANTORY_WSL_STANDIN);
  s.seed("Vantory", record_of(1, 42), "build_admin");
  testing_support::LogCapture log;
  auto runner = s.runner();
  Steps steps;
  const auto result = distro::create_for(*runner, s.env(), steps.sink());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->state, "ready");
  EXPECT_EQ(result->revision, 2u);
  EXPECT_EQ(steps.seen, (std::vector<std::string>{"provision 60", "marker 90", "ready 100"}));
  const auto record = distro::parse_record(s.read(s.root("Vantory") / "etc/vantory/distro.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->created_at_ms, 42u);
  EXPECT_EQ(log.matching("INFO distro.upgraded from=1 to=2").size(), 1u);
  // The default user is set through --manage, as the first test shows. An upgrade must not call
  // it, or it could replace the user the distribution already has.
  EXPECT_EQ(s.calls().find("--manage"), std::string::npos);
}

TEST(DistroCreate, ANewerRevisionIsLeftAloneAndLoggedOncePerProcess) {
  Standin s(VANTORY_WSL_STANDIN);
  // Revision 3 is above kProvisionRevision, which is 2. The log line is written once per process,
  // and no other test here seeds a newer revision, so it is still unspent when this test runs.
  s.seed("Vantory", record_of(3, 42), "dev");
  testing_support::LogCapture log;
  auto runner = s.runner();
  for (int i = 0; i < 2; ++i) {
    Steps steps;
    const auto result = distro::create_for(*runner, s.env(), steps.sink());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->revision, 3u);
    EXPECT_TRUE(steps.seen.empty());
  }
  // One line for two calls: the second call finds the same newer record and stays silent.
  EXPECT_EQ(log.matching("INFO distro.newer revision=3 app_revision=2").size(), 1u);
}

TEST(DistroCreate, TheTestSwitchFailsTheClaudeInstallOnceAndOnlyForTestNames) {
  Standin s(VANTORY_WSL_STANDIN);
  testing_support::LogCapture log;
  auto runner = s.runner();
  const auto env = s.env("VantoryTest-1");
  // Nothing has been created for this environment yet, so the directory has to exist before the
  // switch file can be written into it.
  std::filesystem::create_directories(distro::wsl_dir(env));
  Standin::write(distro::test_switch(env, "VantoryTest-1"), "");
  const auto result = distro::create_for(*runner, env, {});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->reason, "claudeInstall");
  // The switch is used up by the creation that obeys it. That is what makes the failure happen
  // once and lets the next call finish.
  EXPECT_FALSE(std::filesystem::exists(distro::test_switch(env, "VantoryTest-1")));
  EXPECT_EQ(log.matching("WARN distro.test_hook hook=failClaudeInstall").size(), 1u);
  EXPECT_EQ(log.matching("WARN distro.provision revision=2 outcome=failed reason=claudeInstall").size(), 1u);
  EXPECT_NE(s.read(s.state() / "scripts").find("test hook: Claude Code installer forced to fail"), std::string::npos);
  // The next creation, with the switch gone, finishes.
  EXPECT_EQ(distro::create_for(*runner, env, {})->state, "ready");

  // For the plain name the switch is never looked at.
  Standin plain(VANTORY_WSL_STANDIN);
  std::filesystem::create_directories(distro::wsl_dir(plain.env()));
  Standin::write(distro::test_switch(plain.env(), "Vantory"), "");
  auto plain_runner = plain.runner();
  EXPECT_EQ(distro::create_for(*plain_runner, plain.env(), {})->state, "ready");
  // The switch file is still there after a successful creation, which shows that it was neither
  // obeyed nor consumed for the default name.
  EXPECT_TRUE(std::filesystem::exists(distro::test_switch(plain.env(), "Vantory")));
}

TEST(DistroCreate, AForeignDistributionIsRefusedAndLogged) {
  Standin s(VANTORY_WSL_STANDIN);
  // Seeded without a record, and no marker is written either, so nothing shows that the
  // application made this distribution. That is the state preflight_for refuses as
  // "foreignDistro".
  s.seed("Vantory");
  testing_support::LogCapture log;
  auto runner = s.runner();
  EXPECT_EQ(distro::create_for(*runner, s.env(), {}).error().code, "foreignDistro");
  EXPECT_EQ(log.matching("INFO distro.create outcome=foreignDistro").size(), 1u);
}

TEST(DistroCreate, ALockHeldElsewhereIsWaitedFor) {
  struct Case {
    std::chrono::milliseconds held;
    bool logged;
  };
  // The two holds lie on either side of the waiting time from which create_lock is logged: 2500 ms
  // must produce the line, 500 ms must not.
  for (const Case c : {Case{2500ms, true}, Case{500ms, false}}) {
    SCOPED_TRACE(c.held.count());
    Standin s(VANTORY_WSL_STANDIN);
    // A current record leaves the creation nothing to do once it has the lock, so the time
    // measured below is almost all waiting.
    s.seed("Vantory", record_of(2, 1), "dev");
    std::filesystem::create_directories(distro::wsl_dir(s.env()));
    testing_support::FlockHolder holder(distro::lock_file(s.env()), c.held);
    ASSERT_TRUE(holder.held());
    const auto held_at = std::chrono::steady_clock::now();
    testing_support::LogCapture log;
    auto runner = s.runner();
    const auto start = std::chrono::steady_clock::now();
    // What is left of the hold when the creation begins to wait for it, at
    // most: the holder's hold began when it wrote that it held the lock,
    // which this process may read a while later on a loaded machine.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.held - (start - held_at));
    // Tolerance for a holder that lets go a little early by this process's clock. With 30 ms
    // between held_at and start, left is 2470 ms and the wait must last at least 2070 ms.
    constexpr auto kWakeSlack = 400ms;
    ASSERT_EQ(distro::create_for(*runner, s.env(), {})->state, "ready");
    EXPECT_GE(std::chrono::steady_clock::now() - start, left - kWakeSlack);
    const auto waited = log.matching("INFO distro.create_lock waited_ms=");
    EXPECT_EQ(waited.size(), c.logged ? 1u : 0u);
    if (c.logged && !waited.empty()) {
      // The 10 is the length of "waited_ms=", so the substring starts at the digits, and stoul
      // stops at the first character that is not one.
      const auto ms = std::stoul(waited[0].substr(waited[0].find("waited_ms=") + 10));
      EXPECT_GE(static_cast<long long>(ms), (left - kWakeSlack).count());
      // The upper bound leaves 2 seconds beyond the longest hold for a slow machine, yet still
      // catches a wait that goes on well after the lock is free.
      EXPECT_LT(ms, 4500u);
    }
  }
}

TEST(DistroCreate, ALockNeverFreedIsBusyAfterTheAttempts) {
  Standin s(VANTORY_WSL_STANDIN);
  std::filesystem::create_directories(distro::wsl_dir(s.env()));
  testing_support::FlockHolder holder(distro::lock_file(s.env()), 10s);
  testing_support::LogCapture log;
  auto runner = s.runner();
  distro::CreateOptions options;
  // Three attempts with 10 ms sleeps give up after roughly 30 ms, far inside the 10 second hold,
  // so the lock cannot come free during the test.
  options.lock_attempts = 3;
  options.lock_sleep = 10ms;
  EXPECT_EQ(distro::create_for(*runner, s.env(), {}, options).error().code, "distroBusy");
  EXPECT_EQ(log.matching("INFO distro.create outcome=distroBusy").size(), 1u);
  // Without the lock nothing may be changed, so no install command may have reached wsl.exe.
  EXPECT_EQ(s.calls().find("--install"), std::string::npos);
}

// ---- the creation thread and its phase ---------------------------------------------

bool idle_within(std::chrono::milliseconds limit) {
  // Polls until no phase is set, and returns false when the limit passes first. A cleared phase is
  // the only sign of the end, since the creation thread is detached and cannot be joined.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    {
      // The phase is read directly and not through current_phase(), which also answers none for a
      // poisoned mark and would make that look idle.
      auto& p = distro::IN_PROGRESS();
      // The lock lives in the inner block, so it is released before the sleep and the creation
      // thread can move or clear the phase meanwhile.
      std::lock_guard lock(p.mutex);
      if (!p.phase) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A creation thread on the stand-in whose events (and the phase at each) are kept.
struct ThreadWorld {
  Standin s{VANTORY_WSL_STANDIN};
  std::mutex mutex;
  std::vector<std::string> emitted;
  std::vector<std::string> phases;
  // The callbacks capture this object and run on a detached thread. A test that starts a creation
  // must therefore wait with idle_within before its ThreadWorld is destroyed.
  distro::CreationDeps deps() {
    distro::CreationDeps d;
    d.runner = [this] { return s.runner(); };
    d.env = [this] { return s.env(); };
    d.emit = [this](std::string_view step, std::optional<std::uint8_t>) {
      std::lock_guard lock(mutex);
      emitted.emplace_back(step);
      // current_phase() takes the phase mutex, which is not recursive, so emit_progress has to let
      // go of it before calling the sink. Recording the phase here shows which one was in force
      // when each event went out.
      phases.push_back(distro::current_phase().value_or("none"));
    };
    return d;
  }
};

TEST(DistroCreationThread, TwoStartsRunOneCreationAndThePhaseFollowsTheSteps) {
  ThreadWorld w;
  const auto first = distro::start_creation("Vantory", w.deps());
  // Made while the first creation still holds the phase, so it starts nothing and reports that
  // phase. By then the thread may already have moved on, so both words are accepted below.
  const auto second = distro::start_creation("Vantory", w.deps());
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, distro::report("creating", "Vantory"));
  EXPECT_TRUE(second->state == "creating" || second->state == "provisioning") << second->state;
  ASSERT_TRUE(idle_within(60s));
  std::lock_guard lock(w.mutex);
  EXPECT_EQ(w.emitted, (std::vector<std::string>{"install", "user", "provision", "marker", "ready"}));
  // The phase changes before the event goes out, so "provision" is already seen as provisioning.
  // "ready" does not change it, and it is cleared only after that last event.
  EXPECT_EQ(w.phases,
            (std::vector<std::string>{"creating", "creating", "provisioning", "provisioning", "provisioning"}));
  const std::string calls = w.s.calls();
  // The first and the last "--install" being at the same position means the command was issued
  // once.
  EXPECT_EQ(calls.find("--install"), calls.rfind("--install")) << "one creation only";
}

TEST(DistroCreationThread, AFailedCreationEmitsNoFailureAndClearsThePhase) {
  ThreadWorld w;
  w.s.fail("install");
  ASSERT_TRUE(distro::start_creation("Vantory", w.deps()));
  ASSERT_TRUE(idle_within(30s));
  std::lock_guard lock(w.mutex);
  // Only the step that was begun is emitted. No event announces the failure, so a listener learns
  // of it by asking for the status.
  EXPECT_EQ(w.emitted, (std::vector<std::string>{"install"}));
  EXPECT_EQ(distro::current_phase(), std::nullopt);
}

TEST(DistroCreationThread, APoisonedPhaseRefusesNewCreationsAndIsNeverMoved) {
  ThreadWorld w;
  {
    // The block ends the hold before start_creation is called, because that function locks the
    // same mutex.
    std::lock_guard lock(distro::IN_PROGRESS().mutex);
    distro::IN_PROGRESS().poisoned = true;
    distro::IN_PROGRESS().phase = "creating";
  }
  EXPECT_EQ(distro::start_creation("Vantory", w.deps()).error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(distro::current_phase(), std::nullopt) << "a poisoned phase reads as none";
  distro::ProgressCoalescer coalescer;
  // Without the poison this step would move the phase to "provisioning". The check below finds
  // "creating" still there.
  distro::emit_progress(coalescer, {}, "provision", 60);
  {
    std::lock_guard lock(distro::IN_PROGRESS().mutex);
    EXPECT_EQ(distro::IN_PROGRESS().phase, "creating");
    // Only this test takes the mark away again.
    distro::IN_PROGRESS().poisoned = false;
    distro::IN_PROGRESS().phase.reset();
  }
  // No wsl.exe call was made, so the refusal came before any creation thread did work.
  EXPECT_TRUE(w.s.calls().empty());
}

TEST(DistroCreationThread, RepeatsOfAStepAreThinnedButThePhaseStillMoves) {
  distro::ProgressCoalescer coalescer;
  std::vector<std::string> emitted;
  const distro::ProgressSink emit = [&](std::string_view step, std::optional<std::uint8_t>) {
    emitted.emplace_back(step);
  };
  distro::emit_progress(coalescer, emit, "provision", 60);
  // Same step as the call before and straight after it, so the coalescer holds it back. The "user"
  // update that follows is a different step and passes at once.
  distro::emit_progress(coalescer, emit, "provision", 61);
  distro::emit_progress(coalescer, emit, "user", 40);
  EXPECT_EQ(emitted, (std::vector<std::string>{"provision", "user"}));
  // The phase follows the latest step even when that goes backwards, here from provisioning to
  // creating.
  EXPECT_EQ(distro::current_phase(), "creating");
  distro::emit_progress(coalescer, emit, "ready", 100);
  EXPECT_EQ(distro::current_phase(), "creating");
  std::lock_guard lock(distro::IN_PROGRESS().mutex);
  // These direct calls set the phase with no creation thread to clear it. Left set, it would make
  // a later start_creation in this process report "creating" and start nothing.
  distro::IN_PROGRESS().phase.reset();
}

}  // namespace

}  // namespace distro_create_test
