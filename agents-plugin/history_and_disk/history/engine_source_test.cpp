// The engine client's history requests against fake_engine: the link wait,
// the feature check, each reply kind and error code, replies that come late,
// and the map of waiting gates left empty.
#include "agents-plugin/history_and_disk/history/engine_source.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "agents-plugin/engine_link/corrald_client/supervise/supervise_e2e_support.hpp"
#include "engine/enginelog/log_capture.hpp"

namespace engine_source_test {

namespace {

using namespace std::chrono_literals;
namespace cc = corrald_client;
using cc::Clock;

// "history-<this pid>-<n>": the id of the client's n-th history request.
std::string rid(int n) { return fmt::format("history-{}-{}", ::getpid(), n); }

// Builds the script line that sends a historyResults message for request n. `rest` is put right
// behind the request id, so it must be empty or begin with a comma; the doubled braces are fmt's
// escape for single ones.
std::string results(int n, std::string_view rest) {
  return fmt::format(R"(send {{"v":2,"msg":{{"type":"historyResults","requestId":"{}"{}}}}})", rid(n), rest);
}

// A fake engine announcing `features` that plays `script` after its welcome.
struct HistoryFake : sv_test::ScriptedFake {
  HistoryFake(std::string_view features, std::string_view script)
      : ScriptedFake(VANTORY_FAKE_ENGINE, features, script) {}
};

// A client and its supervision, with start() kept apart from construction so that a test can ask
// before there is a link.
struct Linked {
  std::shared_ptr<sv_test::TestServices> services = std::make_shared<sv_test::TestServices>("t");
  cc::ClientPtr client;
  std::unique_ptr<cc::Supervision> supervision;
  explicit Linked(std::uint16_t port) : client(cc::CorraldClient::create(cc::Endpoint::local(port))) {}
  void start() { supervision = std::make_unique<cc::Supervision>(client, services); }
  bool ready() {
    return testing_support::eventually([&] { return client->is_ready(); }, e2e::kWait);
  }
  ~Linked() {
    // There is nothing to stop when a test ends before start(). A test that stopped the
    // supervision itself comes to a second stop() here.
    if (supervision) supervision->stop();
  }
};

TEST(HistoryEngineRequests, NeverLinkedIsUnavailableRightAtTheTimeout) {
  // No supervision is started for this client, so the link wait has to run to its end.
  const cc::ClientPtr c = cc::CorraldClient::create(cc::Endpoint::local(1));
  history::EngineHistorySource source(c);
  for (const auto timeout : {0ms, 300ms}) {
    const auto start = Clock::now();
    const auto reply = source.query("x", {"/a/"}, 50, timeout);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), history::HistoryQueryError::Unavailable);
    EXPECT_GE(took, timeout);
    // The 25 ms allow for a sleep that begins just before the deadline, the 15 ms for scheduling:
    // 300 ms must end before 340.
    EXPECT_LT(took, timeout + 25ms + 15ms) << "one poll step past the timeout at most";
  }
  EXPECT_EQ(source.prepare_reopen("s1", "/w", 100ms), history::PrepareOutcome{history::PrepareUnavailable{}});
  EXPECT_FALSE(source.refresh());
  // Both calls gave up in the link wait, before a gate was registered.
  EXPECT_TRUE(c->history_gates.copy().empty());
}

// The fake announces a feature of another name, so the client gets ready while
// has_feature("history") stays false.
TEST(HistoryEngineRequests, AnEngineWithoutHistoryIsUnsupportedAndNotAsked) {
  HistoryFake fake(R"("other")", "");
  ASSERT_NE(fake.port, 0);
  Linked l(fake.port);
  l.start();
  ASSERT_TRUE(l.ready());
  history::EngineHistorySource source(l.client);
  const auto start = Clock::now();
  EXPECT_EQ(source.query("x", {}, 5, 3s).error(), history::HistoryQueryError::Unsupported);
  EXPECT_EQ(source.prepare_reopen("s1", "/w", 3s), history::PrepareOutcome{history::PrepareUnsupported{}});
  // Each call had 3 s, so ending within 500 ms shows that neither waited for its deadline.
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_FALSE(source.refresh());
  l.supervision->stop();
  // The fake's log holds the messages it received, so the missing word shows that no query,
  // preparation or refresh was sent.
  EXPECT_EQ(fake.log().find("history"), std::string::npos) << fake.log();
}

TEST(HistoryEngineRequests, ALinkThatComesUpLateStillCarriesTheQuery) {
  HistoryFake fake(R"("history")",
                   "wait historyQuery\n" +
                       results(0, R"(,"sessions":[{"sessionId":"s1","cwd":"/w","firstAt":1,"lastAt":2}])") + "\n");
  ASSERT_NE(fake.port, 0);
  Linked l(fake.port);
  history::EngineHistorySource source(l.client);
  // The query starts on its own thread while there is no link, and the supervision follows 100 ms
  // later. What is left of the 3 s must then carry the request and its reply.
  auto pending = std::async(std::launch::async, [&] { return source.query("login", {"/w/"}, 7, 3s); });
  std::this_thread::sleep_for(100ms);
  l.start();
  const auto reply = pending.get();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->sessions.size(), 1u);
  EXPECT_EQ(reply->sessions[0].session_id, "s1");
  // The scripted reply has no progress object, which reads as a finished index with zero files.
  EXPECT_FALSE(reply->building);
  EXPECT_EQ(reply->total_files, 0u);
  const std::string log = fake.log();
  // Checks the text as sent, key order included; the first request of a client carries number 0.
  EXPECT_NE(log.find(fmt::format(R"({{"type":"historyQuery","requestId":"{}","query":"login","cwdPrefixes":["/w/"],"limit":7}})",
                                 rid(0))),
            std::string::npos)
      << log;
}

TEST(HistoryEngineRequests, EachReplyKindAndErrorCode) {
  // The fake goes through the script in order, waiting for each id before it sends. The calls
  // below must keep the same order, because the n-th call gets id n: a call added in between would
  // shift all later ids and leave them unanswered.
  const std::string script =
      // 0: the engine has no index
      "wait " + rid(0) + "\n" + results(0, R"(,"error":"historyUnavailable")") + "\n" +
      // 1: any other refusal
      "wait " + rid(1) + "\n" + results(1, R"(,"error":"badQuery")") + "\n" +
      // 2: sessions while the index is still being built
      "wait " + rid(2) + "\n" +
      results(2, R"(,"sessions":[{"sessionId":"a","cwd":"/w","firstAt":1,"lastAt":2},)"
                 R"({"sessionId":"b","cwd":"/w","firstAt":1,"lastAt":3}],)"
                 R"("progress":{"indexedFiles":3,"totalFiles":9,"building":true})") +
      "\n" +
      // 3: a reopen ready without a branch; 4: with one; 5: refused
      "wait " + rid(3) + "\n" +
      fmt::format(R"(send {{"v":2,"msg":{{"type":"historyReopenReady","requestId":"{}","sessionId":"s"}}}})", rid(3)) +
      "\n" + "wait " + rid(4) + "\n" +
      fmt::format(
          R"(send {{"v":2,"msg":{{"type":"historyReopenReady","requestId":"{}","sessionId":"s","branch":"feature/x"}}}})",
          rid(4)) +
      "\n" + "wait " + rid(5) + "\n" +
      fmt::format(
          R"(send {{"v":2,"msg":{{"type":"historyReopenReady","requestId":"{}","sessionId":"s","error":"historyUnavailable"}}}})",
          rid(5)) +
      "\n" +
      // 6: a reopen answered by the wrong kind of reply
      "wait " + rid(6) + "\n" + results(6, "") + "\n" +
      // 7: answered after its timeout; 8 gets its own answer only
      "wait " + rid(7) + "\n" + "sleep 400\n" +
      results(7, R"(,"sessions":[{"sessionId":"late","cwd":"/w","firstAt":1,"lastAt":2}])") + "\n" + "wait " +
      rid(8) + "\n" + results(8, R"(,"sessions":[{"sessionId":"own","cwd":"/w","firstAt":1,"lastAt":2}])") + "\n";
  HistoryFake fake(R"("history")", script);
  ASSERT_NE(fake.port, 0);
  Linked l(fake.port);
  l.start();
  ASSERT_TRUE(l.ready());
  history::EngineHistorySource source(l.client);
  testing_support::LogCapture capture;

  EXPECT_EQ(source.query("q", {}, 1, 3s).error(), history::HistoryQueryError::Unsupported);
  // The historyUnavailable code returns before the log line is written.
  EXPECT_TRUE(capture.matching("history_query_refused").empty()) << "no index is not a refusal";
  EXPECT_EQ(source.query("q", {}, 1, 3s).error(), history::HistoryQueryError::Unavailable);
  const auto refused = capture.matching("history_query_refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].ends_with(" WARN corrald.history_query_refused code=badQuery")) << refused[0];

  const auto building = source.query("q", {}, 1, 3s);
  ASSERT_TRUE(building);
  ASSERT_EQ(building->sessions.size(), 2u);
  EXPECT_EQ(building->sessions[1].last_at, 3);
  EXPECT_TRUE(building->building);
  EXPECT_EQ(building->indexed_files, 3u);
  EXPECT_EQ(building->total_files, 9u);

  // Without a branch in the reply the preparation is still ready, and its branch stays unset.
  EXPECT_EQ(source.prepare_reopen("s", "/w/c", 3s), history::PrepareOutcome{history::PrepareReady{}});
  EXPECT_EQ(source.prepare_reopen("s", "/w/c", 3s), history::PrepareOutcome{history::PrepareReady{"feature/x"}});
  // The same code that a query turns into Unsupported is handed on here as the reason of the
  // refusal.
  EXPECT_EQ(source.prepare_reopen("s", "/w/c", 3s),
            history::PrepareOutcome{history::PrepareRefused{"historyUnavailable"}});
  // Request 6 is answered by historyResults. The gate takes it, since only the id is matched, and
  // the check of the reply's kind then makes it Unavailable without waiting on.
  EXPECT_EQ(source.prepare_reopen("s", "/w/c", 3s), history::PrepareOutcome{history::PrepareUnavailable{}});

  const auto start = Clock::now();
  // The fake sleeps 400 ms before it answers request 7, so the 200 ms timeout passes first.
  EXPECT_EQ(source.query("q", {}, 1, 200ms).error(), history::HistoryQueryError::Unavailable);
  EXPECT_LT(Clock::now() - start, 300ms);
  // About 600 ms have gone by since request 7 when this sleep ends, 200 more than the fake needed,
  // so the late answer comes in before request 8 is made.
  std::this_thread::sleep_for(400ms);  // the late answer arrives and finds no gate
  const auto own = source.query("q", {}, 1, 3s);
  ASSERT_TRUE(own);
  ASSERT_EQ(own->sessions.size(), 1u);
  EXPECT_EQ(own->sessions[0].session_id, "own");
  // Nine requests, one of them timed out, have each taken their gate out again.
  EXPECT_TRUE(l.client->history_gates.copy().empty());
  EXPECT_NE(fake.log().find(fmt::format(
                R"({{"type":"historyPrepareReopen","requestId":"{}","sessionId":"s","targetCwd":"/w/c"}})", rid(3))),
            std::string::npos)
      << fake.log();
}

}  // namespace

}  // namespace engine_source_test
