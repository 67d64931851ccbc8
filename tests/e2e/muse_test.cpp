// Muse agents end to end: the real corrald runs the fake `muse serve` of the
// same build tree, and the tests look at both ends: the exact frames the
// application receives over a real WebSocket, and the exact lines the fake
// read on its stdin (FAKE_MUSE_RECORD). The hand-shake with its schema gate,
// resumes, retries and failures, the start deadline, the spawner that does
// not follow the agent, the commands sent while the session starts, the
// receipts of server requests and their pending entries, the replay of a late
// subscriber, turns that Muse ends silently or by closing the session, the
// reload of a closed session, and the repair of a journal Muse cannot load.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "engine/child/config.hpp"
#include "testing/process.hpp"
#include "tests/e2e/agent_session.hpp"
#include "tests/e2e/harness.hpp"
#include "tests/e2e/jsonrpc_session.hpp"

namespace e2e_muse_test {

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
using e2e::id_of;
using e2e::is;
using e2e::is_method;
using e2e::json_string;
using e2e::Leftovers;
using e2e::log_count;
using e2e::method_of;
using e2e::Millis;
using e2e::msg_of;
using e2e::of_agent;
using e2e::param;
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
using e2e::with_env;
using e2e::work_dir;
using testing_support::eventually;
using testing_support::running;
using Clock = std::chrono::steady_clock;

const std::string_view kFakeMuse{VANTORY_FAKE_MUSE};

// A session id with a known creation day (2024-05-06), to resume.
constexpr std::string_view kKnownSession = "018f4df7-3e00-7000-8000-0000000000a1";

// ---- messages ------------------------------------------------------------------

// An event of `agent` whose record has this "method".
Predicate agent_method(std::string agent, std::string method) {
  return [agent = std::move(agent), method = std::move(method)](std::string_view text) {
    return agent_of(text) == agent && text_at(payload_of(text), "method") == method;
  };
}

// What a list of messages holds, one word each: the type, and for an event
// its record's "method" (or "reply" for a reply).
std::vector<std::string> kinds(const std::vector<std::string>& messages) { return e2e::kinds(messages, "reply"); }

// The frame of `msg` (the message's JSON text) for `agent`, as the engine writes it.
std::string frame(std::string_view agent, std::string_view msg) {
  return fmt::format(R"({{"v":2,"agentId":{},"msg":{}}})", json_string(agent), msg);
}
std::string event_frame(std::string_view agent, std::string_view payload) {
  return frame(agent, fmt::format(R"({{"type":"event","payload":{}}})", payload));
}
std::string error_frame(std::string_view agent, std::string_view code, std::string_view message) {
  return frame(agent, fmt::format(R"({{"type":"error","code":{},"message":{}}})", json_string(code),
                                  json_string(message)));
}

bool is_uuid4(std::string_view text) {
  static const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text.begin(), text.end(), kUuid);
}

// ---- the application side ------------------------------------------------------

struct MuseSettings {
  std::optional<std::string> profile;
  std::string effort = "medium";
};

// A spawn of the fake muse for `agent`, recording its stdin, with `env` for
// the fake and `extra` members for the message ("resumeSessionId").
std::string muse_spawn(const e2e::Engine& e, std::string_view agent, std::map<std::string, std::string> env = {},
                       const bj::object& extra = {}, const MuseSettings& settings = {}) {
  env.emplace("FAKE_MUSE_RECORD", record_of(e, agent).string());
  bj::object wire{{"kind", "museMsp"},
                  {"modelId", "muse-large"},
                  {"reasoningEffort", settings.effort},
                  {"approvalMode", "ask"},
                  {"workspaceRoot", work_dir(e).string()},
                  {"houseRules", ""}};
  if (settings.profile) wire["permissionProfile"] = *settings.profile;
  return e2e::spawn_msg(e, {std::string(kFakeMuse), "serve"}, wire, env, extra);
}

bj::object resume_of(std::string_view session) { return bj::object{{"resumeSessionId", session}}; }

std::vector<std::string> methods_from(const std::vector<std::string>& lines, std::size_t first) {
  std::vector<std::string> out;
  for (std::size_t i = first; i < lines.size(); ++i) out.push_back(method_of(lines[i]));
  return out;
}

std::size_t count_method(const std::vector<std::string>& lines, std::string_view method) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return method_of(l) == method; }));
}

std::string initialize_line() {
  return R"({"jsonrpc":"2.0","id":"vantory-0","method":"initialize","params":{"clientInfo":{"name":"corrald",)"
         R"("version":"0.1.0","title":"Vantory"},"capabilities":{"userInputDialogs":true}}})";
}
constexpr std::string_view kInitialized = R"({"jsonrpc":"2.0","method":"initialized"})";

// What the fake answers a session/start (k-th session request: viewCursor vc-<k>).
std::string start_result(std::string_view session, int k = 1, std::string_view reason = "newSession",
                         std::string_view model = "muse-large", std::string_view mode = "ask") {
  return fmt::format(
      R"({{"session":{{"sessionId":"{}","name":"","modelId":"{}","approvalMode":"{}","status":"idle",)"
      R"("activeTurnId":null}},"viewCursor":"vc-{}","history":{{"mode":"none","noneReason":"{}","items":[]}}}})",
      session, model, mode, k, reason);
}

std::string effort_msg(std::string_view level) {
  return fmt::format(R"({{"type":"setEffort","level":{}}})", json_string(level));
}

// An engine whose Muse children must start their session within `deadline`,
// and whose spawners wait `wait` for it.
EngineConfig with_deadlines(Millis deadline, Millis wait) {
  return with_env({{"VANTORY_CORRALD_MUSE_START_DEADLINE_MS", std::to_string(deadline.count())},
                   {"VANTORY_CORRALD_HANDSHAKE_WAIT_MS", std::to_string(wait.count())}});
}

// A running agent: its child's pid and the session id the application was told.
struct Started {
  std::uint64_t pid = 0;
  std::string session;
};

// Subscribes `a` to `agent`, spawns it and waits until the session runs and
// the driver's usage read has come back (so the fake has read five lines).
Started start_agent(App& a, Leftovers& left, const e2e::Engine& e, const std::string& agent,
                    std::map<std::string, std::string> env = {}, const bj::object& extra = {},
                    const MuseSettings& settings = {}) {
  subscribe_idle(a, agent);
  a.send(muse_spawn(e, agent, std::move(env), extra, settings), agent);
  std::vector<std::string> seen;
  a.until(agent_method(agent, "vantory/usage"), "the usage read", &seen);
  Started s;
  for (const std::string& m : of_agent(seen, agent)) {
    if (type_of(m) == "spawned") s.pid = pid_of(m);
    if (type_of(m) == "session") s.session = text_at(msg_of(m), "sessionId");
  }
  left.add(s.pid);
  return s;
}

// ---- the hand-shake ---------------------------------------------------------------

TEST(MuseHandshake, WritesTheExactLinesAndAnnouncesTheSessionToTheSpawner) {
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  App a(e, "window");
  struct Row {
    std::string agent;
    std::optional<std::string> profile;
  };
  const std::string root = json_string(work_dir(e).string());
  for (const Row& row : {Row{"h1", std::nullopt}, Row{"h2", "strict"}}) {
    SCOPED_TRACE(row.agent);
    subscribe_idle(a, row.agent);
    a.send(muse_spawn(e, row.agent, {}, {}, MuseSettings{row.profile}), row.agent);
    std::vector<std::string> seen;
    seen.push_back(a.until(agent_method(row.agent, "vantory/usage"), "the usage read", &seen));
    const std::vector<std::string> mine = of_agent(seen, row.agent);
    ASSERT_EQ(kinds(mine), (std::vector<std::string>{"session", "spawned", "event vantory/sessionStarted", "models",
                                                      "event vantory/modelList", "event vantory/usage"}));

    // ids vantory-0 to 3: initialize, session/start, model/list, usage/read.
    const std::vector<std::string> lines = recorded_at_least(e, row.agent, 5);
    ASSERT_EQ(lines.size(), 5u) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_EQ(lines[0], initialize_line());
    EXPECT_EQ(lines[1], kInitialized);
    const std::string session = param(lines[2], "sessionId");
    const std::string command = param(lines[2], "commandId");
    EXPECT_TRUE(is_uuid4(session)) << lines[2];
    EXPECT_TRUE(is_uuid4(command)) << lines[2];
    EXPECT_NE(session, command);
    EXPECT_EQ(lines[2], fmt::format(R"({{"jsonrpc":"2.0","id":"vantory-1","method":"session/start","params":{{)"
                                    R"("sessionId":"{}","commandId":"{}","workspaceRoot":{},"modelId":"muse-large",)"
                                    R"("approvalMode":"ask"{}}}}})",
                                    session, command, root,
                                    row.profile ? fmt::format(R"(,"permissionProfile":"{}")", *row.profile) : ""));
    EXPECT_EQ(lines[3], fmt::format(R"({{"jsonrpc":"2.0","id":"vantory-2","method":"model/list","params":{{)"
                                    R"("sessionId":"{}"}}}})",
                                    session));
    EXPECT_EQ(lines[4], R"({"jsonrpc":"2.0","id":"vantory-3","method":"usage/read","params":{}})");

    // What the application receives, byte for byte.
    const std::uint64_t pid = pid_of(mine[1]);
    left.add(pid);
    EXPECT_EQ(pid, child_pid(e, row.agent));
    EXPECT_EQ(mine[0], frame(row.agent, fmt::format(R"({{"type":"session","sessionId":"{}"}})", session)));
    EXPECT_EQ(mine[1], frame(row.agent, fmt::format(R"({{"type":"spawned","pid":{},"reused":false,"resumed":false,)"
                                                    R"("bypassLaunch":false}})",
                                                    pid)));
    EXPECT_EQ(mine[2], event_frame(row.agent, fmt::format(R"({{"jsonrpc":"2.0","method":"vantory/sessionStarted",)"
                                                          R"("params":{}}})",
                                                          start_result(session))));
    EXPECT_EQ(mine[3], frame(row.agent, R"({"type":"models","models":[{"family":"muse-large","resolved":"Muse Large"},)"
                                        R"({"family":"muse-small","resolved":"muse-small"}]})"));
    EXPECT_EQ(mine[4], event_frame(row.agent, R"({"jsonrpc":"2.0","method":"vantory/modelList","params":{"models":[)"
                                              R"({"modelId":"muse-large","displayLabel":"Muse Large"},)"
                                              R"({"modelId":"muse-small","displayLabel":""}]}})"));
    EXPECT_EQ(mine[5], event_frame(row.agent, R"({"jsonrpc":"2.0","method":"vantory/usage","params":{"usage":{)"
                                              R"("window":{"usedPercent":12,"windowMinutes":300},)"
                                              R"("weekly":{"usedPercent":3,"windowMinutes":10080}}}})"));
    EXPECT_TRUE(e.wait_for_log(fmt::format("INFO corrald.muse_handshake agent={} pid={} schema=1 durability=journal",
                                           row.agent, pid)));
    EXPECT_TRUE(e.wait_for_log(fmt::format("INFO corrald.muse_session agent={} session={} resumed=false reload=false",
                                           row.agent, session)));
    EXPECT_TRUE(e.wait_for_log(fmt::format("INFO corrald.child_models agent={} families=2", row.agent)));
  }
}

// A resume, and the three ways a start or resume is retried, end in one
// running session whose id the application is told.
TEST(MuseHandshake, ResumesAndRetriesEndInTheSessionTheApplicationIsTold) {
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  App a(e, "window");
  struct Row {
    std::string agent;
    std::map<std::string, std::string> env;
    bool resume;
    std::optional<std::string> profile;
    bool queued_effort;  // a setEffort sent while the session starts
    std::vector<std::string> methods;  // after initialized
    std::size_t session_line;          // the request whose sessionId the session runs under
    bool resumed;
  };
  const std::vector<Row> rows = {
      // The approval mode goes again first, before the queued commands.
      {"r1", {{"FAKE_MUSE_RESUME", "delay:800"}}, true, std::nullopt, true,
       {"session/resume", "session/setApprovalMode", "session/setReasoningEffort", "model/list", "usage/read"}, 2,
       true},
      // A session to resume that does not exist: a fresh one.
      {"r2", {{"FAKE_MUSE_RESUME", "missing"}}, true, std::nullopt, false,
       {"session/resume", "session/start", "model/list", "usage/read"}, 3, false},
      // A start reply without an id: the engine's own id.
      {"r3", {{"FAKE_MUSE_START", "no-id"}}, false, std::nullopt, false, {"session/start", "model/list", "usage/read"},
       2, false},
      // A profile Muse refuses: once more without it.
      {"r4", {{"FAKE_MUSE_START", "profile"}}, false, "strict", false,
       {"session/start", "session/start", "model/list", "usage/read"}, 3, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.agent);
    subscribe_idle(a, row.agent);
    a.send(muse_spawn(e, row.agent, row.env, row.resume ? resume_of(kKnownSession) : bj::object{},
                      MuseSettings{row.profile}),
           row.agent);
    if (row.queued_effort) a.send(effort_msg("high"), row.agent);
    std::vector<std::string> seen;
    seen.push_back(a.until(agent_method(row.agent, "vantory/usage"), "the usage read", &seen));
    const std::vector<std::string> mine = of_agent(seen, row.agent);
    ASSERT_EQ(kinds(mine), (std::vector<std::string>{"session", "spawned", "event vantory/sessionStarted", "models",
                                                      "event vantory/modelList", "event vantory/usage"}));
    left.add(pid_of(mine[1]));

    const std::vector<std::string> lines = recorded_at_least(e, row.agent, 2 + row.methods.size());
    EXPECT_EQ(methods_from(lines, 2), row.methods);
    ASSERT_GT(lines.size(), row.session_line);
    const std::string session = param(lines[row.session_line], "sessionId");
    EXPECT_EQ(text_at(msg_of(mine[0]), "sessionId"), session);
    EXPECT_EQ(msg_of(mine[1]).at("resumed").as_bool(), row.resumed) << mine[1];
    for (std::size_t i = 2; i < lines.size(); ++i) EXPECT_EQ(id_of(lines[i]), fmt::format("vantory-{}", i - 1));
    // Every request after the one that ran names the running session.
    for (std::size_t i = row.session_line + 1; i < lines.size(); ++i) {
      if (method_of(lines[i]) != "usage/read") {
        EXPECT_EQ(param(lines[i], "sessionId"), session) << lines[i];
      }
    }
    if (row.resume) {
      EXPECT_EQ(lines[2], fmt::format(R"({{"jsonrpc":"2.0","id":"vantory-1","method":"session/resume","params":{{)"
                                      R"("sessionId":"{}","commandId":"{}","excludeItems":true}}}})",
                                      kKnownSession, param(lines[2], "commandId")));
    }
    if (row.agent == "r1") {
      EXPECT_EQ(session, kKnownSession);
      EXPECT_EQ(lines[3], fmt::format(R"({{"jsonrpc":"2.0","id":"vantory-2","method":"session/setApprovalMode",)"
                                      R"("params":{{"sessionId":"{}","commandId":"{}","mode":"ask"}}}})",
                                      session, param(lines[3], "commandId")));
      EXPECT_EQ(param(lines[4], "reasoningEffort"), "high");
    }
    if (row.agent == "r2") {
      EXPECT_NE(session, kKnownSession);
      EXPECT_TRUE(is_uuid4(session)) << session;
    }
    if (row.agent == "r4") {
      EXPECT_EQ(param_keys(lines[2]).back(), "permissionProfile") << lines[2];
      EXPECT_EQ(param_keys(lines[3]), (std::vector<std::string>{"sessionId", "commandId", "workspaceRoot", "modelId",
                                                                "approvalMode"}))
          << lines[3];
      EXPECT_NE(param(lines[2], "sessionId"), session) << "the retry names a fresh session";
    }
  }
  EXPECT_TRUE(e.wait_for_log(fmt::format("INFO corrald.muse_resume_missing agent=r2 session={}", kKnownSession)));
  EXPECT_TRUE(e.wait_for_log("INFO corrald.muse_start_profile_refused agent=r4 profile=strict"));
  EXPECT_TRUE(e.wait_for_log(fmt::format("INFO corrald.muse_session agent=r1 session={} resumed=true reload=false",
                                         kKnownSession)));
}

// Every way the hand-shake fails ends with one error and one dead child,
// also when the start deadline comes after an earlier failure; later
// commands are refused.
TEST(MuseHandshake, EachFailureIsReportedOnceAndEndsTheChild) {
  // The other rows must fail before the silent one's deadline, also on a
  // loaded machine.
  constexpr Millis kDeadline{5000};
  START_ENGINE(e, with_deadlines(kDeadline, Millis{15000}));
  Leftovers left;
  App a(e, "window");
  struct Row {
    std::string agent;
    std::map<std::string, std::string> env;
    bool resume;
    std::optional<std::string> profile;
    std::string code;
    std::string message;
    std::size_t starts;  // session/start lines the fake read
    bool killed;         // the child does not end by itself
  };
  const std::string mismatch = "museSchemaMismatch";
  const std::string failed = "museHandshakeFailed";
  const std::vector<Row> rows = {
      {"f0", {{"FAKE_MUSE_SCHEMA", "2"}}, false, {}, mismatch, "muse serve reports schema version 2, expected 1", 0,
       true},
      {"f1", {{"FAKE_MUSE_SCHEMA", "\"1\""}}, false, {}, mismatch, "muse serve reports schema version none, expected 1",
       0, true},
      {"f2", {{"FAKE_MUSE_SCHEMA", "none"}}, false, {}, mismatch, "muse serve reports schema version none, expected 1",
       0, true},
      {"f3", {{"FAKE_MUSE_INIT", "error"}}, false, {}, failed,
       "muse serve refused initialize: initialize refused by fake_muse", 0, true},
      // An initialize error without a message text goes on to the schema gate.
      {"f4", {{"FAKE_MUSE_INIT", "error-no-message"}}, false, {}, mismatch,
       "muse serve reports schema version none, expected 1", 0, true},
      {"f5", {{"FAKE_MUSE_START", "error"}}, false, {}, failed,
       "muse serve refused session/start: session/start refused by fake_muse", 1, true},
      // A session error without a message text is a refusal, shown as its JSON.
      {"f6", {{"FAKE_MUSE_START", "error-no-message"}}, false, {}, failed,
       R"(muse serve refused session/start: {"code":-32603})", 1, true},
      {"f7", {{"FAKE_MUSE_RESUME", "error"}}, true, {}, failed,
       "muse serve refused session/resume: session/resume refused by fake_muse", 0, true},
      // -32602 with a profile: one retry without it, then the failure.
      {"f8", {{"FAKE_MUSE_START", "invalid-params"}}, false, "strict", failed,
       "muse serve refused session/start: invalid params", 2, true},
      // ... and at once without a profile.
      {"f9", {{"FAKE_MUSE_START", "invalid-params"}}, false, {}, failed,
       "muse serve refused session/start: invalid params", 1, true},
      {"f10", {{"FAKE_MUSE_INIT", "exit"}}, false, {}, failed, "muse serve exited during the handshake", 0, false},
      {"f11", {{"FAKE_MUSE_INIT", "never"}}, false, {}, failed, fmt::format("muse serve did not start a session within {} s", kDeadline.count() / 1000), 0,
       true},
  };
  std::vector<std::pair<std::string, std::string>> spawns;
  for (const Row& row : rows) {
    spawns.emplace_back(row.agent, muse_spawn(e, row.agent, row.env,
                                              row.resume ? resume_of(kKnownSession) : bj::object{},
                                              MuseSettings{row.profile}));
  }
  const std::vector<std::string> seen = e2e::spawns_that_fail(a, spawns, kDeadline);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.agent);
    const std::vector<std::string> mine = of_agent(seen, row.agent);
    EXPECT_EQ(count_type(mine, "error"), 1u);
    EXPECT_EQ(count_type(mine, "spawned"), 0u);
    EXPECT_EQ(count_type(mine, "session"), 0u);
    for (const std::string& m : mine) {
      if (type_of(m) == "error") {
        EXPECT_EQ(m, error_frame(row.agent, row.code, row.message));
      }
      // A refused hand-shake request never reaches the application.
      if (type_of(m) == "event") ADD_FAILURE() << m;
    }
    const std::uint64_t pid = child_pid(e, row.agent);
    left.add(pid);
    EXPECT_TRUE(gone(pid));
    EXPECT_EQ(log_count(e, fmt::format("WARN corrald.muse_handshake_failed agent={} pid={} code={}", row.agent, pid,
                                       row.code)),
              1u);
    if (row.killed) {
      EXPECT_TRUE(e.wait_for_log(fmt::format("INFO corrald.child_exit agent={} code=- signal=9", row.agent)))
          << "killed";
    }
    EXPECT_EQ(count_method(recorded(e, row.agent), "session/start"), row.starts);
  }

  // A command for the failed agent is refused: its child has gone, so the
  // session server finds no live child ("muse session never started" is the
  // driver's answer only while a failed child is still alive).
  for (const Row& row : rows) {
    SCOPED_TRACE(row.agent);
    ASSERT_TRUE(e.wait_for_log(fmt::format("INFO corrald.child_exit agent={} ", row.agent)));
    a.send(R"({"type":"setModel","model":"muse-small"})", row.agent);
    const std::string refused = a.until(for_agent(row.agent, "error"), "the refusal");
    EXPECT_EQ(refused, error_frame(row.agent, "noChild", "no live child for this agent"));
  }
}

// Two hundred children race a short start deadline against a session reply
// that comes at about the same time; each ends as a whole: `session`,
// `spawned` and a live child, or one error and no child, never both.
TEST(MuseHandshake, ARaceOfTheDeadlineAndTheSessionReplyHasOneWinner) {
  constexpr Millis kDeadline{1000};
  EngineConfig cfg = with_deadlines(kDeadline, Millis{15000});
  cfg.env.emplace_back("VANTORY_MAX_CLAUDE_PROCS", "200");
  START_ENGINE(e, cfg);
  Leftovers left;
  App a(e, "window");
  // A late reply is logged by the time a batch is looked at.
  e2e::DeadlineRace race{kDeadline, Millis{1500}};
  race.spawn = [&](const std::string& agent, int delay) {
    return muse_spawn(e, agent, {{"FAKE_MUSE_START", fmt::format("delay:{}", delay)}});
  };
  race.failed_event = "WARN corrald.muse_handshake_failed";
  race.check = [](const std::string& agent, const std::vector<std::string>& mine) {
    const std::size_t spawned = count_type(mine, "spawned");
    EXPECT_EQ(count_type(mine, "session"), spawned) << fmt::format("{}", fmt::join(kinds(mine), ", "));
    if (spawned != 1 && count_type(mine, "error") == 1) {
      // The spawner follows no agent: the hand-shake wait's answer.
      EXPECT_EQ(mine[0], error_frame(agent, "museHandshakeFailed", "muse serve did not start a session"));
    }
  };
  const auto [won, lost] = e2e::race_start_deadline(a, e, left, race);
  std::fprintf(stderr, "session reply first: %d, deadline first: %d\n", won, lost);
  EXPECT_GT(lost, 0);
}

// A child that never answers is failed at the start deadline, not before and
// not long after: 30 s by default (the engine's child settings, a second less
// than the spawner's hand-shake wait), run scaled down (30 s as 2 s).
TEST(MuseHandshake, ASilentChildIsFailedAtTheStartDeadlineOfThirtySecondsByDefault) {
  EXPECT_EQ(child::ChildConfig{}.muse_start_deadline, Millis{30000});
  EXPECT_EQ(child::ChildConfig{}.handshake_wait, Millis{31000});
  constexpr Millis kDeadline{2000};
  START_ENGINE(e, with_deadlines(kDeadline, Millis{10000}));
  Leftovers left;
  App a(e, "window");
  const auto [failed, took, pid] = e2e::spawn_until_error(
      a, e, left, "slow", muse_spawn(e, "slow", {{"FAKE_MUSE_INIT", "never"}}), Millis{30000});
  EXPECT_EQ(failed, error_frame("slow", "museHandshakeFailed", "muse serve did not start a session within 2 s"));
  EXPECT_GE(took, kDeadline);
  EXPECT_LT(took, kDeadline + Millis{6000});
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(recorded(e, "slow"), std::vector<std::string>{initialize_line()});
}

// ---- spawners and commands -------------------------------------------------------

TEST(MuseSpawner, ASpawnerThatDoesNotFollowTheAgentIsAnsweredWhenTheHandshakeSettles) {
  // Long enough for the two good children to start under a loaded sanitizer build.
  constexpr Millis kDeadline{5000};
  START_ENGINE(e, with_deadlines(kDeadline, Millis{20000}));
  Leftovers left;
  App a(e, "window");
  const std::vector<std::string> seen = e2e::spawn_unfollowed(
      a, {{"u1", muse_spawn(e, "u1")}, {"u2", muse_spawn(e, "u2", {}, resume_of(kKnownSession))}},
      {"u3", muse_spawn(e, "u3", {{"FAKE_MUSE_START", "never"}})}, kDeadline);

  // session, then spawned, and nothing of what the subscribers see.
  const std::vector<std::string> u1 = of_agent(seen, "u1");
  ASSERT_EQ(kinds(u1), (std::vector<std::string>{"session", "spawned"}));
  const std::uint64_t pid1 = child_pid(e, "u1");
  left.add(pid1);
  const std::string session = param(recorded_at_least(e, "u1", 3)[2], "sessionId");
  EXPECT_EQ(u1[0], frame("u1", fmt::format(R"({{"type":"session","sessionId":"{}"}})", session)));
  EXPECT_EQ(u1[1], frame("u1", fmt::format(R"({{"type":"spawned","pid":{},"reused":false,"resumed":false,)"
                                           R"("bypassLaunch":false}})",
                                           pid1)));

  const std::vector<std::string> u2 = of_agent(seen, "u2");
  ASSERT_EQ(kinds(u2), (std::vector<std::string>{"session", "spawned"}));
  EXPECT_EQ(text_at(msg_of(u2[0]), "sessionId"), kKnownSession);
  EXPECT_TRUE(msg_of(u2[1]).at("resumed").as_bool());
  left.add(pid_of(u2[1]));

  // The driver failed the child at its deadline, and the spawner heard it
  // then, not when its own wait would have run out.
  const std::vector<std::string> u3 = of_agent(seen, "u3");
  ASSERT_EQ(kinds(u3), std::vector<std::string>{"error"});
  EXPECT_EQ(u3[0], error_frame("u3", "museHandshakeFailed", "muse serve did not start a session"));
  EXPECT_TRUE(gone(child_pid(e, "u3")));
}

TEST(MuseCommands, CommandsSentWhileTheSessionStartsGoOutInOrderBeforeTheRoster) {
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  App a(e, "window");
  subscribe_idle(a, "q1");
  // The session reply comes 800 ms late: the commands below find it starting.
  a.send(muse_spawn(e, "q1", {{"FAKE_MUSE_START", "delay:800"}}), "q1");
  a.send(user_msg("first", "m1"), "q1");
  a.send(R"({"type":"setModel","model":"muse-small"})", "q1");
  a.send(effort_msg("high"), "q1");
  a.send(R"({"type":"setPermissionMode","mode":"auto"})", "q1");
  a.send(R"({"type":"renameSession","title":"Plans"})", "q1");
  a.send(R"({"type":"workflowCancel","runId":"wf-9"})", "q1");
  a.send(user_msg("second", "m2"), "q1");
  std::vector<std::string> passed;
  passed.push_back(a.until(is_method("turn/completed"), "the end of the turn", &passed));
  for (const std::string& m : passed) EXPECT_NE(type_of(m), "error") << m;
  left.add(child_pid(e, "q1"));

  const std::vector<std::string> lines = recorded_at_least(e, "q1", 12);
  ASSERT_GE(lines.size(), 12u);
  EXPECT_EQ(methods_from(lines, 2),
            (std::vector<std::string>{"session/start", "turn/start", "session/setModel", "session/setReasoningEffort",
                                      "session/setApprovalMode", "session/rename", "workflow/cancel", "turn/start",
                                      "model/list", "usage/read"}));
  const std::string session = param(lines[2], "sessionId");
  for (std::size_t i = 2; i < lines.size(); ++i) EXPECT_EQ(id_of(lines[i]), fmt::format("vantory-{}", i - 1));
  auto exact = [&](std::size_t i, std::string_view method, std::string_view rest) {
    EXPECT_EQ(lines[i], fmt::format(R"({{"jsonrpc":"2.0","id":"vantory-{}","method":"{}","params":{{"sessionId":"{}",)"
                                    R"("commandId":"{}",{}}}}})",
                                    i - 1, method, session, param(lines[i], "commandId"), rest));
    EXPECT_TRUE(is_uuid4(param(lines[i], "commandId"))) << lines[i];
  };
  // The first message was queued before the effort changed; the second carries it.
  exact(3, "turn/start",
        R"("ifBusy":"steer","reasoningEffort":"medium","displayText":"first","input":[{"type":"text","text":"first"}])");
  exact(4, "session/setModel", R"("model":{"modelId":"muse-small"})");
  exact(5, "session/setReasoningEffort", R"("reasoningEffort":"high")");
  exact(6, "session/setApprovalMode", R"("mode":"auto")");
  exact(7, "session/rename", R"("name":"Plans")");
  exact(8, "workflow/cancel", R"("workflowRunId":"wf-9")");
  exact(9, "turn/start",
        R"("ifBusy":"steer","reasoningEffort":"high","displayText":"second","input":[{"type":"text","text":"second"}])");
  EXPECT_TRUE(e.wait_for_log("INFO corrald.child_model agent=q1 pid="));
  EXPECT_TRUE(e.wait_for_log("INFO corrald.muse_workflow_cancel agent=q1 run=wf-9 command="));
}

// The waiting queue holds as many commands as the stdin queue holds lines.
TEST(MuseCommands, TheThousandAndTwentyFifthWaitingCommandIsRefused) {
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  App a(e, "window");
  subscribe_idle(a, "q2");
  // The session starts late enough for all 1,025 commands to be queued first,
  // even on a loaded machine (they took some 5 s there).
  a.send(muse_spawn(e, "q2", {{"FAKE_MUSE_START", "delay:10000"}}), "q2");
  for (int i = 0; i < 1025; ++i) a.send(fmt::format(R"({{"type":"setModel","model":"m{}"}})", i), "q2");
  std::vector<std::string> seen;
  seen.push_back(a.until(agent_method("q2", "vantory/usage"), "the usage read", &seen, Millis{45000}));
  left.add(child_pid(e, "q2"));
  std::vector<std::string> errors;
  for (const std::string& m : seen) {
    if (type_of(m) == "error") errors.push_back(m);
  }
  ASSERT_EQ(errors, std::vector<std::string>{error_frame(
                        "q2", "childBusy", "claude child is not reading its input; message not delivered")});
  // The refusal came before the session started.
  EXPECT_LT(std::find(seen.begin(), seen.end(), errors[0]) - seen.begin(),
            std::find_if(seen.begin(), seen.end(), [](const std::string& m) { return type_of(m) == "session"; }) -
                seen.begin());
  const std::vector<std::string> lines = recorded_at_least(e, "q2", 3 + 1024 + 2);
  EXPECT_EQ(count_method(lines, "session/setModel"), 1024u);
  EXPECT_NE(lines[3].find(R"("model":{"modelId":"m0"})"), std::string::npos) << lines[3];
  EXPECT_NE(lines[3 + 1023].find(R"("model":{"modelId":"m1023"})"), std::string::npos) << lines[3 + 1023];
}

// A command answered "queued" whose line cannot be written when the session
// starts is reported to the application.
TEST(MuseCommands, AQueuedCommandThatCannotBeWrittenIsReported) {
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  App a(e, "window");
  subscribe_idle(a, "q3");
  // The release closes the child's stdin while its session reply is still due;
  // the fake outlives its stdin to give that reply.
  a.send(muse_spawn(e, "q3", {{"FAKE_MUSE_START", "delay:1500"}, {"FAKE_MUSE_IGNORE_EOF", "1"}}), "q3");
  const std::uint64_t pid = child_pid(e, "q3");
  left.add(pid);
  a.send(user_msg("lost", "m1"), "q3");
  ASSERT_TRUE(eventually([&] { return recorded(e, "q3").size() >= 3; }, e2e::kWait));
  a.send(release_msg(), "q3");
  std::vector<std::string> seen;
  const std::string refused = a.until(for_agent("q3", "error"), "the queued command's error", &seen);
  EXPECT_EQ(refused, error_frame("q3", "noChild", "child stdin is closed"));
  EXPECT_TRUE(e.wait_for_log(R"(WARN corrald.muse_queued_unsent agent=q3 code=noChild err=child\u{20}stdin\u{20}is\u{20}closed)"));
  EXPECT_EQ(count_method(recorded(e, "q3"), "turn/start"), 0u);
  a.until(for_agent("q3", "released"), "the release");
  EXPECT_TRUE(gone(pid));
}

// ---- receipts and pending requests ---------------------------------------------------

TEST(MuseReceipts, ServerRequestsAreReceiptedAtOnceAndPendingUntilResolved) {
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  App a(e, "window a");
  const Started s = start_agent(a, left, e, "rc",
                                {{"FAKE_MUSE_APPROVALS", "approval,input,approval"},
                                 {"FAKE_MUSE_REQUEST_IDS", R"(7,"r1",null)"}});
  const std::string head = fmt::format(R"("params":{{"sessionId":"{}","turnId":"turn-1",)", s.session);
  const std::string approval = fmt::format(R"({{"jsonrpc":"2.0","id":7,"method":"approval/request",{})"
                                           R"("approvalId":"ap-1","kind":"command","command":"ls -la"}}}})",
                                           head);
  const std::string question = fmt::format(
      R"({{"jsonrpc":"2.0","id":"r1","method":"userInput/request",{}"userInputId":"ui-2",)"
      R"("questions":[{{"id":"q1","question":"Which branch?","options":["main","dev"]}}]}}}})",
      head);
  const std::string unnumbered = fmt::format(R"({{"jsonrpc":"2.0","id":null,"method":"approval/request",{})"
                                             R"("approvalId":"ap-3","kind":"command","command":"ls -la"}}}})",
                                             head);

  a.send(user_msg("do it", "m1"), "rc");
  EXPECT_EQ(a.until(is_method("approval/request"), "the approval"), event_frame("rc", approval));
  // The receipt goes out at once, with the id as the number it was.
  const std::string receipt7 = R"({"jsonrpc":"2.0","id":7,"result":{}})";
  EXPECT_TRUE(eventually([&] {
    const std::vector<std::string> lines = recorded(e, "rc");
    return std::find(lines.begin(), lines.end(), receipt7) != lines.end();
  }, e2e::kWait));
  EXPECT_TRUE(e.wait_for_log("INFO corrald.muse_request_acked agent=rc method=approval/request id=7"));

  // Receipted, still pending: a window that subscribes now gets it replayed.
  App b(e, "window b");
  b.send(subscribe_msg(), "rc");
  EXPECT_EQ(b.until(is_method("approval/request"), "the replayed approval"), event_frame("rc", approval));
  EXPECT_TRUE(e.wait_for_log("INFO corrald.subscribe_replay_requests agent=rc count=1"));

  // The application's answer reaches the fake as it was written; Muse settles it.
  const std::string answer = fmt::format(R"({{"jsonrpc":"2.0","id":"app-1","method":"approval/respond","params":{{)"
                                         R"("sessionId":"{}","approvalId":"ap-1","decision":"approved"}}}})",
                                         s.session);
  a.send(answer_msg(answer), "rc");
  EXPECT_EQ(a.until(is_method("approval/resolved"), "the settled approval"),
            event_frame("rc", fmt::format(R"({{"jsonrpc":"2.0","method":"approval/resolved","params":{{)"
                                          R"("sessionId":"{}","approvalId":"ap-1","decision":"approved"}}}})",
                                          s.session)));
  EXPECT_TRUE(e.wait_for_log("INFO corrald.muse_request_resolved agent=rc id=approval/ap-1"));

  // A string id stays a string.
  EXPECT_EQ(a.until(is_method("userInput/request"), "the question"), event_frame("rc", question));
  EXPECT_TRUE(e.wait_for_log(R"(INFO corrald.muse_request_acked agent=rc method=userInput/request id="r1")"));
  a.send(answer_msg(R"({"jsonrpc":"2.0","method":"userInput/respond","params":{"userInputId":"ui-2"}})"), "rc");
  a.until(is_method("userInput/settled"), "the settled question");
  EXPECT_TRUE(e.wait_for_log("INFO corrald.muse_request_resolved agent=rc id=userInput/ui-2"));

  // A null id is no request: forwarded, never receipted, never pending.
  EXPECT_EQ(a.until(is_method("approval/request"), "the request without an id"), event_frame("rc", unnumbered));
  a.until(is_method("turn/completed"), "the end of the turn");
  const std::vector<std::string> lines = recorded(e, "rc");
  const std::vector<std::string> receipts = [&] {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      if (l.ends_with(R"(,"result":{}})")) out.push_back(l);
    }
    return out;
  }();
  EXPECT_EQ(receipts, (std::vector<std::string>{receipt7, R"({"jsonrpc":"2.0","id":"r1","result":{}})"}));
  EXPECT_NE(std::find(lines.begin(), lines.end(), answer), lines.end());
  EXPECT_EQ(log_count(e, "INFO corrald.muse_request_acked agent=rc "), 2u);

  // Nothing is pending any more.
  App c(e, "window c");
  c.send(subscribe_msg(), "rc");
  std::vector<std::string> replay;
  replay.push_back(c.until(is("turnIdle"), "the replay", &replay));
  for (const std::string& m : c.drain()) replay.push_back(m);
  for (const std::string& k : kinds(replay)) {
    EXPECT_NE(k, "event approval/request");
    EXPECT_NE(k, "event userInput/request");
  }
}

TEST(MuseReplay, ALateSubscriberGetsTheStatusFramesInSlotOrderAndTheStampedWorkflow) {
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  App a(e, "window a");
  const Started s = start_agent(a, left, e, "lr", {{"FAKE_MUSE_WORKFLOW", "wf-1"}});
  a.send(user_msg("hello", "m1"), "lr");
  std::vector<std::string> turn;
  turn.push_back(a.until(is_method("turn/completed"), "the end of the turn", &turn));
  std::string workflow_line;
  std::string usage_line;
  std::string token_line;
  std::string context_line;
  for (const std::string& m : turn) {
    const std::string method = text_at(payload_of(m), "method");
    const std::string payload = bj::serialize(msg_of(m).at("payload"));
    if (method == "item/updated") workflow_line = payload;
    if (method == "usage/changed") usage_line = payload;
    if (method == "session/tokenUsage") token_line = payload;
    if (method == "session/contextUsage") context_line = payload;
  }
  ASSERT_FALSE(workflow_line.empty());
  ASSERT_FALSE(token_line.empty());

  // The turn's status notifications came context, tokens, usage; the replay
  // sends them by slot: usage, tokens, context. The running workflow comes
  // stamped with the time it was first seen.
  App b(e, "window b");
  b.send(subscribe_msg(), "lr");
  std::vector<std::string> replay;
  replay.push_back(b.until(is("turnIdle"), "the replay", &replay));
  ASSERT_EQ(kinds(replay), (std::vector<std::string>{"session", "event vantory/sessionStarted", "models",
                                                     "event usage/changed", "event session/tokenUsage",
                                                     "event session/contextUsage", "event item/updated", "turnIdle"}));
  EXPECT_EQ(replay[0], frame("lr", fmt::format(R"({{"type":"session","sessionId":"{}"}})", s.session)));
  EXPECT_EQ(replay[3], event_frame("lr", usage_line));
  EXPECT_EQ(replay[4], event_frame("lr", token_line));
  EXPECT_EQ(replay[5], event_frame("lr", context_line));
  const std::string stamped = bj::serialize(msg_of(replay[6]).at("payload"));
  const std::string open = workflow_line.substr(0, workflow_line.size() - 1);
  EXPECT_TRUE(stamped.starts_with(open + R"(,"vantory_observed_at_ms":)")) << stamped;
  EXPECT_TRUE(std::regex_match(stamped.substr(open.size()), std::regex(R"(,"vantory_observed_at_ms":[1-9][0-9]{12}\})")))
      << stamped;
  EXPECT_TRUE(e.wait_for_log("INFO corrald.subscribe_replay_status agent=lr frames=3"));
  EXPECT_TRUE(e.wait_for_log("INFO corrald.subscribe_replay_workflow agent=lr wire=muse"));

  // Cancelled, the workflow ends and is no longer replayed.
  a.send(R"({"type":"workflowCancel","runId":"wf-1"})", "lr");
  EXPECT_EQ(a.until(is_method("vantory/workflowCancel"), "the cancel's answer"),
            event_frame("lr", R"({"jsonrpc":"2.0","method":"vantory/workflowCancel","params":)"
                              R"({"workflowRunId":"wf-1","status":"accepted"}})"));
  a.until(is_method("item/completed"), "the workflow's end");
  EXPECT_TRUE(e.wait_for_log("INFO corrald.muse_workflow_ended agent=lr run=wf-1 status=cancelled"));
  App c(e, "window c");
  c.send(subscribe_msg(), "lr");
  std::vector<std::string> later;
  later.push_back(c.until(is("turnIdle"), "the replay", &later));
  for (const std::string& k : kinds(later)) EXPECT_NE(k, "event item/updated");
}

// ---- a reply joined while it streams ----------------------------------------------------

TEST(MuseReplay, AReplyJoinedWhileItStreamsComesFromItsStartThenTheRestOnceInOrder) {
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  App a(e, "window a");
  const e2e::HeldReply held{.agent = "mid", .delta_method = "item/delta", .reply = e2e::numbered_words(400),
                            .held = 250, .hold = e.dir() / "mid.hold"};
  start_agent(a, left, e, "mid",
              {{"FAKE_MUSE_REPLY", held.reply}, {"FAKE_MUSE_HOLD_AT", "250"},
               {"FAKE_MUSE_HOLD_FILE", held.hold.string()}});
  a.send(user_msg("go", "m1"), "mid");
  e2e::expect_reply_joined_mid_stream(e, a, held);
}

// ---- turns ------------------------------------------------------------------------

// A probe every 200 ms once a turn has been silent for 600 ms.
EngineConfig probing() {
  return with_env({{"VANTORY_CORRALD_MUSE_PROBE_TICK_MS", "200"}, {"VANTORY_CORRALD_MUSE_SILENCE_MS", "600"}});
}

TEST(MuseTurns, ASilentTurnIsProbedOnceAndClosedWhenMuseIsIdle) {
  START_ENGINE(e, probing());
  Leftovers left;
  App a(e, "window");

  // Muse never answers the probe: one session/read, no second while it waits.
  const Started t1 = start_agent(a, left, e, "t1", {{"FAKE_MUSE_TURN", "silent"}, {"FAKE_MUSE_READ", "never"}});
  a.send(user_msg("hello", "m1"), "t1");
  a.until(agent_method("t1", "turn/started"), "the turn's start");
  ASSERT_TRUE(eventually([&] { return count_method(recorded(e, "t1"), "session/read") == 1; }, e2e::kWait));
  std::this_thread::sleep_for(Millis{2000});  // ten more ticks
  const std::vector<std::string> lines = recorded(e, "t1");
  ASSERT_EQ(count_method(lines, "session/read"), 1u);
  EXPECT_EQ(lines.back(), fmt::format(R"({{"jsonrpc":"2.0","id":"vantory-5","method":"session/read","params":{{)"
                                      R"("sessionId":"{}","excludeItems":true}}}})",
                                      t1.session));
  EXPECT_TRUE(e.wait_for_log("INFO corrald.muse_turn_probe agent=t1 silent_ms="));

  // Muse answers that it is idle and nothing came since: the turn ends.
  const Started t2 = start_agent(a, left, e, "t2", {{"FAKE_MUSE_TURN", "silent"}});
  a.send(user_msg("hello", "m2"), "t2");
  std::vector<std::string> seen;
  a.until(agent_method("t2", "turn/started"), "the turn's start");
  const std::string ended = a.until(agent_method("t2", "turn/completed"), "the reconciled end", &seen);
  EXPECT_EQ(ended, event_frame("t2", fmt::format(R"({{"jsonrpc":"2.0","method":"turn/completed","params":{{)"
                                                 R"("sessionId":"{}","terminal":"completed",)"
                                                 R"("vantoryReconciled":"host_idle"}}}})",
                                                 t2.session)));
  EXPECT_EQ(a.until(for_agent("t2", "turnIdle"), "the idle turn"), frame("t2", R"({"type":"turnIdle"})"));
  EXPECT_TRUE(e.wait_for_log("WARN corrald.muse_turn_reconciled agent=t2 reason=host_idle"));
  // Nothing else: no further probe while no turn is open.
  std::this_thread::sleep_for(Millis{1000});
  EXPECT_EQ(count_method(recorded(e, "t2"), "session/read"), 1u);
}

// Muse closes the session (a probe answered -32024, or a session/closed
// notice): the open turn ends "session_closed", an interrupt writes nothing,
// and the next message reloads the session first.
TEST(MuseTurns, AClosedSessionEndsTheTurnAndIsReloadedByTheNextMessage) {
  START_ENGINE(e, probing());
  Leftovers left;
  App a(e, "window");
  struct Row {
    std::string agent;
    std::map<std::string, std::string> env;
    std::vector<std::string> reload;  // methods after the message that reloads
    bool fresh;                        // the reload found no session: a new id
  };
  const std::vector<Row> rows = {
      {"c1",
       {{"FAKE_MUSE_REPLIES", R"({"turn/start":["hang"]})"}, {"FAKE_MUSE_READ", "closed"},
        {"FAKE_MUSE_RESUME", "delay:300"}},
       {"session/resume", "session/setApprovalMode", "turn/start", "model/list", "usage/read"},
       false},
      // The reload's session is gone: a fresh session, announced.
      {"c2", {{"FAKE_MUSE_REPLIES", R"({"turn/start":["close"]})"}, {"FAKE_MUSE_RESUME", "missing"}},
       {"session/resume", "session/start", "turn/start", "model/list", "usage/read"},
       true},
      // The reload's reply names no session: the one it resumed.
      {"c3", {{"FAKE_MUSE_REPLIES", R"({"turn/start":["close"]})"}, {"FAKE_MUSE_RESUME", "no-id"}},
       {"session/resume", "session/setApprovalMode", "turn/start", "model/list", "usage/read"},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.agent);
    const Started s = start_agent(a, left, e, row.agent, row.env);
    a.send(user_msg("first", "m1"), row.agent);
    a.until(agent_method(row.agent, "turn/started"), "the turn's start");
    std::vector<std::string> seen;
    const std::string ended = a.until(agent_method(row.agent, "turn/completed"), "the reconciled end", &seen);
    EXPECT_EQ(ended, event_frame(row.agent, fmt::format(R"({{"jsonrpc":"2.0","method":"turn/completed","params":{{)"
                                                        R"("sessionId":"{}","terminal":"completed",)"
                                                        R"("vantoryReconciled":"session_closed"}}}})",
                                                        s.session)));
    EXPECT_EQ(a.until(for_agent(row.agent, "turnIdle"), "the idle turn"), frame(row.agent, R"({"type":"turnIdle"})"));
    EXPECT_TRUE(e.wait_for_log(fmt::format("INFO corrald.muse_session_closed agent={}", row.agent)));
    EXPECT_TRUE(e.wait_for_log(fmt::format("WARN corrald.muse_turn_reconciled agent={} reason=session_closed",
                                           row.agent)));

    // An interrupt of the closed session writes nothing.
    const std::size_t before = recorded(e, row.agent).size();
    a.send(R"({"type":"interrupt"})", row.agent);
    EXPECT_TRUE(e.wait_for_log(fmt::format("INFO corrald.muse_interrupt_skipped agent={} reason=unloaded", row.agent)));
    for (const std::string& m : a.drain()) EXPECT_NE(type_of(m), "error") << m;
    EXPECT_EQ(recorded(e, row.agent).size(), before);

    // A message reloads the session and goes out once it runs again.
    a.send(user_msg("second", "m2"), row.agent);
    std::vector<std::string> after;
    after.push_back(a.until(agent_method(row.agent, "turn/completed"), "the second turn's end", &after));
    const std::vector<std::string> lines = recorded_at_least(e, row.agent, before + row.reload.size());
    EXPECT_EQ(methods_from(lines, before), row.reload);
    ASSERT_GE(lines.size(), before + 3);
    EXPECT_EQ(lines[before],
              fmt::format(R"({{"jsonrpc":"2.0","id":"{}","method":"session/resume","params":{{)"
                          R"("sessionId":"{}","commandId":"{}","excludeItems":true}}}})",
                          id_of(lines[before]), s.session, param(lines[before], "commandId")));
    const std::string running = row.fresh ? param(lines[before + 1], "sessionId") : s.session;
    EXPECT_EQ(param(lines[before + 2], "sessionId"), running);
    EXPECT_EQ(param(lines[before + 2], "displayText"), "second");
    EXPECT_TRUE(e.wait_for_log(fmt::format("INFO corrald.muse_session_reload agent={} session={}", row.agent,
                                           s.session)));
    const std::vector<std::string> mine = of_agent(after, row.agent);
    EXPECT_EQ(count_type(mine, "spawned"), 0u);
    if (row.fresh) {
      EXPECT_NE(running, s.session);
      ASSERT_GE(mine.size(), 2u);
      EXPECT_EQ(mine[0], frame(row.agent, fmt::format(R"({{"type":"session","sessionId":"{}"}})", running)));
      EXPECT_EQ(mine[1], event_frame(row.agent, fmt::format(R"({{"jsonrpc":"2.0","method":"vantory/sessionStarted",)"
                                                            R"("params":{}}})",
                                                            start_result(running, 2))));
    } else {
      EXPECT_EQ(count_type(mine, "session"), 0u);
      for (const std::string& k : kinds(mine)) EXPECT_NE(k, "event vantory/sessionStarted");
    }
    EXPECT_TRUE(e.wait_for_log(fmt::format("INFO corrald.muse_session agent={} session={} resumed={} reload=true",
                                           row.agent, running, row.fresh ? "false" : "true")));
  }
}

// ---- repair -----------------------------------------------------------------------

// Muse refuses the turn because a tool_results_cleared entry of the journal
// matches no tool result. With the journal at hand the refusal is withheld,
// the child stopped, the journal handed to the repair and, when nothing could
// be repaired, the refusal shown after all; without a journal it is an
// ordinary refusal. (This build's journal repair finds nothing to drop, so
// the "dropped" outcome cannot be shown here yet.)
TEST(MuseRepair, AJournalMuseCannotLoadStopsTheChildAndShowsTheRefusalWhenNothingIsRepaired) {
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  App a(e, "window");
  struct Row {
    std::string agent;
    std::map<std::string, std::string> env;
    std::string outcome;  // the muse_clear_repair outcome
    bool stopped;         // the child is stopped for the repair
    bool ignores_eof;     // ... and has to be killed
  };
  const std::map<std::string, std::string> journal = {
      {"FAKE_MUSE_TURN", "clear-mismatch"}, {"FAKE_MUSE_JOURNAL", "1"}, {"FAKE_MUSE_CLEARED", "7:call_other"}};
  auto with = [&](std::map<std::string, std::string> more) {
    more.insert(journal.begin(), journal.end());
    return more;
  };
  const std::vector<Row> rows = {
      {"j1", with({}), "not_found", true, false},
      {"j2", with({{"FAKE_MUSE_IGNORE_EOF", "1"}}), "not_found", true, true},
      // No Muse data directory in the child's environment.
      {"j3", with({{"HOME", ""}}), "no_journal", false, false},
      // A data directory, but Muse keeps no journal there.
      {"j4", {{"FAKE_MUSE_TURN", "clear-mismatch"}}, "no_journal", false, false},
  };
  const std::string refusal =
      R"({"jsonrpc":"2.0","id":"vantory-5","error":{"code":-32603,"message":"tool-result clear entry did not match )"
      R"(exactly one source result: sequence=42 call_id=call_AB-1.","data":{"kind":"sessionLoad"}}})";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.agent);
    // A journal of its own for each row.
    const std::string resumed = fmt::format("018f4df7-3e00-7000-8000-0000000000b{}", row.agent.back());
    const Started s = start_agent(a, left, e, row.agent, row.env, resume_of(resumed));
    ASSERT_EQ(s.session, resumed);
    a.send(user_msg("go on", "m1"), row.agent);
    std::vector<std::string> seen;
    const Clock::time_point sent = Clock::now();
    seen.push_back(a.until(for_agent(row.agent, "turnIdle"), "the idle turn", &seen, Millis{30000}));
    const Clock::duration took = Clock::now() - sent;
    const bool still_running = running(static_cast<std::uint32_t>(s.pid));
    // The child's exit is announced by its own task, in no order with the rest.
    std::vector<std::string> mine = of_agent(seen, row.agent);
    std::erase_if(mine, [](const std::string& m) { return type_of(m) == "procExit"; });
    ASSERT_GE(mine.size(), 2u);
    EXPECT_EQ(mine[mine.size() - 2], event_frame(row.agent, refusal));
    EXPECT_EQ(mine.back(), frame(row.agent, R"({"type":"turnIdle"})"));
    EXPECT_EQ(count_type(mine, "event"), 1u) << fmt::format("{}", fmt::join(kinds(mine), ", "));
    const std::string outcome = fmt::format("corrald.muse_clear_repair agent={} sequence=42 outcome={}", row.agent,
                                            row.outcome);
    EXPECT_TRUE(e.wait_for_log("WARN " + outcome)) << outcome;
    if (!row.stopped) {
      // An ordinary refusal: the child goes on.
      EXPECT_TRUE(e.wait_for_log(fmt::format("WARN corrald.muse_turn_refused agent={}", row.agent)));
      EXPECT_EQ(log_count(e, fmt::format("corrald.muse_clear_repair agent={} sequence=42 step=stopping", row.agent)),
                0u);
      EXPECT_TRUE(still_running);
      a.send(release_msg(), row.agent);
      a.until(for_agent(row.agent, "released"), "the release");
      continue;
    }
    // Withheld until the child had gone.
    EXPECT_FALSE(still_running) << "the refusal came while the child still ran";
    EXPECT_EQ(log_count(e, fmt::format("WARN corrald.muse_clear_repair agent={} sequence=42 step=stopping", row.agent)),
              1u);
    EXPECT_EQ(log_count(e, fmt::format("WARN corrald.muse_turn_refused agent={}", row.agent)), 0u);
    EXPECT_TRUE(gone(s.pid));
    if (row.ignores_eof) {
      EXPECT_GE(took, Millis{4900});
      EXPECT_TRUE(e.wait_for_log(fmt::format("INFO corrald.child_exit agent={} code=- signal=9 expected=true",
                                             row.agent)));
    } else {
      EXPECT_LT(took, Millis{4900});
      EXPECT_TRUE(e.wait_for_log(fmt::format("INFO corrald.child_exit agent={} code=0 signal=- expected=true",
                                             row.agent)));
    }
  }
}

}  // namespace

}  // namespace e2e_muse_test
