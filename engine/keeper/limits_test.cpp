#include "engine/keeper/limits.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/keeper/test_support.hpp"

namespace {

using keeper_testing::EnvGuard;
using keeper_testing::LogCapture;

TEST(Limits, ValuesDefaultsAndMalformedKnobs) {
  struct Case {
    std::optional<std::string> procs;
    std::optional<std::string> pct;
    std::uint64_t want_procs;
    unsigned want_pct;
    std::vector<std::string> warned;  // knob names, in order
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 24, 12, {}},
      {" 40 ", "100", 40, 100, {}},
      {"+7", "0", 7, 0, {}},
      {"0", "+12", 0, 12, {}},
      {"18446744073709551615", "\t5\n", 18446744073709551615ull, 5, {}},
      {"-1", "101", 24, 12, {"VANTORY_MAX_CLAUDE_PROCS", "VANTORY_MIN_MEM_FREE_PCT"}},
      {"4x", std::nullopt, 24, 12, {"VANTORY_MAX_CLAUDE_PROCS"}},
      {"", "12", 24, 12, {"VANTORY_MAX_CLAUDE_PROCS"}},
      {"+", "-", 24, 12, {"VANTORY_MAX_CLAUDE_PROCS", "VANTORY_MIN_MEM_FREE_PCT"}},
      {"18446744073709551616", "1 2", 24, 12, {"VANTORY_MAX_CLAUDE_PROCS", "VANTORY_MIN_MEM_FREE_PCT"}},
      {"3", "256", 3, 12, {"VANTORY_MIN_MEM_FREE_PCT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.procs.value_or("<unset>") + " / " + c.pct.value_or("<unset>"));
    EnvGuard procs("MAX_CLAUDE_PROCS", c.procs);
    EnvGuard pct("MIN_MEM_FREE_PCT", c.pct);
    engine::Limits limits;
    LogCapture log;
    limits = engine::limits_from_env();
    const auto& lines = log.lines();

    EXPECT_EQ(limits.max_claude_procs, c.want_procs);
    EXPECT_EQ(limits.min_mem_free_pct, c.want_pct);
    ASSERT_EQ(lines.size(), c.warned.size());
    for (std::size_t i = 0; i < c.warned.size(); ++i) {
      const std::string fallback = c.warned[i] == "VANTORY_MAX_CLAUDE_PROCS" ? "24" : "12";
      EXPECT_TRUE(lines[i].ends_with(" WARN corrald.limits_malformed knob=" + c.warned[i] +
                                              " using_default=" + fallback))
          << lines[i];
    }
  }
}

}  // namespace
