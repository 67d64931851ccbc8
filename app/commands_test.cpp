// The shell's own commands, over a recording application.
#include "app/commands.hpp"

#include <gtest/gtest.h>

#include "app/agents_stand_in.hpp"
#include "app/build_facts.hpp"
#include "app/context/context.hpp"
#include "app/context/permissions.hpp"
#include "testing/recording_app.hpp"

namespace commands_test {

using testing_support::Answer;
using testing_support::KitLogCapture;
using testing_support::RecordingApp;

// Runs one call through the handler and answers its single answer.
struct Ran {
  bool handled = false;
  // Kept as a list so that a call answered twice, or not at all, shows up as a count other than
  // one.
  std::vector<Answer> answers;
};

// The answers are read as soon as the handler returns, so an answer given later would not be seen
// here.
Ran run(api::App& app, shell::SettingsHooks& hooks, std::string_view name, std::string args = "{}",
        std::string window = "main") {
  auto call = testing_support::make_call(name, std::move(args), std::move(window));
  Ran ran;
  ran.handled = shell::shell_invoke_handler(app, hooks, call.invocation);
  ran.answers = call.box->answers();
  return ran;
}

// The count is asserted before the first answer is indexed; a failed ASSERT leaves only this
// helper, and the calling test goes on.
void expect_error(const Ran& ran, std::string_view text) {
  EXPECT_TRUE(ran.handled);
  ASSERT_EQ(ran.answers.size(), 1u);
  EXPECT_EQ(ran.answers[0].kind, Answer::Kind::Error);
  EXPECT_EQ(ran.answers[0].text, text);
}

void expect_json(const Ran& ran, std::string_view text) {
  EXPECT_TRUE(ran.handled);
  ASSERT_EQ(ran.answers.size(), 1u);
  EXPECT_EQ(ran.answers[0].kind, Answer::Kind::Json);
  EXPECT_EQ(ran.answers[0].text, text);
}

TEST(PageLog, LevelEventAndDetailMakeOneLine) {
  struct Case {
    std::string level, event, detail, line;
  };
  // Level matching ignores case but wants the whole word: "Error" gives ERROR, while "warning" and
  // "trace" fall back to INFO. Each carriage return or line feed becomes one space, so "c\r\nd"
  // gets two; a tab stays. Only an empty detail drops the separator, so a detail of one space
  // leaves two spaces at the end.
  const Case cases[] = {
      {"warn", "boot", "ok", "[vantory] WARN ui.boot ok"},
      {"Error", "boot", "ok", "[vantory] ERROR ui.boot ok"},
      {"debug", "boot", "ok", "[vantory] DEBUG ui.boot ok"},
      {"warning", "boot", "ok", "[vantory] INFO ui.boot ok"},
      {"trace", "boot", "ok", "[vantory] INFO ui.boot ok"},
      {"", "boot", "ok", "[vantory] INFO ui.boot ok"},
      {"info", "a\nb", "c\r\nd", "[vantory] INFO ui.a b c  d"},
      {"info", "boot", "", "[vantory] INFO ui.boot"},
      {"info", "boot", " ", "[vantory] INFO ui.boot  "},
      {"info", "boot", "tab\there", "[vantory] INFO ui.boot tab\there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(shell::page_log_line(c.level, c.event, c.detail), c.line);
  }
}

TEST(PageLog, LogEventWritesTheLineAndAnswersNull) {
  RecordingApp app;
  shell::SettingsHooks hooks;
  KitLogCapture lines;
  // In the raw string the \n is a JSON escape, not a line break: the handler parses it into a real
  // newline, and the log line then shows a space in its place.
  expect_json(run(app, hooks, "log_event", R"({"level":"warn","event":"page\nloaded","detail":"in 20 ms"})"), "null");
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"[vantory] WARN ui.page loaded in 20 ms"});
}

TEST(Arguments, AMissingOrMistypedArgumentRefusesTheCallBeforeItsBody) {
  RecordingApp app;
  shell::SettingsHooks hooks;
  struct Case {
    std::string name, args, error;
  };
  // A key is missing only when absent; null is present with the wrong type. Arguments that are not
  // a JSON object, such as "not json" or [1], act like an empty object, so the error names level,
  // the first key looked for. Likewise {"enabled":true} is refused over appId, which
  // shell_set_app_enabled checks before enabled.
  const Case cases[] = {
      {"log_event", R"({"level":"info","event":"x"})",
       "invalid args `detail` for command `log_event`: missing required key detail"},
      {"log_event", R"({"level":3,"event":"x","detail":""})",
       "invalid args `level` for command `log_event`: invalid type: expected a string"},
      {"log_event", R"({"level":"info","event":null,"detail":""})",
       "invalid args `event` for command `log_event`: invalid type: expected a string"},
      {"log_event", "not json", "invalid args `level` for command `log_event`: missing required key level"},
      {"log_event", "[1]", "invalid args `level` for command `log_event`: missing required key level"},
      {"shell_set_close_to_tray", R"({"enabled":"yes"})",
       "invalid args `enabled` for command `shell_set_close_to_tray`: invalid type: expected a boolean"},
      {"shell_set_close_to_tray", "{}",
       "invalid args `enabled` for command `shell_set_close_to_tray`: missing required key enabled"},
      {"shell_set_app_enabled", R"({"enabled":true})",
       "invalid args `appId` for command `shell_set_app_enabled`: missing required key appId"},
      {"shell_set_app_enabled", R"({"appId":"agents","enabled":1})",
       "invalid args `enabled` for command `shell_set_app_enabled`: invalid type: expected a boolean"},
      {"shell_set_last_active_app", R"({"appId":7})",
       "invalid args `appId` for command `shell_set_last_active_app`: invalid type: expected a string"},
  };
  KitLogCapture lines;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    // The default hooks answer "notBuilt", so a settings body that ran by mistake would change the
    // error text or add a second answer.
    expect_error(run(app, hooks, c.name, c.args), c.error);
  }
  EXPECT_TRUE(lines.lines().empty());

  auto raw = testing_support::make_raw_call("log_event", api::RawBody{{1, 2}, {}});
  EXPECT_TRUE(shell::shell_invoke_handler(app, hooks, raw.invocation));
  ASSERT_EQ(raw.box->answers().size(), 1u);
  EXPECT_EQ(raw.box->answers()[0].text, "invalid args `level` for command `log_event`: missing required key level");
}

TEST(LocalBuild, OnlyABuildIdentifierLocalCounts) {
  struct Case {
    std::string version;
    bool local;
  };
  // Identifiers are compared whole and by case, so "locale" and "Local" do not count, and "-local"
  // is a pre-release part rather than build metadata. In "1.2.3+x+local" the metadata is
  // "x+local", a single identifier since only dots split it.
  const Case cases[] = {
      {"1.2.3+local", true},   {"1.2.3+abc.local.2", true}, {"1.2.3+local.1", true},
      {"1.2.3-local", false},  {"1.2.3+locale", false},     {"1.2.3", false},
      {"1.2.3-rc+x.Local", false}, {"1.2.3+x+local", false},  // only the part after the first "+"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell::is_local_build(c.version), c.local) << c.version;
  }
}

TEST(AppInfo, AnswersTheBuildsFactsInOrder) {
  app_context::AppContext context;
  context.package.version = app_context::SemVer{1, 2, 3, "rc.1", "abc.local"};
  RecordingApp app(context);
  shell::SettingsHooks hooks;
  // The commit and the site come from the build's own constants, so the expected text follows the
  // build; key order is checked too.
  expect_json(run(app, hooks, "shell_app_info"),
              R"({"version":"1.2.3-rc.1+abc.local","channel":"stable","commit":")" + std::string(shell::kBuildCommit) +
                  R"(","isLocalBuild":true,"otherChannel":{"name":"Vantory Nightly","downloadUrl":")" +
                  std::string(shell::kReleaseSite) + R"(/#nightly"}})");
  // The comparison above would pass with an empty commit, as both sides read the same constant, so
  // this is checked apart.
  EXPECT_FALSE(std::string(shell::kBuildCommit).empty());
}

TEST(RevealWindow, ShowsAndFocusesTheCallingWindowAndLogsTheOutcome) {
  RecordingApp app;
  auto main = app.add_window("main");
  auto other = app.add_window("other");
  other->fail("show", "not now");
  shell::SettingsHooks hooks;
  KitLogCapture lines;
  expect_json(run(app, hooks, "shell_reveal_window", "{}", "main"), "null");
  EXPECT_EQ(main->calls(), (std::vector<std::string>{"show", "set_focus"}));
  EXPECT_TRUE(main->visible() && main->focused());
  // A failed show is logged and does not stop the reveal: the window is still focused, the page
  // still gets null, and the outcome line reads shownFocused as for main.
  expect_json(run(app, hooks, "shell_reveal_window", "{}", "other"), "null");
  EXPECT_TRUE(other->focused());
  std::vector<std::string> got = lines.lines();
  std::erase_if(got, [](const std::string& l) { return l.find("window.mode") != std::string::npos; });
  EXPECT_EQ(got, (std::vector<std::string>{
                     "[vantory] INFO window.reveal mode=normal outcome=shownFocused",
                     "[vantory] WARN window.show failed err=not now",
                     "[vantory] INFO window.reveal mode=normal outcome=shownFocused",
                 }));
}

TEST(RevealWindow, RefusesACallerThatIsNotAWebviewWindow) {
  RecordingApp app;
  app.add_window("plain")->set_webview_window(false);
  shell::SettingsHooks hooks;
  expect_error(run(app, hooks, "shell_reveal_window", "{}", "plain"), "current webview is not a WebviewWindow");
  expect_error(run(app, hooks, "shell_reveal_window", "{}", "gone"), "current webview is not a WebviewWindow");
  // a second web view of main, not main's own
  app.add_window("main");
  auto child = testing_support::make_call("shell_reveal_window", "{}", "main");
  // The window label stays "main" while the web view label differs, so a check of the window alone
  // would let this call through.
  child.invocation.webview_label = "browser-1";
  Ran ran;
  ran.handled = shell::shell_invoke_handler(app, hooks, child.invocation);
  ran.answers = child.box->answers();
  expect_error(ran, "current webview is not a WebviewWindow");
  // The refusal has to come before the window is touched, so main stays hidden.
  EXPECT_FALSE(app.fake("main")->visible());
}

TEST(Commands, UnknownNamesAndPluginCallsAreNotTaken) {
  RecordingApp app;
  shell::SettingsHooks hooks;
  // Near misses of real names: matching is exact, with no trimming, no case folding and no
  // stripping of a plugin prefix.
  for (const char* name : {"log_events", "Log_event", "", "plugin:agents|log_event", "shell_app_info "}) {
    const Ran ran = run(app, hooks, name);
    EXPECT_FALSE(ran.handled) << name;
    EXPECT_TRUE(ran.answers.empty()) << name;  // the call is left to the caller
  }
  EXPECT_FALSE(shell::is_shell_command("shell_set_close_to_tra"));
  EXPECT_TRUE(shell::is_shell_command("shell_set_close_to_tray"));
}

TEST(Commands, ReleaseJobStatusAnswersNullWhateverItIsGiven) {
  RecordingApp app;
  shell::SettingsHooks hooks;
  for (const char* args : {"{}", R"({"job":"x"})", "null", "garbage"}) {
    expect_json(run(app, hooks, "shell_release_job_status", args), "null");
  }
}

TEST(Commands, SettingsAndUpdateCommandsAnswerNotBuiltByDefault) {
  RecordingApp app;
  shell::SettingsHooks hooks;
  struct Case {
    std::string name, args;
  };
  // Arguments are checked before a hook is called, so the commands that take some need valid ones
  // here; otherwise the answer would be "invalid args" and not "notBuilt". An empty appId is a
  // string like any other and passes.
  const Case cases[] = {
      {"shell_workspace_load", "{}"},
      {"shell_update_state", "{}"},
      {"shell_update_check", "{}"},
      {"shell_update_restart", "{}"},
      {"shell_set_app_enabled", R"({"appId":"agents","enabled":false})"},
      {"shell_set_close_to_tray", R"({"enabled":true})"},
      {"shell_set_last_active_app", R"({"appId":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(run(app, hooks, c.name, c.args), "notBuilt");
  }
}

TEST(Commands, SettingsCommandsReachTheHooksWithTheirArguments) {
  // Each override must answer the call itself, since the handler leaves that to the hook; without
  // null() the checks below would find no answer.
  struct Hooks : shell::SettingsHooks {
    std::vector<std::string> seen;
    void set_app_enabled(api::App&, api::Invocation& call, std::string app_id, bool enabled) override {
      seen.push_back("enabled " + app_id + " " + (enabled ? "true" : "false"));
      call.resolver.null();
    }
    void set_close_to_tray(api::App&, api::Invocation& call, bool enabled) override {
      seen.push_back(std::string("tray ") + (enabled ? "true" : "false"));
      call.resolver.null();
    }
    void set_last_active_app(api::App&, api::Invocation& call, std::string app_id) override {
      seen.push_back("last " + app_id + " from " + call.webview_label);
      call.resolver.null();
    }
  } hooks;
  RecordingApp app;
  // The escaped newline reaches the hook as a real one, not turned into a space as in a log line,
  // and the unknown key "extra" is ignored.
  expect_json(run(app, hooks, "shell_set_app_enabled", R"({"appId":"a\nb","enabled":false,"extra":1})"), "null");
  expect_json(run(app, hooks, "shell_set_close_to_tray", R"({"enabled":true})", "popup-1"), "null");
  expect_json(run(app, hooks, "shell_set_last_active_app", R"({"appId":""})", "other"), "null");
  EXPECT_EQ(hooks.seen, (std::vector<std::string>{"enabled a\nb false", "tray true", "last  from other"}));
}

TEST(AgentsStandIn, TakesEveryAgentsCommandAndNothingElse) {
  const api::Plugin plugin = shell::default_agents_plugin();
  EXPECT_EQ(plugin.name, "agents");
  const auto commands = app_context::agents_commands();
  // The exact count also keeps the loop below from passing over an empty list; it has to change
  // together with the list of commands.
  ASSERT_EQ(commands.size(), 196u);
  for (std::string_view command : commands) {
    auto call = testing_support::make_call("plugin:agents|" + std::string(command));
    ASSERT_TRUE(plugin.invoke(call.invocation)) << command;
    ASSERT_EQ(call.box->answers().size(), 1u);
    EXPECT_EQ(call.box->answers()[0].text, "notBuilt");
  }
  for (const char* name : {"gui_sendx", "GUI_SEND", "gui_send ", "", "log_event"}) {
    auto call = testing_support::make_call("plugin:agents|" + std::string(name));
    EXPECT_FALSE(plugin.invoke(call.invocation)) << name;
    EXPECT_TRUE(call.box->answers().empty());
  }
}

}  // namespace commands_test
