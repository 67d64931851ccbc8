// The program `vantory` as the build leaves it starts the engine it ships: a
// fresh HOME's first run finds `vantory-engine` beside the program, installs
// it and brings it up through the keeper, and the run leaves nothing behind
// once the program and the keeper's tmux server have ended.
#include <signal.h>
#include <sys/prctl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "testing/app_run.hpp"
#include "testing/display.hpp"
#include "testing/process.hpp"

namespace program_engine_test {
namespace {

using namespace std::chrono_literals;
using shell_window_test::AppRun;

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
    ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait(20s), 0) << app.log();
    app.end_keeper();
    for (const pid_t pid : engine) EXPECT_FALSE(testing_support::running(static_cast<std::uint32_t>(pid))) << pid;
  }
  // nothing of the run is left below this process (the display is the program's own)
  EXPECT_EQ(testing_support::end_children(10s, display.pids()), 0u);
}

}  // namespace
}  // namespace program_engine_test
