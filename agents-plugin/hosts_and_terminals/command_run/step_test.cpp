// One start step under the run's budget: cancel and deadline before and
// during the step, exit statuses and output caps, on real child processes.
#include "agents-plugin/hosts_and_terminals/command_run/step.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "engine/enginelog/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace step_testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

spawn_gate::Command sh(const std::string& script) {
  auto command = spawn_gate::command("sh");
  command.args({"-c", script});
  return command;
}

command_run::StartBudget budget(bool cancelled, Clock::duration left) {
  return command_run::StartBudget(std::make_shared<std::atomic<bool>>(cancelled), Clock::now() + left);
}

std::string outcome(const std::expected<std::string, std::string>& r) { return r ? "ok:" + *r : "err:" + r.error(); }

TEST(RunStartStep, OutcomesOfFinishedSteps) {
  struct Case {
    const char* script;
    const char* label;
    std::string want;
  };
  const std::string big(65536, 'b');
  const std::vector<Case> cases = {
      {"printf hello; echo noise >&2", "prepare", "ok:hello"},
      {"exit 255", "go", "err:hostUnreachable"},
      {"exit 2", "go", "err:go failed (status Some(2))"},
      {"kill -9 $$", "go", "err:go failed (status None)"},
      {"head -c 65536 /dev/zero | tr '\\0' b", "prepare", "ok:" + big},
      {"head -c 65537 /dev/zero | tr '\\0' b", "prepare", "err:runStartFailed"},
      {"printf 'a\\377z'", "prepare", "ok:a\xEF\xBF\xBDz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    testing_support::LogCapture logs;
    EXPECT_EQ(outcome(command_run::run_start_step(sh(c.script), std::nullopt, c.label, budget(false, 10s))), c.want);
    EXPECT_TRUE(logs.matching("gui.command_start_timeout").empty());
  }
  // Standard input reaches the step and is closed after it.
  EXPECT_EQ(outcome(command_run::run_start_step(sh("cat"), "script text", "prepare", budget(false, 10s))),
            "ok:script text");
}

TEST(RunStartStep, CancelAndDeadlineBeforeAndDuring) {
  testing_support::TempDir dir;
  const auto marker = dir.path() / "ran";
  const std::string touch = "touch '" + marker.string() + "'";
  {
    testing_support::LogCapture logs;
    EXPECT_EQ(outcome(command_run::run_start_step(sh(touch), std::nullopt, "go", budget(true, -1s))),
              "err:runCancelled");
    EXPECT_TRUE(logs.matching("gui.command_start_timeout").empty());
    EXPECT_EQ(outcome(command_run::run_start_step(sh(touch), std::nullopt, "go", budget(false, 0s))),
              "err:runStartFailed");
    EXPECT_EQ(logs.matching("gui.command_start_timeout step=go").size(), 1U);
    EXPECT_FALSE(std::filesystem::exists(marker));  // neither step started
  }
  {
    testing_support::LogCapture logs;
    const auto start = Clock::now();
    EXPECT_EQ(outcome(command_run::run_start_step(sh("sleep 30"), std::nullopt, "new-window", budget(false, 300ms))),
              "err:runStartFailed");
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(logs.matching("gui.command_start_timeout step=new-window").size(), 1U);
  }
  {
    testing_support::LogCapture logs;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    const command_run::StartBudget shared(flag, Clock::now() + 30s);
    std::thread cancel([flag] {
      std::this_thread::sleep_for(200ms);
      flag->store(true);
    });
    const auto start = Clock::now();
    EXPECT_EQ(outcome(command_run::run_start_step(sh("sleep 30"), std::nullopt, "prepare", shared)),
              "err:runCancelled");
    cancel.join();
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_TRUE(logs.matching("gui.command_start_timeout").empty());
  }
}

TEST(StartBudgetExec, BoundsTmuxCalls) {
  auto cancelled = budget(true, 10s);
  auto command = sh("true");
  EXPECT_EQ(cancelled.output(command).error(), "runCancelled");
  auto spent = budget(false, 0s);
  EXPECT_EQ(spent.output(command).error(), "runStartFailed");
  auto live = budget(false, 10s);
  auto big = sh("head -c 70000 /dev/zero");
  EXPECT_EQ(live.output(big).error(), "tmux output over 64 KiB");
  auto failing = sh("echo out; exit 3");
  const auto ran = live.output(failing);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->status.code(), 3);
  EXPECT_EQ(ran->stdout_bytes, "out\n");
}

}  // namespace step_testing
