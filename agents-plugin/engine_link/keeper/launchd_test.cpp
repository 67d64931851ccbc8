#include "agents-plugin/engine_link/keeper/launchd.hpp"
#include "agents-plugin/engine_link/keeper/local_start.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace launchd_test {

namespace {

namespace fs = std::filesystem;
using keeper::launchd::BusyState;
using keeper::launchd::LaunchctlOutput;
using keeper::launchd::LaunchdOutcome;
using keeper::launchd::ScriptedLaunchctl;

corrald_client::LaunchPlan launchd_test_spec(const fs::path& root) {
  corrald_client::LaunchPlan launch;
  launch.engine_dir = root / "engines" / "channels";
  launch.binary = launch.engine_dir / "bin" / "vantory-engine-7-abcdef01";
  launch.port = 3044;
  launch.token_file = root / "apps" / "agents" / "corrald-token";
  launch.knobs = {{"VANTORY_MAX_CLAUDE_PROCS", "4"}};
  launch.log_file = launch.engine_dir / "logs" / "engine.log";
  launch.launcher = fs::path("/Apps/A&B.app/Contents/MacOS/vantory");
  launch.cache_dir = fs::path("/h/Library/Caches/com.vantory/corrald-history");
  launch.path = "/usr/bin:/opt/<x>";
  return launch;
}

keeper::launchd::LaunchdContext launchd_test_context(const fs::path& root, ScriptedLaunchctl& launchctl,
                                                     keeper::CrashLoopGuard& guard) {
  keeper::launchd::LaunchdContext ctx;
  ctx.domain = "gui/501";
  ctx.agents_dir = root / "LaunchAgents";
  ctx.bundle_ids = {"com.vantory", "com.vantory.nightly"};
  ctx.port_base = 3000;
  ctx.dev = false;
  ctx.guard = &guard;
  ctx.launchctl = &launchctl;
  return ctx;
}

TEST(Keeper, BundleIdentifiersStableFirst) {
  EXPECT_EQ(keeper::bundle_identifiers(), (std::vector<std::string>{"com.vantory", "com.vantory.nightly"}));
}

TEST(Launchd, GoldenPlist) {
  const fs::path root = "/u";
  const auto launch = launchd_test_spec(root);
  const auto plist = fs::path("/u/Library/LaunchAgents/com.vantory.engine.channels.a.plist");
  const std::string text =
      keeper::launchd::render_plist(keeper::launchd::plist_fields(launch, "com.vantory.engine.channels.a", plist,
                                                                {"com.vantory", "com.vantory.nightly"}));
  EXPECT_EQ(text, R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>com.vantory.engine.channels.a</string>
	<key>ProgramArguments</key>
	<array>
		<string>/u/engines/channels/bin/vantory-engine-7-abcdef01</string>
		<string>--port</string>
		<string>3044</string>
		<string>--launcher</string>
		<string>/Apps/A&amp;B.app/Contents/MacOS/vantory</string>
		<string>--engine-dir</string>
		<string>/u/engines/channels</string>
		<string>--owner-claims</string>
		<string>--keeper-label</string>
		<string>com.vantory.engine.channels.a</string>
		<string>--keeper-plist</string>
		<string>/u/Library/LaunchAgents/com.vantory.engine.channels.a.plist</string>
	</array>
	<key>EnvironmentVariables</key>
	<dict>
		<key>PATH</key>
		<string>/usr/bin:/opt/&lt;x&gt;</string>
		<key>VANTORY_CORRALD_TOKEN_FILE</key>
		<string>/u/apps/agents/corrald-token</string>
		<key>VANTORY_CORRALD_FLAVOR</key>
		<string>channels</string>
		<key>VANTORY_CORRALD_CACHE_DIR</key>
		<string>/h/Library/Caches/com.vantory/corrald-history</string>
		<key>VANTORY_MAX_CLAUDE_PROCS</key>
		<string>4</string>
	</dict>
	<key>RunAtLoad</key>
	<true/>
	<key>KeepAlive</key>
	<dict>
		<key>SuccessfulExit</key>
		<false/>
	</dict>
	<key>AbandonProcessGroup</key>
	<false/>
	<key>StandardOutPath</key>
	<string>/u/engines/channels/logs/engine.log</string>
	<key>StandardErrorPath</key>
	<string>/u/engines/channels/logs/engine.log</string>
	<key>AssociatedBundleIdentifiers</key>
	<array>
		<string>com.vantory</string>
		<string>com.vantory.nightly</string>
	</array>
</dict>
</plist>
)");
  EXPECT_EQ(keeper::plist_path_value(text), "/usr/bin:/opt/<x>");
}

TEST(Launchd, ParsePrint) {
  using keeper::launchd::JobInfo;
  using keeper::launchd::parse_print;
  EXPECT_EQ(parse_print("gui/501/x = {\r\n\tprogram = /a\n\tprogram = /b\n\tpid = +42\n\tstate = running\n"),
            (JobInfo{"/a", 42, true, std::nullopt}));
  EXPECT_EQ(parse_print("state = running\nstate = waiting\nlast exit code = (never exited)\n"),
            (JobInfo{std::nullopt, std::nullopt, false, std::nullopt}));
  EXPECT_EQ(parse_print("last exit code = 0\nlast terminating signal = Killed: 9\n").last_exit_code, -1);
  EXPECT_EQ(parse_print("last exit code = -3\n").last_exit_code, -3);
}

// What ensure does for each state of the slot's job.
TEST(Launchd, EnsureTable) {
  testing_support::TempDir dir;
  const auto launch = launchd_test_spec(dir.path());
  fs::create_directories(launch.binary.parent_path());
  testing_support::spill(launch.binary, "engine");
  const std::string old_build = (launch.engine_dir / "bin" / "vantory-engine-5-55555555").string();
  testing_support::spill(old_build, "old engine");
  const std::string gone = (launch.engine_dir / "bin" / "vantory-engine-4-44444444").string();
  const std::string label_target = "gui/501/com.vantory.engine.channels.a";

  struct Case {
    const char* name;
    std::string print;  // the print output; empty: not loaded
    int bootstrap_code;
    BusyState busy;
    LaunchdOutcome outcome;
    std::vector<std::string> verbs;  // launchctl verbs in order
    bool plist_after;
  };
  const auto printed = [](const std::string& program, bool running, int exit) {
    std::string t = "com.vantory.engine.channels.a = {\n";
    if (!program.empty()) t += "\tprogram = " + program + "\n";
    t += running ? "\tstate = running\n" : "\tstate = waiting\n";
    t += "\tlast exit code = " + std::to_string(exit) + "\n}\n";
    return t;
  };
  const std::vector<Case> cases = {
      {"not loaded", "", 0, BusyState::not_probed, {LaunchdOutcome::Kind::bootstrapped, "", ""}, {"print", "bootstrap"}, true},
      {"running older build", printed(old_build, true, 0), 0, BusyState::not_probed,
       {LaunchdOutcome::Kind::running, "", ""}, {"print"}, false},
      {"stopped, same binary", printed(launch.binary.string(), false, 1), 0, BusyState::not_probed,
       {LaunchdOutcome::Kind::bootstrapped, "", ""}, {"print", "kickstart"}, false},
      {"stopped, older build", printed(old_build, false, 1), 0, BusyState::idle,
       {LaunchdOutcome::Kind::bootstrapped, "", ""}, {"print", "bootout", "bootstrap"}, true},
      {"program gone, idle", printed(gone, true, 0), 0, BusyState::idle,
       {LaunchdOutcome::Kind::bootstrapped, "", ""}, {"print", "bootout", "bootstrap"}, true},
      {"program gone, busy", printed(gone, true, 0), 0, BusyState::busy,
       {LaunchdOutcome::Kind::deferred, "busy", ""}, {"print"}, true},
      {"program gone, unknown", printed(gone, true, 0), 0, BusyState::unknown,
       {LaunchdOutcome::Kind::deferred, "busy", ""}, {"print"}, true},
      {"foreign program", printed("/usr/local/bin/other-engine", true, 0), 0, BusyState::idle,
       {LaunchdOutcome::Kind::refused, "launchdRefused",
        "com.vantory.engine.channels.a is loaded with a program outside the engine dir"},
       {"print"}, false},
      {"no program line, running", printed("", true, 0), 0, BusyState::not_probed,
       {LaunchdOutcome::Kind::running, "", ""}, {"print"}, false},
      {"no program line, stopped", printed("", false, 0), 0, BusyState::not_probed,
       {LaunchdOutcome::Kind::bootstrapped, "", ""}, {"print", "kickstart"}, false},
      {"bootstrap refused", "", 5, BusyState::not_probed,
       {LaunchdOutcome::Kind::refused, "launchdRefused", "Bootstrap failed: 5: Input/output error"},
       {"print", "bootstrap", "print"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path() / "LaunchAgents");
    ScriptedLaunchctl launchctl([&](const std::vector<std::string>& args) -> LaunchctlOutput {
      if (args[0] == "print") return c.print.empty() ? LaunchctlOutput{"", "not found", 113} : LaunchctlOutput{c.print, "", 0};
      if (args[0] == "bootstrap") {
        EXPECT_EQ(args[1], "gui/501");
        return c.bootstrap_code == 0 ? LaunchctlOutput{"", "", 0}
                                     : LaunchctlOutput{"", "  \n Bootstrap failed: 5: Input/output error \n", 5};
      }
      EXPECT_EQ(args[1], label_target);
      return LaunchctlOutput{"", "", 0};
    });
    keeper::CrashLoopGuard guard;
    const auto ctx = launchd_test_context(dir.path(), launchctl, guard);
    const auto outcome = keeper::launchd::ensure(ctx, launch, c.busy);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, c.outcome);
    std::vector<std::string> verbs;
    for (const auto& call : launchctl.calls()) verbs.push_back(call[0]);
    EXPECT_EQ(verbs, c.verbs);
    EXPECT_EQ(fs::exists(dir.path() / "LaunchAgents" / "com.vantory.engine.channels.a.plist"), c.plist_after);
  }
}

TEST(Launchd, UnwritableAgentsDirIsRefused) {
  testing_support::TempDir dir;
  auto launch = launchd_test_spec(dir.path());
  testing_support::spill(dir.path() / "LaunchAgents", "a file where the directory should be");
  ScriptedLaunchctl launchctl([](const std::vector<std::string>&) { return LaunchctlOutput{"", "", 113}; });
  keeper::CrashLoopGuard guard;
  const auto outcome = keeper::launchd::ensure(launchd_test_context(dir.path(), launchctl, guard), launch, BusyState::not_probed);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->reason, "plistUnwritable");
  EXPECT_EQ(outcome->detail, "create LaunchAgents: not a directory");
  EXPECT_EQ(outcome->word(), "fallback");
}

// Five timed-out starts of a job that keeps exiting non-zero trip the guard;
// the sixth is refused before launchctl runs.
TEST(Launchd, CrashLoopGuardTripsAfterFive) {
  testing_support::TempDir dir;
  const auto launch = launchd_test_spec(dir.path());
  fs::create_directories(launch.binary.parent_path());
  testing_support::spill(launch.binary, "engine");
  ScriptedLaunchctl launchctl([&](const std::vector<std::string>& args) -> LaunchctlOutput {
    if (args[0] == "print") {
      return {"\tprogram = " + launch.binary.string() + "\n\tstate = waiting\n\tlast exit code = 1\n", "", 0};
    }
    return {"", "", 0};
  });
  keeper::CrashLoopGuard guard;
  const auto ctx = launchd_test_context(dir.path(), launchctl, guard);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(keeper::launchd::ensure(ctx, launch, BusyState::not_probed));
    keeper::launchd::note_keeper_result(ctx, "launchd", false, false);
    keeper::launchd::note_keeper_result(ctx, "tmux", false, false);  // another keeper: not counted
  }
  const std::size_t calls = launchctl.calls().size();
  const auto sixth = keeper::launchd::ensure(ctx, launch, BusyState::not_probed);
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error().printed(), "CrashLoop");
  EXPECT_EQ(launchctl.calls().size(), calls);
  // Once tripped, success does not untrip it.
  keeper::launchd::note_keeper_result(ctx, "launchd", false, true);
  EXPECT_TRUE(guard.is_tripped());
}

TEST(Launchd, BootoutThroughServesTheEngineSide) {
  ScriptedLaunchctl launchctl([](const std::vector<std::string>& args) { return LaunchctlOutput{"", "", args[0] == "bootout" ? 0 : 1}; });
  keeper::launchd::BootoutThrough adapter(launchctl);
  EXPECT_TRUE(adapter.bootout("gui/501/com.vantory.engine.channels.b"));
  EXPECT_EQ(launchctl.calls().at(0), (std::vector<std::string>{"bootout", "gui/501/com.vantory.engine.channels.b"}));
}

TEST(Launchd, SystemLaunchctlThatCannotRun) {
  keeper::launchd::SystemLaunchctl missing("/nonexistent/launchctl");
  const auto out = missing.run({"print", "gui/0/x"});
  EXPECT_FALSE(out.code);
  EXPECT_EQ(out.err, "launchctl did not run: entity not found");
}

}  // namespace

namespace {

// Which launchctl verbs the job check runs, row by row of what launchd
// holds: a job is never touched when its program lies outside the engine
// directory, is replaced only while the engine is not known busy, and is
// kickstarted only when it is the engine binary itself. The label follows
// the slot and the build family.
TEST(Launchd, CallOrderTable) {
  testing_support::TempDir dir;
  auto launch = launchd_test_spec(dir.path());
  fs::create_directories(launch.binary.parent_path());
  testing_support::spill(launch.binary, "engine");
  const std::string other_build = (launch.engine_dir / "bin" / "vantory-engine-5-55555555").string();
  testing_support::spill(other_build, "another build");
  const std::string gone = (launch.engine_dir / "bin" / "vantory-engine-4-44444444").string();
  const std::string a_folder = (launch.engine_dir / "bin" / "vantory-engine-3-33333333").string();
  fs::create_directories(a_folder);

  struct Row {
    const char* name;
    bool loaded;
    std::string program;  // empty: no program line
    bool running;
    BusyState busy;
    std::vector<std::string> verbs;
    const char* word;
  };
  const std::vector<Row> rows = {
      {"not loaded, busy mode not looked at", false, "", false, BusyState::busy, {"print", "bootstrap"},
       "bootstrapped"},
      {"no program line, running", true, "", true, BusyState::not_probed, {"print"}, "running"},
      {"no program line, stopped", true, "", false, BusyState::not_probed, {"print", "kickstart"}, "bootstrapped"},
      {"foreign program, running", true, "/opt/other/engine", true, BusyState::idle, {"print"}, "fallback"},
      {"foreign program, stopped", true, "/opt/other/engine", false, BusyState::busy, {"print"}, "fallback"},
      {"another family build, running", true, other_build, true, BusyState::busy, {"print"}, "running"},
      {"the engine binary, stopped", true, launch.binary.string(), false, BusyState::busy, {"print", "kickstart"},
       "bootstrapped"},
      {"another family build, stopped, plain start", true, other_build, false, BusyState::not_probed,
       {"print", "bootout", "bootstrap"}, "bootstrapped"},
      {"another family build, stopped, unknown", true, other_build, false, BusyState::unknown, {"print"}, "deferred"},
      {"program gone, running, plain start", true, gone, true, BusyState::not_probed, {"print", "bootout", "bootstrap"},
       "bootstrapped"},
      {"program gone, stopped, busy", true, gone, false, BusyState::busy, {"print"}, "deferred"},
      {"program a folder, running, idle", true, a_folder, true, BusyState::idle, {"print", "bootout", "bootstrap"},
       "bootstrapped"},
      {"program a folder, running, busy", true, a_folder, true, BusyState::busy, {"print"}, "deferred"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(dir.path() / "LaunchAgents");
    std::string print = "com.vantory.engine.channels.a = {\n";
    if (!r.program.empty()) print += "\tprogram = " + r.program + "\n";
    print += r.running ? "\tstate = running\n}\n" : "\tstate = waiting\n}\n";
    ScriptedLaunchctl launchctl([&](const std::vector<std::string>& args) -> LaunchctlOutput {
      if (args[0] == "print") return r.loaded ? LaunchctlOutput{print, "", 0} : LaunchctlOutput{"", "not found", 113};
      return LaunchctlOutput{"", "", 0};
    });
    keeper::CrashLoopGuard guard;
    const auto outcome = keeper::launchd::ensure(launchd_test_context(dir.path(), launchctl, guard), launch, r.busy);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->word(), r.word);
    std::vector<std::string> verbs;
    for (const auto& call : launchctl.calls()) verbs.push_back(call[0]);
    EXPECT_EQ(verbs, r.verbs);
  }

  // The label: slot b on 3045, and a dev build's channel from its port base.
  struct Label {
    bool slot_b;
    bool dev;
    const char* target;
  };
  for (const Label& l : {Label{false, false, "gui/501/com.vantory.engine.channels.a"},
                         Label{true, false, "gui/501/com.vantory.engine.channels.b"},
                         Label{true, true, "gui/501/com.vantory.engine.dev-3000.b"}}) {
    SCOPED_TRACE(l.target);
    launch.slot_b = l.slot_b;
    ScriptedLaunchctl launchctl([&](const std::vector<std::string>& args) -> LaunchctlOutput {
      if (args[0] == "print") return LaunchctlOutput{"x = {\n\tstate = waiting\n}\n", "", 0};
      return LaunchctlOutput{"", "", 0};
    });
    keeper::CrashLoopGuard guard;
    auto ctx = launchd_test_context(dir.path(), launchctl, guard);
    ctx.dev = l.dev;
    ASSERT_TRUE(keeper::launchd::ensure(ctx, launch, BusyState::not_probed));
    ASSERT_EQ(launchctl.calls().size(), 2u);
    EXPECT_EQ(launchctl.calls()[1], (std::vector<std::string>{"kickstart", l.target}));
  }
  launch.slot_b = false;

  // A failed kickstart says launchctl's first non-blank line, trimmed: from
  // standard error, else from standard output, else "-".
  struct Kick {
    const char* out;
    const char* err;
    const char* detail;
  };
  for (const Kick& k : {Kick{"ignored", "\n  Could not kickstart: 3 \n", "Could not kickstart: 3"},
                        Kick{"\n  \n service disabled \nmore", " \n\t", "service disabled"}, Kick{" \n", "", "-"}}) {
    SCOPED_TRACE(k.detail);
    ScriptedLaunchctl launchctl([&](const std::vector<std::string>& args) -> LaunchctlOutput {
      if (args[0] == "print") return LaunchctlOutput{"x = {\n\tstate = waiting\n}\n", "", 0};
      return LaunchctlOutput{k.out, k.err, 37};
    });
    keeper::CrashLoopGuard guard;
    const auto outcome =
        keeper::launchd::ensure(launchd_test_context(dir.path(), launchctl, guard), launch, BusyState::not_probed);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (LaunchdOutcome{LaunchdOutcome::Kind::refused, "launchdRefused", k.detail}));
  }
}

}  // namespace

namespace {

// The keeper's lines keep the reason of a fallback for the start's result:
// a fallback with a reason stores it, one with "-" or none keeps the stored
// one, and a line of another outcome never touches it.
TEST(KeeperLog, FallbackReasonCell) {
  struct Row {
    const char* line;
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  const std::vector<Row> rows = {
      {"engine.keeper kind=launchd outcome=fallback label=x slot=a reason=launchdRefused", std::nullopt,
       "launchdRefused"},
      {"engine.keeper kind=launchd outcome=fallback label=x slot=a reason=-", "plistUnwritable", "plistUnwritable"},
      {"engine.keeper kind=launchd outcome=fallback label=x slot=a reason=", "plistUnwritable", "plistUnwritable"},
      {"engine.keeper kind=tmux outcome=kept label=x slot=a reason=other", "plistUnwritable", "plistUnwritable"},
      {"engine.keeper kind=launchd outcome=fallback reason=first reason=second", std::nullopt, "first"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    std::optional<std::string> cell = r.before;
    corrald_client::keeper_log("INFO", r.line, cell);
    EXPECT_EQ(cell, r.after);
  }
}

}  // namespace

}  // namespace launchd_test
