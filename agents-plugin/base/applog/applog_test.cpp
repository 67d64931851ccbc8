#include "agents-plugin/base/applog/applog.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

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

// A field of any length makes a line of at most 8192 bytes and the
// ellipsis, cut before a character rather than inside it; a line of 8192
// bytes is whole.
TEST(AppLog, ALongLineIsCutAtACharacter) {
  constexpr std::size_t kLineMax = 8192;
  testing_support::LogCapture capture;
  const std::string prefix = "[vantory] WARN browser.mcp.eval_failed err=";
  const std::string head(kLineMax - prefix.size() - 1, 'x');
  applog::warn("browser.mcp.eval_failed", "err=" + head + "\u00e9" + std::string(50'000'000, 'y'));
  applog::warn("browser.mcp.eval_failed", "err=" + std::string(kLineMax - prefix.size(), 'z'));
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], prefix + head + "\u2026") << "the two bytes of the accented letter are not split";
  EXPECT_EQ(lines[1], prefix + std::string(kLineMax - prefix.size(), 'z'));
}

}  // namespace

}  // namespace applog_test
