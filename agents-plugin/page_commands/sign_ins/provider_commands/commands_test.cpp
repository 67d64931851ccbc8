// The provider cards' commands through the dispatcher, with a recording
// application as the page, in a HOME of the test's own: fake_claude as
// `claude` (found by login shells and in ~/.local/bin), scripts as the
// other programs.
#include "agents-plugin/page_commands/sign_ins/provider_commands/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/page_commands/sign_ins/claude_sign_in/sign_in.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "agents-plugin/providers/claude/claude_login/fake_home.hpp"
#include "agents-plugin/providers/claude/claude_login/start.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "kit/spawn_gate.hpp"
#include "testing/env_guard.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"

namespace provider_commands_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using agents_plugin::AppState;
using testing_support::EnvGuard;

// Must match what fake_claude prints letter for letter, since the tests compare the complete
// answer.
const std::string kUrl =
    "https://claude.ai/oauth/authorize?code=true&client_id=fake-client&response_type=code&state=fake-state";

// One test's whole surroundings. Members are built in the order declared and destroyed in reverse,
// so the environment is set before AppState is made and is put back only after the state and the
// application are gone. Keep the guards above `app` and `state`.
struct World {
  claude_login_test::FakeClaudeHome fake;
  testing_support::TempDir empty{"no-programs"};
  // An empty directory takes the place of the developer's own PATH entries, so a real claude,
  // codex or muse installed there is not picked up; the system directories stay for the shell and
  // its tools.
  EnvGuard path{EnvGuard::Unprefixed{}, "PATH", empty.path().string() + ":/usr/bin:/bin"};
  // Cleared, because a value from the developer's shell would point Claude Code at settings
  // outside the fake home.
  EnvGuard config{EnvGuard::Unprefixed{}, "CLAUDE_CONFIG_DIR", std::nullopt};
  testing_support::RecordingApp app;
  std::shared_ptr<AppState> state = AppState::make(app);
  testing_support::LogCapture log;

  // Has to come before the first call: the handlers get their state through the application and
  // stop when there is none.
  World() { app.manage(state); }

  // Needed where a test expects the status to say "installed". A sign-in can start without it, as
  // the cancel test shows. Call it once per World, since create_symlink throws when the link
  // exists.
  void install_claude() const {
    fs::create_directories(fake.home() / ".local/bin");
    fs::create_symlink(VANTORY_FAKE_CLAUDE, fake.home() / ".local/bin/claude");
  }
  // May be called again after a sign-out, because the directories may exist already and the file
  // is written anew. The temporary stream closes at the end of its statement, so the file is
  // complete before the next command runs.
  void sign_claude_in() const {
    fs::create_directories(fake.credentials().parent_path());
    std::ofstream(fake.credentials()) << R"({"claudeAiOauth":{"accessToken":"t"}})";
  }

  // Runs one command and folds its answer into a single string: an error "notApplicable" comes
  // back as "error: notApplicable", a JSON null as "null". The wait is bounded, so a handler that
  // fails to answer gives "<no answer>" after 60 seconds instead of hanging the run.
  std::string call(const std::string& command, const std::string& args) {
    auto c = testing_support::make_call("plugin:agents|" + command, args);
    EXPECT_TRUE(gui::dispatch(app, c.invocation)) << command;
    const auto answer = c.box->wait(60s);
    if (!answer) return "<no answer>";
    return answer->kind == testing_support::Answer::Kind::Error ? "error: " + answer->text : answer->text;
  }
  // Payloads of one event in the order emitted; an event without a payload counts as an empty
  // string, so the indexes still match the emissions.
  std::vector<std::string> payloads(std::string_view event) const {
    std::vector<std::string> out;
    for (const auto& e : app.emitted()) {
      if (e.event == event) out.push_back(e.payload.value_or(""));
    }
    return out;
  }
  // Sign-in results arrive after the command has answered, so tests poll here before they read
  // payloads. Reaching `count` makes the indexes 0 to count - 1 valid, which is why callers wrap
  // it in ASSERT_TRUE.
  bool events_reach(std::string_view event, std::size_t count, std::chrono::milliseconds limit = 20s) const {
    return testing_support::eventually([&] { return payloads(event).size() >= count; }, limit);
  }
};

TEST(ProviderCommands, RefuseAnUnknownProviderBeforeAnyWork) {
  World w;
  const std::vector<std::string> commands = {"provider_status",      "provider_install",      "provider_sign_out",
                                             "provider_login_begin", "provider_login_cancel", "provider_login_submit"};
  for (const std::string& command : commands) {
    // The capital letter alone makes the name unknown, so matching is case-sensitive. The code is
    // there for provider_login_submit, which would otherwise fail on its arguments before the
    // provider is looked at; the other commands ignore it.
    EXPECT_EQ(w.call(command, R"({"provider":"Claude","code":"x"})"), "error: unknownProvider") << command;
    EXPECT_EQ(w.call(command, R"({"provider":"gemini","code":"x"})"), "error: unknownProvider") << command;
    // rfind with position 0 tests for a prefix, which leaves the rest of the argument error free
    // to change.
    EXPECT_EQ(w.call(command, "{}").rfind("error: invalid args `provider` for command `" + command + "`", 0), 0u)
        << command;
  }
  EXPECT_EQ(w.call("provider_login_submit", R"({"provider":"claude"})")
                .rfind("error: invalid args `code` for command `provider_login_submit`", 0),
            0u);
  // Holds for all the refusals above, provider_install's included: its "running" event must not go
  // out for a provider that does not exist.
  EXPECT_TRUE(w.app.emitted().empty());
  EXPECT_TRUE(w.log.matching("provider.").empty());
}

TEST(ProviderCommands, StatusOfEachProvider) {
  World w;
  EXPECT_EQ(w.call("provider_status", R"({"provider":"codex"})"),
            R"({"provider":"codex","installed":false,"version":null,"signedIn":false,"viaApiKey":false})");
  EXPECT_EQ(w.call("provider_status", R"({"provider":"claude"})"),
            R"({"provider":"claude","installed":false,"version":null,"signedIn":false,"viaApiKey":false})");
  w.install_claude();
  w.sign_claude_in();
  const std::string status = w.call("provider_status", R"({"provider":"claude"})");
  // The version depends on the fake program, so only the text on both sides of it is compared. The
  // opening quote after "version": still proves that it is a string and not null.
  EXPECT_TRUE(status.starts_with(R"({"provider":"claude","installed":true,"version":")")) << status;
  EXPECT_TRUE(status.ends_with(R"(","signedIn":true,"viaApiKey":false})")) << status;
}

TEST(ProviderCommands, InstallOfAnInstalledClaudeCodeRunsNoInstaller) {
  World w;
  w.install_claude();
  const std::string status = w.call("provider_install", R"({"provider":"claude"})");
  EXPECT_TRUE(status.starts_with(R"({"provider":"claude","installed":true,)")) << status;
  // Both events are sent even though nothing had to be installed, so the page sees a complete run
  // either way.
  EXPECT_EQ(w.payloads("agents:provider-setup"),
            (std::vector<std::string>{R"({"provider":"claude","step":"install","state":"running"})",
                                      R"({"provider":"claude","step":"install","state":"done"})"}));
  EXPECT_TRUE(w.log.matching("provider.install_start").empty());
}

TEST(ProviderCommands, AFailedInstallIsReportedTwiceAndReadsNoStatus) {
  World w;
  EnvGuard feed("CLAUDE_RELEASES_URL", "https://127.0.0.1:1/latest");  // nothing listens there
  // Feed and installer both point at a dead local port, so neither route can succeed or reach the
  // network.
  EnvGuard installer("CLAUDE_INSTALLER_URL", "https://127.0.0.1:1/install.sh");
  EnvGuard codex_installer("CODEX_INSTALLER_URL", "https://127.0.0.1:1/codex.sh");
  // The two reports are the command's error and the "failed" event, and both carry the same code.
  EXPECT_EQ(w.call("provider_install", R"({"provider":"claude"})"), "error: providerInstallFailed");
  EXPECT_EQ(w.payloads("agents:provider-setup"),
            (std::vector<std::string>{
                R"({"provider":"claude","step":"install","state":"running"})",
                R"({"provider":"claude","step":"install","state":"failed","error":"providerInstallFailed"})"}));
  EXPECT_EQ(w.log.matching("WARN provider.install_failed provider=claude code=installer").size(), 1u);
  EXPECT_TRUE(w.log.matching("provider.status").empty());
  // Codex's install script cannot be had: the same, with the installer's line.
  EXPECT_EQ(w.call("provider_install", R"({"provider":"codex"})"), "error: providerInstallFailed");
  // The Claude run's two events are still in the list, so only the newest one is compared.
  EXPECT_EQ(w.payloads("agents:provider-setup").back(),
            R"({"provider":"codex","step":"install","state":"failed","error":"providerInstallFailed"})");
  EXPECT_EQ(w.log.matching("WARN provider.install_failed provider=codex code=").size(), 1u);
}

TEST(ProviderCommands, SignOutAnswersTheStatusWhetherOrNotTheLogoutWorked) {
  World w;
  w.install_claude();
  w.sign_claude_in();
  {
    // fake_claude's logout removes the credentials, then exits 3.
    EnvGuard exit_code(EnvGuard::Unprefixed{}, "FAKE_CLAUDE_LOGOUT_EXIT", "3");
    const std::string status = w.call("provider_sign_out", R"({"provider":"claude"})");
    EXPECT_TRUE(status.starts_with(R"({"provider":"claude","installed":true,)")) << status;
    // The logout's exit status reaches this line through the error text that the handler logs,
    // although the page was given an ordinary status.
    EXPECT_EQ(w.log.matching("WARN provider.sign_out_failed provider=claude code=3").size(), 1u);
  }
  // The failed logout removed the credentials all the same, so they are written again for the
  // second round.
  w.sign_claude_in();
  // Proves that the provider is signed in beforehand; otherwise the "signedIn":false below could
  // be left over from the first logout.
  EXPECT_TRUE(w.call("provider_status", R"({"provider":"claude"})").ends_with(R"("signedIn":true,"viaApiKey":false})"));
  const std::string status = w.call("provider_sign_out", R"({"provider":"claude"})");
  EXPECT_TRUE(status.ends_with(R"("signedIn":false,"viaApiKey":false})")) << status;
  // The space after sign_out keeps provider.sign_out_failed from matching, so just the second,
  // successful logout is counted.
  EXPECT_EQ(w.log.matching("INFO provider.sign_out provider=claude").size(), 1u);
  EXPECT_FALSE(fs::exists(w.fake.credentials()));
  // No codex program: the logout fails, the status still comes.
  EXPECT_EQ(w.call("provider_sign_out", R"({"provider":"codex"})"),
            R"({"provider":"codex","installed":false,"version":null,"signedIn":false,"viaApiKey":false})");
  EXPECT_EQ(w.log.matching("WARN provider.sign_out_failed provider=codex code=").size(), 1u);
}

// A rejected code is reported retryable under the provider's key and the
// sign-in waits on; the good code signs Claude Code in.
TEST(ProviderCommands, ClaudeSignInUnderTheProvidersKey) {
  World w;
  w.install_claude();
  EXPECT_EQ(w.call("provider_login_begin", R"({"provider":"claude"})"), "\"" + kUrl + "\"");
  EXPECT_EQ(w.log.matching("INFO provider.login_begin provider=claude").size(), 1u);
  // The provider's key stands where an agent's id would, which is how the later events can be told
  // apart.
  EXPECT_EQ(w.log.matching("INFO claude_login.begin agent=provider:claude").size(), 1u);

  // Even a wrong code answers null, because the command only passes it on. The rejection comes as
  // an event, which is why the test waits for it next.
  EXPECT_EQ(w.call("provider_login_submit", R"({"provider":"claude","code":"wrong"})"), "null");
  ASSERT_TRUE(w.events_reach("claude:login", 1));
  EXPECT_EQ(w.payloads("claude:login")[0], claude_login::claude_login_payload("provider:claude", false, true));

  // The part after # repeats the state value in kUrl.
  EXPECT_EQ(w.call("provider_login_submit", R"({"provider":"claude","code":"good#fake-state"})"), "null");
  // Waits for two because the rejection is still in the list; waiting for one would return at once
  // and index 1 might not exist yet.
  ASSERT_TRUE(w.events_reach("claude:login", 2));
  EXPECT_EQ(w.payloads("claude:login")[1], claude_login::claude_login_payload("provider:claude", true, false));
  EXPECT_TRUE(fs::exists(w.fake.credentials()));
  const std::string status = w.call("provider_status", R"({"provider":"claude"})");
  EXPECT_TRUE(status.ends_with(R"("signedIn":true,"viaApiKey":false})")) << status;
  // Over: a code now finds no sign-in.
  EXPECT_EQ(w.call("provider_login_submit", R"({"provider":"claude","code":"x"})"),
            "error: no sign-in in progress for this agent");
}

TEST(ProviderCommands, ClaudeSignInWithoutAnAddressFails) {
  World w;
  // Makes the fake's login end without printing an address, so there is nothing to hand to the
  // page.
  EnvGuard no_url(EnvGuard::Unprefixed{}, "FAKE_CLAUDE_LOGIN_NO_URL", "exit");
  EXPECT_EQ(w.call("provider_login_begin", R"({"provider":"claude"})"), "error: providerLoginFailed");
  EXPECT_EQ(w.log.matching("WARN provider.login_failed provider=claude reason=noUrl").size(), 1u);
}

TEST(ProviderCommands, CancelEndsTheProvidersSignInAndSubmitTakesClaudeOnly) {
  World w;
  // Nothing in progress: null, and no line.
  EXPECT_EQ(w.call("provider_login_cancel", R"({"provider":"muse"})"), "null");
  EXPECT_TRUE(w.log.matching("provider.login_cancel").empty());

  // A sign-in parked in the Muse map under the provider's key.
  auto command = spawn_gate::command(VANTORY_FAKE_CLAUDE);
  command.args({"auth", "login", "--claudeai"});
  auto started = claude_login::start_parked(w.state->muse_logins, "provider:muse", std::move(command));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(w.call("provider_login_submit", R"({"provider":"muse","code":"123"})"), "error: notApplicable");
  EXPECT_EQ(w.call("provider_login_submit", R"({"provider":"codex","code":"123"})"), "error: notApplicable");
  // The refused submits must leave the sign-in alone: the same generation is still the current
  // one.
  EXPECT_TRUE(claude_login::is_current_in(w.state->muse_logins, "provider:muse", started->generation));

  EXPECT_EQ(w.call("provider_login_cancel", R"({"provider":"muse"})"), "null");
  EXPECT_EQ(w.log.matching("INFO provider.login_cancel provider=muse").size(), 1u);
  EXPECT_FALSE(claude_login::is_current_in(w.state->muse_logins, "provider:muse", started->generation));
  // Leaving the map is not enough, the process has to end too. That may take a moment after the
  // cancel has answered, so the child is polled until try_wait succeeds and holds an exit status.
  EXPECT_TRUE(testing_support::eventually([&] { auto done = started->child.try_wait();
        return done && done->has_value(); }, 10s));

  // A Claude sign-in cancelled here ends without a "claude:login".
  EXPECT_EQ(w.call("provider_login_begin", R"({"provider":"claude"})"), "\"" + kUrl + "\"");
  EXPECT_EQ(w.call("provider_login_cancel", R"({"provider":"claude"})"), "null");
  EXPECT_EQ(w.log.matching("INFO provider.login_cancel provider=claude").size(), 1u);
  // This line shows that the old sign-in's watcher has finished. Without waiting for it, the check
  // below could pass merely because an event had not been sent yet.
  EXPECT_TRUE(testing_support::eventually(
      [&] { return !w.log.matching("claude_login.superseded agent=provider:claude").empty(); }, 20s));
  EXPECT_TRUE(w.payloads("claude:login").empty());
}

// fake_codex and fake_muse as `codex` and `muse`, for login shells and on
// this process's PATH.
struct OtherPrograms {
  testing_support::TempDir bin{"provider-bin"};
  // Optional because the value is set in the constructor's body, once the links are in place.
  std::optional<EnvGuard> path;

  explicit OtherPrograms(const World& w) {
    fs::create_symlink(VANTORY_FAKE_CODEX, bin.path() / "codex");
    fs::create_symlink(VANTORY_FAKE_MUSE, bin.path() / "muse");
    // Appends, so lines already in the profile survive. $PATH is written literally and expanded by
    // the login shell, while the single quotes keep a directory name with spaces in one piece.
    std::ofstream(w.fake.home() / ".bash_profile", std::ios::app)
        << "export PATH='" << bin.path().string() << "':\"$PATH\"\n";
    // The profile reaches login shells only; programs looked up directly by this process need the
    // variable as well.
    path.emplace(EnvGuard::Unprefixed{}, "PATH", bin.path().string() + ":" + w.empty.path().string() + ":/usr/bin:/bin");
  }
};

TEST(ProviderCommands, CodexSignsInHereUnderTheProvidersKeyAndOut) {
  World w;
  OtherPrograms programs(w);
  // Cleared so that Codex keeps its files under the test's HOME and leaves the developer's sign-in
  // alone.
  EnvGuard codex_home(EnvGuard::Unprefixed{}, "CODEX_HOME", std::nullopt);
  {
    // Confined to this block, because the guard has to be gone before the successful sign-in
    // below.
    EnvGuard no_url(EnvGuard::Unprefixed{}, "FAKE_CODEX_LOGIN_NO_URL", "exit");
    EXPECT_EQ(w.call("provider_login_begin", R"({"provider":"codex"})"), "error: providerLoginFailed");
    EXPECT_EQ(w.log.matching("WARN provider.login_failed provider=codex reason=noUrl").size(), 1u);
  }
  EnvGuard outcome(EnvGuard::Unprefixed{}, "FAKE_CODEX_LOGIN_OUTCOME", "success");
  const std::string url = w.call("provider_login_begin", R"({"provider":"codex"})");
  EXPECT_TRUE(url.starts_with("\"https://")) << url;
  // The address is answered while the login is still running; only this event says that it ended,
  // so the status is read after it.
  ASSERT_TRUE(w.events_reach("codex:login", 1)) << w.app.emitted().size();
  EXPECT_EQ(w.payloads("codex:login")[0], R"({"agentId":"provider:codex","authed":true})");
  const std::string status = w.call("provider_status", R"({"provider":"codex"})");
  EXPECT_TRUE(status.starts_with(R"({"provider":"codex","installed":true,"version":")")) << status;
  EXPECT_TRUE(status.ends_with(R"(","signedIn":true,"viaApiKey":false})")) << status;

  EXPECT_TRUE(w.call("provider_sign_out", R"({"provider":"codex"})").ends_with(R"("signedIn":false,"viaApiKey":false})"));
  EXPECT_EQ(w.log.matching("INFO provider.sign_out provider=codex").size(), 1u);
}

// Codex signed in with a key: its `login status` says "API key configured".
TEST(ProviderCommands, CodexWithAnApiKeyIsSignedInThroughTheKey) {
  World w;
  OtherPrograms programs(w);
  EnvGuard codex_home(EnvGuard::Unprefixed{}, "CODEX_HOME", std::nullopt);
  EnvGuard outcome(EnvGuard::Unprefixed{}, "FAKE_CODEX_LOGIN_OUTCOME", "apikey");
  // The steps are those of an ordinary sign-in; only viaApiKey in the status tells the two apart.
  EXPECT_TRUE(w.call("provider_login_begin", R"({"provider":"codex"})").starts_with("\"https://"));
  ASSERT_TRUE(w.events_reach("codex:login", 1));
  const std::string status = w.call("provider_status", R"({"provider":"codex"})");
  EXPECT_TRUE(status.ends_with(R"(","signedIn":true,"viaApiKey":true})")) << status;
}

// Muse's sign-in waits for a pasted code, which goes to Muse's own
// submit under the provider's key; provider_login_submit refuses it.
TEST(ProviderCommands, MuseSignsInHereWithAPastedCode) {
  World w;
  OtherPrograms programs(w);
  testing_support::TempDir config("muse-config");
  // Gives Muse a configuration directory of its own, so that a sign-in on the developer's machine
  // is neither seen nor changed.
  EnvGuard xdg(EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", config.path().string());
  // Cleared so that a key in the developer's environment cannot stand in for the sign-in under
  // test.
  EnvGuard key(EnvGuard::Unprefixed{}, "META_API_KEY", std::nullopt);
  EnvGuard mode(EnvGuard::Unprefixed{}, "FAKE_MUSE_LOGIN_MODE", "paste");
  const std::string url = w.call("provider_login_begin", R"({"provider":"muse"})");
  EXPECT_TRUE(url.starts_with("\"https://")) << url;
  EXPECT_EQ(w.log.matching("INFO provider.login_begin provider=muse generation=").size(), 1u);
  // The prompt is sent separately from the command's answer, so it is awaited before any code is
  // submitted.
  ASSERT_TRUE(w.events_reach("muse:login:prompt", 1));
  EXPECT_EQ(w.payloads("muse:login:prompt")[0], R"({"agentId":"provider:muse","needsCode":true,"confirmCode":null})");

  EXPECT_EQ(w.call("provider_login_submit", R"({"provider":"muse","code":"good-code"})"), "error: notApplicable");
  // Succeeds only if the refused call above left the sign-in waiting. The blanks around the code
  // are deliberate: it must be accepted with them.
  EXPECT_EQ(w.call("muse_login_submit", R"({"agentId":"provider:muse","code":" good-code "})"), "null");
  ASSERT_TRUE(w.events_reach("muse:login", 1));
  EXPECT_EQ(w.payloads("muse:login")[0], R"({"agentId":"provider:muse","authed":true})");
  // For Muse the version stays null even though the program is installed, so the whole status can
  // be compared.
  EXPECT_EQ(w.call("provider_status", R"({"provider":"muse"})"),
            R"({"provider":"muse","installed":true,"version":null,"signedIn":true,"viaApiKey":false})");
}

}  // namespace
}  // namespace provider_commands_test
