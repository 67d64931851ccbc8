#include "agents-plugin/hosts_and_terminals/command_run/record.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace command_run {
namespace {

TEST(RunRecord, GoldenTexts) {
  struct Case {
    RunRecord run;
    std::string_view want;
  };
  const Case cases[] = {
      {{"r1", "a1", "npm test", RunState::running, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, false, 0},
       R"({"runId":"r1","anchor":"a1","script":"npm test","state":"running","exitCode":null,"cancelled":false,)"
       R"("output":null,"durationMs":null,"note":null,"truncated":false,"totalBytes":0})"},
      {{"r2", "a1", "nope", RunState::start_failed, std::nullopt, false, std::nullopt, std::nullopt, "spawn: ENOENT",
        false, 0},
       R"({"runId":"r2","anchor":"a1","script":"nope","state":"startFailed","exitCode":null,"cancelled":false,)"
       R"("output":null,"durationMs":null,"note":"spawn: ENOENT","truncated":false,"totalBytes":0})"},
      {{"r3", "a1", "make", RunState::finished, -2147483647 - 1, true, "line 1\nline \"2\"\x1b[0m", 18446744073709551615ull,
        std::nullopt, true, 18446744073709551615ull},
       R"({"runId":"r3","anchor":"a1","script":"make","state":"finished","exitCode":-2147483648,"cancelled":true,)"
       R"("output":"line 1\nline \"2\"\u001b[0m","durationMs":18446744073709551615,"note":null,"truncated":true,)"
       R"("totalBytes":18446744073709551615})"},
      {{"r4", "x", "s", RunState::starting, 0, false, "", 0, "", false, 5},
       R"({"runId":"r4","anchor":"x","script":"s","state":"starting","exitCode":0,"cancelled":false,"output":"",)"
       R"("durationMs":0,"note":"","truncated":false,"totalBytes":5})"},
      // Output cut inside a character is written with U+FFFD, never as invalid text.
      {{"r5", "x", "s", RunState::needs_input, 2147483647, false, "caf\xc3", 1, std::nullopt, true, 4},
       "{\"runId\":\"r5\",\"anchor\":\"x\",\"script\":\"s\",\"state\":\"needsInput\",\"exitCode\":2147483647,"
       "\"cancelled\":false,\"output\":\"caf\uFFFD\",\"durationMs\":1,\"note\":null,\"truncated\":true,"
       "\"totalBytes\":4}"},
  };
  for (const Case& c : cases) {
    std::string out;
    c.run.to_json(out);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace command_run
