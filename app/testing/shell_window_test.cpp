// The shell's window, start-up and exit as a person sees them: the real
// program and the shell over test pages under a display of the test's own,
// each run with a HOME of its own. Windows are found and driven with xdotool,
// as a window manager or a person would.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/app_run.hpp"
#include "testing/display.hpp"
#include "testing/process.hpp"

namespace shell_window_test {
namespace {

// The standard output of a shell command line (xdotool, xrandr).
std::string output_of(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
    ::pclose(pipe);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The visible top-level windows of process `pid` whose title matches `name`.
std::vector<std::string> visible_windows(pid_t pid, const std::string& name = ".") {
  std::vector<std::string> ids;
  std::istringstream lines(
      output_of("xdotool search --all --onlyvisible --pid " + std::to_string(pid) + " --name '" + name + "'"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};
Geometry geometry_of(const std::string& id) {
  Geometry g;
  std::istringstream lines(output_of("xdotool getwindowgeometry --shell " + id));
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") g.x = value;
    if (key == "Y") g.y = value;
    if (key == "WIDTH") g.width = value;
    if (key == "HEIGHT") g.height = value;
  }
  return g;
}

class ShellWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // room for two monitors side by side, each larger than the window
    auto& display = testing_support::TestDisplay::shared(3840, 1200);
    ASSERT_TRUE(display.ok()) << display.error();
    display.export_to_environment();
  }
  void TearDown() override {
    // every window of this test is gone before the next starts; the display stays
    testing_support::end_children(std::chrono::seconds(10), testing_support::TestDisplay::shared().pids());
  }
};

constexpr const char* kFailSafe =
    "[vantory] WARN frontend did not reveal window in time; revealed via fail-safe mode=normal outcome=shownFocused";

TEST_F(ShellWindow, WithoutThePagesRevealTheFailSafeShowsTheWindowAfterThreeSeconds) {
  const auto start = std::chrono::steady_clock::now();
  AppRun app(VANTORY_TEST_APP, {"--page=noreveal.html"});
  ASSERT_GT(app.pid(), 0);
  ASSERT_TRUE(app.await_log("[vantory] INFO start flavor=stable identifier=com.vantory version=0.11.0"))
      << app.early_stderr();
  // hidden while the fail-safe waits
  while (std::chrono::steady_clock::now() - start < 2500ms) {
    EXPECT_TRUE(visible_windows(app.pid()).empty());
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(app.await_log(kFailSafe, 20s)) << app.log();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(testing_support::eventually([&] { return visible_windows(app.pid()).size() == 1; }, 5s));
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait(20s), 0) << app.log();
}

TEST_F(ShellWindow, APageThatRevealsItsWindowShowsItAtOnceAndTheFailSafeStaysSilent) {
  AppRun app(VANTORY_TEST_APP, {}, {{"VANTORY_WINDOW_LABEL", "x"}});
  ASSERT_TRUE(app.await_log("[vantory] INFO window.reveal mode=normal outcome=shownFocused")) << app.log();
  ASSERT_TRUE(testing_support::eventually([&] { return visible_windows(app.pid()).size() == 1; }, 5s));
  EXPECT_EQ(output_of("xdotool getwindowname " + visible_windows(app.pid()).front()), "Vantory — x");
  // past the fail-safe's moment: nothing more to reveal
  std::this_thread::sleep_for(3500ms);
  EXPECT_FALSE(app.log_has("did not reveal window in time")) << app.log();
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait(20s), 0);
}

TEST_F(ShellWindow, TheWindowIsCentredOnTheMonitorTheUserNames) {
  // two monitors side by side on the one screen; the second is wanted
  ASSERT_EQ(std::system("xrandr --setmonitor LEFT-A 1920/508x1200/317+0+0 none >/dev/null 2>&1"), 0);
  ASSERT_EQ(std::system("xrandr --setmonitor RIGHT-B 1920/508x1200/317+1920+0 none >/dev/null 2>&1"), 0);
  struct Restore {
    ~Restore() {
      (void)std::system("xrandr --delmonitor LEFT-A >/dev/null 2>&1");
      (void)std::system("xrandr --delmonitor RIGHT-B >/dev/null 2>&1");
    }
  } restore;
  AppRun app(VANTORY_TEST_APP, {}, {{"VANTORY_WINDOW_MONITOR", " nothing, right "}});
  ASSERT_TRUE(app.await_log("[vantory] INFO window.monitor placed want=nothing, right")) << app.log();
  ASSERT_TRUE(app.log_has(R"(available=["LEFT-A", "RIGHT-B", "screen"] sizes=[1920x1200, 1920x1200, 3840x1200])"))
      << app.log();
  ASSERT_TRUE(testing_support::eventually([&] { return visible_windows(app.pid()).size() == 1; }, 10s));
  const Geometry g = geometry_of(visible_windows(app.pid()).front());
  // centred on the right-hand monitor
  EXPECT_EQ(g.x, 1920 + (1920 - g.width) / 2) << app.log();
  EXPECT_EQ(g.y, (1200 - g.height) / 2) << app.log();
  EXPECT_GT(g.width, 1000);
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait(20s), 0);
}

TEST_F(ShellWindow, TheOpenFilesLimitIsRaisedToTheHardLimit) {
  AppRun app(VANTORY_TEST_APP, {"--page=noreveal.html"}, {}, {"prlimit", "--nofile=256:1024"});
  ASSERT_TRUE(app.await_log("[vantory] INFO fd_limit raised soft=256 -> 1024 hard=1024")) << app.log();
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait(20s), 0);
}

TEST_F(ShellWindow, CloseWindowClosesTheFocusedWindowThenMainAndTheExitEndsTheChildren) {
  AppRun app(VANTORY_TEST_APP, {"--second-window", "--sleeper"});
  ASSERT_TRUE(app.await_log("[vantory] INFO e2e.sleeper pgid=")) << app.log();
  const std::string log = app.log();
  const auto at = log.find("e2e.sleeper pgid=");
  const pid_t sleeper = std::atoi(log.c_str() + at + std::string("e2e.sleeper pgid=").size());
  ASSERT_GT(sleeper, 0);
  ASSERT_TRUE(testing_support::eventually([&] { return visible_windows(app.pid()).size() == 2; }, 20s)) << log;

  // the second window has the focus: Ctrl+Shift+W closes it, not main
  std::string second;
  for (const auto& id : visible_windows(app.pid())) {
    if (geometry_of(id).width == 600) second = id;
  }
  ASSERT_FALSE(second.empty());
  ASSERT_EQ(std::system(("xdotool windowfocus --sync " + second).c_str()), 0);
  ASSERT_EQ(std::system("xdotool key --clearmodifiers ctrl+shift+w"), 0);
  ASSERT_TRUE(testing_support::eventually([&] { return visible_windows(app.pid()).size() == 1; }, 10s));
  EXPECT_NE(visible_windows(app.pid()).front(), second);
  EXPECT_TRUE(testing_support::running(static_cast<std::uint32_t>(sleeper)));

  // then main: the last window closes, the exit hooks run, the child ends
  const std::string main_window = visible_windows(app.pid()).front();
  ASSERT_EQ(std::system(("xdotool windowfocus --sync " + main_window).c_str()), 0);
  ASSERT_EQ(std::system("xdotool key --clearmodifiers ctrl+shift+w"), 0);
  EXPECT_EQ(app.wait(20s), 0) << app.log();
  EXPECT_TRUE(app.log_has("[vantory] INFO e2e.exit_hook")) << app.log();
  EXPECT_TRUE(testing_support::eventually([&] { return !testing_support::running(static_cast<std::uint32_t>(sleeper)); }, 5s));
}

// The program registers the agents plug-in at setup: an older install's
// workspace file moves into the plug-in's folder, and the embedded interface
// shows the window.
TEST_F(ShellWindow, TheProgramRegistersTheAgentsPluginAndShowsTheInterface) {
  const std::string legacy_text = R"({"schemaVersion":2,"projects":[]})";
  AppRun app(VANTORY_APP, {}, {}, {}, [&](const fs::path& home) {
    fs::create_directories(home / ".config/com.vantory");
    std::ofstream(home / ".config/com.vantory/agents.json") << legacy_text;
  }, true);
  ASSERT_GT(app.pid(), 0) << "no network namespace of its own here";
  ASSERT_TRUE(app.await_log("[vantory] INFO window.reveal mode=normal outcome=shownFocused")) << app.log();
  EXPECT_TRUE(app.log_has("workspace.migrate-path from=")) << app.log();
  EXPECT_FALSE(app.log_has("shell.plugin-init-failed")) << app.log();
  EXPECT_FALSE(fs::exists(app.home() / ".config/com.vantory/agents.json"));
  std::ifstream moved(app.home() / ".config/vantory/apps/agents/agents.json");
  std::stringstream text;
  text << moved.rdbuf();
  EXPECT_EQ(text.str(), legacy_text);
  ASSERT_TRUE(testing_support::eventually([&] { return visible_windows(app.pid(), "^Vantory$").size() == 1; }, 5s));
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait(20s), 0) << app.log();
}

TEST_F(ShellWindow, UninstallCleanupWritesTwoLinesAndExitsWithoutADisplay) {
  AppRun app(VANTORY_APP, {"--uninstall-cleanup"}, {{"DISPLAY", "<unset>"}, {"APPDATA", "<unset>"}});
  EXPECT_EQ(app.wait(30s), 0) << app.early_stderr();
  const std::string text = app.early_stderr();
  EXPECT_NE(text.find("[vantory] INFO uninstall.cleanup_start remove_distro=false\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[vantory] INFO uninstall.cleanup keeper=absent distro=kept dur_ms="), std::string::npos)
      << text;
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 2u) << text;
  EXPECT_FALSE(fs::exists(app.home() / ".config/com.vantory/logs")) << "no log file in uninstall mode";
}

}  // namespace
}  // namespace shell_window_test
