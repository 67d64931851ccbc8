/*
 * Runs the lookup against the real process environment and the UTF-8 check against a table of byte
 * strings. The environment tests set variables under the full prefix, ask for them by bare name,
 * and unset them again because the environment is shared by the whole process.
 */
#include "names/names.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(NamesEnv, LooksUpPrefixedNameAtCallTime) {
  ::unsetenv("VANTORY_DEV_WINDOW");
  // Relies on the unset above, which clears a value inherited from the shell.
  EXPECT_EQ(vantory_names::env::var("DEV_WINDOW"), std::nullopt);

  ::setenv("VANTORY_DEV_WINDOW", "", 1);
  // Set but empty must stay distinct from unset.
  EXPECT_EQ(vantory_names::env::var("DEV_WINDOW"), std::optional<std::string>(""));

  ::setenv("VANTORY_DEV_WINDOW", "on", 1);
  EXPECT_EQ(vantory_names::env::var("DEV_WINDOW"), std::optional<std::string>("on"));
  // Names are case-sensitive and taken as given.
  EXPECT_EQ(vantory_names::env::var("dev_window"), std::nullopt);
  ::unsetenv("VANTORY_DEV_WINDOW");
}

TEST(NamesEnv, InvalidUtf8IsAbsentFromVarButKeptByVarOs) {
  ::setenv("VANTORY_BYTES", "a\xff" "b", 1);
  EXPECT_EQ(vantory_names::env::var("BYTES"), std::nullopt);
  EXPECT_EQ(vantory_names::env::var_os("BYTES"), std::optional<std::string>("a\xff" "b"));
  ::unsetenv("VANTORY_BYTES");
}

// The last rows sit just past a limit: ED A0 80 decodes to D800, the first surrogate, and F4 90 80
// 80 to 110000.
TEST(NamesUtf8, Validation) {
  struct Case {
    std::string_view bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},           // é
      {"\xf0\x9f\x98\x80", true},   // emoji
      {"\xc3", false},              // truncated
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // stray continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vantory_names::is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
  }
}

}  // namespace
