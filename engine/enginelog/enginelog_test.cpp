#include "engine/enginelog/enginelog.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

namespace {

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
  EXPECT_TRUE(std::regex_match(capture->lines[1], std::regex(R"(\[vantory\] \S+ INFO corrald\.handshake)")))
      << capture->lines[1];
}

}  // namespace
