/*
 * Drives the settings and update commands through shell_invoke_handler, from the call a page makes
 * to the answer it gets back, against a recording app in a home directory of its own.
 * load_settings and start_updates run first, since the commands answer from the state those two
 * set up. The calls then build on each other: the settings written early are read back from disk
 * and through the load command at the end.
 */
#include <gtest/gtest.h>

#include "app/app_update/test_feed.hpp"
#include "app/commands.hpp"
#include "app/context/context.hpp"
#include "app/shell_hooks.hpp"
#include "app/shell_state/workspace.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"

namespace update_hooks_test {
namespace {

using namespace std::chrono_literals;

// The seven commands the hooks answer, as the page calls them.
TEST(ShellHooks, TheSettingsAndUpdateCommandsAreBuilt) {
  testing_support::OwnHome home;
  testing_support::KitLogCapture log;
  app_context::AppContext context;
  context.config = app_context::main_config();
  context.package.version = *app_context::parse_semver("0.11.0");
  testing_support::RecordingApp app(context);
  app_update::ShellHooks hooks;
  hooks.load_settings(app);
  hooks.start_updates(app);
  // Counts from before any change: one known app, enabled, and "-" where no app was last active.
  EXPECT_EQ(log.matching("[vantory] INFO shell.workspace-load apps=1 enabled=1 last_active=-").size(), 1u);

  // A call must be both claimed by the handler and answered within 20 s. On no answer a default
  // Answer comes back, so the comparison at the call site fails instead of reading an empty
  // optional.
  auto call = [&](std::string_view name, std::string args = "{}", std::string window = "main") {
    auto c = testing_support::make_call(name, std::move(args), std::move(window));
    EXPECT_TRUE(shell::shell_invoke_handler(app, hooks, c.invocation)) << name;
    auto answer = c.box->wait(20s);
    EXPECT_TRUE(answer) << name;
    return answer ? *answer : testing_support::Answer{};
  };
  EXPECT_EQ(call("shell_workspace_load").text,
            R"({"schemaVersion":1,"enabledApps":{"agents":true},"lastActiveApp":null,"windows":{"closeToTray":true}})");
  EXPECT_EQ(call("shell_set_app_enabled", R"({"appId":"notes","enabled":true})").text, "null");
  EXPECT_EQ(call("shell_set_last_active_app", R"({"appId":"notes"})").text, "null");
  EXPECT_EQ(call("shell_set_close_to_tray", R"({"enabled":false})").text, "null");
  // The refused call asks for true after the main window has set false. The false found on disk
  // below therefore also shows that a refusal changes nothing.
  const auto refused = call("shell_set_close_to_tray", R"({"enabled":true})", "popup-1");
  EXPECT_EQ(refused.kind, testing_support::Answer::Kind::Error);
  EXPECT_EQ(refused.text, "shell_set_close_to_tray not allowed from webview 'popup-1': main window only");
  const auto file = home.path() / ".config" / "vantory" / "workspace.json";
  // Parsed and printed again before the comparison, so the layout of the file on disk does not
  // matter.
  auto on_disk = shell_state::parse_shell_workspace(update_test::read_file(file));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(shell_state::compact_json(*on_disk),
            R"({"schemaVersion":1,"enabledApps":{"agents":true,"notes":true},"lastActiveApp":"notes","windows":{"closeToTray":false}})");
  EXPECT_EQ(call("shell_workspace_load").text, shell_state::compact_json(*on_disk));
  EXPECT_EQ(call("shell_update_state").text, R"({"state":"disabled","current":"0.11.0"})");
  EXPECT_EQ(call("shell_update_check").text, R"({"state":"disabled","current":"0.11.0"})");
  // A disabled manager never holds a ready release, so the restart ends at its first check and
  // answers with that error text.
  EXPECT_EQ(call("shell_update_restart").text, "no update is ready");
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("notBuilt"), std::string::npos) << line;
}

}  // namespace
}  // namespace update_hooks_test
