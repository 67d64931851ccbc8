#include "engine/relays/browser_relay.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/relays/call_lock.hpp"
#include "engine/server/conn/connection.hpp"
#include "engine/relays/relay_shared.hpp"
#include "engine/server/test_support.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using server::ClientSummary;

// ---- The driver choice ---------------------------------------------------------------------

TEST(BrowserRelay, DriverChoice) {
  const std::vector<ClientSummary> clients = {
      {"run-A", "Studio", 3, true},  {"run-A", "Studio", 7, true},   {"run-B", std::nullopt, 9, true},
      {"run-C", std::nullopt, 4, false}, {"run-D", "Old", 5, false}, {"run-E", "Old", 2, true},
      {"run-E", "New", 8, false},    {"conn:11", std::nullopt, 11, true},
  };
  struct Case {
    std::optional<std::string> first, second;
    std::variant<std::uint64_t, std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::string("no browser attached")},
      {"run-A", std::nullopt, std::uint64_t{7}},         // the newer of two capable windows
      {std::nullopt, "run-A", std::uint64_t{7}},         // the second key when the first is absent
      {"run-B", "run-A", std::uint64_t{9}},              // the first key wins
      {"run-X", "run-A", std::string("browser detached")},  // no fallback when the first key is present
      {"run-C", std::nullopt, std::string("browser unavailable: another window cannot run browser tools (update it)")},
      {"run-D", std::nullopt, std::string("browser unavailable: Old cannot run browser tools (update it)")},
      {"run-E", std::nullopt, std::uint64_t{2}},         // a capable window beats a newer incapable one
      {"conn:11", std::nullopt, std::uint64_t{11}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(browser_relay::choose_driver(c.first, c.second, clients), c.want)
        << c.first.value_or("-") << " " << c.second.value_or("-");
  }
}

TEST(BrowserRelay, ToolLabel) {
  const auto label = [](std::string_view body) {
    return browser_relay::tool_label(boost::json::parse(body).as_object());
  };
  EXPECT_EQ(label(R"({"params":{"name":"browser_navigate"}})"), "browser_navigate");
  EXPECT_EQ(label(R"({"params":{"name":"rm_rf"}})"), "unknown");
  EXPECT_EQ(label(R"({"params":{"name":7}})"), "unknown");
  EXPECT_EQ(label(R"({"params":[]})"), "unknown");
  EXPECT_EQ(label(R"({})"), "unknown");
}

// ---- Relayed calls in the process -----------------------------------------------------------

// An application window: a registered connection whose out-queue the test reads.
struct Window {
  server::ConnHandle conn;
  server::OutQueueReceiver rx;
  std::optional<server::ClientRegistration> registration;

  Window(const std::shared_ptr<server::Shared>& shared, std::string run_id, std::optional<std::string> label) {
    auto [tx, queue] = server::make_out_queue();
    rx = std::move(queue);
    conn = server::Connection::create(std::move(tx));
    conn->set_run_id(std::move(run_id));
    registration.emplace(server::register_client(shared, conn));
    shared->clients.with([&](auto& clients) {
      clients[conn->id()].capabilities = {"browserRelay"};
      clients[conn->id()].label = std::move(label);
    });
  }

  // The callId of the next browserCall sent to this window, waiting up to `timeout`.
  std::optional<std::string> next_call(std::chrono::milliseconds timeout = 5s) {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
      server::TryRecvFrame got = rx.try_recv();
      if (auto* frame = std::get_if<server::OutFrame>(&got)) {
        static const std::regex call_id(R"re("callId":"(bc-[^"]+)")re");
        std::smatch m;
        if (std::regex_search(frame->payload, m, call_id)) return m[1].str();
        continue;
      }
      if (!std::holds_alternative<runtime::Empty>(got) || Clock::now() >= deadline) return std::nullopt;
      std::mutex mutex;
      std::condition_variable ready;
      auto flag = std::make_shared<bool>(false);
      const runtime::WakeTicket ticket = rx.notify_when_ready([&, flag] {
        std::lock_guard lock(mutex);
        *flag = true;
        ready.notify_all();
      });
      std::unique_lock lock(mutex);
      ready.wait_until(lock, deadline, [&] { return *flag; });
      lock.unlock();
      rx.cancel_wake(ticket);
    }
  }
  // Nothing more was sent to this window.
  bool quiet() { return std::holds_alternative<runtime::Empty>(rx.try_recv()); }
};

class RelayCall : public ::testing::Test {
 protected:
  RelayCall() {
    shared->io.fill(&io);
    thread = std::thread([this] { io.run(); });
    child->pid = 100;
    child->last_sender->set(std::optional<std::string>("run-A"));
    server_test::put(*shared, child);
  }
  ~RelayCall() override {
    work.reset();
    thread.join();
  }

  std::future<json::Value> call(std::string agent, int id, std::string_view tool = "browser_read") {
    json::Object request{{"jsonrpc", "2.0"},
                         {"id", id},
                         {"method", "tools/call"},
                         {"params", json::Object{{"name", tool}, {"arguments", json::Object{}}}}};
    return asio::co_spawn(io, browser_relay::relay_call(shared, std::move(agent), std::move(request)),
                          asio::use_future);
  }
  std::future<json::Value> call_checked(std::string agent, int id, browser_relay::CallerGone caller_gone) {
    json::Object request{{"jsonrpc", "2.0"},
                         {"id", id},
                         {"method", "tools/call"},
                         {"params", json::Object{{"name", "browser_click"}, {"arguments", json::Object{}}}}};
    return asio::co_spawn(
        io, browser_relay::relay_call(shared, std::move(agent), std::move(request), std::move(caller_gone)),
        asio::use_future);
  }
  // Waits until `n` calls of `agent` wait for its turn.
  bool queued(const std::string& agent, std::size_t n) {
    const Clock::time_point until = Clock::now() + 5s;
    while (relay().call_lock(agent)->waiting() != n) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  browser_relay::BrowserRelay& relay() { return browser_relay::relay_of(*shared); }
  static std::string text(const json::Value& v) { return boost::json::serialize(v); }

  server_test::LogCapture log;
  std::shared_ptr<server::Shared> shared = server_test::make_shared_state();
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
  server::ChildPtr child = server_test::make_child("a7");
};

TEST_F(RelayCall, AnswersComeBackAsTheWindowSentThem) {
  Window window(shared, "run-A", "Studio");
  struct Case {
    std::string response;
    std::string want;
    std::string outcome;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})", R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})",
       "outcome=ok driver=Studio"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"content":[],"isError":true}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[],"isError":true}})", "outcome=error driver=Studio"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"x"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"x"}})", "outcome=error driver=Studio"},
      {R"("just text")", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"browser result invalid"}})",
       "outcome=error reason=invalidResult driver=Studio"},
  };
  for (const Case& c : cases) {
    log.take();
    std::future<json::Value> answer = call("a7", 1);
    const std::optional<std::string> call_id = window.next_call();
    ASSERT_TRUE(call_id);
    browser_relay::deliver_result(*shared, window.conn->id(), *call_id, boost::json::parse(c.response));
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(text(answer.get()), c.want);
    EXPECT_EQ(log.matching("agent=a7 tool=browser_read " + c.outcome + " took_ms=").size(), 1u)
        << c.outcome;
  }
  EXPECT_EQ(relay().pending_count(), 0u);
}

TEST_F(RelayCall, AWindowThatLeavesEndsTheCallAtOnce) {
  Window window(shared, "run-A", std::nullopt);
  std::future<json::Value> answer = call("a7", 3);
  const std::optional<std::string> call_id = window.next_call();
  ASSERT_TRUE(call_id);
  const Clock::time_point left = Clock::now();
  window.conn->mark_closed();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_LT(Clock::now() - left, 5s);
  EXPECT_EQ(text(answer.get()), R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"browser detached"}})");
  EXPECT_EQ(log.matching("outcome=detached driver=another\\u{20}window").size(), 1u);
  // Not remembered: a later answer names nobody.
  browser_relay::deliver_result(*shared, window.conn->id(), *call_id, json::Object{});
  EXPECT_EQ(log.matching("agent=- tool=- outcome=lateResult").size(), 1u);
}

TEST_F(RelayCall, ATimedOutCallIsRememberedForItsLateAnswer) {
  relay().set_call_timeout(200ms);
  Window window(shared, "run-A", "Studio");
  Window other(shared, "run-B", "Other");
  std::future<json::Value> answer = call("a7", 4, "browser_click");
  const std::optional<std::string> call_id = window.next_call();
  ASSERT_TRUE(call_id);
  // From the wrong window: refused, and the call keeps waiting.
  browser_relay::deliver_result(*shared, other.conn->id(), *call_id, json::Object{});
  EXPECT_EQ(log.matching("WARN corrald.browser_relay agent=a7 tool=browser_click outcome=error reason=notDriver")
                .size(),
            1u);
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(text(answer.get()),
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"browser call timed out"}})");
  EXPECT_EQ(log.matching("agent=a7 tool=browser_click outcome=timeout driver=Studio").size(), 1u);
  browser_relay::deliver_result(*shared, window.conn->id(), *call_id, json::Object{});
  EXPECT_EQ(log.matching("agent=a7 tool=browser_click outcome=lateResult").size(), 1u);
  EXPECT_EQ(relay().pending_count(), 0u);
}

TEST_F(RelayCall, AnAnswerReadyWhenTheWaitWakesBeatsTimeOutAndDisconnect) {
  relay().set_call_timeout(100ms);
  Window window(shared, "run-A", "Studio");
  std::future<json::Value> answer = call("a7", 5);
  const std::optional<std::string> call_id = window.next_call();
  ASSERT_TRUE(call_id);
  // Hold the engine's only io thread while the time-out passes, the answer
  // comes and the window leaves; all three are ready when the call wakes.
  std::promise<void> go;
  std::promise<void> parked;
  asio::post(io, [&] {
    parked.set_value();
    go.get_future().wait();
  });
  parked.get_future().wait();
  std::this_thread::sleep_for(150ms);  // the time-out must really pass while the thread is held
  browser_relay::deliver_result(*shared, window.conn->id(), *call_id,
                                boost::json::parse(R"({"jsonrpc":"2.0","id":5,"result":{}})"));
  window.conn->mark_closed();
  go.set_value();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(text(answer.get()), R"({"jsonrpc":"2.0","id":5,"result":{}})");
  EXPECT_EQ(log.matching("outcome=ok").size(), 1u);
}

TEST_F(RelayCall, CallsQueuedBehindASilentWindowEndWithinTheirOwnTimeOut) {
  const auto timeout = 300ms;
  relay().set_call_timeout(timeout);
  Window window(shared, "run-A", "Studio");
  auto other = server_test::make_child("b1");
  other->last_sender->set(std::optional<std::string>("run-A"));
  server_test::put(*shared, other);

  const Clock::time_point start = Clock::now();
  std::vector<std::future<json::Value>> answers;
  for (int id = 1; id <= 4; ++id) answers.push_back(call("a7", id));
  std::future<json::Value> neighbour = call("b1", 9);
  // One call per agent at a time: the window sees a7's first and b1's.
  ASSERT_TRUE(window.next_call());
  ASSERT_TRUE(window.next_call());
  EXPECT_TRUE(window.quiet());

  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    const json::Value got = answer.get();
    EXPECT_EQ(got.at("error").at("message"), "browser call timed out") << text(got);
  }
  ASSERT_EQ(neighbour.wait_for(5s), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, 2 * timeout + 500ms);
  // A queued call whose turn does not come before its own time-out gives up
  // unsent (driver -); one that gets the turn in time waits for its answer.
  const std::size_t unsent = log.matching("agent=a7 tool=browser_read outcome=timeout driver=- ").size();
  const std::size_t sent = log.matching("agent=a7 tool=browser_read outcome=timeout driver=Studio ").size();
  EXPECT_EQ(unsent + sent, 4u);
  EXPECT_GE(unsent, 1u);
  EXPECT_EQ(relay().pending_count(), 0u);
  EXPECT_FALSE(relay().call_lock("a7")->locked());
}

// Two calls of one agent, the second queued behind the first; the window
// answers the first after a share of the time-out (a 120 s time-out with the
// first call answered after 90 s, and after 30 s, scaled down) and never the
// second. The second call ends within the time-out of its own start, not of
// the moment its turn came; a turn that comes after half the time-out is not
// taken, so that call never reaches the window.
TEST_F(RelayCall, ACallThatWaitedForItsTurnEndsWithinTheTimeOutOfItsStart) {
  struct Case {
    std::string name;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds first_answered_after;
    bool second_sent;
  };
  const Case cases[] = {
      {"answered after three quarters", 1200ms, 900ms, false},
      {"answered after a quarter", 1600ms, 400ms, true},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.take();
    relay().set_call_timeout(c.timeout);
    Window window(shared, "run-A", "Studio");
    const Clock::time_point first_start = Clock::now();
    std::future<json::Value> first = call("a7", ++id);
    const std::optional<std::string> first_id = window.next_call();
    ASSERT_TRUE(first_id);
    const Clock::time_point second_start = Clock::now();
    std::future<json::Value> second = call("a7", ++id, "browser_click");
    ASSERT_TRUE(queued("a7", 1));

    std::this_thread::sleep_until(first_start + c.first_answered_after);  // the window takes its time
    browser_relay::deliver_result(*shared, window.conn->id(), *first_id, json::Object{{"result", json::Object{}}});
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    if (c.second_sent) {
      // Its turn came early enough: it is sent, and the window stays silent.
      EXPECT_TRUE(window.next_call(1s));
    }
    // The margin is well below the time a fresh answer time-out would add.
    ASSERT_EQ(second.wait_until(second_start + c.timeout + 250ms), std::future_status::ready)
        << "the call outlived its caller's time-out";
    EXPECT_EQ(text(second.get()), fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":-32000,)"
                                              R"("message":"browser call timed out"}}}})",
                                              id));
    EXPECT_EQ(log.matching(std::string("agent=a7 tool=browser_click outcome=timeout driver=") +
                           (c.second_sent ? "Studio " : "- "))
                  .size(),
              1u);
    // Nothing (more) reaches the window once the caller was told the call failed.
    EXPECT_TRUE(window.quiet());
    EXPECT_FALSE(relay().call_lock("a7")->locked());
    EXPECT_EQ(relay().pending_count(), 0u);
  }
}

// A caller that hung up while its call waited for the turn: the call is never
// sent, so the window does not click for a call already reported failed; a
// caller that still waits is served as before.
TEST_F(RelayCall, ACallWhoseCallerHungUpInTheQueueIsNeverSent) {
  relay().set_call_timeout(5s);
  Window window(shared, "run-A", "Studio");
  std::future<json::Value> first = call("a7", 1);
  const std::optional<std::string> first_id = window.next_call();
  ASSERT_TRUE(first_id);

  auto hung_up = std::make_shared<std::atomic<bool>>(false);
  std::future<json::Value> abandoned = call_checked("a7", 2, [hung_up] { return hung_up->load(); });
  std::future<json::Value> waiting = call_checked("a7", 3, [] { return false; });
  ASSERT_TRUE(queued("a7", 2));
  hung_up->store(true);
  browser_relay::deliver_result(*shared, window.conn->id(), *first_id, json::Object{{"result", json::Object{}}});
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);

  ASSERT_EQ(abandoned.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(text(abandoned.get()),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"browser call abandoned by its caller"}})");
  EXPECT_EQ(log.matching("agent=a7 tool=browser_click outcome=callerGone driver=- ").size(), 1u);

  // The next call in the queue is the one the window sees.
  const std::optional<std::string> third_id = window.next_call();
  ASSERT_TRUE(third_id);
  EXPECT_TRUE(window.quiet());
  browser_relay::deliver_result(*shared, window.conn->id(), *third_id,
                                boost::json::parse(R"({"jsonrpc":"2.0","id":3,"result":{}})"));
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(text(waiting.get()), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  EXPECT_EQ(relay().pending_count(), 0u);
}

TEST_F(RelayCall, AgentsWithoutAWindowGetTheChoosersMessage) {
  auto gone = server_test::make_child("dead", /*alive=*/false);
  gone->last_sender->set(std::optional<std::string>("run-A"));
  server_test::put(*shared, gone);
  struct Case {
    std::string agent;
    std::string message;
    std::string outcome;
  };
  const Case cases[] = {
      {"a7", "browser detached", "detached"},       // its window is not connected
      {"dead", "no browser attached", "noDriver"},  // no live child: no keys
      {"nobody", "no browser attached", "noDriver"},
  };
  for (const Case& c : cases) {
    std::future<json::Value> answer = call(c.agent, 2);
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(text(answer.get()),
              R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":")" + c.message + R"("}})");
    EXPECT_EQ(log.matching("agent=" + c.agent + " tool=browser_read outcome=" + c.outcome + " driver=- ").size(),
              1u);
  }
}

}  // namespace
