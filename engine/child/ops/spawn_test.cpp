// child::spawn with real processes: the start, the first stdin line, the exit
// report, a child that stops reading, and a grandchild that keeps the output
// pipes open.
#include "engine/child/ops/spawn.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "engine/child/child_test_support.hpp"
#include "engine/child/claude.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// The event log subscribes only after spawn returns: scripts that must not end
// before it wait for a second stdin line ("go") after the initialize request.
constexpr std::string_view kWaitGo = "IFS= read -r init; IFS= read -r go; ";

void go(const child::ChildPtr& c) {
  ASSERT_EQ(child::push_stdin_line_unbudgeted(c->stdin_queue, "go"), child::PushOutcome::Sent);
}

child::SpawnRequest sh(std::string agent, std::string script, std::string cwd = "/") {
  child::SpawnRequest r;
  r.agent_id = std::move(agent);
  r.argv = {"/bin/sh", "-c", std::move(script)};
  r.cwd = std::move(cwd);
  return r;
}

std::vector<std::string> stderr_texts(const std::vector<protocol::ServerMsg>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    if (auto* s = std::get_if<protocol::ChildStderr>(&m)) out.push_back(s->text);
  }
  return out;
}

std::vector<std::string> matching(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

// Every test runs with a HOME of its own, and whatever it started (the
// grandchildren of its scripts too) ends with it, however it ended.
class Spawn : public ::testing::Test {
 protected:
  testing_support::ChildReaper reaper_;
  testing_support::OwnHome home_;
};

TEST_F(Spawn, FailuresStartNothingAndWriteNoStartLine) {
  child_test::IoRunner run;
  testing_support::LogCapture logs;
  struct Case {
    const char* name;
    child::SpawnRequest request;
    std::string message;
    std::optional<std::string> cause_has;
  };
  auto with = [](child::SpawnRequest r, auto change) {
    change(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"missing program", with(sh("a1", ""), [](auto& r) { r.argv = {"vantory-no-such-program-xyz"}; }),
       "spawn claude for agent a1", "No such file or directory (os error 2)"},
      {"missing working directory", sh("a1", "exit 0", "/nonexistent/vantory"), "spawn claude for agent a1",
       "No such file or directory"},
      {"nul in an argument", with(sh("a1", ""), [](auto& r) { r.argv[2] = std::string("a\0b", 3); }),
       "spawn claude for agent a1", "nul byte"},
      {"bad environment name", with(sh("a1", ""), [](auto& r) { r.env = {{"A=B", "c"}}; }),
       "spawn claude for agent a1", "invalid environment variable name"},
      {"empty argv", with(sh("a1", ""), [](auto& r) { r.argv.clear(); }), "empty argv", std::nullopt},
      {"empty program", with(sh("a1", ""), [](auto& r) { r.argv = {""}; }), "spawn claude for agent a1", "os error"},
  };
  for (const Case& c : cases) {
    auto got = child::spawn(run.io, c.request, child::ChildConfig{});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.message) << c.name;
    if (c.cause_has) {
      ASSERT_TRUE(got.error().cause) << c.name;
      EXPECT_NE(got.error().cause->find(*c.cause_has), std::string::npos) << c.name << ": " << *got.error().cause;
    }
  }
  EXPECT_TRUE(matching(logs.events(), "INFO corrald.child_spawn").empty());
}

TEST_F(Spawn, StreamJsonChildGetsTheInitializeRequestFirstAndThePreparedEnvironment) {
  child_test::IoRunner run;
  testing_support::LogCapture logs;
  testing_support::TempDir dir("vantory-spawn");
  auto req = sh("agent one", R"sh(IFS= read -r first; IFS= read -r go; printf 'first=%s\n' "$first" >&2
printf 'args=%s\n' "$*" >&2; printf 'art=%s e=%s cwd=%s\n' "$CLAUDE_CODE_ARTIFACT" "$E" "$(pwd)" >&2)sh",
                dir.path().string());
  req.argv.insert(req.argv.end(), {"sh", "--input-format", "stream-json"});
  req.env = {{"E", "from-env"}, {"F", "f"}};
  req.extra_env = {{"E", "from-extra"}};
  auto child = child::spawn(run.io, req, child::ChildConfig{});
  ASSERT_TRUE(child) << child.error().chain();
  child_test::EventLog events(*(*child)->events);
  go(*child);
  const std::uint32_t pid = (*child)->pid;
  auto msgs = events.until<protocol::ProcExit>();
  ASSERT_FALSE(msgs.empty());

  const std::string init = wire::claude::initialize_request("vantory-init-" + std::to_string(pid));
  const std::string canonical = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(stderr_texts(msgs), (std::vector<std::string>{
                                    "first=" + init,
                                    "args=--input-format stream-json --replay-user-messages",
                                    "art=1 e=from-extra cwd=" + canonical,
                                }));
  EXPECT_EQ((*child)->env_overrides.at("CLAUDE_CODE_ARTIFACT"), "1");
  EXPECT_FALSE((*child)->bypass_launch);
  const auto start = matching(logs.events(), "INFO corrald.child_spawn");
  ASSERT_EQ(start.size(), 1u);
  // Seven prepared arguments (six sent plus the replay flag), three overrides
  // (two sent plus the artifact default; the extra entry is not counted).
  EXPECT_EQ(start[0], "INFO corrald.child_spawn agent=agent\\u{20}one pid=" + std::to_string(pid) +
                          " argv_len=7 env_overrides=3 cli_version=unknown");
}

TEST_F(Spawn, ExitIsReportedOnceWithItsCodeOrSignal) {
  struct Case {
    std::string script;
    bool release_first;
    std::optional<std::int32_t> code, signal;
    std::string log;
  };
  const std::vector<Case> cases = {
      {std::string(kWaitGo) + "exit 0", false, 0, std::nullopt, "code=0 signal=- expected=false"},
      {std::string(kWaitGo) + "exit 7", false, 7, std::nullopt, "code=7 signal=- expected=false"},
      {std::string(kWaitGo) + "kill -9 $$", false, std::nullopt, 9, "code=- signal=9 expected=false"},
      {std::string(kWaitGo) + "kill -INT $$", false, std::nullopt, 2, "code=- signal=2 expected=false"},
      // Its first line is the initialize request: it ends only when its input
      // closes, after the test has subscribed to its events.
      {std::string(kWaitGo) + "exit 0", true, 0, std::nullopt, "code=0 signal=- expected=true"},
  };
  for (const Case& c : cases) {
    child_test::IoRunner run;
    testing_support::LogCapture logs;
    auto child = child::spawn(run.io, sh("x1", c.script), child::ChildConfig{});
    ASSERT_TRUE(child) << child.error().chain();
    child_test::EventLog events(*(*child)->events);
    (*child)->pending_requests->with(
        [](std::vector<child::PendingRequest>& p) { p.push_back(child::PendingRequest{}); });
    if (c.release_first) {
      // What the release task does first: expected exit, then gone, which closes stdin.
      (*child)->expected_exit->store(true);
      child::mark_gone((*child)->gone);
    } else {
      go(*child);
    }
    auto msgs = events.until<protocol::ProcExit>();
    ASSERT_FALSE(msgs.empty()) << c.script;
    const auto& exit = std::get<protocol::ProcExit>(msgs.back());
    EXPECT_EQ(exit.code, c.code) << c.script;
    EXPECT_EQ(exit.signal, c.signal) << c.script;
    EXPECT_EQ(exit.expected, c.release_first) << c.script;
    ASSERT_TRUE(child_test::wait_true((*child)->gone));
    EXPECT_FALSE((*child)->alive->load());
    EXPECT_TRUE((*child)->reaped->copy());
    EXPECT_TRUE((*child)->pending_requests->copy().empty());
    EXPECT_FALSE(events.next(100ms)) << "one procExit only";
    EXPECT_EQ(matching(logs.events(), "INFO corrald.child_exit"),
              std::vector<std::string>{"INFO corrald.child_exit agent=x1 " + c.log});
  }
}

TEST_F(Spawn, OutputArrivesInOrderAndTheHandleMayBeDroppedWhileTheTasksRun) {
  child_test::IoRunner run;
  auto child = child::spawn(run.io, sh("d1", R"sh(IFS= read -r init; IFS= read -r x; i=0
while [ $i -lt 50 ]; do echo "err $i" >&2; i=$((i+1)); done; echo "got=$x" >&2)sh"),
                            child::ChildConfig{});
  ASSERT_TRUE(child);
  child_test::EventLog events(*(*child)->events);
  ASSERT_EQ(child::push_stdin_line_unbudgeted((*child)->stdin_queue, "hello"), child::PushOutcome::Sent);
  auto gone = (*child)->gone;
  child->reset();  // the process is not killed, and the tasks go on
  auto texts = stderr_texts(events.until<protocol::ProcExit>());
  ASSERT_EQ(texts.size(), 51u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(texts[i], "err " + std::to_string(i));
  EXPECT_EQ(texts.back(), "got=hello");
  EXPECT_TRUE(child_test::wait_true(gone));
}

TEST_F(Spawn, AChildThatNeverReadsMakesBoundedPushesRefusedNotGrowMemory) {
  child_test::IoRunner run;
  child::ChildConfig config;
  config.stdin_byte_budget = 256 * 1024;
  auto child = child::spawn(run.io, sh("r1", "exec sleep 30"), config);
  ASSERT_TRUE(child);
  child_test::EventLog events(*(*child)->events);
  const std::vector<std::string> line(1, std::string(1023, 'x'));
  int sent = 0;
  child::PushOutcome last = child::PushOutcome::Sent;
  for (int i = 0; i < 2000 && last == child::PushOutcome::Sent; ++i) {
    last = (*child)->stdin_queue.push_lines(line, true);
    if (last == child::PushOutcome::Sent) ++sent;
  }
  EXPECT_EQ(last, child::PushOutcome::Refused);
  EXPECT_LE((*child)->stdin_queue.counters->bytes, config.stdin_byte_budget);
  EXPECT_GT(sent, 200);  // about the budget, plus what the pipe took
  ::kill(static_cast<pid_t>((*child)->pid), SIGKILL);
  EXPECT_FALSE(events.until<protocol::ProcExit>().empty());
  EXPECT_TRUE(child_test::wait_true((*child)->gone));
}

TEST_F(Spawn, AGrandchildHoldingTheOutputPipesDoesNotHoldTheExitReport) {
  child_test::IoRunner run;
  testing_support::LogCapture logs;
  enginelog::set_debug_enabled(true);
  child::ChildConfig config;
  config.release[3] = 300ms;
  auto child = child::spawn(run.io, sh("g1", std::string(kWaitGo) + "sleep 30 & exit 3"), config);
  ASSERT_TRUE(child);
  child_test::EventLog events(*(*child)->events);
  go(*child);
  const auto started = std::chrono::steady_clock::now();
  auto msgs = events.until<protocol::ProcExit>(10s);
  const auto took = std::chrono::steady_clock::now() - started;
  ::kill(-static_cast<pid_t>((*child)->pid), SIGKILL);  // the grandchild, in the child's group
  enginelog::set_debug_enabled(false);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(std::get<protocol::ProcExit>(msgs.back()).code, 3);
  EXPECT_LT(took, 5s);
  EXPECT_EQ((*child)->open_pumps->load(), 0u);
  const auto ev = logs.events();
  EXPECT_EQ(matching(ev, "DEBUG corrald.child_drain_timeout"),
            (std::vector<std::string>{"DEBUG corrald.child_drain_timeout agent=g1 stream=stdout",
                                      "DEBUG corrald.child_drain_timeout agent=g1 stream=stderr"}));
}

}  // namespace
