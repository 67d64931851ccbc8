#include <string>

#include <gtest/gtest.h>

#include "agents-plugin/providers/claude/claude_hooks/hooks.hpp"
#include "json/parse_value.hpp"
#include "testing/files.hpp"

namespace claude_hooks_settings_test {

// The whole document for an ordinary path: twelve rows in nine events, the
// matchers where the rows have them, two-space pretty form.
TEST(ClaudeHooksSettings, TheDocumentRegistersTheScriptForEveryEvent) {
  const std::string golden = testing_support::slurp(std::string(VANTORY_HOOKS_DIR) + "/testdata/hooks-settings.golden");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(claude_hooks::hooks_settings_json("/home/u/.config/vantory/vantory-claude-hooks.sh"), golden);
}

// Quotes in the path are closed, escaped and reopened; everything else of a
// path (spaces, "$", backslashes, non-ASCII) stays inside the quotes as it is.
TEST(ClaudeHooksSettings, PathsAreSingleQuotedForTheShell) {
  const struct {
    std::string path;
    std::string command;
  } cases[] = {
      {"/it's/x.sh", "bash '/it'\\''s/x.sh' clear"},
      {"''", "bash ''\\'''\\''' clear"},
      {"/a b/$HOME/\\/\xc3\xa9.sh", "bash '/a b/$HOME/\\/\xc3\xa9.sh' clear"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto doc = json::parse_value(claude_hooks::hooks_settings_json(c.path));
    ASSERT_TRUE(doc);
    const auto& end = doc->at("hooks").at("SessionEnd").as_array();
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(std::string(end[0].at("hooks").as_array()[0].at("command").as_string()), c.command);
  }
}

}  // namespace claude_hooks_settings_test
