// Claude Code's Chrome setting as a launch reads it: the user's files, or a
// bare agent's own folder, and only a boolean counts.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents-plugin/agents/launch/session_launch/session_launch_parts.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/temp_dir.hpp"

namespace gui_chrome_setting_test {
namespace {

namespace fs = std::filesystem;

// Creates the parent folder first, since a fresh home has no .claude directory yet.
void cs_put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  testing_support::spill(path, text);
}

TEST(ChromeSetting, TheUsersFilesAndOnlyABoolean) {
  struct Case {
    const char* name;
    std::optional<std::string> settings;     // ~/.claude/settings.json
    std::optional<std::string> claude_json;  // ~/.claude.json
    std::optional<bool> want;
  };
  // settings.json is asked before .claude.json, and the first value that is present and not null
  // decides, even when its type is wrong. That is why the number 1 gives no answer although the
  // state file says true. A null or a file that does not parse counts as absent, so the state file
  // is asked next.
  const std::vector<Case> cases = {
      {"true", R"({"claudeInChromeDefaultEnabled": true})", std::nullopt, true},
      {"false", R"({"claudeInChromeDefaultEnabled": false})", R"({"claudeInChromeDefaultEnabled": true})", false},
      {"absent everywhere", R"({"model": "opus"})", R"({})", std::nullopt},
      {"no files", std::nullopt, std::nullopt, std::nullopt},
      {"a text", R"({"claudeInChromeDefaultEnabled": "true"})", std::nullopt, std::nullopt},
      {"a number hides the state file's boolean", R"({"claudeInChromeDefaultEnabled": 1})",
       R"({"claudeInChromeDefaultEnabled": true})", std::nullopt},
      {"null passes on to the state file", R"({"claudeInChromeDefaultEnabled": null})",
       R"({"claudeInChromeDefaultEnabled": true})", true},
      {"a broken settings file passes on too", R"({"claudeInChromeDefaultEnabled": false,)",
       R"({"claudeInChromeDefaultEnabled": true})", true},
  };
  for (const Case& c : cases) {
    // A new home for each case, so files written for one cannot answer for another.
    testing_support::OwnHome home;
    if (c.settings) cs_put(home.path() / ".claude" / "settings.json", *c.settings);
    if (c.claude_json) cs_put(home.path() / ".claude.json", *c.claude_json);
    gui::AppLaunchServices services;
    EXPECT_EQ(services.chrome_setting(std::nullopt), c.want) << c.name;
  }
}

TEST(ChromeSetting, ABareAgentReadsItsOwnFolderOnly) {
  testing_support::OwnHome home;
  cs_put(home.path() / ".claude" / "settings.json", R"({"claudeInChromeDefaultEnabled": true})");
  testing_support::TempDir bare("vantory-bare-claude");
  gui::AppLaunchServices services;
  // The user's files say true, yet the bare agent gets no answer: nothing is inherited from the
  // home.
  EXPECT_EQ(services.chrome_setting(bare.path()), std::nullopt);
  cs_put(bare.path() / ".claude.json", R"({"claudeInChromeDefaultEnabled": false})");
  EXPECT_EQ(services.chrome_setting(bare.path()), false);
  // Both files of the bare folder now exist and disagree. The answer moves from false to true, so
  // settings.json outranks .claude.json here as well.
  cs_put(bare.path() / "settings.json", R"({"claudeInChromeDefaultEnabled": true})");
  EXPECT_EQ(services.chrome_setting(bare.path()), true);

  // No HOME: the user's files are unknown, a bare agent's still read.
  testing_support::EnvGuard no_home(testing_support::EnvGuard::Unprefixed{}, "HOME", std::nullopt);
  EXPECT_EQ(services.chrome_setting(std::nullopt), std::nullopt);
  EXPECT_EQ(services.chrome_setting(bare.path()), true);
}

}  // namespace
}  // namespace gui_chrome_setting_test
