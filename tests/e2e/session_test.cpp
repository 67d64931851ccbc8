// The session server of the real corrald, driven the way the application
// drives it: agents spawned from the fake Claude Code program, reused,
// refused by the limits and by another engine's owner claim, subscribed to
// late and while stalled, released and retired; and the engine store's
// conflicts and change notices. Every connection is a real WebSocket.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/process.hpp"
#include "tests/e2e/agent_session.hpp"
#include "tests/e2e/harness.hpp"

namespace e2e_session_test {

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using e2e::agent_of;
using e2e::allow_msg;
using e2e::App;
using e2e::Engine;
using e2e::EngineConfig;
using e2e::is;
using e2e::is_error_coded;
using e2e::is_prompt;
using e2e::is_record;
using e2e::json_string;
using e2e::Leftovers;
using e2e::Millis;
using e2e::msg_of;
using e2e::number_at;
using e2e::payload_of;
using e2e::pid_of;
using e2e::text_at;
using e2e::type_of;
using e2e::user_msg;
using e2e::WsClient;
using testing_support::eventually;
using testing_support::running;
using testing_support::slurp;

const std::string_view kFake{VANTORY_FAKE_CLAUDE};
constexpr std::string_view kSessionId = "5b0c3a4e-9f1d-4c2b-8a7e-1d2c3b4a5f60";

// A spawn of the fake, which reports kSessionId as its session.
std::string spawn_msg(const Engine& e, std::map<std::string, std::string> env = {}) {
  env.emplace("FAKE_CLAUDE_SESSION_ID", kSessionId);
  return e2e::claude_spawn_msg(e, kFake, env);
}

std::string store_msg(std::string_view type, std::string_view request_id, std::string_view extra = "") {
  return fmt::format(R"({{"type":{},"requestId":{}{}}})", json_string(type), json_string(request_id), extra);
}

std::string thread_upsert(std::string_view id) {
  return fmt::format(R"({{"op":"threadUpsert","record":{{"id":{}}},"projectId":"p1"}})", json_string(id));
}

// The pid the fake's grandchild wrote to `file`, once it is there.
std::optional<std::uint64_t> pid_in(const fs::path& file) {
  std::uint64_t pid = 0;
  if (!eventually([&] {
        const std::string text = slurp(file);
        pid = std::strtoull(text.c_str(), nullptr, 10);
        return pid != 0 && text.ends_with('\n');
      })) {
    return std::nullopt;
  }
  return pid;
}

// ---- spawn ---------------------------------------------------------------------------

TEST(Spawn, EveryConnectionSpawningTheSameAgentGetsTheOneChild) {
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  App a(e, "window a");
  App b(e, "window b");

  // Both ask at once: one starts the child, the other waits for that start
  // and reuses it.
  a.send(spawn_msg(e, {{"FAKE_CLAUDE_REPLY", "hello there"}}), "a1");
  b.send(spawn_msg(e, {{"FAKE_CLAUDE_REPLY", "hello there"}}), "a1");
  const std::string sa = a.until(is("spawned"), "spawned on a");
  const std::string sb = b.until(is("spawned"), "spawned on b");
  ASSERT_FALSE(sa.empty() || sb.empty());
  left.add(pid_of(sa));
  EXPECT_EQ(agent_of(sa), "a1");
  EXPECT_EQ(agent_of(sb), "a1");
  ASSERT_NE(pid_of(sa), 0u) << sa;
  EXPECT_EQ(pid_of(sa), pid_of(sb)) << sa << "\n" << sb;
  const bj::object ma = msg_of(sa);
  const bj::object mb = msg_of(sb);
  EXPECT_NE(ma.at("reused").as_bool(), mb.at("reused").as_bool()) << sa << "\n" << sb;
  EXPECT_FALSE(ma.at("resumed").as_bool());
  EXPECT_TRUE(running(static_cast<std::uint32_t>(pid_of(sa))));
  EXPECT_TRUE(e.wait_for_log(fmt::format("INFO corrald.spawn_reuse agent=a1 pid={}", pid_of(sa)))) << e.stderr_text();

  // After a turn the child knows its session: a later spawn is told it.
  a.send(R"({"type":"subscribe"})", "a1");
  a.until(is("turnIdle"), "the subscription's replay");
  a.send(user_msg("hi", "m1"), "a1");
  const std::string result = a.until(is_record("result"), "the turn's result");
  EXPECT_EQ(text_at(payload_of(result), "result"), "hello there") << result;

  App c(e, "window c");
  c.send(spawn_msg(e), "a1");
  const std::string sc = c.until(is("spawned"), "spawned on c");
  EXPECT_EQ(pid_of(sc), pid_of(sa)) << sc;
  EXPECT_TRUE(msg_of(sc).at("reused").as_bool()) << sc;
  const std::string session = c.until(is("session"), "session after the reuse");
  EXPECT_EQ(text_at(msg_of(session), "sessionId"), kSessionId) << session;
  EXPECT_EQ(agent_of(session), "a1");
}

TEST(Spawn, ProcessLimitRefusesAnotherAgentButNotTheRunningOne) {
  // The engine counts the command lines holding this test's own word, so the
  // machine's claude sessions leave the count alone; the agents carry it as
  // Claude Code carries its hooks settings file.
  e2e::ScratchDir own;
  const std::string mark = (own.path() / "hooks-settings.json").string();
  EngineConfig cfg;
  cfg.env = {{"VANTORY_MAX_CLAUDE_PROCS", "2"}, {"VANTORY_CORRALD_CLAUDE_MARK", mark}};
  START_ENGINE(e, cfg);
  Leftovers left;
  App a(e, "window");
  const std::string marked_spawn = e2e::spawn_msg(
      e, {std::string(kFake), "-p", "--verbose", "--input-format", "stream-json", "--output-format", "stream-json",
          "--settings", mark},
      bj::object{{"kind", "claudeStreamJson"}}, {{"FAKE_CLAUDE_SESSION_ID", std::string(kSessionId)}});

  a.send(marked_spawn, "a1");
  const std::string first = a.until(is("spawned"), "spawned a1");
  ASSERT_FALSE(first.empty());
  left.add(pid_of(first));

  // A marked process that is not this engine's (another engine's session)
  // takes the second place.
  testing_support::GroupChild other(own.path(), testing_support::marked_sleeper(mark));
  ASSERT_TRUE(eventually([&] { return testing_support::marked_sleeper_running(other.pid(), mark); }));

  a.send(marked_spawn, "a2");
  const std::string refused = a.until([](std::string_view t) { return agent_of(t) == "a2"; }, "an answer for a2");
  const bj::object m = msg_of(refused);
  EXPECT_EQ(text_at(m, "code"), "capacity") << refused;
  EXPECT_EQ(text_at(m, "message"), "machine at 2/2 claude processes") << refused;
  EXPECT_TRUE(e.wait_for_log("WARN corrald.spawn_refused agent=a2 reason=capacity live=1 machine=2 "))
      << e.stderr_text();

  // The running agent is reused without a limit check.
  a.send(marked_spawn, "a1");
  const std::string again = a.until(is("spawned"), "spawned a1 again");
  EXPECT_EQ(pid_of(again), pid_of(first));
  EXPECT_TRUE(msg_of(again).at("reused").as_bool()) << again;
}

TEST(Spawn, SecondEngineOnTheSameOwnersDirectoryIsRefusedUntilTheFirstReleases) {
  e2e::ScratchDir base;
  EngineConfig one;
  one.args = {"--engine-dir", (base.path() / "engines" / "channels").string(), "--owner-claims"};
  EngineConfig two;
  two.args = {"--engine-dir", (base.path() / "engines" / "dev-4317").string(), "--owner-claims"};
  START_ENGINE(e1, one);
  START_ENGINE(e2, two);
  Leftovers left;
  App a(e1, "engine one");
  App b(e2, "engine two");

  a.send(spawn_msg(e1), "a1");
  const std::string spawned = a.until(is("spawned"), "spawned on the first engine");
  ASSERT_FALSE(spawned.empty());
  left.add(pid_of(spawned));
  EXPECT_TRUE(fs::exists(base.path() / "runtime" / "owners" / "a1.lock"));

  b.send(spawn_msg(e2), "a1");
  const std::string refused = b.until([](std::string_view t) { return agent_of(t) == "a1"; }, "an answer on two");
  const bj::object m = msg_of(refused);
  EXPECT_EQ(text_at(m, "type"), "error") << refused;
  EXPECT_EQ(text_at(m, "code"), "agentOwnedElsewhere") << refused;
  EXPECT_EQ(text_at(m, "message"), "held by Vantory engine (channels)") << refused;

  // Another agent is not held by anyone.
  b.send(spawn_msg(e2), "a2");
  const std::string other = b.until([](std::string_view t) { return agent_of(t) == "a2"; }, "an answer for a2");
  EXPECT_EQ(type_of(other), "spawned") << other;
  left.add(pid_of(other));

  // Once the first engine has released the agent, the claim is free.
  a.send(R"({"type":"release"})", "a1");
  const std::string released = a.until(is("released"), "released on one");
  EXPECT_TRUE(msg_of(released).at("hadChild").as_bool()) << released;
  b.send(spawn_msg(e2), "a1");
  const std::string taken = b.until([](std::string_view t) { return agent_of(t) == "a1"; }, "a second answer on two");
  EXPECT_EQ(type_of(taken), "spawned") << taken;
  left.add(pid_of(taken));
}

// ---- subscriptions ----------------------------------------------------------------

TEST(Subscribe, LateSubscriberGetsTheReplayThenLiveEvents) {
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  App a(e, "window a");
  a.send(R"({"type":"subscribe"})", "a1");
  const std::string idle = a.until(is("turnIdle"), "turnIdle before the spawn");
  EXPECT_TRUE(msg_of(idle).at("noChild").as_bool()) << idle;
  a.send(spawn_msg(e, {{"FAKE_CLAUDE_REPLY", "first answer"}}), "a1");
  const std::string spawned = a.until(is("spawned"), "spawned");
  ASSERT_FALSE(spawned.empty());
  left.add(pid_of(spawned));
  a.send(user_msg("one", "m1"), "a1");
  a.until(is_record("result"), "the first result");

  // A second window subscribes after the first turn: it is brought up to
  // date from what the child holds, in the replay's order.
  App b(e, "window b");
  b.send(R"({"type":"subscribe"})", "a1");
  const std::vector<std::string> replay = b.drain();
  ASSERT_FALSE(replay.empty());
  for (const std::string& r : replay) EXPECT_EQ(agent_of(r), "a1") << r;
  EXPECT_EQ(type_of(replay.front()), "session") << replay.front();
  EXPECT_EQ(text_at(msg_of(replay.front()), "sessionId"), kSessionId);
  std::vector<std::string> order;
  for (const std::string& r : replay) {
    const std::string type = type_of(r);
    if (type == "event") {
      const bj::object p = payload_of(r);
      order.push_back("event:" + text_at(p, "type") + (p.contains("subtype") ? "/" + text_at(p, "subtype") : ""));
    } else {
      order.push_back(type);
    }
  }
  const auto at = [&](std::string_view what) { return std::find(order.begin(), order.end(), what) - order.begin(); };
  const auto end = static_cast<std::ptrdiff_t>(order.size());
  ASSERT_LT(at("event:system/init"), end) << fmt::format("{}", fmt::join(order, " "));
  ASSERT_LT(at("turnIdle"), end) << fmt::format("{}", fmt::join(order, " "));
  EXPECT_LT(at("event:system/init"), at("turnIdle")) << fmt::format("{}", fmt::join(order, " "));
  const auto idle_at = std::find_if(replay.begin(), replay.end(), is("turnIdle"));
  EXPECT_FALSE(msg_of(*idle_at).contains("noChild")) << *idle_at;
  // Then what the child does next reaches both windows live.
  a.send(user_msg("two", "m2"), "a1");
  std::vector<std::string> live;
  const std::string result = b.until(is_record("result"), "the live result on b", &live);
  EXPECT_EQ(text_at(payload_of(result), "result"), "first answer") << result;
  EXPECT_NE(std::find_if(live.begin(), live.end(), is_record("assistant")), live.end());
  EXPECT_NE(std::find_if(live.begin(), live.end(), is_record("user")), live.end()) << "the echo of a's message";
  a.until(is_record("result"), "the live result on a");
}

TEST(Subscribe, StalledSubscriberIsResyncedAndStillGetsThePrompt) {
  // On a unix socket the engine's send buffer stays small, so a reader that
  // stops soon leaves its out-queue full.
  EngineConfig cfg;
  cfg.listen = EngineConfig::Listen::socket;
  START_ENGINE(e, cfg);
  Leftovers left;
  constexpr int kRecords = 6000;
  const fs::path asked = e.dir() / "asked";
  const fs::path fake_stdin = e.dir() / "fake-stdin";

  // The window that spawns the agent does not subscribe to it.
  App a(e, "controller");
  a.send(spawn_msg(e, {{"FAKE_CLAUDE_TURN_FLOOD", std::to_string(kRecords)},
                       {"FAKE_CLAUDE_PERMISSION", "1"},
                       {"FAKE_CLAUDE_PROMPT_MARK", asked.string()},
                       {"FAKE_CLAUDE_RECORD", fake_stdin.string()},
                       {"FAKE_CLAUDE_REPLY", "done"}}),
         "a1");
  const std::string spawned = a.until(is("spawned"), "spawned");
  ASSERT_FALSE(spawned.empty());
  left.add(pid_of(spawned));

  WsClient::Options small;
  small.receive_buffer = 4096;
  App b(e, "stalled", small);
  b.send(R"({"type":"subscribe"})", "a1");
  b.drain();

  // b reads nothing while the turn floods it and then asks for a permission.
  a.send(user_msg("go", "m1"), "a1");
  ASSERT_TRUE(eventually([&] { return fs::exists(asked); }, Millis{60000})) << "the fake never asked";
  const std::string request_id = slurp(asked).substr(0, slurp(asked).find('\n'));
  ASSERT_TRUE(e.wait_for_log("WARN corrald.out_queue_dropped agent=a1")) << "nothing was dropped for b";

  // Once b reads again it learns what it lost, and the prompt is there.
  std::vector<std::string> on_b;
  const std::string prompt = b.until(is_prompt, "the prompt on b", &on_b, Millis{60000});
  ASSERT_FALSE(prompt.empty());
  EXPECT_EQ(text_at(payload_of(prompt), "request_id"), request_id);
  EXPECT_LT(std::count_if(on_b.begin(), on_b.end(), is_record("stream_event")), kRecords);
  const auto lagged =
      std::find_if(on_b.begin(), on_b.end(), [](std::string_view t) { return is_error_coded(t, "lagged"); });
  ASSERT_NE(lagged, on_b.end()) << "no lagged error before the prompt";
  EXPECT_EQ(agent_of(*lagged), "a1");
  EXPECT_TRUE(std::regex_match(text_at(msg_of(*lagged), "message"), std::regex(R"((\d+ )?events dropped; rehydrate)")))
      << *lagged;
  // The resync tells b that the turn is still running.
  EXPECT_NE(std::find_if(lagged, on_b.end(), is("turnStarted")), on_b.end()) << "no turn state after the lag";

  // The stalled window answers, and the turn completes: b sees its result,
  // or, should the result be lost to the backlog, the idle turn of a resync.
  b.send(allow_msg(prompt), "a1");
  const std::string end = b.until([](std::string_view t) { return is_record("result")(t) || type_of(t) == "turnIdle"; },
                                  "the end of the turn", nullptr, Millis{60000});
  if (type_of(end) == "event") {
    EXPECT_EQ(text_at(payload_of(end), "result"), "done") << end;
  }
  const std::string answers = slurp(fake_stdin);
  EXPECT_NE(answers.find(R"("behavior":"allow")"), std::string::npos) << answers;
  EXPECT_NE(answers.find(request_id), std::string::npos) << answers;
}

// ---- release and retire ---------------------------------------------------------------

TEST(Release, ReleasedNamesTheChildAndNothingOfItsTreeRemains) {
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  App a(e, "window");
  const fs::path grandchild_file = e.dir() / "grandchild.pid";
  a.send(spawn_msg(e, {{"FAKE_CLAUDE_GRANDCHILD", grandchild_file.string()}}), "a1");
  const std::string spawned = a.until(is("spawned"), "spawned");
  ASSERT_FALSE(spawned.empty());
  const std::uint64_t pid = pid_of(spawned);
  left.add(pid);
  const std::optional<std::uint64_t> grandchild = pid_in(grandchild_file);
  ASSERT_TRUE(grandchild) << "the fake wrote no grandchild pid";
  left.add(*grandchild);
  ASSERT_TRUE(running(static_cast<std::uint32_t>(*grandchild)));

  a.send(R"({"type":"release"})", "a1");
  const std::string released = a.until(is("released"), "released", nullptr, Millis{30000});
  EXPECT_EQ(agent_of(released), "a1");
  const bj::object m = msg_of(released);
  EXPECT_TRUE(m.contains("hadChild") && m.at("hadChild").as_bool()) << released;
  EXPECT_EQ(number_at(m, "pid"), pid) << released;
  EXPECT_FALSE(running(static_cast<std::uint32_t>(pid))) << "the child outlived its release";
  EXPECT_FALSE(running(static_cast<std::uint32_t>(*grandchild))) << "the child's own child outlived the release";

  // Nothing is left to release.
  a.send(R"({"type":"release"})", "a1");
  const std::string again = a.until(is("released"), "released again");
  EXPECT_EQ(bj::serialize(msg_of(again)), R"({"type":"released","hadChild":false})");
}

TEST(Retire, RetireNowEndsEveryChildAndExitsZero) {
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  App a(e, "window");
  const fs::path grandchild_file = e.dir() / "grandchild.pid";
  std::vector<std::uint64_t> pids;
  for (const std::string agent : {"a1", "a2"}) {
    std::map<std::string, std::string> env;
    if (agent == "a1") env["FAKE_CLAUDE_GRANDCHILD"] = grandchild_file.string();
    a.send(spawn_msg(e, env), agent);
    const std::string spawned = a.until(is("spawned"), "spawned " + agent);
    ASSERT_FALSE(spawned.empty());
    pids.push_back(pid_of(spawned));
    left.add(pids.back());
  }
  const std::optional<std::uint64_t> grandchild = pid_in(grandchild_file);
  ASSERT_TRUE(grandchild);
  left.add(*grandchild);
  pids.push_back(*grandchild);

  a.send(R"({"type":"retireNow"})");
  const std::string reply = a.until(is("shuttingDown"), "shuttingDown");
  EXPECT_TRUE(agent_of(reply).empty()) << reply;
  const std::optional<e2e::ExitStatus> status = e.wait_exit(Millis{60000});
  ASSERT_TRUE(status) << "the engine is still running\n" << e.stderr_text();
  EXPECT_TRUE(status->ok(0)) << status->describe() << "\n" << e.stderr_text();
  for (const std::uint64_t pid : pids) EXPECT_FALSE(running(static_cast<std::uint32_t>(pid))) << "pid " << pid;
  const std::string log = e.stderr_text();
  EXPECT_NE(log.find("INFO corrald.retire_now_done released=2 "), std::string::npos) << log;
  EXPECT_EQ(log.find("corrald.retire_now_unconfirmed"), std::string::npos) << log;
}

// ---- the engine store ----------------------------------------------------------------

TEST(Store, StaleRevisionConflictsAndEverySubscriberHearsTheChanges) {
  e2e::ScratchDir base;
  EngineConfig cfg;
  cfg.args = {"--engine-dir", (base.path() / "engines" / "channels").string()};
  START_ENGINE(e, cfg);
  App a(e, "window a");
  App b(e, "window b");
  App c(e, "window c");  // not subscribed
  a.send(R"({"type":"storeSubscribe"})");
  b.send(R"({"type":"storeSubscribe"})");
  a.drain();
  b.drain();

  a.send(store_msg("storeSnapshot", "r1"));
  const std::string state = a.until(is("storeState"), "storeState");
  const std::optional<std::uint64_t> start = number_at(msg_of(state), "revision");
  ASSERT_TRUE(start) << state;
  EXPECT_EQ(text_at(msg_of(state), "requestId"), "r1");
  EXPECT_TRUE(agent_of(state).empty());

  // Each apply, from whichever window, reaches every subscriber.
  struct Step {
    App* from;
    std::string id;
  };
  std::uint64_t revision = *start;
  for (const Step& s : {Step{&a, "r2"}, Step{&b, "r3"}, Step{&c, "r4"}}) {
    SCOPED_TRACE(s.id);
    s.from->send(store_msg("storeApply", s.id,
                           fmt::format(R"(,"expectRevision":{},"ops":[{}])", revision, thread_upsert("t-" + s.id))));
    std::vector<std::string> before;
    const std::string applied = s.from->until(is("storeApplied"), "storeApplied", &before);
    EXPECT_EQ(text_at(msg_of(applied), "requestId"), s.id);
    EXPECT_EQ(number_at(msg_of(applied), "revision"), revision + 1) << applied;
    ++revision;
    const std::string expected = fmt::format(R"({{"type":"storeChanged","revision":{}}})", revision);
    for (App* sub : {&a, &b}) {
      // The requester hears of its own change after its reply.
      const bool early =
          sub == s.from && std::find_if(before.begin(), before.end(), is("storeChanged")) != before.end();
      EXPECT_FALSE(early) << "storeChanged came before storeApplied";
      const std::string changed = early ? *std::find_if(before.begin(), before.end(), is("storeChanged"))
                                        : sub->until(is("storeChanged"), "storeChanged");
      EXPECT_EQ(bj::serialize(msg_of(changed)), expected) << changed;
    }
  }

  // An apply against the revision it started from is refused, and changes nothing.
  a.send(store_msg("storeApply", "r5", fmt::format(R"(,"expectRevision":{},"ops":[{}])", *start, thread_upsert("t5"))));
  const std::string conflict = a.until(is("error"), "the conflict");
  EXPECT_EQ(bj::serialize(msg_of(conflict)),
            fmt::format(R"({{"type":"error","code":"storeConflict","message":"requestId=r5 reason=revisionMismatch )"
                        R"(expected={} current={}"}})",
                        *start, revision));
  EXPECT_TRUE(agent_of(conflict).empty());
  for (App* sub : {&a, &b}) {
    const std::vector<std::string> rest = sub->drain();
    EXPECT_EQ(std::count_if(rest.begin(), rest.end(), is("storeChanged")), 0);
  }
  c.send(store_msg("storeSnapshot", "r6"));
  const std::string after = c.until(is("storeState"), "storeState after the conflict");
  EXPECT_EQ(number_at(msg_of(after), "revision"), revision) << after;
}

}  // namespace

}  // namespace e2e_session_test
