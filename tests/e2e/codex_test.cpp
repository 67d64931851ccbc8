// Codex agents end to end: the real corrald runs the fake `codex app-server`
// of the same build tree, and the tests look at both ends: what the
// application receives over a real WebSocket, and the exact lines the fake
// read on its stdin (FAKE_CODEX_RECORD). The hand-shake with its version
// gate, resumes and failures, the commands sent while the thread starts, the
// spawner that follows the agent and the one that does not, approvals, the
// replay of a late subscriber, the settings and MCP requests, and the race of
// the thread-start deadline against the thread reply.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/child/config.hpp"
#include "testing/process.hpp"
#include "tests/e2e/agent_session.hpp"
#include "tests/e2e/harness.hpp"
#include "tests/e2e/jsonrpc_session.hpp"

namespace e2e_codex_test {

namespace {

namespace bj = boost::json;
using e2e::agent_of;
using e2e::answer_msg;
using e2e::App;
using e2e::child_pid;
using e2e::collect;
using e2e::count_type;
using e2e::EngineConfig;
using e2e::for_agent;
using e2e::gone;
using e2e::is;
using e2e::is_method;
using e2e::json_string;
using e2e::kinds;
using e2e::Leftovers;
using e2e::log_count;
using e2e::method_of;
using e2e::Millis;
using e2e::msg_of;
using e2e::of_agent;
using e2e::param_keys;
using e2e::payload_of;
using e2e::pid_of;
using e2e::Predicate;
using e2e::record_of;
using e2e::recorded;
using e2e::recorded_at_least;
using e2e::release_msg;
using e2e::subscribe_idle;
using e2e::subscribe_msg;
using e2e::text_at;
using e2e::type_of;
using e2e::user_msg;
using e2e::work_dir;
using testing_support::running;

const std::string_view kFakeCodex{VANTORY_FAKE_CODEX};

// ---- the application side ------------------------------------------------------

struct CodexSettings {
  std::optional<std::string> model;
  std::string house_rules;
  bj::value config = bj::object{};
};

// A spawn of the fake codex for `agent`, recording its stdin, with `env` for
// the fake and `extra` members for the message ("resumeSessionId").
std::string codex_spawn(const e2e::Engine& e, std::string_view agent, std::map<std::string, std::string> env = {},
                        const bj::object& extra = {}, const CodexSettings& settings = {}) {
  env.emplace("FAKE_CODEX_RECORD", record_of(e, agent).string());
  env.emplace("FAKE_CODEX_THREAD_ID", fmt::format("thr-{}", agent));
  bj::object wire{{"kind", "codexAppServer"},
                  {"approvalPolicy", "on-request"},
                  {"sandbox", "workspace-write"},
                  {"writableRoots", bj::array{}},
                  {"networkAccess", false},
                  {"houseRules", settings.house_rules},
                  {"cwd", work_dir(e).string()},
                  {"config", settings.config}};
  if (settings.model) wire["model"] = *settings.model;
  return e2e::spawn_msg(e, {std::string(kFakeCodex), "app-server"}, wire, env, extra);
}

std::string initialize_line(int n) {
  return fmt::format(
      R"({{"id":"vantory-{}","method":"initialize","params":{{"clientInfo":{{"name":"vantory","title":"Vantory","version":"0.1.0"}}}}}})",
      n);
}
constexpr std::string_view kInitialized = R"({"method":"initialized"})";

// An engine whose Codex children must start their thread within `deadline`,
// and whose spawners wait `wait` for it.
EngineConfig with_deadlines(Millis deadline, Millis wait) {
  return e2e::with_env({{"VANTORY_CORRALD_CODEX_START_DEADLINE_MS", std::to_string(deadline.count())},
                        {"VANTORY_CORRALD_HANDSHAKE_WAIT_MS", std::to_string(wait.count())}});
}

// ---- the hand-shake ---------------------------------------------------------------

TEST(CodexHandshake, WritesTheExactLinesAndAnnouncesTheThreadToTheSpawner) {
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  App a(e, "window a");
  struct Row {
    std::string agent;
    CodexSettings settings;
    std::string params;  // thread/start's params after "cwd"
  };
  const std::string cwd = json_string(work_dir(e).string());
  const Row rows[] = {
      // No house rules, no model and an empty config: only the three members.
      {"h1", {}, R"("approvalPolicy":"on-request","sandbox":"workspace-write")"},
      {"h2",
       {"gpt-5.1-codex-max", "Answer briefly.", bj::object{{"model_reasoning_summary", "concise"}}},
       R"("approvalPolicy":"on-request","sandbox":"workspace-write","developerInstructions":"Answer briefly.",)"
       R"("config":{"model_reasoning_summary":"concise"},"model":"gpt-5.1-codex-max")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.agent);
    subscribe_idle(a, row.agent);
    a.send(codex_spawn(e, row.agent, {}, {}, row.settings), row.agent);

    // The driver's own announcement, in this order and nothing before it.
    std::vector<std::string> seen;
    const std::string started = a.until(is_method("vantory/sessionStarted"), "the session start", &seen);
    seen.push_back(started);
    std::vector<std::string> passed = of_agent(seen, row.agent);
    // Codex's own thread/started follows its reply at once and can be
    // relayed before the driver's announcement (an open lead, DEVELOPING.md);
    // the announcement itself comes whole and in this order.
    std::erase_if(passed, [](const std::string& frame) {
      const std::vector<std::string> kind = kinds({frame});
      return kind.size() == 1 && kind[0] == "event thread/started";
    });
    ASSERT_EQ(kinds(passed), (std::vector<std::string>{"session", "spawned", "event vantory/sessionStarted"}));
    EXPECT_EQ(text_at(msg_of(passed[0]), "sessionId"), "thr-" + row.agent);
    const bj::object spawned = msg_of(passed[1]);
    left.add(pid_of(passed[1]));
    EXPECT_EQ(pid_of(passed[1]), child_pid(e, row.agent));
    EXPECT_FALSE(spawned.at("reused").as_bool());
    EXPECT_FALSE(spawned.at("resumed").as_bool());
    EXPECT_FALSE(spawned.at("bypassLaunch").as_bool());
    EXPECT_FALSE(spawned.contains("env"));
    const bj::object params = payload_of(started).at("params").as_object();
    EXPECT_EQ(text_at(params.at("thread").as_object(), "id"), "thr-" + row.agent);

    // Once the thread runs the driver asks for the rate limits, and the
    // answer reaches the application as the provider's own notification.
    a.until(is_method("account/rateLimits/updated"), "the rate limits");
    const std::vector<std::string> lines = recorded_at_least(e, row.agent, 4);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         initialize_line(0),
                         std::string(kInitialized),
                         fmt::format(R"({{"id":"vantory-1","method":"thread/start","params":{{"cwd":{},{}}}}})", cwd,
                                     row.params),
                         R"({"id":"vantory-2","method":"account/rateLimits/read","params":{}})",
                     }));
  }
  EXPECT_TRUE(e.wait_for_log("INFO corrald.codex_handshake agent=h1 pid=")) << "version=0.169.0";
  EXPECT_TRUE(e.wait_for_log("INFO corrald.codex_session agent=h1 thread=thr-h1 resumed=false"));
}

TEST(CodexHandshake, VersionGateRefusesOlderAppServersAndPassesTheRest) {
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  App a(e, "window");
  struct Row {
    std::string agent;
    std::map<std::string, std::string> env;
    std::string refused;  // empty: the child starts its thread
    std::string logged;   // a log line the row leaves
  };
  const std::vector<Row> rows = {
      {"v0", {{"FAKE_CODEX_VERSION", "0.160.0"}}, "codex app-server 0.160.0 is older than 0.160.1", ""},
      {"v1", {{"FAKE_CODEX_VERSION", "0.159.9"}}, "codex app-server 0.159.9 is older than 0.160.1", ""},
      {"v2", {{"FAKE_CODEX_VERSION", "0.160.1"}}, "", "INFO corrald.codex_handshake agent=v2 pid="},
      {"v3", {{"FAKE_CODEX_VERSION", "1.0.0"}}, "", "version=1.0.0"},
      {"v4", {{"FAKE_CODEX_USER_AGENT", "codex_cli_rs/1.2 (Debian 12; x86_64)"}}, "",
       "INFO corrald.codex_version_unparsed agent=v4"},
      // An initialize error without a message text is no refusal.
      {"v5", {{"FAKE_CODEX_INIT", "error-no-message"}}, "", "INFO corrald.codex_session agent=v5 thread=thr-v5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.agent);
    subscribe_idle(a, row.agent);
    a.send(codex_spawn(e, row.agent, row.env), row.agent);
    const std::string answer = a.until(
        [&](std::string_view t) {
          return agent_of(t) == row.agent && (type_of(t) == "spawned" || type_of(t) == "error");
        },
        "the spawn's outcome");
    const std::uint64_t pid = child_pid(e, row.agent);
    left.add(pid);
    if (row.refused.empty()) {
      EXPECT_EQ(type_of(answer), "spawned") << answer;
      EXPECT_TRUE(running(static_cast<std::uint32_t>(pid)));
      EXPECT_TRUE(e.wait_for_log(row.logged)) << row.logged;
      continue;
    }
    EXPECT_EQ(text_at(msg_of(answer), "code"), "codexVersionUnsupported") << answer;
    EXPECT_EQ(text_at(msg_of(answer), "message"), row.refused) << answer;
    EXPECT_TRUE(gone(pid)) << "the refused child still runs";
    // Nothing follows the refused initialize.
    EXPECT_EQ(recorded(e, row.agent), std::vector<std::string>{initialize_line(0)});
  }
  EXPECT_TRUE(e.wait_for_log("INFO corrald.codex_handshake agent=v4 pid=")) << "version=unparsed";
  EXPECT_NE(e.stderr_text().find(fmt::format("codex_handshake agent=v4 pid={} version=unparsed", child_pid(e, "v4"))),
            std::string::npos);
}

TEST(CodexHandshake, ResumeTakesTheThreadOrFallsBackToANewOne) {
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  App a(e, "window");
  const std::string cwd = json_string(work_dir(e).string());
  const std::string settings =
      fmt::format(R"("cwd":{},"approvalPolicy":"on-request","sandbox":"workspace-write")", cwd);
  struct Row {
    std::string agent;
    std::map<std::string, std::string> env;
    bool resumed;
    std::string session;
    std::vector<std::string> thread_lines;  // after initialized
  };
  const std::string resume =
      fmt::format(R"({{"id":"vantory-1","method":"thread/resume","params":{{"threadId":"thr-old",{}}}}})", settings);
  const std::vector<Row> rows = {
      {"r1", {}, true, "thr-old", {resume}},
      {"r2", {{"FAKE_CODEX_RESUME", "no-rollout"}}, false, "thr-r2",
       {resume, fmt::format(R"({{"id":"vantory-2","method":"thread/start","params":{{{}}}}})", settings)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.agent);
    subscribe_idle(a, row.agent);
    a.send(codex_spawn(e, row.agent, row.env, bj::object{{"resumeSessionId", "thr-old"}}), row.agent);
    const std::string session = a.until(for_agent(row.agent, "session"), "the session");
    const std::string spawned = a.until(for_agent(row.agent, "spawned"), "spawned");
    left.add(pid_of(spawned));
    EXPECT_EQ(text_at(msg_of(session), "sessionId"), row.session);
    EXPECT_EQ(msg_of(spawned).at("resumed").as_bool(), row.resumed) << spawned;
    std::vector<std::string> want = {initialize_line(0), std::string(kInitialized)};
    want.insert(want.end(), row.thread_lines.begin(), row.thread_lines.end());
    std::vector<std::string> lines = recorded_at_least(e, row.agent, want.size());
    lines.resize(std::min(lines.size(), want.size()));
    EXPECT_EQ(lines, want);
  }
  EXPECT_TRUE(e.wait_for_log("INFO corrald.codex_resume_missing agent=r2 thread=thr-old"));
  EXPECT_TRUE(e.wait_for_log("INFO corrald.codex_session agent=r2 thread=thr-r2 resumed=false"));
  EXPECT_TRUE(e.wait_for_log("INFO corrald.codex_session agent=r1 thread=thr-old resumed=true"));
}

// Every way the hand-shake fails ends with one error and one kill, also when
// the start deadline comes after an earlier failure.
TEST(CodexHandshake, EachFailureIsReportedOnceAndEndsTheChild) {
  constexpr Millis kDeadline{2000};
  START_ENGINE(e, with_deadlines(kDeadline, Millis{10000}));
  Leftovers left;
  App a(e, "window");
  struct Row {
    std::string agent;
    std::map<std::string, std::string> env;
    bool resume;
    std::string message;  // code "codexHandshakeFailed"
    bool killed;          // the child does not end by itself
  };
  const std::vector<Row> rows = {
      {"f0", {{"FAKE_CODEX_INIT", "error"}}, false,
       "codex app-server refused initialize: initialize refused by fake_codex", true},
      {"f1", {{"FAKE_CODEX_START", "error"}}, false,
       "codex app-server refused thread/start: thread/start refused by fake_codex", true},
      {"f2", {{"FAKE_CODEX_RESUME", "error"}}, true,
       "codex app-server refused thread/resume: thread/resume refused by fake_codex", true},
      // An error without a message text still refuses the thread.
      {"f3", {{"FAKE_CODEX_START", "error-no-message"}}, false,
       R"(codex app-server refused thread/start: {"code":-32603})", true},
      {"f4", {{"FAKE_CODEX_START", "no-id"}}, false, "codex app-server started a thread without an id", true},
      {"f5", {{"FAKE_CODEX_START", "no-result"}}, false, "codex app-server started a thread without an id", true},
      {"f6", {{"FAKE_CODEX_INIT", "exit"}}, false, "codex app-server exited during the handshake", false},
      {"f7", {{"FAKE_CODEX_START", "never"}}, false, "codex app-server did not start a thread within 2 s", true},
  };
  std::vector<std::pair<std::string, std::string>> spawns;
  for (const Row& row : rows) {
    const bj::object extra = row.resume ? bj::object{{"resumeSessionId", "thr-gone"}} : bj::object{};
    spawns.emplace_back(row.agent, codex_spawn(e, row.agent, row.env, extra));
  }
  const std::vector<std::string> seen = e2e::spawns_that_fail(a, spawns, kDeadline);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.agent);
    const std::vector<std::string> mine = of_agent(seen, row.agent);
    EXPECT_EQ(count_type(mine, "error"), 1u);
    EXPECT_EQ(count_type(mine, "spawned"), 0u);
    for (const std::string& m : mine) {
      if (type_of(m) != "error") continue;
      EXPECT_EQ(text_at(msg_of(m), "code"), "codexHandshakeFailed") << m;
      EXPECT_EQ(text_at(msg_of(m), "message"), row.message) << m;
    }
    const std::uint64_t pid = child_pid(e, row.agent);
    left.add(pid);
    EXPECT_TRUE(gone(pid));
    EXPECT_EQ(log_count(e, fmt::format("WARN corrald.codex_handshake_failed agent={} ", row.agent)), 1u);
    if (row.killed) {
      EXPECT_TRUE(e.wait_for_log(fmt::format("INFO corrald.child_exit agent={} code=- signal=9", row.agent)))
          << "killed";
    }
  }
}

// ---- commands and spawners -------------------------------------------------------

TEST(CodexCommands, CommandsSentWhileTheThreadStartsGoOutInOrderBeforeTheRateLimits) {
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  App a(e, "window");
  subscribe_idle(a, "q1");
  // The thread reply comes 800 ms late: the commands below find it starting.
  a.send(codex_spawn(e, "q1", {{"FAKE_CODEX_START", "delay:800"}}), "q1");
  a.send(user_msg("first", "m1"), "q1");
  a.send(R"({"type":"setModel","model":"gpt-q"})", "q1");
  a.send(R"({"type":"setEffort","level":"high"})", "q1");
  a.send(user_msg("second", "m2"), "q1");
  std::vector<std::string> passed;
  const std::string spawned = a.until(is("spawned"), "spawned", &passed);
  left.add(pid_of(spawned));
  for (const std::string& m : passed) EXPECT_NE(type_of(m), "error") << m;
  EXPECT_TRUE(e.wait_for_log("INFO corrald.child_model agent=q1 pid="));

  const std::vector<std::string> lines = recorded_at_least(e, "q1", 6);
  ASSERT_GE(lines.size(), 6u);
  std::vector<std::string> methods;
  for (std::size_t i = 2; i < 6; ++i) methods.push_back(method_of(lines[i]));
  EXPECT_EQ(methods, (std::vector<std::string>{"thread/start", "turn/start", "turn/start", "account/rateLimits/read"}));
  // The first message was queued before the changes: it carries none of them;
  // the second carries both.
  EXPECT_EQ(param_keys(lines[3]), (std::vector<std::string>{"threadId", "input"})) << lines[3];
  EXPECT_EQ(param_keys(lines[4]), (std::vector<std::string>{"threadId", "input", "model", "effort"})) << lines[4];
  EXPECT_NE(lines[3].find(R"("threadId":"thr-q1")"), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find(R"("text":"first")"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find(R"("text":"second")"), std::string::npos) << lines[4];
  EXPECT_NE(lines[4].find(R"("model":"gpt-q","effort":"high")"), std::string::npos) << lines[4];
  EXPECT_NE(lines[2].find(R"("id":"vantory-1")"), std::string::npos);
  EXPECT_NE(lines[5].find(R"("id":"vantory-4")"), std::string::npos) << lines[5];
}

TEST(CodexSpawner, ASpawnerThatDoesNotFollowTheAgentIsAnsweredWhenTheHandshakeSettles) {
  // Long enough for the two good children to start under a loaded sanitizer build.
  constexpr Millis kDeadline{5000};
  START_ENGINE(e, with_deadlines(kDeadline, Millis{20000}));
  Leftovers left;
  App a(e, "window");
  const std::vector<std::string> seen = e2e::spawn_unfollowed(
      a, {{"u1", codex_spawn(e, "u1")}, {"u2", codex_spawn(e, "u2", {}, bj::object{{"resumeSessionId", "thr-kept"}})}},
      {"u3", codex_spawn(e, "u3", {{"FAKE_CODEX_START", "never"}})}, kDeadline);

  // session, then spawned, and nothing of what the subscribers see.
  const std::vector<std::string> u1 = of_agent(seen, "u1");
  ASSERT_EQ(kinds(u1), (std::vector<std::string>{"session", "spawned"}));
  EXPECT_EQ(text_at(msg_of(u1[0]), "sessionId"), "thr-u1");
  EXPECT_FALSE(msg_of(u1[1]).at("resumed").as_bool());
  EXPECT_FALSE(msg_of(u1[1]).at("reused").as_bool());
  EXPECT_FALSE(msg_of(u1[1]).contains("env"));
  EXPECT_EQ(pid_of(u1[1]), child_pid(e, "u1"));
  left.add(pid_of(u1[1]));

  const std::vector<std::string> u2 = of_agent(seen, "u2");
  ASSERT_EQ(kinds(u2), (std::vector<std::string>{"session", "spawned"}));
  EXPECT_EQ(text_at(msg_of(u2[0]), "sessionId"), "thr-kept");
  EXPECT_TRUE(msg_of(u2[1]).at("resumed").as_bool());
  left.add(pid_of(u2[1]));

  // The driver failed the child at its deadline, and the spawner heard it
  // then, not when its own wait would have run out.
  const std::vector<std::string> u3 = of_agent(seen, "u3");
  ASSERT_EQ(kinds(u3), std::vector<std::string>{"error"});
  const bj::object error = msg_of(u3[0]);
  EXPECT_EQ(text_at(error, "code"), "codexHandshakeFailed");
  EXPECT_EQ(text_at(error, "message"), "codex app-server did not start a thread");
  EXPECT_FALSE(error.contains("requestId"));
  EXPECT_FALSE(error.contains("messageId"));
  EXPECT_TRUE(gone(child_pid(e, "u3")));
}

// ---- approvals and the late subscriber ------------------------------------------------

TEST(CodexApprovals, ForwardedAnsweredUnchangedAndReplayedToALateSubscriber) {
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  App a(e, "window a");
  subscribe_idle(a, "ap1");
  a.send(codex_spawn(e, "ap1", {{"FAKE_CODEX_APPROVALS", "command,file"}}), "ap1");
  left.add(pid_of(a.until(is("spawned"), "spawned")));
  a.until(is_method("account/rateLimits/updated"), "the rate limits");
  a.send(user_msg("do it", "m1"), "ap1");
  const std::string asked = a.until(is_method("item/commandExecution/requestApproval"), "the command approval");
  EXPECT_EQ(payload_of(asked).at("id"), bj::value(0)) << asked;
  EXPECT_TRUE(e.wait_for_log(
      "INFO corrald.codex_request_forwarded agent=ap1 method=item/commandExecution/requestApproval id=0"));

  // A window that subscribes now is brought up to date: the session, its
  // start notification, the status frames, the turn and the open approval.
  App b(e, "window b");
  b.send(subscribe_msg(), "ap1");
  std::vector<std::string> replay;
  const std::string replayed = b.until(is_method("item/commandExecution/requestApproval"), "the replayed approval",
                                       &replay);
  replay.push_back(replayed);
  const std::vector<std::string> want = {"session", "event vantory/sessionStarted", "event account/rateLimits/updated",
                                         "turnStarted", "event item/commandExecution/requestApproval"};
  EXPECT_EQ(kinds(replay), want);
  EXPECT_EQ(payload_of(replayed), payload_of(asked));
  EXPECT_TRUE(e.wait_for_log("INFO corrald.subscribe_replay_requests agent=ap1 count=1"));
  EXPECT_TRUE(e.wait_for_log("INFO corrald.subscribe_replay_status agent=ap1 frames=1"));

  // The answer reaches the fake exactly as the application wrote it.
  const std::string accept = R"({"id":0,"result":{"decision":"accept","note":{"z":1,"a":[true,null]}}})";
  a.send(answer_msg(accept), "ap1");
  const std::string second = b.until(is_method("item/fileChange/requestApproval"), "the file approval");
  EXPECT_EQ(payload_of(second).at("id"), bj::value(1)) << second;
  const std::vector<std::string> after_first = recorded(e, "ap1");
  EXPECT_EQ(std::count(after_first.begin(), after_first.end(), accept), 1);

  // Two windows answer the same request: the first answer is written, the
  // second is stale.
  const std::string decline = R"({"id":1,"result":{"decision":"decline"}})";
  b.send(answer_msg(decline), "ap1");
  a.until(is_method("turn/completed"), "the end of the turn");
  a.send(answer_msg(R"({"id":1,"result":{"decision":"accept"}})"), "ap1");
  EXPECT_TRUE(e.wait_for_log("WARN corrald.codex_answer_stale agent=ap1 id=1"));
  const std::vector<std::string> lines = recorded(e, "ap1");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), decline), 1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with(R"({"id":1,)"); }),
            1);
}

TEST(CodexApprovals, ARequestTheProviderSettlesItselfIsWithdrawnAndOthersAreRefused) {
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  App a(e, "window a");
  subscribe_idle(a, "ap2");
  a.send(codex_spawn(e, "ap2", {{"FAKE_CODEX_APPROVALS", "input"}, {"FAKE_CODEX_RESOLVE_SELF", "1"}}), "ap2");
  left.add(pid_of(a.until(is("spawned"), "spawned")));
  a.send(user_msg("ask me", "m1"), "ap2");
  a.until(is_method("item/tool/requestUserInput"), "the question");
  a.until(is_method("serverRequest/resolved"), "its withdrawal");
  a.until(is_method("turn/completed"), "the end of the turn");
  EXPECT_TRUE(e.wait_for_log("INFO corrald.codex_request_resolved agent=ap2 id=request/0"));

  App b(e, "window b");
  b.send(subscribe_msg(), "ap2");
  std::vector<std::string> replay;
  replay.push_back(b.until(is("turnIdle"), "the replay", &replay));
  for (const std::string& m : b.drain()) replay.push_back(m);
  for (const std::string& k : kinds(replay)) EXPECT_NE(k, "event item/tool/requestUserInput");

  // An answer to the withdrawn request is dropped.
  const std::size_t before = recorded(e, "ap2").size();
  a.send(answer_msg(R"({"id":0,"result":{"answers":{}}})"), "ap2");
  EXPECT_TRUE(e.wait_for_log("WARN corrald.codex_answer_stale agent=ap2 id=0"));
  EXPECT_EQ(recorded(e, "ap2").size(), before);

  // A server request the engine does not forward is refused on the spot.
  subscribe_idle(a, "ap3");
  a.send(codex_spawn(e, "ap3", {{"FAKE_CODEX_UNKNOWN_REQUEST", "1"}}), "ap3");
  left.add(pid_of(a.until(for_agent("ap3", "spawned"), "spawned")));
  a.send(user_msg("call a tool", "m2"), "ap3");
  std::vector<std::string> passed;
  a.until([](std::string_view t) { return agent_of(t) == "ap3" && is_method("turn/completed")(t); },
          "the end of the turn", &passed);
  for (const std::string& k : kinds(passed)) EXPECT_NE(k, "event item/tool/call");
  const std::vector<std::string> lines = recorded(e, "ap3");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"({"id":0,"error":{"code":-32601,"message":"not supported by Vantory"}})"),
            lines.end());
  EXPECT_TRUE(e.wait_for_log("INFO corrald.codex_request_unsupported agent=ap3 method=item/tool/call"));
}

TEST(CodexReplay, ALateSubscriberGetsTheSessionStartAndBothStatusFramesInSlotOrder) {
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  App a(e, "window a");
  a.send(codex_spawn(e, "lr"), "lr");
  const std::string spawned = a.until(is("spawned"), "spawned");
  left.add(pid_of(spawned));
  a.send(subscribe_msg(), "lr");
  a.until(is("turnIdle"), "the first replay");
  a.send(user_msg("hello", "m1"), "lr");
  a.until(is_method("turn/completed"), "the end of the turn");

  App b(e, "window b");
  b.send(subscribe_msg(), "lr");
  std::vector<std::string> replay;
  replay.push_back(b.until(is("turnIdle"), "the replay", &replay));
  EXPECT_EQ(kinds(replay),
            (std::vector<std::string>{"session", "event vantory/sessionStarted", "event account/rateLimits/updated",
                                      "event thread/tokenUsage/updated", "turnIdle"}));
  EXPECT_EQ(text_at(msg_of(replay[0]), "sessionId"), "thr-lr");
  EXPECT_TRUE(e.wait_for_log("INFO corrald.subscribe_replay_status agent=lr frames=2"));
}

// ---- a reply joined while it streams ----------------------------------------------------

TEST(CodexReplay, AReplyJoinedWhileItStreamsComesFromItsStartThenTheRestOnceInOrder) {
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  App a(e, "window a");
  subscribe_idle(a, "mid");
  const e2e::HeldReply held{.agent = "mid", .delta_method = "item/agentMessage/delta", .reply = e2e::numbered_words(400),
                            .held = 250, .hold = e.dir() / "mid.hold"};
  a.send(codex_spawn(e, "mid", {{"FAKE_CODEX_REPLY", held.reply}, {"FAKE_CODEX_HOLD_AT", "250"},
                                {"FAKE_CODEX_HOLD_FILE", held.hold.string()}}),
         "mid");
  left.add(pid_of(a.until(is("spawned"), "spawned")));
  a.send(user_msg("go", "m1"), "mid");
  e2e::expect_reply_joined_mid_stream(e, a, held);
}

// ---- where a message went ------------------------------------------------------------

TEST(CodexSend, TheAcceptanceOfAMessageSaysWhetherItSteeredTheTurnOrStartedOne) {
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  App a(e, "window");
  subscribe_idle(a, "sr");
  a.send(codex_spawn(e, "sr", {{"FAKE_CODEX_TURN_HOLD", "1"}}), "sr");
  left.add(pid_of(a.until(is("spawned"), "spawned")));
  // what came before a pong: the turn may be under way before it
  std::vector<std::string> seen;
  const auto sent_route = [&](std::string_view text, std::string_view id) {
    a.send(user_msg(text, id), "sr");
    a.send(R"({"type":"ping"})", "sr");
    const bj::object pong = msg_of(a.until(is("pong"), "the pong", &seen));
    return pong.contains("sendRoute") ? text_at(pong, "sendRoute") : std::string("-");
  };
  const auto came = [&](std::string_view method, std::string_view what) {
    if (std::ranges::none_of(seen, is_method(std::string(method)))) a.until(is_method(std::string(method)), what);
    seen.clear();
  };
  EXPECT_EQ(sent_route("first", "m1"), "newTurn");
  came("turn/started", "the first turn's start");
  EXPECT_EQ(sent_route("second", "m2"), "turn");
  // the steer ends the held turn
  came("turn/completed", "the end of the turn");
  EXPECT_EQ(sent_route("third", "m3"), "newTurn");
  std::vector<std::string> turns;
  const bool read = testing_support::eventually(
      [&] {
        turns.clear();
        for (const std::string& line : recorded(e, "sr"))
          if (method_of(line).starts_with("turn/")) turns.push_back(method_of(line));
        return turns.size() >= 3;
      },
      e2e::kWait);
  EXPECT_TRUE(read);
  EXPECT_EQ(turns, (std::vector<std::string>{"turn/start", "turn/steer", "turn/start"}));
}

// ---- settings, MCP and the output that is not forwarded --------------------------------

TEST(CodexRequests, SettingsAndMcpGoOutUnderTheApplicationsIdsAndComeBackAsControlResponses) {
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  App a(e, "window");
  subscribe_idle(a, "s1");
  a.send(codex_spawn(e, "s1"), "s1");
  left.add(pid_of(a.until(is("spawned"), "spawned")));
  // The driver's own rate-limit read has been answered: the fake read it.
  a.until(is_method("account/rateLimits/updated"), "the rate limits");

  struct Row {
    std::string msg;
    std::string id;
    std::string line;     // what the fake reads; empty: nothing is written
    std::string subtype;  // of the answer
  };
  const Row rows[] = {
      {R"({"type":"codexConfig","requestId":"cfg-1","op":{"kind":"list"}})", "cfg-1",
       R"({"id":"cfg-1","method":"experimentalFeature/list","params":{"threadId":"thr-s1"}})", "codex_config_list"},
      {R"({"type":"codexConfig","requestId":"cfg-2","op":{"kind":"set","key":"features.x","enabled":true}})", "cfg-2",
       R"({"id":"cfg-2","method":"config/value/write","params":{"keyPath":"features.x","value":true,"mergeStrategy":"replace"}})",
       "codex_config_set"},
      {R"({"type":"mcp","requestId":"mcp-1","op":{"kind":"status"}})", "mcp-1",
       R"({"id":"mcp-1","method":"mcpServerStatus/list","params":{}})", "mcp_status"},
      {R"({"type":"mcp","requestId":"mcp-2","op":{"kind":"toggle","serverName":"docs","enabled":false}})", "mcp-2", "",
       "error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    const std::size_t before = recorded(e, "s1").size();
    a.send(row.msg, "s1");
    const std::string answer = a.until(
        [&](std::string_view t) {
          const bj::object p = payload_of(t);
          const bj::value* r = p.if_contains("response");
          return text_at(p, "type") == "control_response" && r != nullptr && r->is_object() &&
                 text_at(r->as_object(), "request_id") == row.id;
        },
        "the answer");
    const bj::object response = payload_of(answer).at("response").as_object();
    EXPECT_EQ(text_at(response, "subtype"), row.subtype) << answer;
    const std::vector<std::string> lines = recorded(e, "s1");
    if (row.line.empty()) {
      EXPECT_EQ(text_at(response, "error"), "this action is not available on a Codex thread") << answer;
      EXPECT_EQ(lines.size(), before);
      continue;
    }
    ASSERT_GT(lines.size(), before);
    EXPECT_EQ(lines[before], row.line);
    ASSERT_TRUE(response.contains("response")) << answer;
    if (row.subtype == "mcp_status") {
      EXPECT_EQ(response.at("response").at("mcpServers").as_array().size(), 2u) << answer;
    }
  }
  EXPECT_TRUE(e.wait_for_log("INFO corrald.codex_app_answer agent=s1 kind=mcp_status ok=true"));
}

TEST(CodexOutput, LinesThatAreNoJsonObjectsAreCountedAndNotForwarded) {
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  App a(e, "window");
  subscribe_idle(a, "o1");
  a.send(codex_spawn(e, "o1", {{"FAKE_CODEX_NON_OBJECT", "1"}, {"FAKE_CODEX_UNPARSABLE", "1"}}), "o1");
  left.add(pid_of(a.until(is("spawned"), "spawned")));
  a.send(user_msg("hello", "m1"), "o1");
  std::vector<std::string> passed;
  a.until(is_method("turn/completed"), "the end of the turn", &passed);
  std::vector<std::uint64_t> unparsed;
  for (const std::string& m : passed) {
    if (type_of(m) == "unparsedLine") unparsed.push_back(e2e::number_at(msg_of(m), "len").value_or(0));
    if (type_of(m) == "event") {
      EXPECT_TRUE(payload_of(m).contains("method")) << m;
    }
  }
  // [1,2,3], 42, "text", null, the line that is no JSON and the one with text after its object.
  EXPECT_EQ(unparsed.size(), 6u);
  EXPECT_NE(std::find(unparsed.begin(), unparsed.end(), 7u), unparsed.end());
}

// Two outages close together: 3½ minutes of Codex only waiting, a minute of
// work, a 40 s blip (a minute as 200 ms here, the grace of five as 1 s). The
// work between them ends the first wait, so neither outage outlasts the grace
// and the turn goes on to its end.
TEST(CodexOffline, WorkBetweenTwoOutagesStartsTheWaitAnew) {
  START_ENGINE(e, e2e::with_env({{"VANTORY_CORRALD_CODEX_OFFLINE_GRACE_MS", "1000"}}));
  Leftovers left;
  const std::string notice =
      R"({"method":"error","params":{"error":{"message":"Reconnecting... waiting for network",)"
      R"("additionalDetails":"Connection failed: error sending request"},"willRetry":true,)"
      R"("threadId":"thr-ow","turnId":"turn-1"}})";
  const std::string work =
      R"({"method":"item/agentMessage/delta","params":{"threadId":"thr-ow","turnId":"turn-1",)"
      R"("itemId":"turn-1-work","delta":"working"}})";
  const std::filesystem::path lines = e.dir() / "turn-lines";
  {
    std::FILE* out = std::fopen(lines.c_str(), "w");
    ASSERT_NE(out, nullptr);
    for (const std::string& line : {notice, std::string("#pause 350"), notice, std::string("#pause 350"), notice,
                                    work, std::string("#pause 200"), work, notice, std::string("#pause 130"),
                                    notice}) {
      std::fprintf(out, "%s\n", line.c_str());
    }
    std::fclose(out);
  }
  App a(e, "window");
  subscribe_idle(a, "ow");
  a.send(codex_spawn(e, "ow", {{"FAKE_CODEX_TURN_LINES", lines.string()}}), "ow");
  left.add(pid_of(a.until(is("spawned"), "spawned")));
  a.send(user_msg("hello", "m1"), "ow");
  std::vector<std::string> passed;
  const std::string end = a.until(is_method("turn/completed"), "the end of the turn", &passed);
  EXPECT_EQ(text_at(payload_of(end).at("params").as_object().at("turn").as_object(), "status"), "completed") << end;
  for (const std::string& m : passed) EXPECT_EQ(m.find("providerOffline"), std::string::npos) << m;
  for (const std::string& line : recorded(e, "ow")) EXPECT_NE(method_of(line), "turn/interrupt") << line;
}

// ---- a flood ---------------------------------------------------------------------

// An approval asks the user something and waits for the answer: a reader too
// slow for the child's output loses ordinary events (and is told to
// rehydrate), but never an approval.
TEST(CodexFlood, AStalledReaderStillGetsEveryApproval) {
  constexpr Millis kLong{120000};
  // On a unix socket the engine's send buffer stays small, so a reader that
  // stops soon leaves its out-queue full.
  EngineConfig cfg;
  cfg.listen = EngineConfig::Listen::socket;
  START_ENGINE(e, cfg);
  Leftovers left;
  App fast(e, "fast reader");
  fast.send(codex_spawn(e, "fl", {{"FAKE_CODEX_REPLAY", "5000"}}), "fl");
  left.add(pid_of(fast.until(is("spawned"), "spawned", nullptr, kLong)));
  e2e::WsClient::Options small;
  small.receive_buffer = 4096;
  App stalled(e, "stalled reader", small);
  fast.send(subscribe_msg(), "fl");
  stalled.send(subscribe_msg(), "fl");
  fast.drain(kLong);
  stalled.drain(kLong);

  // The turn's end, or the idle turn of a re-sync that skipped past it.
  const Predicate turn_over = [](std::string_view t) { return is_method("turn/completed")(t) || is("turnIdle")(t); };
  fast.send(user_msg("go", "m1"), "fl");
  std::vector<std::string> on_fast;
  std::thread fast_reader([&] { fast.until(turn_over, "the fast reader's turn end", &on_fast, kLong); });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::vector<std::string> on_stalled;
  stalled.until(turn_over, "the stalled reader's turn end", &on_stalled, kLong);
  fast_reader.join();

  // A re-sync that skipped past the end of the turn brings the approvals
  // still open after its idle turn: each reader gets every approval, at the
  // latest from a re-sync.
  const std::set<std::string> every = {"0", "1", "2", "3", "4"};
  for (auto [app, seen] : {std::pair{&fast, &on_fast}, std::pair{&stalled, &on_stalled}}) {
    std::set<std::string> asked;
    std::size_t looked = 0;
    collect(*app, *seen, [&](const std::vector<std::string>& s) {
      for (; looked < s.size(); ++looked) {
        if (s[looked].find("requestApproval") == std::string::npos) continue;
        if (is_method("item/commandExecution/requestApproval")(s[looked]))
          asked.insert(bj::serialize(payload_of(s[looked]).at("id")));
      }
      return asked == every;
    }, app == &fast ? "every approval on the fast reader" : "every approval on the stalled reader");
    EXPECT_EQ(asked, every);
  }
  EXPECT_GE(std::count_if(on_stalled.begin(), on_stalled.end(),
                          [](const std::string& m) { return e2e::is_error_coded(m, "lagged"); }),
            1)
      << "the stalled reader was not told it lagged";
}

// ---- the start deadline -----------------------------------------------------------

// Two hundred children race a short start deadline against a thread reply
// that comes at about the same time; each ends as a whole: `spawned` and a
// live child, or one error and no child.
TEST(CodexDeadline, ARaceOfTheDeadlineAndTheThreadReplyHasOneWinner) {
  constexpr Millis kDeadline{1000};
  EngineConfig cfg = with_deadlines(kDeadline, Millis{15000});
  cfg.env.emplace_back("VANTORY_MAX_CLAUDE_PROCS", "200");
  START_ENGINE(e, cfg);
  Leftovers left;
  App a(e, "window");
  e2e::DeadlineRace race{kDeadline, Millis{300}};
  race.spawn = [&](const std::string& agent, int delay) {
    return codex_spawn(e, agent, {{"FAKE_CODEX_START", fmt::format("delay:{}", delay)}});
  };
  race.failed_event = "WARN corrald.codex_handshake_failed";
  const auto [won, lost] = e2e::race_start_deadline(a, e, left, race);
  std::fprintf(stderr, "thread reply first: %d, deadline first: %d\n", won, lost);
  EXPECT_GT(lost, 0);
}

// A child that never starts a thread is failed at the start deadline, not
// before and not long after: 30 s by default (the engine's child settings, a
// second less than the spawner's hand-shake wait), run scaled down (30 s as 2 s).
TEST(CodexDeadline, AChildThatNeverStartsAThreadIsFailedAtTheStartDeadlineOfThirtySecondsByDefault) {
  EXPECT_EQ(child::ChildConfig{}.codex_start_deadline, Millis{30000});
  EXPECT_EQ(child::ChildConfig{}.handshake_wait, Millis{31000});
  constexpr Millis kDeadline{2000};
  START_ENGINE(e, with_deadlines(kDeadline, Millis{10000}));
  Leftovers left;
  App a(e, "window");
  const auto [failed, took, pid] = e2e::spawn_until_error(
      a, e, left, "slow", codex_spawn(e, "slow", {{"FAKE_CODEX_START", "never"}}), Millis{30000});
  EXPECT_EQ(text_at(msg_of(failed), "code"), "codexHandshakeFailed") << failed;
  EXPECT_EQ(text_at(msg_of(failed), "message"), "codex app-server did not start a thread within 2 s") << failed;
  EXPECT_GE(took, kDeadline);
  EXPECT_LT(took, kDeadline + Millis{6000});
  EXPECT_TRUE(gone(pid));
}

}  // namespace

}  // namespace e2e_codex_test
