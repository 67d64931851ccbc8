#include "kit/env_millis.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/env_guard.hpp"

namespace env_millis_test {
namespace {

using std::chrono::milliseconds;

// Only a plain positive decimal number of milliseconds up to a day is taken;
// everything else, a sign or a blank included, gives the fallback.
TEST(MillisFromEnv, TakesOnlyAPositiveDecimalUpToADay) {
  constexpr milliseconds kFallback{60'000};
  struct Case {
    std::optional<std::string> raw;
    milliseconds want;
  };
  const Case cases[] = {
      {std::nullopt, kFallback},
      {"", kFallback},
      {"1500", milliseconds(1500)},
      {"1", milliseconds(1)},
      {"86400000", milliseconds(86'400'000)},
      {"86400001", kFallback},
      {"99999999999999999999999", kFallback},  // over 64 bits
      {"0", kFallback},
      {"-5", kFallback},
      {"+5", kFallback},
      {" 5", kFallback},
      {"5 ", kFallback},
      {"5ms", kFallback},
      {"abc", kFallback},
      {"1.5", kFallback},
  };
  for (const Case& c : cases) {
    const testing_support::EnvGuard env("ENV_MILLIS_TEST_MS", c.raw);
    EXPECT_EQ(kit::millis_from_env("ENV_MILLIS_TEST_MS", kFallback), c.want) << c.raw.value_or("(unset)");
  }
}

}  // namespace
}  // namespace env_millis_test
