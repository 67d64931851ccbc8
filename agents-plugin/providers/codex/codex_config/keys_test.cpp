// The keys the Codex settings command lets through.
#include "agents-plugin/providers/codex/codex_config/keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace codex_config_keys_test {
namespace {

TEST(CodexConfigKey, OnlyFeatureSwitchesWithPlainNames) {
  const std::pair<std::string, bool> cases[] = {
      {"features.web_search", true},
      {"features.A-1", true},
      {"features.x", true},
      {"features.", false},            // the prefix alone
      {"features", false},
      {"features.a.b", false},         // a nested key
      {"features.web search", false},  // a space
      {"features.caf\xc3\xa9", false}, // a letter outside ASCII
      {"features.a=b", false},
      {"features.a\nmodel", false},
      {"model", false},
      {"Features.web_search", false},  // another prefix
      {"x.features.web_search", false},
      {"", false},
      {std::string("features.a\0b", 12), false},
  };
  for (const auto& [key, valid] : cases) EXPECT_EQ(codex_config::codex_config_key_valid(key), valid) << key;
}

}  // namespace
}  // namespace codex_config_keys_test
