// `claude_set_theme` through the dispatcher in a HOME of the test's own,
// with a running tmux server of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agents-plugin/page_commands/hosts/pty/commands.hpp"
#include "agents-plugin/page_commands/hosts/pty/test_world.hpp"
#include "engine/enginelog/log_capture.hpp"

namespace pty_commands_test {
namespace {

const std::string kDarkTheme = "{\n  \"name\": \"vantory\",\n  \"base\": \"dark-daltonized\",\n  \"overrides\": {}\n}";
const std::string kLightTheme =
    "{\n  \"name\": \"vantory\",\n  \"base\": \"light-daltonized\",\n  \"overrides\": {}\n}";

struct ThemeWorld : World {
  fs::path claude = home.path() / ".claude";
  fs::path settings = claude / "settings.json";
  fs::path theme = claude / "themes" / "vantory.json";

  ThemeWorld() { EXPECT_TRUE(tmux({"new-session", "-d", "-s", "vantory-t1", "-x", "80", "-y", "24", "sleep 600"})); }

  bool dark() const {
    std::lock_guard lock(state->theme_dark_mutex);
    return state->theme_dark;
  }
  static std::string option(const std::string& name) {
    auto out = tmux({"show-options", "-gv", name});
    return out ? std::string(tmux::non_empty_lines(*out).at(0)) : "<none>";
  }
  static std::string env(const std::string& name) {
    auto out = tmux({"show-environment", "-g", name});
    return out ? std::string(tmux::non_empty_lines(*out).at(0)) : "<none>";
  }
  // The tmux server shows the theme: borders and both variables.
  static void expect_tmux(bool dark) {
    EXPECT_EQ(option("pane-border-style"), dark ? "fg=#252525" : "fg=#e5e5e5");
    EXPECT_EQ(option("pane-active-border-style"), dark ? "fg=#252525" : "fg=#e5e5e5");
    EXPECT_EQ(env("VANTORY_THEME"), dark ? "VANTORY_THEME=dark" : "VANTORY_THEME=light");
    EXPECT_EQ(env("COLORFGBG"), dark ? "COLORFGBG=15;0" : "COLORFGBG=0;15");
  }
  std::string set(std::string_view theme_name) {
    return call("claude_set_theme", R"({"theme":")" + std::string(theme_name) + R"("})");
  }
};

TEST(ClaudeTheme, OnlyDarkOrLightIsATheme) {
  ThemeWorld w;
  for (const char* bad : {"Dark", "", "LIGHT", "custom"}) EXPECT_EQ(w.set(bad), "error: invalid theme") << bad;
  EXPECT_FALSE(fs::exists(w.claude));
  EXPECT_FALSE(w.dark());
  EXPECT_EQ(ThemeWorld::option("pane-border-style"), "default");
}

// A fresh HOME: the theme file and settings holding only "theme"; then a
// switch to light rewrites the theme file and leaves the settings alone.
TEST(ClaudeTheme, WritesTheThemeAndPointsClaudeCodeAtIt) {
  ThemeWorld w;
  testing_support::LogCapture log;
  EXPECT_EQ(w.set("dark"), "null");
  EXPECT_EQ(testing_support::slurp(w.theme), kDarkTheme);
  EXPECT_EQ(testing_support::slurp(w.settings), "{\n  \"theme\": \"custom:vantory\"\n}");
  EXPECT_TRUE(w.dark());
  ThemeWorld::expect_tmux(true);

  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(w.settings, old);
  EXPECT_EQ(w.set("light"), "null");
  EXPECT_EQ(testing_support::slurp(w.theme), kLightTheme);
  EXPECT_EQ(fs::last_write_time(w.settings), old) << "a file already pointing at the theme is not rewritten";
  EXPECT_FALSE(w.dark());
  ThemeWorld::expect_tmux(false);
  EXPECT_TRUE(log.matching("WARN").empty());
}

// Claude Code's other settings keep their places; a root that is no object
// is left alone without a word; a file that is no JSON is left alone with
// one WARN.
TEST(ClaudeTheme, SettingsFilesOfOtherShapes) {
  struct Case {
    std::string before;
    std::string after;
    std::size_t warns;
  };
  const Case cases[] = {
      {R"({"model":"opus","theme":"dark","tips":false})",
       "{\n  \"model\": \"opus\",\n  \"theme\": \"custom:vantory\",\n  \"tips\": false\n}", 0},
      {R"({"model":"opus"})", "{\n  \"model\": \"opus\",\n  \"theme\": \"custom:vantory\"\n}", 0},
      {R"(["theme"])", R"(["theme"])", 0},
      {R"({"model":)", R"({"model":)", 1},
  };
  for (const Case& c : cases) {
    ThemeWorld w;
    fs::create_directories(w.claude);
    testing_support::spill(w.settings, c.before);
    testing_support::LogCapture log;
    EXPECT_EQ(w.set("dark"), "null");
    EXPECT_EQ(testing_support::slurp(w.settings), c.after) << c.before;
    EXPECT_EQ(testing_support::slurp(w.theme), kDarkTheme);
    const auto warns = log.matching("WARN");
    EXPECT_EQ(warns.size(), c.warns) << c.before;
    if (c.warns == 1) {
      EXPECT_EQ(log.matching("WARN apply Claude theme failed: parsing " + w.settings.string() + ": invalid JSON").size(),
                1u);
    }
    EXPECT_TRUE(w.dark());
    ThemeWorld::expect_tmux(true);
  }
}

// Without HOME only the flag and tmux follow; a theme file that cannot be
// written leaves the settings untouched, and tmux still follows.
TEST(ClaudeTheme, WithoutFilesTheFlagAndTmuxStillFollow) {
  {
    ThemeWorld w;
    EnvGuard no_home{EnvGuard::Unprefixed{}, "HOME", std::nullopt};
    EXPECT_EQ(w.set("dark"), "null");
    EXPECT_FALSE(fs::exists(w.claude));
    EXPECT_TRUE(w.dark());
    ThemeWorld::expect_tmux(true);
  }
  {
    ThemeWorld w;
    fs::create_directories(w.claude);
    testing_support::spill(w.claude / "themes", "not a folder");
    testing_support::LogCapture log;
    EXPECT_EQ(w.set("dark"), "null");
    EXPECT_FALSE(fs::exists(w.settings));
    EXPECT_EQ(log.matching("WARN apply Claude theme failed: creating " + (w.claude / "themes").string() + ": ").size(),
              1u);
    EXPECT_TRUE(w.dark());
    ThemeWorld::expect_tmux(true);
  }
}

// A tmux.conf reload re-pushes the state's theme; once the state is gone,
// nothing.
TEST(ClaudeTheme, TheReloadRepushesTheRememberedTheme) {
  ThemeWorld w;
  {
    std::lock_guard lock(w.state->theme_dark_mutex);
    w.state->theme_dark = true;
  }
  const auto repush = pty_commands::theme_repush(w.state);
  repush();
  ThemeWorld::expect_tmux(true);
  std::weak_ptr<agents_plugin::AppState> gone;
  {
    testing_support::RecordingApp other;
    auto state = agents_plugin::AppState::make(other);
    gone = state;
  }
  pty_commands::theme_repush(gone)();
  ThemeWorld::expect_tmux(true);
}

}  // namespace
}  // namespace pty_commands_test
