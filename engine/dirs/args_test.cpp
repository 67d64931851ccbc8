/*
 * Runs the lookup over tables of argument lists, with both the separate and the "=" form, and then
 * through the "--engine-dir" wrapper.
 */
#include "engine/dirs/args.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace engine {
namespace {

using Args = std::vector<std::string>;

// The empty value followed by "late" gives none, which shows that the search stops at the first
// occurrence. "a=b" is kept whole because the split is at the "=" after the name, and
// "--keeper-labels" shows that a longer option is not a match.
TEST(FlagValue, FirstOccurrenceDecides) {
  const struct {
    Args args;
    std::optional<std::string> want;
  } cases[] = {
      {{"--keeper-label", "com.x.engine"}, "com.x.engine"},
      {{"--port", "1", "--keeper-label=com.x"}, "com.x"},
      {{"--keeper-label=a=b"}, "a=b"},
      {{"--keeper-label", "--port"}, "--port"},
      {{"--keeper-label"}, std::nullopt},
      {{"--keeper-label", "", "--keeper-label", "late"}, std::nullopt},
      {{"--keeper-label=", "--keeper-label", "late"}, std::nullopt},
      {{"--keeper-labels", "x"}, std::nullopt},
      {{"--keeper-labelx=y"}, std::nullopt},
      {{"-keeper-label", "x"}, std::nullopt},
      {{"x", "--keeper-label", "first", "--keeper-label", "second"}, "first"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flag_value(c.args, "--keeper-label"), c.want) << testing::PrintToString(c.args);
  }
}

TEST(EngineDirArg, ReadsTheEngineDirOption) {
  EXPECT_EQ(engine_dir_arg(Args{"--port", "0", "--engine-dir", "/b/engines/channels"}),
            std::filesystem::path("/b/engines/channels"));
  EXPECT_EQ(engine_dir_arg(Args{"--engine-dir=/b/engines/dev-1"}), std::filesystem::path("/b/engines/dev-1"));
  // The option stands last with nothing after it, so there is no value to take.
  EXPECT_EQ(engine_dir_arg(Args{"--port", "0", "--engine-dir"}), std::nullopt);
  EXPECT_EQ(engine_dir_arg(Args{"--keeper-plist", "/p"}), std::nullopt);
}

}  // namespace
}  // namespace engine
