#include "agents-plugin/providers/claude/claude_login/session.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/providers/claude/claude_login/watch.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"

namespace claude_login_session_test {

namespace {

using namespace std::chrono_literals;
using claude_login::ClaudeLoginSession;
using claude_login::SessionMap;

// A session over `sh -c <script>` in a terminal, and its child.
struct Parkable {
  ClaudeLoginSession session;
  kit::pty::Child child;
};
Parkable parkable(const std::string& script = "sleep 300") {
  auto pair = kit::pty::Pair::open({40, 120});
  EXPECT_TRUE(pair.has_value());
  auto command = spawn_gate::command("sh");
  command.args({"-c", script});
  auto child = pair->start(std::move(command));
  EXPECT_TRUE(child.has_value());
  pair->release_secondary();
  auto writer = pair->writer();
  EXPECT_TRUE(writer.has_value());
  kit::pty::Killer killer = child->killer();
  return Parkable{ClaudeLoginSession{std::move(*pair), std::move(*writer), killer, 0}, *child};
}

bool ended(const kit::pty::Child& child) {
  return testing_support::eventually([&] {
    auto polled = child.try_wait();
    return !polled || polled->has_value();
  });
}

TEST(ClaudeLoginCode, WhatAPasteSends) {
  struct Case {
    std::string pasted;
    std::string sent;
  };
  const Case cases[] = {
      {"https://console.example/oauth/code/callback?code=abc&state=xyz", "abc#xyz"},
      {"  https://x.example/cb?state=xyz&code=abc#frag \n", "abc#xyz"},
      {"code=abc&state=xyz", "abc#xyz"},                                  // at the very start
      {"https://x.example/cb?code=true&state=xyz", "https://x.example/cb?code=true&state=xyz"},  // "true" is no code
      {"https://x.example/cb?code=abc", "https://x.example/cb?code=abc"},  // no state
      {"https://x.example/cb?code=&state=xyz", "https://x.example/cb?code=&state=xyz"},  // empty code
      {"https://x.example/cb?xcode=abc&state=xyz", "https://x.example/cb?xcode=abc&state=xyz"},  // not a name start
      {"  bare-code#state  ", "bare-code#state"},
  };
  for (const Case& c : cases) EXPECT_EQ(claude_login::code_to_send(c.pasted), c.sent) << c.pasted;
}

// A replaced session's program is killed; cancel removes and kills; the
// watcher's settlement leaves a newer session alone; generations rise.
TEST(ClaudeLoginMap, ReplaceCancelAndSettle) {
  SessionMap map("claude", "Claude");
  Parkable first = parkable();
  const std::uint64_t g1 = claude_login::park(map, "a1", std::move(first.session));
  EXPECT_TRUE(claude_login::is_current_in(map, "a1", g1));
  Parkable second = parkable();
  const std::uint64_t g2 = claude_login::park(map, "a1", std::move(second.session));
  EXPECT_GT(g2, g1);
  EXPECT_TRUE(ended(first.child));
  EXPECT_EQ(first.child.wait()->signal(), SIGKILL);
  EXPECT_FALSE(claude_login::is_current_in(map, "a1", g1));
  EXPECT_TRUE(claude_login::is_current_in(map, "a1", g2));
  // The first watcher's settlement does not remove the newer session.
  EXPECT_FALSE(claude_login::settle_in(map, "a1", g1));
  EXPECT_TRUE(claude_login::is_current_in(map, "a1", g2));

  EXPECT_FALSE(claude_login::cancel_in(map, "other"));
  EXPECT_TRUE(claude_login::cancel_in(map, "a1"));
  EXPECT_TRUE(ended(second.child));
  EXPECT_FALSE(claude_login::cancel_in(map, "a1"));
  EXPECT_TRUE(map.sessions.empty());

  // A settlement of the current generation removes it without a kill.
  Parkable third = parkable();
  const std::uint64_t g3 = claude_login::park(map, "a1", std::move(third.session));
  EXPECT_TRUE(claude_login::settle_in(map, "a1", g3));
  EXPECT_FALSE(claude_login::is_current_in(map, "a1", g3));
  // not killed: still running, or hung up as its terminal closed with the
  // session (a slow machine shows that at once)
  const auto polled = third.child.try_wait();
  ASSERT_TRUE(polled);
  if (polled->has_value()) {
    EXPECT_NE((*polled)->signal().value_or(0), SIGKILL);
  }
  third.child.killer().kill();
  (void)third.child.wait();
}

// The code goes into the terminal with a carriage return; a key without a
// session is refused.
TEST(ClaudeLoginMap, SubmitTypesTheCode) {
  testing_support::LogCapture log;
  SessionMap map("claude", "Claude");
  auto pair = kit::pty::Pair::open({40, 120});
  ASSERT_TRUE(pair.has_value());
  auto reader = pair->reader();
  ASSERT_TRUE(reader.has_value());
  auto command = spawn_gate::command("sh");
  command.args({"-c", "stty -echo; read line; printf 'got[%s]\\n' \"$line\"; sleep 300"});
  auto child = pair->start(std::move(command));
  ASSERT_TRUE(child.has_value());
  pair->release_secondary();
  auto writer = pair->writer();
  ASSERT_TRUE(writer.has_value());
  claude_login::park(map, "a1", ClaudeLoginSession{std::move(*pair), std::move(*writer), child->killer(), 0});

  auto refused = claude_login::submit_in(map, "nobody", "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "no sign-in in progress for this agent");

  ASSERT_TRUE(claude_login::submit_in(map, "a1", " https://x.example/cb?code=c0de&state=st4te ").has_value());
  std::string out;
  char buffer[4096];
  while (out.find("got[") == std::string::npos || out.find("]") == std::string::npos) {
    auto n = reader->read(buffer, sizeof buffer);
    ASSERT_TRUE(n && *n > 0);
    out.append(buffer, *n);
  }
  EXPECT_NE(out.find("got[c0de#st4te]"), std::string::npos) << out;
  EXPECT_EQ(log.matching("claude_login.code_sent agent=a1 from_url=true").size(), 1u);
  ASSERT_TRUE(claude_login::submit_in(map, "a1", "plain").has_value());
  EXPECT_EQ(log.matching("claude_login.code_sent agent=a1 from_url=false").size(), 1u);
  // A key from the page cannot forge a log line: its controls are escaped.
  EXPECT_EQ(claude_login::log_text("a1\n[x]\\"), "a1\\x0a[x]\\x5c");
  EXPECT_TRUE(claude_login::cancel_in(map, "a1"));
  (void)child->wait();
}

// The wait for a code's answer, on a clock of the test's: output before any
// code is none; the words after a code (escapes and controls taken out) are
// due once the wait has passed after the first of them, and only once; a
// known answer ends the wait; the next code starts a new one.
TEST(ClaudeLoginOutput, AnAnswerNotKnownIsDueAfterTheWait) {
  using namespace std::chrono_literals;
  const auto t0 = claude_login::AnswerWait::Clock::time_point{} + 1h;
  claude_login::AnswerWait wait(500ms);
  wait.output("Paste code here if prompted > ", 0, false, t0);
  EXPECT_FALSE(wait.left(t0 + 1s));

  wait.output("\r\n\x1b[31mThat doesn't look", 1, false, t0 + 1s);
  wait.output(" like the\x1b]8;;https://x\x07 full code\x1b[39m\r\n\r\nPaste code here > ", 1, false, t0 + 1100ms);
  EXPECT_EQ(wait.left(t0 + 1200ms), 300ms);
  EXPECT_FALSE(wait.due(t0 + 1499ms));
  EXPECT_EQ(wait.due(t0 + 1500ms), "That doesn't look like the full code Paste code here >");
  EXPECT_FALSE(wait.due(t0 + 9s));
  wait.output("more words", 1, false, t0 + 10s);
  EXPECT_FALSE(wait.left(t0 + 10s));

  // The next code: a known answer after some words ends its wait.
  wait.output("Checking…", 2, false, t0 + 11s);
  EXPECT_TRUE(wait.left(t0 + 11s));
  wait.output("Invalid code.", 2, true, t0 + 11100ms);
  EXPECT_FALSE(wait.left(t0 + 11100ms));
  EXPECT_FALSE(wait.due(t0 + 20s));

  // Words beyond 300 characters are cut.
  wait.output(std::string(400, 'w'), 3, false, t0 + 30s);
  EXPECT_EQ(wait.due(t0 + 31s), std::string(300, 'w'));
}

// The output scan fed in 4 KiB windows: a marker cut by a window boundary
// is still found; a rejected code is reported once; a failure's reason is
// cut at its line end and to 200 characters; Claude Code 2.1's wording counts.
TEST(ClaudeLoginOutput, ScanOverWindows) {
  const auto scan = [](const std::string& text, std::size_t window) {
    claude_login::OutputScan scan;
    int rejected = 0;
    std::vector<std::string> errors;
    for (std::size_t at = 0; at < text.size(); at += window) {
      const auto found = scan.feed(std::string_view(text).substr(at, window));
      rejected += found.code_rejected ? 1 : 0;
      if (found.cli_error) errors.push_back(*found.cli_error);
    }
    return std::pair(rejected, errors);
  };
  const std::string pad(4096 - 5, '=');
  {
    const auto [rejected, errors] = scan(pad + "Invalid code. try again\r\n", 4096);
    EXPECT_EQ(rejected, 1);
    EXPECT_TRUE(errors.empty());
  }
  {
    const auto [rejected, errors] = scan(pad + "Login failed: Request failed with status code 400\r\nmore", 4096);
    EXPECT_EQ(rejected, 0);
    EXPECT_EQ(errors, std::vector<std::string>{"Request failed with status code 400"});
  }
  {
    const auto [rejected, errors] = scan("\x1b[31mCouldn't log in: token exchange refused\x1b[0m\n", 4096);
    EXPECT_EQ(errors, std::vector<std::string>{"token exchange refused\x1b[0m"});
  }
  {
    const std::string reason(300, 'r');
    const auto [rejected, errors] = scan("Login failed: " + reason + "\n", 4096);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], std::string(200, 'r'));
  }
  {
    // Nothing to report: the text is kept to its last 512 bytes, so a
    // marker long after the start is still found whole.
    const auto [rejected, errors] = scan(std::string(20000, '.') + "Inval" + "id code.", 7);
    EXPECT_EQ(rejected, 1);
  }
}

TEST(ClaudeLoginPrompts, OnlyTheCurrentSignInReachesThePage) {
  testing_support::RecordingApp app;
  SessionMap codex("codex", "Codex");
  SessionMap muse("muse", "Muse");
  Parkable a = parkable();
  const std::uint64_t old_generation = claude_login::park(codex, "a1", std::move(a.session));
  Parkable b = parkable();
  const std::uint64_t generation = claude_login::park(codex, "a1", std::move(b.session));
  EXPECT_FALSE(claude_login::emit_prompt(app, codex, "a1", old_generation, claude_login::CodexPrompt{"https://u", "C"}));
  EXPECT_TRUE(claude_login::emit_prompt(app, codex, "a1", generation, claude_login::CodexPrompt{"https://u", "AB-12"}));
  Parkable c = parkable();
  const std::uint64_t muse_generation = claude_login::park(muse, "provider:muse", std::move(c.session));
  EXPECT_TRUE(claude_login::emit_prompt(app, muse, "provider:muse", muse_generation, claude_login::MusePrompt{}));
  EXPECT_TRUE(
      claude_login::emit_prompt(app, muse, "provider:muse", muse_generation, claude_login::MusePrompt{"7788"}));
  EXPECT_TRUE(claude_login::cancel_in(muse, "provider:muse"));
  EXPECT_FALSE(claude_login::emit_prompt(app, muse, "provider:muse", muse_generation, claude_login::MusePrompt{"1"}));
  const std::vector<testing_support::Emitted> want{
      {std::nullopt, "codex:login:prompt",
       R"({"agentId":"a1","url":"https://u","code":"AB-12","needsCode":false,"confirmCode":"AB-12"})"},
      {std::nullopt, "muse:login:prompt", R"({"agentId":"provider:muse","needsCode":true,"confirmCode":null})"},
      {std::nullopt, "muse:login:prompt", R"({"agentId":"provider:muse","needsCode":false,"confirmCode":"7788"})"},
  };
  EXPECT_EQ(app.emitted(), want);
  EXPECT_TRUE(claude_login::cancel_in(codex, "a1"));
  (void)a.child.wait();
  (void)b.child.wait();
  (void)c.child.wait();
}

// 200 rounds of two starts of one key racing: afterwards exactly the session
// parked last is current, the loser's process is gone, and the loser's
// prompt never reaches the page.
TEST(ClaudeLoginPrompts, RacingStartsEmitNoStaleCode) {
  testing_support::RecordingApp app;
  SessionMap map("codex", "Codex");
  std::size_t expected_events = 0;
  for (int round = 0; round < 200; ++round) {
    std::uint64_t generations[2] = {0, 0};
    kit::pty::Child* children[2] = {nullptr, nullptr};
    Parkable sides[2] = {parkable(), parkable()};
    children[0] = &sides[0].child;
    children[1] = &sides[1].child;
    std::atomic<int> ready{0};
    std::thread racers[2];
    for (int i = 0; i < 2; ++i) {
      racers[i] = std::thread([&, i] {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        generations[i] = claude_login::park(map, "a1", std::move(sides[i].session));
      });
    }
    for (auto& racer : racers) racer.join();
    const int winner = generations[0] > generations[1] ? 0 : 1;
    const int loser = 1 - winner;
    ASSERT_TRUE(claude_login::is_current_in(map, "a1", generations[winner])) << round;
    ASSERT_TRUE(ended(*children[loser])) << round;
    for (int i = 0; i < 2; ++i) {
      const std::string code = "CODE-" + std::to_string(generations[i]);
      if (claude_login::emit_prompt(app, map, "a1", generations[i], claude_login::CodexPrompt{"https://u", code})) {
        ++expected_events;
        EXPECT_EQ(i, winner) << round;
      }
    }
    EXPECT_TRUE(claude_login::cancel_in(map, "a1"));
    (void)children[winner]->wait();
  }
  EXPECT_EQ(expected_events, 200u);
  EXPECT_EQ(app.emitted().size(), 200u);
}

// The watcher's waits with short limits: the end of the program, the time
// limit's kill, the checks until one passes, and a stop.
TEST(ClaudeLoginWatch, WaitsAndVerifies) {
  claude_login::WatchLimits limits;
  limits.poll = 10ms;
  limits.limit = 300ms;
  limits.check_gap = 5ms;
  {
    Parkable p = parkable("exit 0");
    int asked = 0;
    const auto watched = claude_login::wait_and_verify(p.child, p.session.killer, [&] { return ++asked == 3; },
                                                       limits, {});
    EXPECT_TRUE(watched.authed);
    EXPECT_FALSE(watched.timed_out);
    EXPECT_EQ(asked, 3);
  }
  {
    Parkable p = parkable("sleep 300");
    int asked = 0;
    const auto started = std::chrono::steady_clock::now();
    const auto watched = claude_login::wait_and_verify(p.child, p.session.killer, [&] { return ++asked > 99; },
                                                       limits, {});
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_TRUE(watched.timed_out);
    EXPECT_FALSE(watched.authed);
    EXPECT_EQ(asked, 6);
    EXPECT_EQ(p.child.wait()->signal(), SIGKILL);
  }
  {
    Parkable p = parkable("sleep 300");
    std::stop_source stop;
    stop.request_stop();
    int asked = 0;
    const auto watched = claude_login::wait_and_verify(p.child, p.session.killer, [&] { return ++asked > 0; },
                                                       limits, stop.get_token());
    EXPECT_TRUE(watched.stopped);
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(p.child.wait()->signal().has_value());
  }
}

}  // namespace

}  // namespace claude_login_session_test
