// The HTTP probes against a loopback server of the test's own that answers
// canned bytes (or nothing), the response parser and the /ready readers; and
// the listener owner check's table reader.
#include "agents-plugin/engine_link/corrald_client/link/probes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/engine_link/corrald_client/link/listener_owner.hpp"
#include "engine/enginelog/log_capture.hpp"

namespace link_probes_test {
namespace {

using corrald_client::Endpoint;
using corrald_client::HttpResponse;
using namespace std::chrono_literals;

// Accepts connections on a loopback port; answers each request with
// `answer` and closes, or keeps silent when `answer` is empty.
class CannedServer {
 public:
  explicit CannedServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0) std::abort();
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::string last_request() const {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        request_ = req;
      }
      if (answer_.empty()) {
        while (!stop_) {  // silent until the client gives up
          pollfd q{c, POLLIN, 0};
          if (::poll(&q, 1, 20) > 0 && ::recv(c, buf, sizeof buf, 0) <= 0) break;
        }
      } else {
        std::string_view rest = answer_;
        while (!rest.empty()) {
          const ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          rest.remove_prefix(static_cast<std::size_t>(n));
        }
      }
      ::close(c);
    }
  }

  std::string answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::string request_;  // guarded by mu_
  std::thread thread_;
};

std::string reply(std::string_view status_line, std::string_view body) {
  return std::string(status_line) + "\r\nContent-Type: application/json\r\n\r\n" + std::string(body);
}

TEST(LinkProbes, ResponseParsing) {
  struct Case {
    std::string raw;
    std::optional<HttpResponse> want;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nX: y\r\n\r\n{\"a\":1}", HttpResponse{200, "{\"a\":1}"}},
      {"HTTP/1.1 +200 OK\r\n\r\nbody", HttpResponse{200, "body"}},
      {"HTTP/1.1 503\n\r\n\r\nx", HttpResponse{503, "x"}},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", HttpResponse{200, ""}},  // no blank line: empty body
      {"HTTP/1.1 65535 X\r\n\r\n", HttpResponse{65535, ""}},
      {"HTTP/1.1 70000 X\r\n\r\n", std::nullopt},
      {"HTTP/1.1 + X\r\n\r\n", std::nullopt},
      {"HTTP/1.1 -200 X\r\n\r\n", std::nullopt},
      {"HTTP/1.1 20a X\r\n\r\n", std::nullopt},
      {"HTTP/1.1\r\n\r\n", std::nullopt},
      {"HTTP 200\r\n\r\n", std::nullopt},
      {"SPDY/1 200\r\n\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(corrald_client::parse_http_response(c.raw), c.want) << testing::PrintToString(c.raw);
  }
}

TEST(LinkProbes, JsonBodiesAndReadyDocuments) {
  EXPECT_TRUE(corrald_client::parse_json_body(" {\"a\":1} \r\n\t"));
  EXPECT_FALSE(corrald_client::parse_json_body("{\"a\":1} x"));
  EXPECT_FALSE(corrald_client::parse_json_body(""));
  EXPECT_FALSE(corrald_client::parse_json_body("{\"a\":"));

  const auto ready = corrald_client::parse_json_body(
      R"({"children":[{"agentId":"b"},{"agentId":"a","alive":true},{"agentId":"c","alive":false},{"alive":true},)"
      R"("x",{"agentId":7},{"agentId":"a0","alive":"no"}]})");
  ASSERT_TRUE(ready);
  EXPECT_EQ(corrald_client::sorted_string_list(*ready), (std::vector<std::string>{"a", "a0", "b"}));
  EXPECT_FALSE(corrald_client::sorted_string_list(json::Value(json::Array{})));
  EXPECT_FALSE(corrald_client::sorted_string_list(*corrald_client::parse_json_body(R"({"children":{}})")));
}

TEST(LinkProbes, ProbesAgainstCannedAnswers) {
  struct Case {
    std::string answer;
    bool health;                         // probe_health_json gives a value
    bool ready;                          // ready_json gives a value
    std::optional<std::uint64_t> busy;  // probe_ready
  };
  const std::vector<Case> cases = {
      {reply("HTTP/1.1 200 OK", R"({"busyAgents":3})"), true, true, 3},
      {reply("HTTP/1.1 503 Busy", R"({"busyAgents":0})"), false, true, 0},
      {reply("HTTP/1.1 200 OK", R"({"busyAgents":-1})"), true, true, std::nullopt},
      {reply("HTTP/1.1 200 OK", R"({"busyAgents":2.5})"), true, true, std::nullopt},
      {reply("HTTP/1.1 200 OK", R"({"busyAgents":"3"})"), true, true, std::nullopt},
      {reply("HTTP/1.1 200 OK", "not json"), false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    CannedServer server(c.answer);
    EXPECT_EQ(corrald_client::probe_health_json(server.port()).has_value(), c.health);
    EXPECT_EQ(corrald_client::ready_json(server.port(), 1500ms).has_value(), c.ready);
    EXPECT_EQ(corrald_client::probe_ready(server.port()), c.busy);
    const auto both = corrald_client::fetch_health(server.port());
    EXPECT_EQ(both.health.has_value(), c.health);
    EXPECT_EQ(both.ready.has_value(), c.health && c.ready);
    // fetch_health asks /ready only after a good /health.
    const std::string path = c.health ? "/ready" : "/health";
    EXPECT_EQ(server.last_request(), "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }
}

// A port with nothing listening: bound by the kernel's choice, then closed.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) std::abort();
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A port's build id (health_build_id) is the buildId text of a 200 JSON
// /health: a refused connection, another status, a body that is no JSON, no
// object, and a buildId that is no text give none. first_build_id asks the
// ports in the order given and takes the first that gives one.
TEST(LinkProbes, BuildIdsOfThePorts) {
  CannedServer busy(reply("HTTP/1.1 503 Busy", R"({"buildId":"b-503"})"));
  CannedServer garbage(reply("HTTP/1.1 200 OK", "build b-1"));
  CannedServer array(reply("HTTP/1.1 200 OK", R"(["buildId","b-1"])"));
  CannedServer number(reply("HTTP/1.1 200 OK", R"({"buildId":7})"));
  CannedServer none(reply("HTTP/1.1 200 OK", R"({"version":"1"})"));
  CannedServer second(reply("HTTP/1.1 200 OK", R"({"buildId":"b-2","uptime":1})"));
  CannedServer third(reply("HTTP/1.1 200 OK", R"({"buildId":"b-3"})"));
  const std::uint16_t closed = closed_port();
  for (const std::uint16_t port : {closed, busy.port(), garbage.port(), array.port(), number.port(), none.port()})
    EXPECT_EQ(corrald_client::health_build_id(port, 1500ms), std::nullopt) << port;
  EXPECT_EQ(corrald_client::health_build_id(second.port(), 1500ms), "b-2");
  EXPECT_EQ(corrald_client::first_build_id({closed, busy.port(), garbage.port(), array.port(), number.port(),
                                            none.port(), second.port(), third.port()}),
            "b-2");
  EXPECT_EQ(corrald_client::first_build_id({third.port(), second.port()}), "b-3");
  EXPECT_EQ(corrald_client::first_build_id({closed, busy.port(), none.port()}), std::nullopt);
  EXPECT_EQ(corrald_client::first_build_id({}), std::nullopt);
}

// A silent engine costs the whole budget, the real 1.5 s default included;
// an answer over 4 MiB is cut. Each leaves one line, and gives nothing.
TEST(LinkProbes, CutReadsAreLogged) {
  {
    CannedServer silent("");
    testing_support::LogCapture logs;
    EXPECT_FALSE(corrald_client::http_get_local(Endpoint::local(silent.port()), "/ready", 200ms));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(corrald_client::probe_health_json(silent.port()));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
    EXPECT_EQ(logs.events(), (std::vector<std::string>{
                                 "WARN corrald.probe_read_cut path=/ready reason=deadline budget_ms=200",
                                 "WARN corrald.probe_read_cut path=/health reason=deadline budget_ms=1500"}));
  }
  {
    CannedServer huge(reply("HTTP/1.1 200 OK", std::string(corrald_client::kProbeResponseCap, ' ')));
    testing_support::LogCapture logs;
    EXPECT_FALSE(corrald_client::http_get_local(Endpoint::local(huge.port()), "/health", 5000ms));
    EXPECT_EQ(logs.events(), (std::vector<std::string>{
                                 "WARN corrald.probe_read_cut path=/health reason=overCap budget_ms=5000"}));
  }
  {
    // Exactly at the cap is still a response.
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    CannedServer full(head + std::string(corrald_client::kProbeResponseCap - head.size(), ' '));
    const auto r = corrald_client::http_get_local(Endpoint::local(full.port()), "/health", 5000ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.size(), corrald_client::kProbeResponseCap - head.size());
  }
  EXPECT_FALSE(corrald_client::http_get_local(Endpoint::local(1), "/health", 200ms));
}

// /proc/net/tcp rows: the engine's end of our connection names the owner;
// without it the listening socket does; disagreement or nothing gives none.
TEST(LinkOwner, TcpTableReading) {
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // Port 0x0BE4 = 3044 (the engine's), 0xA2F0 = 41712 (ours).
  const std::string listen0 =
      "   0: 0100007F:0BE4 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n";
  const std::string listen1000 =
      "   1: 0100007F:0BE4 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 2 1\n";
  const std::string conn1000 =
      "   2: 0100007F:0BE4 0100007F:A2F0 01 00000000:00000000 00:00000000 00000000  1000        0 3 1\n";
  const std::string ours0 =
      "   3: 0100007F:A2F0 0100007F:0BE4 01 00000000:00000000 00:00000000 00000000     0        0 4 1\n";
  const std::string conn6_0 =
      "   0: 0000000000000000FFFF00000100007F:0BE4 0000000000000000FFFF00000100007F:A2F0 01 "
      "00000000:00000000 00:00000000 00000000     0        0 5 1\n";
  struct Case {
    std::string tcp, tcp6;
    std::optional<uid_t> want;
  };
  const std::vector<Case> cases = {
      {head + listen0 + ours0, head, 0},
      {head + listen0 + conn1000 + ours0, head, 1000},  // the connection wins over the listener
      {head, head + conn6_0, 0},                         // a dual-stack listener's v4-mapped rows
      {head + listen0 + listen1000, head, std::nullopt},
      {head + ours0, head, std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(corrald_client::tcp_server_uid(c.tcp, c.tcp6, 41712, 3044), c.want) << c.tcp << c.tcp6;
  }
}

TEST(LinkOwner, OwnListenersPass) {
  CannedServer server(reply("HTTP/1.1 200 OK", "{}"));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(corrald_client::peer_uid(fd), ::geteuid());
  EXPECT_TRUE(corrald_client::check_listener_owner(fd));
  ::close(fd);

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_EQ(corrald_client::peer_uid(pair[0]), ::geteuid());
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace link_probes_test
