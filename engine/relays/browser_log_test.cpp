/*
 * Checks the browser relay line at two levels. The first test passes chosen instants to
 * browser_relay_fields and compares the exact text; the second sends a call through
 * log_browser_relay and the real clock, then matches the captured line by pattern, since its
 * timestamp and duration vary.
 */
#include "engine/relays/browser_log.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/log_capture.hpp"

namespace server {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(BrowserRelayLog, Fields) {
  // One base instant for the whole table: each row sets its end relative to it, so the durations
  // are exact.
  const auto t0 = Clock::now();
  struct Case {
    BrowserCallContext call;
    std::string outcome;
    std::optional<std::string> driver;
    Clock::time_point now;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{t0, "a1", "browser_click"}, "ok", "main", t0 + milliseconds(1500),
       "agent=a1 tool=browser_click outcome=ok driver=main took_ms=1500"},
      {{t0, "a1", "browser_snapshot"}, "noDriver", std::nullopt, t0 + std::chrono::microseconds(999),
       "agent=a1 tool=browser_snapshot outcome=noDriver driver=- took_ms=0"},
      {{t0, "a1", "t"}, "timeout", "main", t0 - milliseconds(5), "agent=a1 tool=t outcome=timeout driver=main took_ms=0"},
      // values from outside cannot end the line or add fields
      {{t0, "a1\n[vantory] 2025-01-01T00:00:00Z INFO corrald.fake x=1", "t outcome=ok"}, "ok", "d\r", t0,
       R"(agent=a1\n[vantory]\u{20}2025-01-01T00:00:00Z\u{20}INFO\u{20}corrald.fake\u{20}x=1 )"
       R"(tool=t\u{20}outcome=ok outcome=ok driver=d\r took_ms=0)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(browser_relay_fields(c.call, c.outcome, c.driver, c.now), c.want);
}

TEST(BrowserRelayLog, WritesOneInfoLine) {
  testing_support::LogCapture log;
  log_browser_relay({Clock::now() - milliseconds(1500), "a1", "browser_click"}, "ok", "main");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  // regex_match must cover the whole line, so extra text at either end fails too.
  ASSERT_TRUE(std::regex_match(lines[0], m,
                               std::regex(R"(\[vantory\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO corrald\.browser_relay )"
                                          R"(agent=a1 tool=browser_click outcome=ok driver=main took_ms=(\d+))")))
      << lines[0];
  // The call began 1500 ms before it was logged, so less is impossible; the upper bound allows for
  // a slow run.
  EXPECT_GE(std::stoll(m[1]), 1500);
  EXPECT_LT(std::stoll(m[1]), 60'000);
}

}  // namespace
}  // namespace server
