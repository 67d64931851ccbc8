// The browser's turn transitions as the engine client runs them: under the
// agent's call lock, which a running tool call holds.
#include <atomic>
#include <thread>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "agents-plugin/agent_browser/browser/hold.hpp"
#include "agents-plugin/agent_browser/browser/test_support.hpp"
#include "agents-plugin/agent_browser/browser_mcp/app_server.hpp"
#include "agents-plugin/agent_browser/browser_mcp/stub_ops.hpp"
#include "agents-plugin/engine_link/corrald_client/effects/app_effects.hpp"
#include "json/writer.hpp"

namespace turns_test {

namespace {

namespace bm = browser_mcp;
namespace cc = corrald_client;
using namespace std::chrono;

// The engine client's application: its book of call locks, the transitions
// handed to the server, the threads it was asked to start.
class TurnApp final : public cc::EffectsApp {
 public:
  // Emitting and the client lists are stubbed as empty answers, as the tests look only at locks,
  // holds and threads.
  std::expected<void, std::string> emit(std::string_view, std::string_view) override { return {}; }
  cc::ClientPtr local_primary() override { return nullptr; }
  std::vector<cc::ClientPtr> all_clients() override { return {}; }
  // The same book that `Turns` gives the server for its locks, so a transition and a tool call of
  // one agent meet on one lock.
  cc::BrowserBook* browser_book() override { return &book; }
  // Both transitions go straight through `server`, which is null until the `Turns` constructor has
  // set it, so none may run before that.
  void browser_takeover_transition(std::string_view agent) override { server->takeover_transition(agent); }
  void browser_release_holds(std::uint32_t turn, std::string_view agent) override { server->release_holds(turn, agent); }
  bool start_thread(std::string name, std::function<void()> body) override {
    {
      // The name is recorded before the base class starts the body, so `started()` shows it as
      // soon as the caller has control back. The inner scope frees the mutex first, so it isn't
      // held while the thread is started.
      std::lock_guard lock(mutex);
      threads.push_back(name);
    }
    return cc::EffectsApp::start_thread(std::move(name), std::move(body));
  }
  std::vector<std::string> started() {
    std::lock_guard lock(mutex);
    return threads;
  }

  cc::BrowserBook book;
  // Not owned: it points at the server held by `Turns`.
  bm::AppBrowserMcp* server = nullptr;
  std::mutex mutex;
  std::vector<std::string> threads;
};

// Wires the real server to stub operations, a test browser and the app's lock book. Member order
// matters: `server` is declared last and so destroyed first, while the rig and the app that it
// reaches through plain pointers still exist.
struct Turns {
  Turns() {
    bm::AppBrowserMcp::Parts parts;
    parts.locks = [app = app.get()](std::string_view agent) { return app->book.transition_lock(agent); };
    parts.ops = [ops = ops] { return ops; };
    // The aliasing constructor with an empty owner gives a shared_ptr that owns nothing, so
    // dropping the last copy leaves the rig's browser alone.
    parts.browser = [this] { return std::shared_ptr<browser::Browser>(std::shared_ptr<void>(), &rig.b()); };
    server = std::make_unique<bm::AppBrowserMcp>(std::move(parts));
    app->server = server.get();
  }
  std::vector<std::string> held(std::string_view agent) { return browser::held_tabs_of(rig.b().state, agent); }
  // One tools/call of `agent` through the server's request path.
  std::string call(std::string_view agent, std::string_view params) {
    // `params` is spliced in as text, so it has to be a complete JSON value; malformed text makes
    // the parse throw.
    const auto request = boost::json::parse(std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)") +
                                            std::string(params) + "}");
    const auto& endpoint = *server->endpoint();
    // The agent is passed beside the request, not inside it. An answer without a body comes back
    // as an empty string, otherwise only its `result` member is returned.
    const bm::server::RpcAnswer answer = bm::server::handle_rpc(endpoint.ops().get(), endpoint.run, agent, request);
    return answer.body ? json::compact(answer.body->at("result")) : "";
  }

  browser_test::Rig rig;
  std::shared_ptr<bm::testing_ops::StubOps> ops = std::make_shared<bm::testing_ops::StubOps>();
  std::shared_ptr<TurnApp> app = std::make_shared<TurnApp>();
  std::shared_ptr<cc::EffectsApp> handle = app;
  std::unique_ptr<bm::AppBrowserMcp> server;
};

// The keys are chosen to catch loose matching: "a10" begins with "a1", and agent "a" has a tab
// named "a1". Starting a turn for a1 must remove its t1 and t2 and leave those two.
TEST(BrowserTurns, AStartWithoutACallRunsAtOnceAndEndsOnlyThatAgentsTakeOvers) {
  Turns t;
  {
    // Locked in a scope of its own, as `turn_started` below changes the same set on this thread.
    std::lock_guard lock(t.rig.b().state.taken_over_mutex);
    t.rig.b().state.taken_over = {browser::tab_key("a1", "t1"), browser::tab_key("a1", "t2"),
                                  browser::tab_key("a10", "t1"), browser::tab_key("a", "a1")};
  }
  cc::AppFrameEffects effects(t.handle, nanoseconds(0));
  effects.turn_started("a1");
  EXPECT_TRUE(t.app->started().empty()) << "ran on the calling thread";
  std::lock_guard lock(t.rig.b().state.taken_over_mutex);
  EXPECT_EQ(t.rig.b().state.taken_over,
            (std::set<std::string, std::less<>>{browser::tab_key("a10", "t1"), browser::tab_key("a", "a1")}));
}

// Keeps a tool call of a1 blocked in the stub, ends a1's turn meanwhile, and follows the hold
// until it is released after the call.
TEST(BrowserTurns, AnEndDuringALongWaitForWaitsForTheCallThenReleasesTheTurnsHolds) {
  Turns t;
  testing_support::LogCapture log;
  ASSERT_TRUE(t.rig.open("a1", "t1", "https://example.com/"));
  browser::hold_tab(t.rig.b(), "a1", "t1");
  ASSERT_EQ(t.held("a1"), std::vector<std::string>{"t1"});

  // Set before the call's thread starts, so the wait cannot finish before the test has looked at
  // it.
  t.ops->hold_waits();
  std::string answer;
  std::thread call([&] {
    answer = t.call("a1", R"({"name":"browser_wait_for","arguments":{"load":"loaded","timeoutMs":60000}})");
  });
  // The call must be inside the wait before the turn ends; otherwise the end could find the lock
  // free and release the hold at once. The deadline turns a call that never arrives into a failure
  // instead of a hang.
  const auto until = steady_clock::now() + seconds(5);
  while (!t.ops->waiting() && steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_TRUE(t.ops->waiting());

  cc::AppFrameEffects effects(t.handle, nanoseconds(0));
  const auto t0 = steady_clock::now();
  effects.turn_ended("a1");
  effects.turn_started("a2");  // another agent's transition does not wait for a1's call
  EXPECT_LT(steady_clock::now() - t0, milliseconds(500)) << "the frame thread never waits for a tool call";
  // One name for two transitions: a1's end was given to a thread because its lock was taken, while
  // a2's start ran on this one.
  EXPECT_EQ(t.app->started(), std::vector<std::string>{"browser-turn-end"});
  // Gives the started thread time to release too early, which the next check would then see.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(t.held("a1"), std::vector<std::string>{"t1"}) << "the release waits for the call";

  // `answer` is written by the call's thread, so it is read only after the join.
  t.ops->release_wait();
  call.join();
  EXPECT_EQ(answer, R"({"content":[{"type":"text","text":"Loaded"}],"isError":false})");
  // The release runs on its own thread, so the join above says nothing about it and the hold has
  // to be polled for.
  const auto until_released = steady_clock::now() + seconds(5);
  while (!t.held("a1").empty() && steady_clock::now() < until_released) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_TRUE(t.held("a1").empty());
  // the release's line comes just after the hold is gone
  const auto until_logged = steady_clock::now() + seconds(5);
  while (log.matching("reason=turnEnded").empty() && steady_clock::now() < until_logged)
    std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(log.matching("reason=turnEnded"),
            std::vector<std::string>{"[vantory] INFO browser.hold agent=a1 tab=t1 outcome=released reason=turnEnded"});

  // The next turn's hold is recorded under the new turn and kept by a late
  // release of the ended one.
  browser::hold_tab(t.rig.b(), "a1", "t1");
  // Called directly with turn 0, the number of the turn that ended, so the new hold belongs to a
  // later turn. It stays, and the log counts it as count=1.
  t.server->release_holds(0, "a1");
  EXPECT_EQ(t.held("a1"), std::vector<std::string>{"t1"});
  EXPECT_EQ(log.matching("reason=newerTurn"),
            std::vector<std::string>{"[vantory] INFO browser.hold agent=a1 outcome=kept reason=newerTurn count=1"});
}

}  // namespace

}  // namespace turns_test
