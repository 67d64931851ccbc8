#include "engine/keeper/keeper.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/keeper/test_support.hpp"
#include "testing/temp_dir.hpp"
#include "testing/files.hpp"

namespace {

using testing_support::slurp;
using testing_support::spill;

namespace fs = std::filesystem;
using keeper_testing::EnvGuard;
using keeper_testing::LogCapture;

TEST(Keeper, FromArgs) {
  const std::optional<fs::path> dir = fs::path("/e/engines/channels");
  struct Case {
    std::vector<std::string> args;
    bool with_dir;
    std::optional<std::string> label;  // none: no keeper
  };
  const auto with = [](std::string label) {
    return std::vector<std::string>{"--port", "1", "--keeper-label", std::move(label), "--keeper-plist", "/p.plist"};
  };
  const std::vector<Case> cases = {
      {with("com.vantory.engine.port-7000.a"), true, "com.vantory.engine.port-7000.a"},
      {with("com.vantory.engine.X.b"), true, "com.vantory.engine.X.b"},
      {{"--keeper-label=com.vantory.engine.Z9.a", "--keeper-plist=/p.plist"}, true, "com.vantory.engine.Z9.a"},
      {with("com.vantory.engine..a"), true, std::nullopt},
      {with("com.vantory.engine.x.c"), true, std::nullopt},
      {with("com.vantory.engine.x.y.a"), true, std::nullopt},
      {with("com.vantory.engine.x_y.a"), true, std::nullopt},
      {with("com.vantory.engine.x.ab"), true, std::nullopt},
      {with("com.vantory.engine.a"), true, std::nullopt},
      {with("org.other.engine.x.a"), true, std::nullopt},
      {with("com.vantory.engine.x.a"), false, std::nullopt},
      {{"--keeper-label", "com.vantory.engine.x.a"}, true, std::nullopt},
      {{"--keeper-label", "com.vantory.engine.x.a", "--keeper-plist", ""}, true, std::nullopt},
      {{"--keeper-label=", "--keeper-plist", "/p.plist"}, true, std::nullopt},
      {{"--keeper-plist", "/p.plist"}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 3 ? c.args[3] : c.args[0]);
    const auto keeper = keeper::keeper_from_args(c.args, c.with_dir ? dir : std::nullopt);
    ASSERT_EQ(keeper.has_value(), c.label.has_value());
    if (!keeper) continue;
    EXPECT_EQ(keeper->label, *c.label);
    EXPECT_EQ(keeper->plist, "/p.plist");
    EXPECT_EQ(keeper->engine_dir, *dir);
    EXPECT_EQ(keeper->domain, "gui/" + std::to_string(::getuid()));
    EXPECT_EQ(keeper->launchctl, "/bin/launchctl");
    EXPECT_NE(keeper->runner, nullptr);
  }
}

keeper::Keeper keeper_at(const fs::path& plist) {
  keeper::Keeper k;
  k.label = "com.vantory.engine.port-7000.a";
  k.plist = plist;
  k.engine_dir = plist.parent_path();
  k.domain = "gui/501";
  k.launchctl = "/bin/launchctl";
  return k;
}

TEST(Keeper, RemoveEntryHandlesThePlistThenAlwaysBootsOut) {
  testing_support::TempDir tmp;
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& plist);
    bool bootout_ok;
    std::string_view want_plist;
    std::string_view want_bootout;
  };
  const Case cases[] = {
      {"present", [](const fs::path& p) { spill(p, "<plist/>"); }, true, "removed", "requested"},
      {"already gone", [](const fs::path&) {}, true, "absent", "requested"},
      {"not removable", [](const fs::path& p) { fs::create_directories(p / "inside"); }, true, "failed", "requested"},
      {"launchctl fails", [](const fs::path& p) { spill(p, "<plist/>"); }, false, "removed", "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path plist = tmp.path() / (std::string(c.name) + ".plist");
    c.prepare(plist);
    auto launchctl = std::make_shared<keeper::RecordingLaunchctl>(c.bootout_ok);
    keeper::Keeper k = keeper_at(plist);
    k.runner = launchctl;
    const auto outcome = keeper::remove_entry(k);
    EXPECT_EQ(outcome.plist, c.want_plist);
    EXPECT_EQ(outcome.bootout, c.want_bootout);
    EXPECT_EQ(launchctl->targets(), std::vector<std::string>{"gui/501/com.vantory.engine.port-7000.a"});
    if (c.want_plist == "removed") {
      EXPECT_FALSE(fs::exists(plist));
    }
  }
}

// A stand-in launchctl: a shell script recording its arguments, then exiting
// with `status`, or, with `hang`, writing its pid and sleeping.
fs::path fake_launchctl(const fs::path& dir, int status, bool hang = false) {
  const fs::path script = dir / ("launchctl-" + std::to_string(status) + (hang ? "-hang" : ""));
  std::string body = "#!/bin/sh\necho \"$@\" > '" + (dir / "args").string() + "'\n";
  if (hang) body += "echo $$ > '" + (dir / "pid").string() + "'\nexec sleep 30\n";
  body += "exit " + std::to_string(status) + "\n";
  spill(script, body);
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST(Keeper, SystemLaunchctlRunsTheProgramAndJudgesItsExit) {
  testing_support::TempDir tmp;
  {
    keeper::SystemLaunchctl ok(fake_launchctl(tmp.path(), 0));
    EXPECT_TRUE(ok.bootout("gui/501/com.vantory.engine.x.a"));
    EXPECT_EQ(slurp(tmp.path() / "args"), "bootout gui/501/com.vantory.engine.x.a\n");
  }
  {
    keeper::SystemLaunchctl failing(fake_launchctl(tmp.path(), 3));
    EXPECT_FALSE(failing.bootout("gui/501/x"));
  }
  {
    keeper::SystemLaunchctl missing(tmp.path() / "no-such-launchctl");
    EXPECT_FALSE(missing.bootout("gui/501/x"));
  }
  {
    // Still running at the deadline: requested, and left alone.
    keeper::SystemLaunchctl slow(fake_launchctl(tmp.path(), 0, true), std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(slow.bootout("gui/501/x"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The script writes its pid before it sleeps; give a loaded machine time to get there.
    std::string pid_text;
    for (const auto until = start + std::chrono::seconds(10);
         !pid_text.ends_with('\n') && std::chrono::steady_clock::now() < until;) {
      pid_text = slurp(tmp.path() / "pid");
      if (!pid_text.ends_with('\n')) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(pid_text.ends_with('\n'));
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    EXPECT_EQ(::kill(pid, 0), 0) << "the slow launchctl is not killed";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

TEST(Keeper, DefaultRunnerWithoutLaunchctlReportsFailed) {
  if (fs::exists("/bin/launchctl")) GTEST_SKIP() << "this machine has a real launchctl";
  testing_support::TempDir tmp;
  const std::vector<std::string> args = {"--keeper-label", "com.vantory.engine.x.a", "--keeper-plist",
                                         (tmp.path() / "job.plist").string()};
  spill(tmp.path() / "job.plist", "<plist/>");
  auto k = keeper::keeper_from_args(args, tmp.path());
  ASSERT_TRUE(k);
  const auto outcome = keeper::remove_entry(*k);
  EXPECT_EQ(outcome.plist, "removed");
  EXPECT_EQ(outcome.bootout, "failed");
}

TEST(Keeper, LauncherFilesAndPresence) {
  testing_support::TempDir tmp;
  const fs::path dir = tmp.path();
  const fs::path alive = dir / "App.bin";
  spill(alive, "");

  EXPECT_TRUE(keeper::recorded_launchers(dir).empty()) << "no launchers directory";
  EXPECT_TRUE(keeper::launcher_present(dir, std::nullopt)) << "nothing known to be missing";
  EXPECT_TRUE(keeper::launcher_present(dir, std::string())) << "an empty launcher argument names nothing";
  EXPECT_FALSE(keeper::launcher_present(dir, (dir / "gone.bin").string()));
  EXPECT_TRUE(keeper::launcher_present(dir, alive.string()));

  fs::create_directories(dir / "launchers" / "subdir");
  spill(dir / "launchers" / "b", "  " + (dir / "gone.bin").string() + " \n");
  spill(dir / "launchers" / ".hidden", alive.string());
  spill(dir / "launchers" / "blank", " \n\t");
  spill(dir / "launchers" / "latin1", "\xff\xfe");
  EXPECT_EQ(keeper::recorded_launchers(dir), std::vector<fs::path>{dir / "gone.bin"});
  EXPECT_FALSE(keeper::launcher_present(dir, std::nullopt));
  EXPECT_TRUE(keeper::launcher_present(dir, alive.string())) << "one present launcher is enough";

  fs::create_symlink(alive, dir / "link.bin");
  spill(dir / "launchers" / "a", (dir / "link.bin").string());
  EXPECT_EQ(keeper::recorded_launchers(dir), (std::vector<fs::path>{dir / "link.bin", dir / "gone.bin"}));
  EXPECT_TRUE(keeper::launcher_present(dir, std::nullopt));
  fs::remove(alive);
  EXPECT_FALSE(keeper::launcher_present(dir, std::nullopt)) << "a dangling link is a missing launcher";
}

TEST(Keeper, MissingSinceMarkerRoundTrip) {
  testing_support::TempDir tmp;
  const fs::path dir = tmp.path() / "engine";
  EXPECT_FALSE(keeper::read_missing_since(dir));
  keeper::clear_missing_since(dir);  // nothing there: no complaint

  ASSERT_TRUE(keeper::mark_missing_since(dir, 1'700'000'000'123));
  EXPECT_EQ(slurp(dir / "runtime" / "launcher-missing-since"), "1700000000123\n");
  EXPECT_EQ(keeper::read_missing_since(dir), 1'700'000'000'123u);
  ASSERT_TRUE(keeper::mark_missing_since(dir, 5));
  EXPECT_EQ(keeper::read_missing_since(dir), 5u);
  EXPECT_FALSE(fs::exists(dir / "runtime" / ("tmp-" + std::to_string(::getpid()))));
  keeper::clear_missing_since(dir);
  EXPECT_FALSE(fs::exists(keeper::missing_since_path(dir)));

  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {{" 42 \n", 42}, {"abc", std::nullopt}, {"", std::nullopt},    {"-5", std::nullopt},
                        {"1.5", std::nullopt}, {"12 34", std::nullopt}, {"99999999999999999999", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    spill(keeper::missing_since_path(dir), c.text);
    EXPECT_EQ(keeper::read_missing_since(dir), c.want);
  }

  const fs::path blocked = tmp.path() / "blocked";
  fs::create_directories(blocked);
  spill(blocked / "runtime", "a file where the directory belongs");
  EXPECT_FALSE(keeper::mark_missing_since(blocked, 1));
}

TEST(Keeper, AbandonGraceFromEnv) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t want;
    bool warned;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 1800, false}, {" 600 ", 600, false}, {"1", 1, false},    {"+7", 7, false},
      {"0", 1800, true},           {"-5", 1800, true},    {"word", 1800, true}, {"", 1800, true},
      {"60s", 1800, true},         {"9223372036854775808", 1800, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EnvGuard env("CORRALD_ABANDON_SECS", c.value);
    LogCapture log;
    EXPECT_EQ(keeper::abandon_grace_from_env(), c.want);
    if (c.warned) {
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_TRUE(log.lines()[0].ends_with(
          " WARN corrald.abandon_grace_malformed knob=VANTORY_CORRALD_ABANDON_SECS using_default_s=1800"))
          << log.lines()[0];
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

}  // namespace
