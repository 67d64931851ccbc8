/*
 * Pins the exact JSON of a status record and the exact text of a time, each through a table of
 * inputs and wanted results.
 */
#include "agents-plugin/providers/shared/mod_status/status.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace mod_status {
namespace {

TEST(ModStatus, GoldenTexts) {
  struct Case {
    ModStatus status;
    std::string_view want;
  };
  // The third case sets an empty message, written as "", beside absent texts, written as null. The
  // fourth holds a lone FF byte, which no valid UTF-8 contains.
  const Case cases[] = {
      {{"a1", "vantory-hooks", ModState::ready, std::nullopt, std::nullopt, std::nullopt, "2024-03-09T07:05:03.042Z"},
       R"({"agentId":"a1","plugin":"vantory-hooks","state":"ready","event":null,"message":null,"sessionId":null,)"
       R"("at":"2024-03-09T07:05:03.042Z"})"},
      {{"a1", "p", ModState::error, "SessionStart", "load failed:\t\"x\"", "s-9", "t"},
       R"({"agentId":"a1","plugin":"p","state":"error","event":"SessionStart","message":"load failed:\t\"x\"",)"
       R"("sessionId":"s-9","at":"t"})"},
      {{"a1", "p", ModState::not_loaded, std::nullopt, "", std::nullopt, ""},
       R"({"agentId":"a1","plugin":"p","state":"notLoaded","event":null,"message":"","sessionId":null,"at":""})"},
      {{"a\xff", "p", ModState::ready, std::nullopt, std::nullopt, std::nullopt, "t"},
       "{\"agentId\":\"a\uFFFD\",\"plugin\":\"p\",\"state\":\"ready\",\"event\":null,\"message\":null,"
       "\"sessionId\":null,\"at\":\"t\"}"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, because to_json appends to what is there.
    std::string out;
    c.status.to_json(out);
    EXPECT_EQ(out, c.want);
  }
}

TEST(ModStatus, AtTextIsZeroPaddedUtcWithMilliseconds) {
  // 951782400000 is the start of 2000-02-29, so one less is the last millisecond of the 28th, and
  // 86400000 more is 1 March. The negative count checks rounding before the epoch.
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1710000000042, "2024-03-09T16:00:00.042Z"},
      {951782400000 - 1, "2000-02-28T23:59:59.999Z"},
      {951868800000, "2000-03-01T00:00:00.000Z"},  // after the leap day
      {-1, "1969-12-31T23:59:59.999Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& [ms, want] : cases) EXPECT_EQ(at_text(ms), want) << ms;
}

}  // namespace
}  // namespace mod_status
