// The start check of a command run: cancelled first, then the deadline, the
// deadline itself counting as passed.
#include "agents-plugin/hosts_and_terminals/command_run/start_deadline.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/enginelog/log_capture.hpp"

namespace start_deadline_testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(StartDeadlineCheck, CancelThenDeadline) {
  const Clock::time_point now = Clock::now();
  struct Case {
    const char* name;
    bool cancelled;
    Clock::time_point deadline;
    std::optional<std::string> error;
    std::size_t warnings;
  };
  const std::vector<Case> cases = {
      {"time left", false, now + 1ms, std::nullopt, 0},
      {"exactly the deadline", false, now, "runStartFailed", 1},
      {"past", false, now - 1s, "runStartFailed", 1},
      {"cancelled with time left", true, now + 1s, "runCancelled", 0},
      {"cancelled past the deadline", true, now - 1s, "runCancelled", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture logs;
    const std::atomic<bool> cancelled{c.cancelled};
    const auto checked = command_run::start_deadline_check(cancelled, c.deadline, "probe", now);
    EXPECT_EQ(checked.has_value() ? std::nullopt : std::optional<std::string>(checked.error()), c.error);
    EXPECT_EQ(logs.matching("gui.command_start_timeout").size(), c.warnings);
    if (c.warnings == 1) {
      EXPECT_EQ(logs.matching("gui.command_start_timeout")[0], "[vantory] WARN gui.command_start_timeout step=probe");
    }
  }
  // The clock of now by default.
  const std::atomic<bool> running{false};
  EXPECT_TRUE(command_run::start_deadline_check(running, Clock::now() + 60s, "build").has_value());
}

}  // namespace start_deadline_testing
