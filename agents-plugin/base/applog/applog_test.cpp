#include "agents-plugin/base/applog/applog.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "engine/enginelog/log_capture.hpp"

namespace applog_test {

namespace {

TEST(AppLog, PlainAndStampedLines) {
  testing_support::LogCapture capture;
  applog::warn("store.persisted_unreadable", "kind=permission");
  applog::info("workspace.loaded", "");
  applog::stamped(applog::Level::error, "corrald_client.link", "outcome=failed");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[vantory] WARN store.persisted_unreadable kind=permission");
  EXPECT_EQ(lines[1], "[vantory] INFO workspace.loaded");
  EXPECT_TRUE(std::regex_match(
      lines[2], std::regex(R"(\[vantory\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ERROR corrald_client\.link outcome=failed)")))
      << lines[2];
}

}  // namespace

}  // namespace applog_test
