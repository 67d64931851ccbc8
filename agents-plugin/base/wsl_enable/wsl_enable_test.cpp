#include "agents-plugin/base/wsl_enable/wsl_enable.hpp"

#include <gtest/gtest.h>

namespace wsl_enable_test {

namespace {

TEST(FirstrunStepLine, MakesStepAndOutcomeSafe) {
  EXPECT_EQ(wsl_enable::firstrun_step_line("enable wsl", "ok", 1234),
            "[vantory] INFO firstrun.step step=enable-wsl outcome=ok dur_ms=1234");
  // One "-" per character whatever its length; ":" "_" "-" stay; a line feed
  // or "=" cannot forge another field.
  EXPECT_EQ(wsl_enable::firstrun_step_line("r\xc3\xa9:boot_1-a", "x\ny=z", 0),
            "[vantory] INFO firstrun.step step=r-:boot_1-a outcome=x-y-z dur_ms=0");
  const unsigned __int128 big = static_cast<unsigned __int128>(~0ull) * 10 + 9;
  EXPECT_EQ(wsl_enable::firstrun_step_line("", "", big),
            "[vantory] INFO firstrun.step step= outcome= dur_ms=184467440737095516159");
  // As the page's first-run log gives it: no outcome, no duration.
  EXPECT_EQ(wsl_enable::firstrun_step_line("a b/\xc3\xa9", "", 0),
            "[vantory] INFO firstrun.step step=a-b-- outcome= dur_ms=0");
}

}  // namespace

}  // namespace wsl_enable_test
