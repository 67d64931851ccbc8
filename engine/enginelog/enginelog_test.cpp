/*
 * Checks the line layout, the timestamp form and the debug switch by installing a recording sink
 * and reading back what reached it. Sink and switch are process-wide, so the tests that change
 * them put the earlier state back before they check the captured lines.
 */
#include "engine/enginelog/enginelog.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

namespace {

// Takes no lock, so it suits tests that log from one thread. Returning true keeps the line from
// also going to standard error.
struct Capture : enginelog::LineSink {
  std::vector<std::string> lines;
  bool write_line(std::string_view line) override {
    lines.emplace_back(line);
    return true;
  }
};

TEST(EngineLog, TimestampIsUtcSecondsWithZ) {
  EXPECT_TRUE(std::regex_match(enginelog::timestamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

TEST(EngineLog, LinesCarryTagTimestampLevelAndEvent) {
  auto capture = std::make_shared<Capture>();
  auto previous = enginelog::install(capture);
  enginelog::warn("encode_failed", "err=boom");
  enginelog::info("handshake", "");
  enginelog::install(previous);

  ASSERT_EQ(capture->lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(capture->lines[0],
                               std::regex(R"(\[vantory\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ WARN corrald\.encode_failed err=boom)")))
      << capture->lines[0];
  // The match must cover the whole line, so a trailing space after an event with empty fields
  // would fail.
  EXPECT_TRUE(std::regex_match(capture->lines[1], std::regex(R"(\[vantory\] \S+ INFO corrald\.handshake)")))
      << capture->lines[1];
}

TEST(EngineLog, TimestampForm) {
  // Covers the clamp below the epoch, two leap days and the step from year 9999 to a five-digit
  // year.
  struct Case {
    std::int64_t seconds;
    const char* want;
  } cases[] = {
      {-1, "1970-01-01T00:00:00Z"},
      {-86'400 * 400, "1970-01-01T00:00:00Z"},
      {0, "1970-01-01T00:00:00Z"},
      {946'684'799, "1999-12-31T23:59:59Z"},
      {951'782'400, "2000-02-29T00:00:00Z"},
      {1'709'208'000, "2024-02-29T12:00:00Z"},
      {1'767'604'443, "2026-01-05T09:14:03Z"},
      {253'402'300'799, "9999-12-31T23:59:59Z"},
      {253'402'300'800, "10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(enginelog::format_timestamp(c.seconds), c.want) << c.seconds;
}

TEST(EngineLog, DebugLinesOnlyWhenSwitchedOn) {
  auto capture = std::make_shared<Capture>();
  auto previous = enginelog::install(capture);
  ASSERT_FALSE(enginelog::debug_enabled());
  enginelog::debug("conn_end", "conn=1");
  enginelog::set_debug_enabled(true);
  enginelog::debug("conn_end", "conn=2");
  enginelog::set_debug_enabled(false);
  enginelog::install(previous);

  // The conn=1 line was dropped while the switch was off.
  ASSERT_EQ(capture->lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(capture->lines[0], std::regex(R"(\[vantory\] \S+ DEBUG corrald\.conn_end conn=2)")))
      << capture->lines[0];
}

}  // namespace
