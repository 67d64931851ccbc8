// The program `vantory` as the build leaves it starts the engine it ships: a
// fresh HOME's first run finds `vantory-engine` beside the program, installs
// it and brings it up through the keeper; a project typed into its window is
// added with its first agent; and the run leaves nothing behind once the
// program and the keeper's tmux server have ended. This program allows no
// automation, so the window is driven with X input as a person's keyboard
// drives it (xdotool), and what it did is read in the workspace file.
#include <signal.h>
#include <sys/prctl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <filesystem>

#include "testing/app_run.hpp"
#include "testing/display.hpp"
#include "testing/process.hpp"

namespace program_engine_test {
namespace {

using namespace std::chrono_literals;
using shell_window_test::AppRun;

// Runs a shell command line; answers its standard output, trailing blanks cut.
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

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// How many times `needle` is in `text`.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ProgramEngine, TheBuiltProgramStartsTheEngineBesideItAndItsRunLeavesNothingRunning) {
  auto& display = testing_support::TestDisplay::shared();
  ASSERT_TRUE(display.ok()) << display.error();
  display.export_to_environment();
  // what the program and its keeper abandon comes up here rather than to init
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::vector<pid_t> engine;
  {
    AppRun app(VANTORY_APP, {}, {}, {}, {}, true);
    ASSERT_GT(app.pid(), 0) << "no network namespace of its own here";
    // the first start installs the engine (a copy of a sanitised build) before it answers
    const auto ready = [&] { return app.log_has(" INFO corrald.ready protocol="); };
    const auto no_engine = [&] { return app.log_has("reason=noBinary"); };
    EXPECT_TRUE(testing_support::eventually([&] { return ready() || no_engine(); }, 90s)) << app.log();
    ASSERT_FALSE(no_engine()) << app.log();
    ASSERT_TRUE(ready()) << app.log();
    EXPECT_TRUE(app.log_has("INFO corrald.launched session=")) << app.log();
    engine = app.keeper_pids();
    EXPECT_FALSE(engine.empty()) << "no tmux server of the keeper's under " << app.tmux_dir();

    // A person's first use: a folder typed into the project field of the
    // window (the third control Tab reaches in an empty list, after the
    // engine's badge and the past-session search) and Enter.
    const std::filesystem::path folder = app.home() / "src" / "shop";
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    ASSERT_EQ(std::system(("git -C '" + folder.string() + "' init -q && git -C '" + folder.string() +
                           "' -c user.name=t -c user.email=t@t commit -q --allow-empty -m first")
                              .c_str()),
              0);
    std::string window;
    EXPECT_TRUE(testing_support::eventually(
        [&] {
          window = output_of("xdotool search --all --onlyvisible --pid " + std::to_string(app.pid()) + " --name .");
          return !window.empty();
        },
        30s))
        << app.log();
    window = window.substr(0, window.find('\n'));
    ASSERT_FALSE(window.empty());
    // the page hears keys from before it reveals its window
    ASSERT_TRUE(app.await_log("INFO window.reveal", 30s)) << app.log();
    const std::filesystem::path workspace = app.home() / ".config/vantory/apps/agents/agents.json";
    const auto added = [&] {
      const std::string text = slurp(workspace);
      return count_of(text, "\"" + folder.string() + "\"") == 1 && count_of(text, "\"label\"") == 1;
    };
    (void)output_of("xdotool windowfocus --sync " + window + " key --clearmodifiers Tab Tab Tab type --delay 5 '~/src/shop'");
    (void)output_of("xdotool key --clearmodifiers Return");
    EXPECT_TRUE(testing_support::eventually(added, 30s)) << slurp(workspace) << "\n" << app.log();
    const std::string text = slurp(workspace);
    // the project under its whole path, with one agent
    EXPECT_EQ(count_of(text, "\"path\": \"" + folder.string() + "\""), 1u) << text;
    EXPECT_EQ(count_of(text, "\"label\": \"agent 1\""), 1u) << text;
    EXPECT_FALSE(app.log_has("ERROR page.")) << app.log();
    ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait(20s), 0) << app.log();
    app.end_keeper();
    for (const pid_t pid : engine) EXPECT_FALSE(testing_support::running(static_cast<std::uint32_t>(pid))) << pid;
  }
  // nothing of the run is left below this process (the display is the program's own)
  EXPECT_EQ(testing_support::end_children(10s, display.pids()), 0u);
}

// A start of the program finds the disk-usage numbers an earlier run left in
// its data directory and takes the current ones back.
TEST(ProgramEngine, AStartRestoresTheDiskUsageRowsAnEarlierRunLeft) {
  auto& display = testing_support::TestDisplay::shared();
  ASSERT_TRUE(display.ok()) << display.error();
  display.export_to_environment();
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  const auto leave_rows = [&](const std::filesystem::path& home) {
    const std::filesystem::path data = home / ".config" / "vantory";
    std::filesystem::create_directories(data);
    std::ofstream(data / "disk-usage-snapshot.json")
        << R"({"schemaVersion":2,"invalidations":{},"entries":[)"
        << R"({"agentId":"a1","path":"/clones/a1","cloneId":{"birthNs":7},"divergedBytes":10,"cacheBytes":20,)"
        << R"("computedAt":)" << now << R"(,"generation":0},)"
        << R"({"agentId":"a2","path":"/clones/a2","cloneId":{"birthNs":8},"divergedBytes":1,"cacheBytes":2,)"
        << R"("computedAt":)" << now - 3600 << R"(,"generation":0}]})";
  };
  {
    AppRun app(VANTORY_APP, {}, {}, {}, leave_rows, true);
    ASSERT_GT(app.pid(), 0) << "no network namespace of its own here";
    EXPECT_TRUE(app.await_log("INFO disk_usage.snapshot_loaded schema=2 entries=2 restored=1", 60s)) << app.log();
    ASSERT_TRUE(app.await_log("INFO window.reveal", 60s)) << app.log();
    ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait(20s), 0) << app.log();
    app.end_keeper();
  }
  EXPECT_EQ(testing_support::end_children(10s, display.pids()), 0u);
}

}  // namespace
}  // namespace program_engine_test
