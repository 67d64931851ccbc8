#include "engine/server/requests/dispatch.hpp"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "engine/hydrate/transcripts.hpp"
#include "engine/server/lifecycle/release_tickets.hpp"
#include "engine/server/lifecycle/spawn_claim.hpp"
#include "engine/server/test_server.hpp"
#include "engine/server/test_support.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace server {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::TestServer;
using testing::WsClient;
using testing_support::eventually;
using testing_support::running;
using testing_support::TempDir;

// The spawn wait limit is read once per process: short, for the wait tests.
constexpr auto kSpawnWait = 1500ms;
const bool kShortSpawnWait = [] { return ::setenv("VANTORY_CORRALD_SPAWN_WAIT_MS", "1500", 1) == 0; }();

std::string envelope(std::optional<std::string> agent, bj::object msg) {
  bj::object e;
  e["v"] = 2;
  if (agent) e["agentId"] = *agent;
  e["msg"] = std::move(msg);
  return bj::serialize(e);
}

// The envelope of a request written as JSON members after its type.
std::string request(std::optional<std::string> agent, std::string_view type, std::string_view members = "") {
  std::string text = R"({"type":")" + std::string(type) + "\"";
  if (!members.empty()) text += "," + std::string(members);
  text += "}";
  return envelope(std::move(agent), bj::parse(text).as_object());
}

bj::object msg_of(const std::string& text) { return bj::parse(text).as_object().at("msg").as_object(); }
std::string type_of(const std::string& text) { return std::string(msg_of(text).at("type").as_string()); }

// One connection that has said hello, with a record of what it received.
class Client {
 public:
  explicit Client(TestServer& server) : ws_(server.port(), WsClient::bearer()) { ws_.hello(); }
  ~Client() { ws_.close(); }

  void send(const std::string& text) { ws_.send(text); }
  std::string next() { return ws_.receive(); }
  // The next message holding `needle` (each receive waits at most 10 s).
  std::string until(std::string_view needle) {
    for (int i = 0; i < 1000; ++i) {
      std::string m = next();
      if (m.find(needle) != std::string::npos) return m;
    }
    ADD_FAILURE() << "no message holding " << needle;
    return {};
  }
  void close() { ws_.close(); }

 private:
  WsClient ws_;
};

class Dispatch : public ::testing::Test {
 protected:
  // A spawn of the fake Claude Code program in the test's directory, with
  // the test's HOME.
  std::string spawn_request(const std::string& agent, std::map<std::string, std::string> env = {},
                            std::vector<std::string> args = {}) {
    bj::array argv{VANTORY_FAKE_CLAUDE};
    for (auto& a : args) argv.emplace_back(a);
    bj::object env_obj;
    env_obj["HOME"] = dir_.path().string();
    for (auto& [k, v] : env) env_obj[k] = v;
    bj::object msg{{"type", "spawn"}, {"argv", argv}, {"cwd", dir_.path().string()}, {"env", env_obj}};
    return envelope(agent, std::move(msg));
  }

  // Spawns and gives the `spawned` message.
  bj::object spawn(Client& client, const std::string& agent, std::map<std::string, std::string> env = {},
                   std::vector<std::string> args = {}) {
    client.send(spawn_request(agent, std::move(env), std::move(args)));
    const std::string reply = client.until(R"("type":"spawned")");
    EXPECT_NE(reply.find(R"("agentId":")" + agent + "\""), std::string::npos) << reply;
    return msg_of(reply);
  }

  static std::uint32_t pid_of(const bj::object& spawned) {
    return static_cast<std::uint32_t>(spawned.at("pid").to_number<std::uint64_t>());
  }

  // A test that failed half-way leaves no process behind: the reaper ends
  // every child once the server (whose exit watchers reap them) has stopped.
  testing_support::ChildReaper reaper_;
  testing_support::OwnHome home_;
  TempDir dir_{"dispatch"};
  TestServer server_{listener::Port{0}};
};

// ---- The rules every kind follows ------------------------------------------------------

TEST_F(Dispatch, AgentRuleAndAnswersForAnAgentWithoutChild) {
  Client c(server_);
  const std::string no_agent =
      R"({"v":2,"msg":{"type":"error","code":"noAgentId","message":"message requires an agentId"}})";
  const std::string no_child =
      R"({"v":2,"agentId":"ghost","msg":{"type":"error","code":"noChild","message":"no live child for this agent"}})";
  struct Case {
    std::string_view type;
    std::string_view members;
    std::optional<std::string> without_child;  // the reply for agent "ghost"; none: no reply
    bool prefix = false;                        // the reply only begins with without_child
  };
  const std::vector<Case> cases = {
      {"spawn", R"("argv":["/nonexistent/claude"],"cwd":"/")", std::nullopt},
      {"userMessage", R"("content":"hi","messageId":"m9")",
       R"({"v":2,"agentId":"ghost","msg":{"type":"error","code":"noChild","message":"no live child for this agent","messageId":"m9"}})"},
      {"interrupt", "", no_child},
      {"controlResponse", R"("payload":{"type":"control_response"})", no_child},
      {"subscribe", "", R"({"v":2,"agentId":"ghost","msg":{"type":"turnIdle","noChild":true}})"},
      {"unsubscribe", "", std::nullopt},
      // No transcript: an empty page, with the request's correlation id.
      {"hydrate", R"("cwd":"/")",
       R"({"v":2,"agentId":"ghost","msg":{"type":"hydrated","records":[],"skipped":0,"elided":0,"windowStart":0,"corr":")",
       true},
      {"uploadBegin", R"("filename":"a.png","len":3)", std::nullopt},
      {"setPermissionMode", R"("mode":"plan")", no_child},
      {"setModel", R"("model":"opus")", no_child},
      {"setEffort", R"("level":"high")", no_child},
      {"setAutoResume", R"("enabled":true)", no_child},
      {"mcp", R"("requestId":"m1","op":{"kind":"status"})", no_child},
      {"mcp", R"("requestId":"vantory-1","op":{"kind":"status"})",
       R"({"v":2,"agentId":"ghost","msg":{"type":"error","code":"badRequest","message":"invalid mcp request id"}})"},
      {"codexConfig", R"("requestId":"","op":{"kind":"list"})",
       R"({"v":2,"agentId":"ghost","msg":{"type":"error","code":"badRequest","message":"invalid codex config request id"}})"},
      {"renameSession", R"("title":"t")", no_child},
      {"workflowCancel", R"("runId":"r")", no_child},
      {"release", "", R"({"v":2,"agentId":"ghost","msg":{"type":"released","hadChild":false}})"},
      {"releaseIfIdle", "", R"({"v":2,"agentId":"ghost","msg":{"type":"released","hadChild":false}})"},
  };
  for (const Case& k : cases) {
    c.send(request(std::nullopt, k.type, k.members));
    EXPECT_EQ(c.next(), no_agent) << k.type;
  }
  for (const Case& k : cases) {
    if (k.type == "spawn") continue;
    c.send(request("ghost", k.type, k.members));
    if (k.without_child) {
      const std::string reply = c.next();
      if (k.prefix) {
        EXPECT_TRUE(reply.starts_with(*k.without_child)) << k.type << " " << reply;
      } else {
        EXPECT_EQ(reply, *k.without_child) << k.type << " " << k.members;
      }
    }
  }
  // Without a child a Codex settings request is answered by a failed control response.
  c.send(request("ghost", "codexConfig", R"("requestId":"c1","op":{"kind":"list"})"));
  const std::string codex = c.next();
  EXPECT_EQ(type_of(codex), "event") << codex;
  EXPECT_NE(codex.find("no live codex child for this agent"), std::string::npos) << codex;
  EXPECT_NE(codex.find(R"("c1")"), std::string::npos) << codex;

  // Nothing else was answered: the next reply is the pong, with or without the agent.
  c.send(request("a1", "ping"));
  EXPECT_EQ(c.next(), R"({"v":2,"agentId":"a1","msg":{"type":"pong"}})");
  c.send(request(std::nullopt, "ping"));
  EXPECT_EQ(c.next(), R"({"v":2,"msg":{"type":"pong"}})");
  EXPECT_TRUE(server_.log().wait_for("INFO corrald.subscribe_no_child agent=ghost"));
  EXPECT_TRUE(server_.log().wait_for("INFO corrald.release_if_idle agent=ghost outcome=noChild"));
}

TEST_F(Dispatch, RequestsWithoutAnAgent) {
  TempDir tree("paths");
  fs::create_directories(tree.path() / "proj" / "a");
  fs::create_directories(tree.path() / "other");
  fs::create_directories(tree.path() / "empty");
  for (const auto& [agent, sub] : {std::pair{"in1", "proj/a"}, std::pair{"out", "other"}}) {
    auto child = server_test::make_child(agent);
    child->cwd = (tree.path() / sub).string();
    child->pid = 4242;
    server_.shared().agents.with([&](auto& agents) { agents[agent] = child; });
  }
  const std::string proj = (tree.path() / "proj").string();
  const std::string empty = (tree.path() / "empty").string();

  struct Case {
    std::string text;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {request(std::nullopt, "historyQuery", R"("requestId":"h1","query":"x","limit":5)"),
       R"({"v":2,"msg":{"type":"historyResults","requestId":"h1","sessions":[],"progress":{"indexedFiles":0,"totalFiles":0,"building":false},"error":"historyUnavailable"}})"},
      {request(std::nullopt, "historyRefresh", R"("requestId":"h2")"),
       R"({"v":2,"msg":{"type":"historyAck","requestId":"h2","error":"historyUnavailable"}})"},
      {request(std::nullopt, "historyPrepareReopen", R"("requestId":"h3","sessionId":"s1","targetCwd":"/x")"),
       R"({"v":2,"msg":{"type":"historyReopenReady","requestId":"h3","sessionId":"s1","branch":null,"error":"historyUnavailable"}})"},
      {envelope(std::nullopt, {{"type", "childrenByPath"}, {"path", proj}}),
       R"({"v":2,"msg":{"type":"childrenInPath","path":")" + proj +
           R"(","children":[{"agentId":"in1","pid":4242,"state":"live"}]}})"},
      {envelope(std::nullopt, {{"type", "childrenByPath"}, {"path", empty}}),
       R"({"v":2,"msg":{"type":"childrenInPath","path":")" + empty + R"(","children":[]}})"},
      // An agent id on a kind without agent is ignored.
      {envelope("in1", {{"type", "historyRefresh"}, {"requestId", "h4"}}),
       R"({"v":2,"msg":{"type":"historyAck","requestId":"h4","error":"historyUnavailable"}})"},
  };
  Client c(server_);
  for (const Case& k : cases) {
    c.send(k.text);
    EXPECT_EQ(c.next(), k.reply) << k.text;
  }
  EXPECT_TRUE(server_.log().wait_for("INFO corrald.children_by_path count=1"));
  EXPECT_TRUE(server_.log().wait_for("INFO corrald.children_by_path count=0"));

  // A result for a browser call nobody made is dropped; a second hello is welcomed again.
  c.send(request(std::nullopt, "browserResult", R"("callId":"k1","response":{})"));
  c.send(request(std::nullopt, "hello", R"("protocolVersion":2)"));
  EXPECT_EQ(type_of(c.next()), "welcome");
}

TEST(DispatchRetire, RetireNowTwiceAndShutdownWhenIdle) {
  TestServer server(listener::Port{0});
  {
    Client c(server);
    const std::string shutting = R"({"v":2,"msg":{"type":"shuttingDown"}})";
    c.send(request("a1", "retireNow"));
    EXPECT_EQ(c.next(), shutting);
    EXPECT_EQ(server.log().count("retire_now_duplicate"), 0u);
    c.send(request(std::nullopt, "retireNow"));
    EXPECT_EQ(c.next(), shutting);
    EXPECT_TRUE(server.log().wait_for("INFO corrald.retire_now_duplicate — already stopping"));
    c.send(request(std::nullopt, "shutdownWhenIdle"));
    EXPECT_EQ(c.next(), shutting);
    // A retiring engine starts no child.
    c.send(request("a1", "spawn", R"("argv":["/nonexistent/claude"],"cwd":"/")"));
    EXPECT_EQ(c.next(),
              R"({"v":2,"agentId":"a1","msg":{"type":"error","code":"shuttingDown","message":"daemon is retiring"}})");
  }
}

// ---- Spawn, reuse, messages and release, with the fake Claude Code --------------------------

TEST_F(Dispatch, SpawnSubscribeTurnReuseControlResponseRelease) {
  const std::string record = (dir_.path() / "stdin.jsonl").string();
  const std::map<std::string, std::string> env = {{"FAKE_CLAUDE_REPLY", "hello from fake"},
                                                  {"FAKE_CLAUDE_SESSION_ID", "sess-1"},
                                                  {"FAKE_CLAUDE_RECORD", record}};
  Client a(server_);
  // Subscribed before the child exists: the spawn attaches this connection.
  a.send(request("a1", "subscribe"));
  EXPECT_EQ(a.next(), R"({"v":2,"agentId":"a1","msg":{"type":"turnIdle","noChild":true}})");
  const bj::object first = spawn(a, "a1", env);
  const std::uint32_t pid = pid_of(first);
  EXPECT_GT(pid, 0u);
  EXPECT_FALSE(first.at("reused").as_bool());
  EXPECT_FALSE(first.at("resumed").as_bool());
  EXPECT_TRUE(server_.log().wait_for("INFO corrald.child_spawn agent=a1 pid=" + std::to_string(pid)));

  // The user message reaches the child; its turn reaches the subscriber.
  a.send(request("a1", "userMessage", R"("content":"hi")"));
  const std::string answer = a.until("hello from fake");
  EXPECT_EQ(type_of(answer), "event");
  EXPECT_NE(answer.find(R"("agentId":"a1")"), std::string::npos);

  // A second connection reuses the running child and learns its session.
  Client b(server_);
  b.send(spawn_request("a1", env));
  const std::string again = b.until(R"("type":"spawned")");
  const bj::object reused = msg_of(again);
  EXPECT_TRUE(reused.at("reused").as_bool());
  EXPECT_EQ(pid_of(reused), pid);
  EXPECT_EQ(b.next(), R"({"v":2,"agentId":"a1","msg":{"type":"session","sessionId":"sess-1"}})");
  EXPECT_TRUE(server_.log().wait_for("INFO corrald.spawn_reuse agent=a1 pid=" + std::to_string(pid)));

  // The same answer sent twice, from both connections, reaches the child once.
  const std::string answer_request = request(
      "a1", "controlResponse",
      R"("payload":{"type":"control_response","response":{"subtype":"success","request_id":"app-7","response":{}}})");
  a.send(answer_request);
  b.send(answer_request);
  EXPECT_TRUE(server_.log().wait_for("INFO corrald.control_response_dropped agent=a1 reason=alreadyAnswered"));
  const auto count_answers = [&] {
    const std::string text = testing_support::slurp(record);
    std::size_t n = 0;
    for (std::size_t at = text.find("app-7"); at != std::string::npos; at = text.find("app-7", at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return count_answers() == 1; }));
  b.send(request(std::nullopt, "ping"));
  EXPECT_EQ(b.next(), R"({"v":2,"msg":{"type":"pong"}})");
  EXPECT_EQ(count_answers(), 1u);

  // Release: answered once the exit is confirmed, and no process is left.
  a.send(request("a1", "release"));
  EXPECT_EQ(a.until(R"("type":"released")"),
            R"({"v":2,"agentId":"a1","msg":{"type":"released","hadChild":true,"pid":)" + std::to_string(pid) + "}}");
  EXPECT_FALSE(running(pid));
  EXPECT_EQ(lookup_agent(server_.shared(), "a1"), nullptr);
}

TEST_F(Dispatch, ReleaseIfIdleLeavesABusyChildRunning) {
  Client c(server_);
  c.send(request("p1", "subscribe"));
  c.next();
  const std::uint32_t pid = pid_of(spawn(c, "p1", {{"FAKE_CLAUDE_PERMISSION", "1"}}));
  c.send(request("p1", "userMessage", R"("content":"run it")"));
  c.until("can_use_tool");  // the turn now waits for a permission answer

  c.send(request("p1", "releaseIfIdle"));
  EXPECT_EQ(c.until(R"("type":"busy")"), R"({"v":2,"agentId":"p1","msg":{"type":"busy","reason":"turn"}})");
  EXPECT_TRUE(server_.log().wait_for("INFO corrald.release_if_idle agent=p1 outcome=busy reason=turn"));
  EXPECT_TRUE(running(pid));
  EXPECT_NE(lookup_agent(server_.shared(), "p1"), nullptr);

  // A plain release does not wait for the turn.
  c.send(request("p1", "release"));
  EXPECT_EQ(c.until(R"("type":"released")"),
            R"({"v":2,"agentId":"p1","msg":{"type":"released","hadChild":true,"pid":)" + std::to_string(pid) + "}}");
  EXPECT_FALSE(running(pid));
}

// A subscriber that joins while a prompt waits gets the agent's state in the
// replay's order, and the turn's records so far (the reply streaming when it
// joined) inside the turn: never before the agent's initial state.
TEST_F(Dispatch, ASubscriberJoiningWhileAPromptWaitsGetsTheTurnsRecordsInsideTheTurn) {
  Client c(server_);
  c.send(request("p1", "subscribe"));
  c.next();
  spawn(c, "p1", {{"FAKE_CLAUDE_PERMISSION", "1"}, {"FAKE_CLAUDE_SESSION_ID", "sess-p"}});
  c.send(request("p1", "userMessage", R"("content":"run it")"));
  c.until("can_use_tool");

  Client joining(server_);
  joining.send(request("p1", "subscribe"));
  std::vector<std::string> frames;
  for (;;) {
    frames.push_back(joining.next());
    if (frames.back().find(R"("type":"assistant")") != std::string::npos) break;
    ASSERT_LT(frames.size(), 50u) << "no assistant record came";
  }
  const auto at = [&](std::string_view text) {
    return std::find_if(frames.begin(), frames.end(),
                        [&](const std::string& f) { return f.find(text) != std::string::npos; });
  };
  std::string seen;
  for (const std::string& f : frames) seen += f + "\n";
  ASSERT_NE(at(R"("type":"session")"), frames.end()) << seen;
  ASSERT_NE(at(R"("type":"turnStarted")"), frames.end()) << seen;
  EXPECT_LT(at(R"("type":"session")"), at(R"("type":"turnStarted")")) << seen;
  EXPECT_LT(at(R"("type":"turnStarted")"), at(R"("type":"assistant")")) << seen;
  c.send(request("p1", "release"));
  c.until(R"("type":"released")");
}

TEST_F(Dispatch, MachineLimitRefusesASecondAgentAndResumeIsKept) {
  // The engine counts the command lines holding this test's own word, so the
  // machine's claude sessions leave the count alone; the test's agents carry
  // it as Claude Code carries its hooks settings file.
  const std::string mark = (dir_.path() / "hooks-settings.json").string();
  server_.shared().settings.with([&](Settings& s) { s.claude_mark = mark; });
  const std::vector<std::string> marked{"--settings", mark};
  server_.shared().limits.with([](Limits& l) { l.max_claude_procs = 1; });
  Client c(server_);
  // An argv that already resumes a session counts as resumed and is left as it is.
  const bj::object first = spawn(c, "c1", {}, {"--settings", mark, "--resume", "sess-9"});
  EXPECT_TRUE(first.at("resumed").as_bool());
  EXPECT_TRUE(server_.log().wait_for("child_spawn agent=c1 pid=" + std::to_string(pid_of(first)) + " argv_len="));

  c.send(spawn_request("c2", {}, marked));
  EXPECT_EQ(
      c.next(),
      R"({"v":2,"agentId":"c2","msg":{"type":"error","code":"capacity","message":"machine at 1/1 claude processes"}})");
  EXPECT_TRUE(server_.log().wait_for("WARN corrald.spawn_refused agent=c2 reason=capacity live=1 machine=1 "));
  // The refusal took no claim with it: the agent can be spawned once there is room.
  EXPECT_TRUE(server_.shared().pending.with([](const auto& p) { return p.empty(); }));

  // A marked process that is not this engine's (another engine's session)
  // takes a place too.
  server_.shared().limits.with([](Limits& l) { l = Limits{2, 0}; });
  {
    testing_support::GroupChild other(dir_.path(), testing_support::marked_sleeper(mark));
    ASSERT_TRUE(eventually([&] { return testing_support::marked_sleeper_running(other.pid(), mark); }));
    c.send(spawn_request("c2", {}, marked));
    EXPECT_EQ(
        c.next(),
        R"({"v":2,"agentId":"c2","msg":{"type":"error","code":"capacity","message":"machine at 2/2 claude processes"}})");
    EXPECT_TRUE(server_.log().wait_for("WARN corrald.spawn_refused agent=c2 reason=capacity live=1 machine=2 "));
  }

  // Below the memory floor (the test server reports 50 % free) nothing starts either.
  server_.shared().limits.with([](Limits& l) { l = Limits{24, 60}; });
  c.send(spawn_request("c2", {}, marked));
  EXPECT_EQ(c.next(),
            R"({"v":2,"agentId":"c2","msg":{"type":"error","code":"pressure","message":"50% memory free, floor 60%"}})");
  EXPECT_TRUE(server_.log().wait_for("reason=pressure live=1 machine=1 mem_free_pct=50 max=24 floor=60"));
  server_.shared().limits.with([](Limits& l) { l = Limits{1, 0}; });

  c.send(request("c1", "release"));
  c.until(R"("type":"released")");
  const bj::object second = spawn(c, "c2", {}, marked);
  EXPECT_FALSE(second.at("resumed").as_bool());
  c.send(request("c2", "release"));
  c.until(R"("type":"released")");
}

// A program that cannot be started is a failed spawn, whichever the provider.
TEST_F(Dispatch, FailedSpawnsAreAnswered) {
  Client c(server_);
  const std::string failed =
      R"({"v":2,"agentId":"f1","msg":{"type":"error","code":"spawnFailed","message":"could not start claude"}})";
  c.send(request("f1", "spawn", R"("argv":["/nonexistent/claude"],"cwd":"/")"));
  EXPECT_EQ(c.next(), failed);
  EXPECT_TRUE(server_.log().wait_for("WARN corrald.spawn_failed agent=f1 err="));
  c.send(request("f1", "spawn",
                 R"("argv":["/nonexistent/muse","serve"],"cwd":"/","wire":{"kind":"museMsp","modelId":"m","reasoningEffort":"e",)"
                 R"("approvalMode":"a","workspaceRoot":"/","houseRules":""})"));
  EXPECT_EQ(c.next(), failed);
  EXPECT_TRUE(server_.shared().pending.with([](const auto& p) { return p.empty(); }));
}

// ---- Waits behind a spawn: lanes and deadlines ---------------------------------------------------

TEST_F(Dispatch, StuckSpawnHoldsOnlyItsAgentAndEndsAtItsDeadline) {
  ASSERT_TRUE(kShortSpawnWait);
  // Spawns of these agents are under way and never finish while the claims are held.
  SpawnClaimOutcome held_a = claim_spawn(server_.shared(), "stuck", "/");
  SpawnClaimOutcome held_b = claim_spawn(server_.shared(), "stuck2", "/");
  ASSERT_TRUE(std::holds_alternative<SpawnClaim>(held_a));
  ASSERT_TRUE(std::holds_alternative<SpawnClaim>(held_b));
  // And a release of this one, whose release task never runs.
  std::optional<ReleaseTicket> leaving = server_.shared().releases_in_flight.with([&](auto& in_flight) {
    return std::optional<ReleaseTicket>(
        begin_child_release(server_.shared(), in_flight, server_test::make_child("leaving", false)));
  });

  Client c(server_);
  const auto start = std::chrono::steady_clock::now();
  c.send(spawn_request("stuck"));
  c.send(request("stuck", "userMessage", R"("content":"queued","messageId":"q1")"));
  c.send(request("stuck", "ping"));
  c.send(request("stuck2", "release"));
  c.send(spawn_request("leaving"));
  c.send(request(std::nullopt, "ping"));
  c.send(request("other", "subscribe"));
  // Everything that does not belong to the waiting agents is answered at once;
  // the pong behind the waiting message cannot say where it went.
  EXPECT_EQ(c.next(), R"({"v":2,"agentId":"stuck","msg":{"type":"pong"}})");
  EXPECT_EQ(c.next(), R"({"v":2,"msg":{"type":"pong"}})");
  EXPECT_EQ(c.next(), R"({"v":2,"agentId":"other","msg":{"type":"turnIdle","noChild":true}})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, kSpawnWait - 500ms);

  // At the deadline both waits give up with their errors; the message queued
  // behind the spawn is answered after it.
  std::vector<std::string> late;
  for (int i = 0; i < 4; ++i) late.push_back(c.next());
  EXPECT_GE(std::chrono::steady_clock::now() - start, kSpawnWait - 100ms);
  const std::string spawn_timeout =
      R"({"v":2,"agentId":"stuck","msg":{"type":"error","code":"spawnFailed","message":"timed out waiting for another spawn or release of this agent"}})";
  const std::string release_timeout =
      R"({"v":2,"agentId":"stuck2","msg":{"type":"error","code":"releaseFailed","message":"timed out waiting for the agent's spawn"}})";
  const std::string queued =
      R"({"v":2,"agentId":"stuck","msg":{"type":"error","code":"noChild","message":"no live child for this agent","messageId":"q1"}})";
  const std::string leaving_timeout =
      R"({"v":2,"agentId":"leaving","msg":{"type":"error","code":"spawnFailed","message":"timed out waiting for another spawn or release of this agent"}})";
  const auto at = [&](const std::string& m) { return std::find(late.begin(), late.end(), m) - late.begin(); };
  for (const std::string* m : {&spawn_timeout, &release_timeout, &queued, &leaving_timeout}) EXPECT_LT(at(*m), 4) << *m;
  EXPECT_LT(at(spawn_timeout), at(queued));
  EXPECT_TRUE(server_.log().wait_for("INFO corrald.spawn_wait agent=leaving reason=releaseInProgress"));
  EXPECT_TRUE(server_.log().wait_for("INFO corrald.spawn_wait agent=stuck reason=spawnInProgress"));
  EXPECT_TRUE(server_.log().wait_for("WARN corrald.spawn_wait_timeout agent=stuck reason=spawnInProgress"));
  EXPECT_TRUE(server_.log().wait_for("INFO corrald.release_wait agent=stuck2 reason=spawnInProgress"));
  EXPECT_TRUE(server_.log().wait_for("WARN corrald.release_wait_timeout agent=stuck2"));

  // A waiting spawn whose connection closes gives up at once, silently.
  {
    Client gone(server_);
    gone.send(spawn_request("stuck"));
    EXPECT_TRUE(eventually([&] { return server_.log().count("spawn_wait agent=stuck ") == 2; }));
    gone.close();
    EXPECT_TRUE(server_.log().wait_for("INFO corrald.spawn_abandoned agent=stuck reason=connectionClosed", 1000ms));
  }
  EXPECT_EQ(server_.log().count("spawn_wait_timeout agent=stuck "), 1u);

  // Once the other spawn is over, the agent is spawned as usual.
  held_a = ClaimRetiring{};
  held_b = ClaimRetiring{};
  leaving.reset();
  const std::uint32_t pid = pid_of(spawn(c, "stuck"));
  c.send(request("stuck", "release"));
  EXPECT_EQ(c.until(R"("type":"released")"),
            R"({"v":2,"agentId":"stuck","msg":{"type":"released","hadChild":true,"pid":)" + std::to_string(pid) + "}}");
}

TEST_F(Dispatch, ReleaseWaitingForASpawnDecidesAgainOnceItEnds) {
  SpawnClaimOutcome held = claim_spawn(server_.shared(), "w1", "/");
  ASSERT_TRUE(std::holds_alternative<SpawnClaim>(held));
  Client c(server_);
  c.send(request("w1", "release"));
  EXPECT_TRUE(server_.log().wait_for("INFO corrald.release_wait agent=w1 reason=spawnInProgress"));
  // The spawn ends without a child: the waiting release finds none.
  held = ClaimRetiring{};
  EXPECT_EQ(c.next(), R"({"v":2,"agentId":"w1","msg":{"type":"released","hadChild":false}})");
}

// ---- A release whose exit cannot be confirmed -------------------------------------------------

// Holds back every SIGKILL while `hold` is set: the child outlives the kill step.
class HoldKills : public child::SignalFilter {
 public:
  bool may_signal(std::uint32_t, int signal) override { return signal != SIGKILL || !hold.load(); }
  std::atomic<bool> hold{true};
};

TEST_F(Dispatch, UnconfirmedReleaseIsAnsweredAndBlocksTheNextSpawn) {
  // The child shrugs off the end of its input and SIGINT, and its SIGKILL is
  // held back: the kill step's wait cannot confirm the exit. (A kill that
  // went out could be confirmed within even no wait at all.)
  auto kills = std::make_shared<HoldKills>();
  server_.shared().settings.with([&](Settings& s) {
    s.child_timing = Settings::ChildTiming{50ms, 50ms, 1500ms, 2000ms};
    s.signal_filter = kills;
  });
  Client c(server_);
  const std::uint32_t pid = pid_of(spawn(c, "u1", {{"FAKE_CLAUDE_IGNORE_EOF", "1"}, {"FAKE_CLAUDE_IGNORE_SIGINT", "1"}}));
  c.send(request("u1", "release"));
  EXPECT_EQ(
      c.until(R"("agentId":"u1")"),
      R"({"v":2,"agentId":"u1","msg":{"type":"error","code":"releaseUnconfirmed","message":"the exit of the child (pid )" +
          std::to_string(pid) + R"() could not be confirmed"}})");
  EXPECT_TRUE(server_.log().wait_for("WARN corrald.release_unanswered agent=u1 pid=" + std::to_string(pid) +
                                     " reason=unconfirmed"));

  c.send(spawn_request("u1"));
  EXPECT_EQ(
      c.next(),
      R"({"v":2,"agentId":"u1","msg":{"type":"error","code":"spawnFailed","message":"the previous claude for this agent has not exited"}})");
  EXPECT_TRUE(server_.log().wait_for("WARN corrald.spawn_refused agent=u1 reason=childUnconfirmed"));

  // Once the kills go out, a new release confirms the exit.
  kills->hold = false;
  c.send(request("u1", "release"));
  EXPECT_EQ(c.next(),
            R"({"v":2,"agentId":"u1","msg":{"type":"released","hadChild":true,"pid":)" + std::to_string(pid) + "}}");
}

// ---- The resume rule ---------------------------------------------------------------------------------

TEST(ApplyResume, AppendsOnlyWhenNotResumingAlready) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> session;
    std::vector<std::string> want;
    bool resumed;
  };
  const Case cases[] = {
      {{"claude", "-p"}, std::nullopt, {"claude", "-p"}, false},
      {{"claude", "-p"}, "s1", {"claude", "-p", "--resume", "s1"}, true},
      {{"claude", "--resume", "s0"}, "s1", {"claude", "--resume", "s0"}, true},
  };
  for (const Case& k : cases) {
    std::vector<std::string> argv = k.argv;
    EXPECT_EQ(apply_resume(argv, k.session), k.resumed);
    EXPECT_EQ(argv, k.want);
  }
}

TEST(Transcript, FoundByProjectDirectoryOrFirstLineAndUnderTheRightHome) {
  TempDir home("home");
  TempDir work("work");
  const fs::path cwd = work.path() / "my.proj";
  fs::create_directories(cwd);
  const fs::path projects = home.path() / ".claude" / "projects";
  const auto put = [&](const std::string& dir, const std::string& file, const std::string& text) {
    fs::create_directories(projects / dir);
    std::ofstream(projects / dir / file) << text;
  };
  // the folder name Claude Code gives the cwd now, and the one it gave before
  put(hydrate::cli_project_dir_name(fs::canonical(cwd)), "s-own.jsonl", "{}\n");
  put(hydrate::encode_project_dir(fs::canonical(cwd)), "s-older.jsonl", "{}\n");
  // a first line longer than any read at once
  put("elsewhere", "s-long.jsonl", R"({"cwd":")" + cwd.string() + R"(","pad":")" + std::string(9u << 20, 'x') + "\"}\n");
  put("elsewhere", "s-moved.jsonl", R"({"cwd":")" + cwd.string() + "/./\"}\n{}\n");
  put("elsewhere", "s-other.jsonl", R"({"cwd":"/somewhere/else"})");
  put("elsewhere", "s-nocwd.jsonl", R"({"type":"summary"})");
  put("elsewhere", "s-bad.jsonl", "not json\n");
  fs::create_directories(projects / "x" / "s-dir.jsonl");

  struct Case {
    std::string session;
    bool found;
  };
  const Case cases[] = {{"s-own", true},  {"s-older", true}, {"s-moved", true}, {"s-nocwd", true},
                        {"s-long", true}, {"s-other", false}, {"s-bad", false},  {"s-dir", false},
                        {"s-none", false}, {"../elsewhere/s-moved", false},      {"", false}};
  for (const Case& k : cases)
    EXPECT_EQ(transcript_exists_for({{"HOME", home.path().string()}}, cwd.string(), k.session), k.found) << k.session;

  // The spawn's HOME override wins; an empty one leaves the engine's HOME.
  TempDir other_home("home2");
  const std::string own_home = home.path().string();
  EXPECT_EQ(keep_if_transcript("s-own", {{"HOME", own_home}}, cwd.string()), "s-own");
  EXPECT_EQ(keep_if_transcript("s-own", {{"HOME", other_home.path().string()}}, cwd.string()), std::nullopt);
  EXPECT_EQ(keep_if_transcript(std::nullopt, {{"HOME", own_home}}, cwd.string()), std::nullopt);
  // An empty override leaves the engine's own HOME in use.
  {
    const testing_support::EnvGuard engine_home(testing_support::EnvGuard::Unprefixed{}, "HOME", own_home);
    EXPECT_EQ(keep_if_transcript("s-own", {{"HOME", ""}}, cwd.string()), "s-own");
  }
  const testing_support::EnvGuard engine_home(testing_support::EnvGuard::Unprefixed{}, "HOME",
                                              other_home.path().string());
  EXPECT_EQ(keep_if_transcript("s-own", {{"HOME", ""}, {"home", own_home}}, cwd.string()), std::nullopt);
}

}  // namespace
}  // namespace server
