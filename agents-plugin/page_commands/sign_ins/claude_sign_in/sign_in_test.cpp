// Claude Code's sign-in through the page's commands, with a recording
// application as the page: fake_claude in real terminals here and on a
// loopback host, the real Claude Code offline.
#include "agents-plugin/page_commands/sign_ins/claude_sign_in/sign_in.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "agents-plugin/providers/claude/claude_login/fake_home.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/netns.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"

namespace claude_sign_in_sign_in_test {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using agents_plugin::AppState;
using testing_support::EnvGuard;
using testing_support::RecordingApp;

const std::string kUrl =
    "https://claude.ai/oauth/authorize?code=true&client_id=fake-client&response_type=code&state=fake-state";

std::string login_event(const std::string& key, bool authed, bool retryable) {
  return claude_login::claude_login_payload(key, authed, retryable);
}

// "claude:login" payloads emitted so far.
std::vector<std::string> login_events(const RecordingApp& app) {
  std::vector<std::string> out;
  for (const auto& e : app.emitted()) {
    if (e.event == "claude:login") out.push_back(e.payload.value_or(""));
  }
  return out;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A recording application with the plug-in's state, a workspace of project
// p1 with a local agent a1, a bare agent a-bare and an agent a-host on host
// h1 ("box"), and fake_claude as `claude` in a HOME of the test's own.
struct World {
  claude_login_test::FakeClaudeHome fake;
  testing_support::TempDir scratch{"claude-sign-in"};
  EnvGuard codes{EnvGuard::Unprefixed{}, "FAKE_CLAUDE_LOGIN_CODES", (scratch.path() / "codes").string()};
  RecordingApp app;
  std::shared_ptr<AppState> state = AppState::make(app);
  testing_support::LogCapture log;

  World() {
    app.manage(state);
    workspace::Workspace ws;
    workspace::Project project;
    project.id = "p1";
    for (const char* id : {"a1", "a-bare", "a-host"}) {
      workspace::Agent agent;
      agent.id = id;
      agent.bare = std::string_view(id) == "a-bare";
      if (std::string_view(id) == "a-host") agent.host_id = "h1";
      project.agents.push_back(agent);
    }
    ws.projects.push_back(project);
    workspace::Host host;
    host.id = "h1";
    host.alias = "box";
    ws.hosts.push_back(host);
    state->store().workspace.lock().get() = ws;
  }

  std::string call(const std::string& command, const std::string& args) {
    auto c = testing_support::make_call("plugin:agents|" + command, args);
    EXPECT_TRUE(gui::dispatch(app, c.invocation)) << command;
    const auto answer = c.box->wait(60s);
    if (!answer) return "<no answer>";
    return answer->kind == testing_support::Answer::Kind::Error ? "error: " + answer->text : answer->text;
  }
  bool events_reach(std::size_t count, std::chrono::milliseconds limit = 20s) {
    return testing_support::eventually([&] { return login_events(app).size() >= count; }, limit);
  }
  bool logged(std::string_view needle, std::size_t count = 1, std::chrono::milliseconds limit = 20s) {
    return testing_support::eventually([&] { return log.matching(needle).size() >= count; }, limit);
  }
  std::vector<std::string> codes_typed() const { return lines_of(scratch.path() / "codes"); }
};

// A rejected code is reported retryable and the sign-in keeps waiting; a
// callback address sends "code#state"; the sign-in settles signed in,
// empties the expiry cache and releases the agent's child for a relaunch.
TEST(ClaudeSignInCommands, RejectedCodeThenSignedIn) {
  World w;
  std::atomic<int> resets{0};
  claude_login::set_login_expiry_reset([&] { resets.fetch_add(1); });
  EXPECT_EQ(w.call("claude_login_begin", R"({"projectId":"p1","agentId":"a1"})"), "\"" + kUrl + "\"");
  ASSERT_TRUE(w.logged("INFO claude_login.begin agent=a1 generation="));
  EXPECT_EQ(w.log.matching("bare=false remote=false").size(), 1u);

  EXPECT_EQ(w.call("claude_login_submit", R"({"agentId":"a1","code":"wrong"})"), "null");
  ASSERT_TRUE(w.events_reach(1));
  EXPECT_EQ(login_events(w.app)[0], login_event("a1", false, true));
  EXPECT_TRUE(w.logged("INFO claude_login.code_rejected agent=a1"));

  EXPECT_EQ(w.call("claude_login_submit",
                   R"({"agentId":"a1","code":" https://x.example/oauth/code/callback?code=good&state=fake-state "})"),
            "null");
  ASSERT_TRUE(w.events_reach(2));
  EXPECT_EQ(login_events(w.app)[1], login_event("a1", true, false));
  EXPECT_EQ(w.codes_typed(), (std::vector<std::string>{"wrong", "good#fake-state"}));
  EXPECT_EQ(w.log.matching("claude_login.code_sent agent=a1 from_url=true").size(), 1u);
  EXPECT_TRUE(w.logged("INFO claude_login.relaunch agent=a1 release=not-running"));
  EXPECT_TRUE(w.logged("INFO claude_login.settled agent=a1 authed=true timed_out=false"));
  EXPECT_EQ(resets.load(), 1);
  EXPECT_TRUE(fs::exists(w.fake.credentials()));
  EXPECT_TRUE(testing_support::eventually([&] { return w.state->claude_logins.sessions.empty(); }));
  claude_login::set_login_expiry_reset({});
}

// Words the program answers a code with that are none of the known answers
// end the page's wait with those words once the (shortened) wait passed; the
// sign-in goes on and a good code then signs in.
TEST(ClaudeSignInCommands, AnAnswerNotKnownEndsTheWaitWithTheProgramsWords) {
  World w;
  EnvGuard hashless(EnvGuard::Unprefixed{}, "FAKE_CLAUDE_LOGIN_HASHLESS",
                    "That doesn't look like the full code. Paste all of it.");
  claude_login::SignInLimits limits;
  limits.watch.answer_wait = 300ms;
  auto url = claude_login::begin_for_target(w.app, *w.state, "a1", claude_login::LoginTarget{{}}, limits);
  ASSERT_TRUE(url.has_value()) << url.error();
  // The prompt before any code is no answer.
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(login_events(w.app).empty());

  EXPECT_EQ(w.call("claude_login_submit", R"({"agentId":"a1","code":"abcdef"})"), "null");
  ASSERT_TRUE(w.events_reach(1));
  // The terminal's text after the code: its echo (the fake's terminal is not
  // raw), the program's words and its next prompt.
  EXPECT_EQ(login_events(w.app)[0],
            claude_login::claude_login_payload(
                "a1", false, true, "abcdef That doesn't look like the full code. Paste all of it. Paste code here if prompted >"));
  EXPECT_TRUE(w.logged("INFO claude_login.code_unanswered agent=a1 said=abcdef That doesn't look like the full code."));

  EXPECT_EQ(w.call("claude_login_submit", R"({"agentId":"a1","code":"good#fake-state"})"), "null");
  ASSERT_TRUE(w.events_reach(2));
  EXPECT_EQ(login_events(w.app)[1], login_event("a1", true, false));
  EXPECT_EQ(login_events(w.app).size(), 2u);
}

// The program's failure reason is only logged; the sign-in then settles
// not signed in. A bare agent signs in with the bare configuration.
TEST(ClaudeSignInCommands, FailureReasonAndBareConfiguration) {
  World w;
  EnvGuard reason(EnvGuard::Unprefixed{}, "FAKE_CLAUDE_LOGIN_REASON", "token exchange refused (400)");
  EXPECT_EQ(w.call("claude_login_begin", R"({"projectId":"p1","agentId":"a1"})"), "\"" + kUrl + "\"");
  EXPECT_EQ(w.call("claude_login_submit", R"({"agentId":"a1","code":"fail"})"), "null");
  ASSERT_TRUE(w.logged("WARN claude_login.cli_error agent=a1 err=token exchange refused (400)"));
  ASSERT_TRUE(w.events_reach(1));
  EXPECT_EQ(login_events(w.app), std::vector<std::string>{login_event("a1", false, false)});
  EXPECT_TRUE(w.logged("claude_login.settled agent=a1 authed=false timed_out=false"));

  EXPECT_EQ(w.call("claude_login_begin", R"({"projectId":"p1","agentId":"a-bare"})"), "\"" + kUrl + "\"");
  EXPECT_EQ(w.log.matching("claude_login.begin agent=a-bare").size(), 1u);
  EXPECT_EQ(w.log.matching("bare=true remote=false").size(), 1u);
  EXPECT_EQ(w.call("claude_login_submit", R"({"agentId":"a-bare","code":"good#fake-state"})"), "null");
  ASSERT_TRUE(w.events_reach(2));
  EXPECT_EQ(login_events(w.app)[1], login_event("a-bare", true, false));
  EXPECT_FALSE(fs::exists(w.fake.credentials()));  // not the user's own configuration
}

// A second begin kills the first program; a cancel kills the second; both
// watchers end silently (nobody signed in).
TEST(ClaudeSignInCommands, ReplacedAndCancelledEndSilently) {
  World w;
  EXPECT_EQ(w.call("claude_login_begin", R"({"projectId":"p1","agentId":"a1"})"), "\"" + kUrl + "\"");
  const std::vector<pid_t> first = testing_support::own_children();
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(w.call("claude_login_begin", R"({"projectId":"p1","agentId":"a1"})"), "\"" + kUrl + "\"");
  ASSERT_TRUE(w.logged("INFO claude_login.superseded agent=a1", 1));
  for (const pid_t p : first) EXPECT_FALSE(testing_support::running(static_cast<std::uint32_t>(p))) << p;
  EXPECT_EQ(w.call("claude_login_cancel", R"({"agentId":"a1"})"), "null");
  EXPECT_EQ(w.log.matching("INFO claude_login.cancel agent=a1").size(), 1u);
  ASSERT_TRUE(w.logged("INFO claude_login.superseded agent=a1", 2));
  EXPECT_TRUE(login_events(w.app).empty());
  EXPECT_TRUE(w.log.matching("claude_login.settled").empty());
  EXPECT_TRUE(testing_support::eventually([] { return testing_support::own_children().empty(); }));

  // Cancelling without a sign-in: null and no log line.
  w.log.take();
  EXPECT_EQ(w.call("claude_login_cancel", R"({"agentId":"a1"})"), "null");
  EXPECT_TRUE(w.log.matching("claude_login.cancel").empty());
}

TEST(ClaudeSignInCommands, Refusals) {
  World w;
  struct Case {
    const char* command;
    const char* args;
    std::string answer;
  };
  const Case cases[] = {
      {"claude_login_begin", R"({"projectId":"p1","agentId":"nobody"})", "error: agent not found"},
      {"claude_login_begin", R"({"projectId":"p9","agentId":"a1"})", "error: agent not found"},
      {"claude_login_submit", R"({"agentId":"a1","code":"x"})", "error: no sign-in in progress for this agent"},
      {"claude_login_begin", R"({"projectId":"p1"})",
       "error: invalid args `agentId` for command `claude_login_begin`: missing required key"},
  };
  for (const Case& c : cases) {
    const std::string got = w.call(c.command, c.args);
    if (c.answer.starts_with("error: invalid args")) {
      EXPECT_TRUE(got.starts_with("error: invalid args `agentId` for command `claude_login_begin`")) << got;
    } else {
      EXPECT_EQ(got, c.answer) << c.command << " " << c.args;
    }
  }
  // No address in time: the program is ended and nothing is parked.
  EnvGuard hang(EnvGuard::Unprefixed{}, "FAKE_CLAUDE_LOGIN_NO_URL", "hang");
  claude_login::SignInLimits limits;
  limits.url_wait = 400ms;
  auto url = claude_login::begin_for_target(w.app, *w.state, "a1", claude_login::LoginTarget{{}}, limits);
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error(), "could not start the Claude sign-in");
  EXPECT_TRUE(w.state->claude_logins.sessions.empty());
}

// A provider setup's sign-in releases no agent's child; one left open past
// the (shortened) time limit is killed and settles not signed in.
TEST(ClaudeSignInCommands, ProviderKeyAndTimeLimit) {
  World w;
  auto url = claude_login::begin_for_target(w.app, *w.state, "provider:claude", claude_login::LoginTarget{{}});
  ASSERT_TRUE(url.has_value()) << url.error();
  ASSERT_TRUE(claude_login::submit_in(w.state->claude_logins, "provider:claude", "good#fake-state").has_value());
  ASSERT_TRUE(w.events_reach(1));
  EXPECT_EQ(login_events(w.app)[0], login_event("provider:claude", true, false));
  EXPECT_TRUE(w.log.matching("claude_login.relaunch").empty());

  fs::remove(w.fake.credentials());
  claude_login::SignInLimits limits;
  limits.watch.limit = 500ms;
  limits.watch.check_gap = 10ms;
  auto open = claude_login::begin_for_target(w.app, *w.state, "a1", claude_login::LoginTarget{{}}, limits);
  ASSERT_TRUE(open.has_value()) << open.error();
  ASSERT_TRUE(w.events_reach(2, 10s));
  EXPECT_EQ(login_events(w.app)[1], login_event("a1", false, false));
  EXPECT_TRUE(w.logged("INFO claude_login.settled agent=a1 authed=false timed_out=true"));
  EXPECT_TRUE(w.state->claude_logins.sessions.empty());
}

// The application's end stops a parked sign-in's watcher: its program is
// killed and nothing is emitted.
TEST(ClaudeSignInCommands, StateEndStopsTheWatcher) {
  std::vector<pid_t> before;
  {
    World w;
    EXPECT_EQ(w.call("claude_login_begin", R"({"projectId":"p1","agentId":"a1"})"), "\"" + kUrl + "\"");
    before = testing_support::own_children();
    EXPECT_FALSE(before.empty());
  }  // the application lets go of the state, whose end stops and joins the watcher
  for (const pid_t p : before) EXPECT_FALSE(testing_support::running(static_cast<std::uint32_t>(p))) << p;
}

// On a loopback host: the sign-in runs over ssh and the host's probe sees it.
TEST(ClaudeSignInHost, SignsInOnTheHost) {
  World w;
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  testing_support::TempDir bin{"fake-claude-host-bin"};
  claude_login_test::put_fake_claude(sshd.home(), bin.path());
  EXPECT_EQ(w.call("claude_login_begin", R"({"projectId":"p1","agentId":"a-host"})"), "\"" + kUrl + "\"");
  EXPECT_EQ(w.log.matching("bare=false remote=true").size(), 1u);
  EXPECT_EQ(w.call("claude_login_submit", R"({"agentId":"a-host","code":"wrong"})"), "null");
  ASSERT_TRUE(w.events_reach(1));
  EXPECT_EQ(login_events(w.app)[0], login_event("a-host", false, true));
  EXPECT_EQ(w.call("claude_login_submit", R"({"agentId":"a-host","code":"good#fake-state"})"), "null");
  ASSERT_TRUE(w.events_reach(2, 30s));
  EXPECT_EQ(login_events(w.app)[1], login_event("a-host", true, false));
  EXPECT_TRUE(fs::exists(sshd.home() / ".claude" / ".credentials.json"));
  EXPECT_FALSE(fs::exists(w.fake.credentials()));
  EXPECT_TRUE(w.logged("claude_login.relaunch agent=a-host release="));
}

// The real Claude Code offline: its address comes in an OSC 8 link, the
// code "a#b" is typed, the program exits 1 and the sign-in settles once,
// not signed in.
TEST(ClaudeSignInReal, OfflineCodeIsRefused) {
  constexpr const char* kClaude = VANTORY_REAL_CLAUDE;
  if (::access(kClaude, X_OK) != 0) GTEST_SKIP() << "the Claude Code CLI is not installed at " << kClaude;
  World w;
  testing_support::TempDir bin{"real-claude-bin"};
  fs::remove(bin.path() / "claude");
  fs::create_symlink(kClaude, bin.path() / "claude");
  std::ofstream(w.fake.home() / ".bash_profile") << "export PATH='" << bin.path().string() << "':\"$PATH\"\n";
  EnvGuard tmp(EnvGuard::Unprefixed{}, "TMPDIR", w.fake.home().string());
  EnvGuard updater(EnvGuard::Unprefixed{}, "DISABLE_AUTOUPDATER", "1");
  EnvGuard sandbox(EnvGuard::Unprefixed{}, "IS_SANDBOX", ::geteuid() == 0 ? std::optional<std::string>("1") : std::nullopt);
  claude_login::SignInLimits limits;
  limits.watch.check_gap = 100ms;
  const auto refused = testing_support::in_own_netns([&] {
    {
      // The address as the program prints it: inside an OSC 8 link.
      claude_login::SessionMap map("claude", "Claude");
      auto started = claude_login::start_parked(map, "probe", claude_login::login_command(claude_login::LoginTarget{{}}));
      ASSERT_TRUE(started.has_value()) << started.error();
      std::string printed;
      char chunk[4096];
      while (printed.find("\x1b]8;;" + started->url) == std::string::npos) {
        auto n = started->output->read(chunk, sizeof chunk);
        if (!n || *n == 0) break;
        printed.append(chunk, *n);
      }
      EXPECT_NE(printed.find("\x1b]8;;" + started->url), std::string::npos) << printed;
      EXPECT_TRUE(claude_login::cancel_in(map, "probe"));
      (void)started->child.wait();
    }
    auto url = claude_login::begin_for_target(w.app, *w.state, "a1", claude_login::LoginTarget{{}}, limits);
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_TRUE(url->starts_with("https://")) << *url;
    EXPECT_EQ(url->find('\x1b'), std::string::npos);
    ASSERT_TRUE(claude_login::submit_in(w.state->claude_logins, "a1", "a#b").has_value());
    ASSERT_TRUE(w.events_reach(1, 60s));
  });
  if (refused) GTEST_SKIP() << *refused;
  EXPECT_EQ(login_events(w.app), std::vector<std::string>{login_event("a1", false, false)});
  EXPECT_TRUE(w.logged("claude_login.settled agent=a1 authed=false timed_out=false"));
  // 2.1.348 offline: "Couldn't log in: getaddrinfo EAI_AGAIN …" is the reason.
  EXPECT_EQ(w.log.matching("WARN claude_login.cli_error agent=a1 err=").size(), 1u);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(login_events(w.app).size(), 1u);
}

}  // namespace

}  // namespace claude_sign_in_sign_in_test
