// The listener on the fixed port 3028, in a network namespace of the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agent_browser/browser_mcp/server.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/netns.hpp"

namespace listener_test {

namespace {

namespace bm = browser_mcp;
namespace bs = browser_mcp::server;
using namespace std::chrono;
using Clock = steady_clock;

// One request to 127.0.0.1:port; the whole answer, or empty when no connection was made.
std::string request(std::uint16_t port, std::string_view bytes = "POST /mcp/a1 HTTP/1.1\r\n\r\n") {
  bs::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return "";
  (void)::send(s.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{s.fd(), POLLIN, 0};
    // The 5 s limit is for each wait, not for the whole exchange. When it runs out, the bytes
    // received so far are returned, so a stalled server shows up as a mismatch with kOk instead of
    // hanging the test.
    if (::poll(&p, 1, 5000) != 1) break;
    const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Answers every request 200 "ok".
bs::ConnectionHandler ok_handler() {
  // The request is read before answering because closing a TCP socket with unread input can reset
  // the connection and lose the answer. The read's result is ignored, so a malformed request gets
  // the same 200.
  return std::make_shared<const std::function<void(bs::Socket)>>([](bs::Socket conn) {
    (void)bs::handle_http_request(conn.fd(), Clock::now() + seconds(5));
    (void)bs::send_response(conn.fd(), bs::response_bytes({200, {}, "ok"}), seconds(5));
  });
}

template <class Pred>
bool eventually(Pred pred, milliseconds within) {
  const auto until = Clock::now() + within;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  // One last check after the deadline counts a condition that became true during the final sleep;
  // it also means `pred` runs at least once when `within` is zero.
  return pred();
}

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

void in_netns(const std::function<void()>& body) {
  // GTEST_SKIP returns from the enclosing function, which must therefore be void. Each test keeps
  // its whole body inside the lambda, so nothing is left to run after a skip.
  if (auto refused = testing_support::in_own_netns(body)) GTEST_SKIP() << *refused;
}

// Compares whole lines, so a line with another outcome or an extra field is not counted.
std::size_t count(const testing_support::LogCapture& log, std::string_view line) {
  std::size_t n = 0;
  for (const std::string& l : log.lines()) n += l == line ? 1 : 0;
  return n;
}

TEST(McpListener, ATakenPortGivesFalseALineEachRetryAndIsBoundOnceFreed) {
  in_netns([] {
    testing_support::LogCapture log;
    auto blocker = bs::bind_loopback(3028);
    ASSERT_TRUE(blocker);
    bm::McpListeners listeners(ok_handler(), {3028, milliseconds(200), milliseconds(10), seconds(2)});
    EXPECT_FALSE(listeners.ensure_listener("a1"));
    const std::string failed = "[vantory] INFO browser.mcp.listen port=3028 outcome=failed err=Address\\u{20}already\\u{20}in\\u{20}use";
    // Three failures within 5 s need the short settings given above; at the default interval of 30
    // s the second attempt would come too late.
    ASSERT_TRUE(eventually([&] { return count(log, failed) >= 3; }, seconds(5)));
    EXPECT_FALSE(listeners.ensure_listener("a2")) << "still retrying";
    EXPECT_TRUE(log.matching("WARN").empty());
    blocker->close();
    // This calls ensure_listener for a2 again and again, yet a single retire_agent("a2") below
    // ends the listener: repeated calls for one agent must not add up.
    EXPECT_TRUE(eventually([&] { return listeners.ensure_listener("a2"); }, seconds(3)));
    EXPECT_EQ(count(log, "[vantory] INFO browser.mcp.listen port=3028 outcome=bound"), 1u);
    EXPECT_EQ(request(3028), kOk);
    listeners.retire_agent("a1");
    EXPECT_EQ(request(3028), kOk) << "a2 still uses it";
    listeners.retire_agent("a2");
    // Checked without polling, so the stop must be finished and logged by the time retire_agent
    // returns.
    EXPECT_EQ(log.matching("listener.stop"),
              (std::vector<std::string>{"[vantory] INFO listener.stop pool=browser-mcp-3028 port=3028 outcome=stopped"}));
    EXPECT_EQ(log.matching("outcome=retired"),
              (std::vector<std::string>{"[vantory] INFO browser.mcp.listen port=3028 outcome=retired agent=a2"}));
    EXPECT_EQ(request(3028), "") << "nothing listens any more";
  });
}

// The retry interval: bound one interval after the failed attempt, not before
// and not long after. 30 s by default, run scaled down (30 s as 2 s).
TEST(McpListener, ABindRetryWaitsItsInterval) {
  // The run below overrides the interval, so only this line would notice a changed default.
  EXPECT_EQ(bm::ListenerSettings{}.retry_every, seconds(30));
  in_netns([] {
    testing_support::LogCapture log;
    auto blocker = bs::bind_loopback(3028);
    ASSERT_TRUE(blocker);
    bm::ListenerSettings settings;
    settings.retry_every = milliseconds(2000);
    bm::McpListeners listeners(ok_handler(), settings);
    const auto t0 = Clock::now();
    EXPECT_FALSE(listeners.ensure_listener("a1"));
    ASSERT_TRUE(eventually([&] { return !log.matching("outcome=failed").empty(); }, seconds(2)));
    // The port is freed about 0.5 s in, well before the retry due at 2 s. An attempt triggered
    // early by the polling below would succeed and break the lower bound on `took`.
    std::this_thread::sleep_for(milliseconds(500));
    blocker->close();
    ASSERT_TRUE(eventually([&] { return listeners.ensure_listener("a1"); }, seconds(10)));
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, settings.retry_every);
    EXPECT_LT(took, settings.retry_every + seconds(3));
    EXPECT_EQ(log.matching("outcome=failed").size(), 1u);
    EXPECT_EQ(request(3028), kOk);
    listeners.retire_agent("a1");
  });
}

TEST(McpListener, AgentsShareOneListenerAndServeRetireEnsureAtOnceEndsBound) {
  in_netns([] {
    testing_support::LogCapture log;
    bm::McpListeners listeners(ok_handler());
    EXPECT_TRUE(listeners.ensure_listener("a1"));
    EXPECT_TRUE(listeners.ensure_listener("a2"));
    EXPECT_EQ(count(log, "[vantory] INFO browser.mcp.listen port=3028 outcome=bound"), 1u) << "one listener";
    listeners.retire_agent("a1");
    EXPECT_EQ(request(3028), kOk);

    // Requests keep coming while the last agent is retired and a new one
    // registers: afterwards the listener is bound and serves.
    std::atomic<bool> done{false};
    std::thread clients([&] {
      while (!done.load()) (void)request(3028);
    });
    // Round 0 swaps a2 for r0, round 1 swaps r0 for r1, and so on, leaving r9 to be retired at the
    // end. Either thread may win: the listener is then shared, or stopped and bound anew.
    for (int round = 0; round < 10; ++round) {
      const std::string old_agent = round == 0 ? "a2" : "r" + std::to_string(round - 1);
      const std::string new_agent = "r" + std::to_string(round);
      std::atomic<bool> ensured{false};
      std::thread retire([&] { listeners.retire_agent(old_agent); });
      std::thread ensure([&] { ensured = listeners.ensure_listener(new_agent); });
      retire.join();
      ensure.join();
      // Asked again after both joins, so the result does not depend on which thread came first.
      EXPECT_TRUE(listeners.ensure_listener(new_agent)) << round;
      EXPECT_EQ(request(3028), kOk) << round;
    }
    // Must be set before the join, or the client loop would never end.
    done = true;
    clients.join();
    EXPECT_TRUE(log.matching("WARN").empty());
    EXPECT_TRUE(log.matching("outcome=timedOut").empty());
    listeners.retire_agent("r9");
  });
}

}  // namespace

}  // namespace listener_test
