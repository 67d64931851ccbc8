// The MCP bridge against a scripted upstream on real loopback and unix
// sockets: argument and URL rules, the request bytes, status mapping, the
// response limits, the negotiated protocol version and the line loop.
#include "engine/relays/mcp_bridge.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "engine/mcp_http/check.hpp"
#include "testing/temp_dir.hpp"

namespace {

using Args = std::vector<std::string>;
using mcp_bridge::BridgeTarget;

std::string usage() { return std::string(mcp_bridge::kUsage); }

TEST(McpBridgeArgs, Table) {
  struct Case {
    Args args;
    std::string want;  // "url=<u> env=<e>", "socket=<s> path=<p> env=<e>" or the error
  } cases[] = {
      {{"--url", "http://127.0.0.1:9/mcp/a"}, "url=http://127.0.0.1:9/mcp/a env=VANTORY_BROWSER_MCP_TOKEN"},
      {{"--url", "x", "--url", "http://b"}, "url=http://b env=VANTORY_BROWSER_MCP_TOKEN"},
      {{"--socket", "/s", "--path", "/mcp/a", "--token-env", "T"}, "socket=/s path=/mcp/a env=T"},
      {{"--url", "u", "extra"}, "unexpected argument: extra"},
      {{"--bogus"}, "unexpected argument: --bogus"},
      {{}, usage()},
      {{"--url", ""}, usage()},
      {{"--url"}, usage()},
      {{"--url", "u", "--socket", "/s", "--path", "/p1"}, usage()},
      {{"--url", "u", "--path", "/p1"}, usage()},
      {{"--socket", "/s"}, usage()},
      {{"--path", "/p1"}, usage()},
      {{"--socket", "", "--path", "/p1"}, usage()},
      {{"--socket", "/s", "--path", "/"}, usage()},
      {{"--socket", "/s", "--path", "mcp/a"}, usage()},
      {{"--url", "u", "--token-env", ""}, usage()},
      {{"--url", "u", "--token-env"}, usage()},
  };
  for (const auto& c : cases) {
    auto got = mcp_bridge::parse_args(c.args);
    std::string text;
    if (!got) {
      text = got.error();
    } else if (got->url) {
      text = "url=" + *got->url + " env=" + got->token_env;
    } else {
      text = "socket=" + *got->socket + " path=" + *got->path + " env=" + got->token_env;
    }
    EXPECT_EQ(text, c.want) << ::testing::PrintToString(c.args);
  }
  EXPECT_EQ(mcp_bridge::token_env_name(Args{"--token-env", "MINE", "--url", "http://localhost:1/x"}), "MINE");
  EXPECT_EQ(mcp_bridge::token_env_name(Args{"--token-env", "MINE"}), "VANTORY_BROWSER_MCP_TOKEN");
}

TEST(McpBridgeUrl, Table) {
  struct Case {
    std::string url;
    std::optional<BridgeTarget> want;
  } cases[] = {
      {"http://127.0.0.1:4317/mcp/a1", BridgeTarget{"127.0.0.1", "/mcp/a1", std::nullopt, 4317}},
      {"http://localhost:0/mcp/a?x=1/2", BridgeTarget{"localhost", "/mcp/a?x=1/2", std::nullopt, 0}},
      {"http://[::1]:65535/m", BridgeTarget{"::1", "/m", std::nullopt, 65535}},
      {"http://::1:80/m", std::nullopt},
      {"http://10.0.0.1:80/m", std::nullopt},
      {"http://example.com:80/m", std::nullopt},
      {"http://127.0.0.1/m", std::nullopt},
      {"http://127.0.0.1:/m", std::nullopt},
      {"http://127.0.0.1:65536/m", std::nullopt},
      {"http://127.0.0.1:+80/m", std::nullopt},
      {"http://127.0.0.1:80/", std::nullopt},
      {"http://127.0.0.1:80", std::nullopt},
      {"https://127.0.0.1:80/m", std::nullopt},
      {"http://[::1]/m", std::nullopt},
      {"http://127.0.0.1:80:81/m", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = mcp_bridge::parse_url(c.url);
    if (c.want) {
      ASSERT_TRUE(got) << c.url;
      EXPECT_EQ(*got, *c.want) << c.url;
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error(), usage()) << c.url;
    }
  }
}

TEST(McpBridgeRequest, ExactBytes) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  EXPECT_EQ(mcp_bridge::build_request(BridgeTarget{"::1", "/mcp/a", std::nullopt, 81}, "tk", body, std::nullopt),
            "POST /mcp/a HTTP/1.1\r\nHost: [::1]:81\r\nContent-Type: application/json\r\n"
            "Accept: application/json, text/event-stream\r\nContent-Length: 40\r\nAuthorization: Bearer tk\r\n"
            "Connection: close\r\n\r\n" +
                body);
  EXPECT_EQ(mcp_bridge::build_request(mcp_bridge::socket_target("/s.sock", "/mcp/b"), "tk", "{}", "2025-06-18"),
            "POST /mcp/b HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            "Accept: application/json, text/event-stream\r\nContent-Length: 2\r\nAuthorization: Bearer tk\r\n"
            "Connection: close\r\nMCP-Protocol-Version: 2025-06-18\r\n\r\n{}");
}

// Accepts connections one after another; reads each request (head and
// Content-Length body), keeps it, answers with the next scripted bytes and
// closes. Runs on a thread of its own until destroyed.
class ScriptedUpstream {
 public:
  // A loopback TCP upstream (127.0.0.1 only), or one on the unix socket `path`.
  explicit ScriptedUpstream(std::optional<std::string> path = std::nullopt) {
    if (path) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path->data(), path->size());
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    } else {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      socklen_t len = sizeof addr;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    }
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedUpstream() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }
  void answer(std::string bytes) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(bytes));
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string got;
      char buf[8192];
      std::size_t want = std::string::npos;
      while (want == std::string::npos || got.size() < want) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        const std::size_t end = got.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
          const std::size_t at = got.find("Content-Length: ");
          want = end + 4 + std::stoul(got.substr(at + 16));
        }
      }
      std::string reply;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(got);
        if (!script_.empty()) {
          reply = std::move(script_.front());
          script_.pop_front();
        }
      }
      for (std::string_view rest = reply; !rest.empty();) {
        const ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;                     // guards script_ and requests_
  std::deque<std::string> script_;   // answers still to give, in order
  std::vector<std::string> requests_;  // every request received
  std::thread thread_;
};

// A memory stream for the bridge's diagnostics.
class Sink {
 public:
  Sink() : file_(::open_memstream(&data_, &size_)) {}
  ~Sink() {
    std::fclose(file_);
    std::free(data_);
  }
  std::FILE* file() { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

BridgeTarget tcp_target(std::uint16_t port) {
  return *mcp_bridge::parse_url("http://127.0.0.1:" + std::to_string(port) + "/mcp/a1");
}

std::string http(std::string_view status_line, std::string_view headers, std::string_view body) {
  return std::string(status_line) + "\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

const std::string kPing = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";

TEST(McpBridgeForward, StatusAndLimitTable) {
  const std::string big(16 * 1024 * 1024, 'x');
  struct Case {
    std::string name;
    std::string response;
    std::optional<std::string> reply;
    std::string upstream;  // the log line's upstream value
  } cases[] = {
      {"ok", http("HTTP/1.1 200 OK", "Content-Length: 13\r\n", "{\"r\":1} \r\n\t  "), R"({"r":1})", "200"},
      {"accepted", http("HTTP/1.1 202 Accepted", "Content-Length: 0\r\n", ""), std::nullopt, "202"},
      {"unauthorized", http("HTTP/1.1 401 Unauthorized", "Content-Length: 2\r\n", "{}"),
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32001,"message":"unauthorized"}})", "401"},
      {"busy", http("HTTP/1.1 503 Service Unavailable", "Content-Length: 2\r\n", "{}"),
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"upstream status 503"}})", "503"},
      {"plus status", http("X +200 whatever", "", "body"), "body", "200"},
      {"length in capitals cuts", http("HTTP/1.1 200 OK", "CONTENT-LENGTH:   5  \r\n", "helloWORLD"), "hello",
       "200"},
      {"bad length skipped", http("HTTP/1.1 200 OK", "Content-Length: x\r\ncontent-length: 3\r\n", "abcdef"),
       "abc", "200"},
      {"no length reads to the end", http("HTTP/1.1 200 OK", "", "to the end"), "to the end", "200"},
      {"short body kept", http("HTTP/1.1 200 OK", "Content-Length: 50\r\n", "short"), "short", "200"},
      {"invalid utf-8 replaced", http("HTTP/1.1 200 OK", "", "a\xff"), "a\xef\xbf\xbd", "200"},
      {"16 MiB accepted", http("HTTP/1.1 200 OK", "Content-Length: 16777216\r\n", big), big, "200"},
      {"16 MiB + 1 refused", http("HTTP/1.1 200 OK", "Content-Length: 16777217\r\n", "x"),
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"upstream response too large"}})", "tooLarge"},
      {"unbounded body over 16 MiB", http("HTTP/1.1 200 OK", "", big + "y"),
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"upstream response too large"}})", "tooLarge"},
      {"status 2x0", http("HTTP/1.1 2x0 OK", "", ""),
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"endpoint unreachable"}})", "unreachable"},
      {"status missing", "HTTP/1.1\r\n\r\n",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"endpoint unreachable"}})", "unreachable"},
      {"head over 64 KiB", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'h'),
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"endpoint unreachable"}})", "unreachable"},
      {"closed before the head", "HTTP/1.1 200 OK\r\n",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"endpoint unreachable"}})", "unreachable"},
  };
  ScriptedUpstream up;
  const BridgeTarget target = tcp_target(up.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    up.answer(c.response);
    Sink err;
    mcp_bridge::BridgeSession session;
    auto reply = mcp_bridge::handle_line(target, "tk", session, "  " + kPing + "\n", err.file());
    EXPECT_EQ(reply, c.reply);
    EXPECT_TRUE(err.text().starts_with("mcp_bridge outcome=forwarded method=ping upstream=" + c.upstream +
                                       " took_ms="))
        << err.text();
  }
  // Each request carried the trimmed line as its body.
  for (const auto& r : up.requests()) EXPECT_TRUE(r.ends_with("\r\n\r\n" + kPing)) << r.substr(0, 300);
}

TEST(McpBridgeForward, NothingListening) {
  testing_support::TempDir dir;
  std::uint16_t port;
  {
    ScriptedUpstream gone;
    port = gone.port();
  }
  Sink err;
  mcp_bridge::BridgeSession session;
  // An id with quotes and a backslash comes back escaped as it was.
  auto reply = mcp_bridge::handle_line(tcp_target(port), "tk", session,
                                       R"({"jsonrpc":"2.0","id":"a\"b\\c","method":"tools/call"})", err.file());
  EXPECT_EQ(reply, R"({"jsonrpc":"2.0","id":"a\"b\\c","error":{"code":-32000,"message":"endpoint unreachable"}})");
  EXPECT_TRUE(err.text().starts_with("mcp_bridge outcome=forwarded method=tools/call upstream=unreachable took_ms="))
      << err.text();

  // A notification on a missing socket still gets an answer, with id null.
  Sink err2;
  auto socket = mcp_bridge::socket_target((dir.path() / "none.sock").string(), "/mcp/a1");
  reply = mcp_bridge::handle_line(socket, "tk", session, R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                                  err2.file());
  EXPECT_EQ(reply, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"socket unavailable"}})");
  EXPECT_TRUE(err2.text().starts_with("mcp_bridge outcome=socketUnavailable method=notifications/initialized took_ms="))
      << err2.text();
}

TEST(McpBridgeForward, ParseErrorAndBlankLines) {
  Sink err;
  mcp_bridge::BridgeSession session;
  const BridgeTarget target = tcp_target(1);
  EXPECT_EQ(mcp_bridge::handle_line(target, "tk", session, " \t\r\n", err.file()), std::nullopt);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(mcp_bridge::handle_line(target, "tk", session, "{\"id\":3,", err.file()),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})");
  EXPECT_EQ(err.text(), "mcp_bridge outcome=parseError\n");
}

// The version of an initialize answer goes on every later request; initialize
// itself never carries one; an answer without a version keeps the last.
TEST(McpBridgeForward, NegotiatedVersion) {
  testing_support::TempDir dir;
  const std::string path = (dir.path() / "e.sock").string();
  ScriptedUpstream up(path);
  const BridgeTarget target = mcp_bridge::socket_target(path, "/mcp/a1");
  const auto ok = [](std::string_view body) { return http("HTTP/1.1 200 OK", "", body); };
  up.answer(ok(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26"}})"));
  up.answer(ok(R"({"jsonrpc":"2.0","id":2,"result":{}})"));
  up.answer(ok(R"({"jsonrpc":"2.0","id":3,"result":{"protocolVersion":7}})"));
  up.answer(ok(R"({"jsonrpc":"2.0","id":4,"result":{}})"));
  Sink err;
  mcp_bridge::BridgeSession session;
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  EXPECT_EQ(mcp_bridge::handle_line(target, "tk", session, init, err.file()),
            R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26"}})");
  EXPECT_EQ(session.negotiated_version, "2025-03-26");
  mcp_bridge::handle_line(target, "tk", session, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", err.file());
  mcp_bridge::handle_line(target, "tk", session, R"({"jsonrpc":"2.0","id":3,"method":"initialize"})", err.file());
  mcp_bridge::handle_line(target, "tk", session, "[1,2]", err.file());
  EXPECT_EQ(session.negotiated_version, "2025-03-26");
  auto requests = up.requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::string header = "\r\nMCP-Protocol-Version: 2025-03-26\r\n";
  EXPECT_EQ(requests[0].find("MCP-Protocol-Version"), std::string::npos);
  EXPECT_NE(requests[1].find(header), std::string::npos);
  EXPECT_EQ(requests[2].find("MCP-Protocol-Version"), std::string::npos);
  EXPECT_NE(requests[3].find(header), std::string::npos);
  EXPECT_TRUE(requests[0].starts_with("POST /mcp/a1 HTTP/1.1\r\nHost: localhost\r\n")) << requests[0];
  EXPECT_NE(err.text().find("method=- upstream=200"), std::string::npos) << err.text();
}

// Only a protocol version the endpoint speaks goes into the request header:
// a hostile or unknown one from the upstream leaves the session as it was.
TEST(McpBridgeForward, OnlyKnownVersionsReachTheHeader) {
  testing_support::TempDir dir;
  const std::string path = (dir.path() / "e.sock").string();
  ScriptedUpstream up(path);
  const BridgeTarget target = mcp_bridge::socket_target(path, "/mcp/a1");
  struct Case {
    std::string name;
    std::string version_json;          // the answer's protocolVersion as JSON text
    std::optional<std::string> taken;  // what the session keeps
  } cases[] = {
      {"newest", R"("2025-06-18")", "2025-06-18"},
      {"older", R"("2025-03-26")", "2025-03-26"},
      {"header injection", R"("2025-06-18
X-Injected: 1")", std::nullopt},
      {"line feed only", R"("2025-06-18
X-Injected: 1")", std::nullopt},
      {"long", "\"2025-06-18" + std::string(1000, '9') + "\"", std::nullopt},
      {"a revision the endpoint refuses", R"("2024-11-05")", std::nullopt},
      {"unknown date", R"("2099-01-01")", std::nullopt},
      {"empty", R"("")", std::nullopt},
      {"known with a space", R"(" 2025-06-18")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = up.requests().size();
    up.answer(http("HTTP/1.1 200 OK", "",
                   R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":)" + c.version_json + "}}"));
    up.answer(http("HTTP/1.1 200 OK", "", R"({"jsonrpc":"2.0","id":2,"result":{}})"));
    Sink err;
    mcp_bridge::BridgeSession session;
    mcp_bridge::handle_line(target, "tk", session, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", err.file());
    EXPECT_EQ(session.negotiated_version, c.taken);
    mcp_bridge::handle_line(target, "tk", session, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", err.file());
    const auto requests = up.requests();
    ASSERT_EQ(requests.size(), before + 2);
    const std::string& later = requests.back();
    EXPECT_EQ(later.find("X-Injected"), std::string::npos) << later;
    if (c.taken) {
      EXPECT_NE(later.find("\r\nMCP-Protocol-Version: " + *c.taken + "\r\n\r\n"), std::string::npos) << later;
    } else {
      EXPECT_EQ(later.find("MCP-Protocol-Version"), std::string::npos) << later.substr(0, 400);
    }
  }
  // A session that has a version keeps it when a later answer names a bad one.
  up.answer(http("HTTP/1.1 200 OK", "", R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26"}})"));
  up.answer(http("HTTP/1.1 200 OK", "", R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"1\r\n"}})"));
  Sink err;
  mcp_bridge::BridgeSession session;
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
  mcp_bridge::handle_line(target, "tk", session, init, err.file());
  mcp_bridge::handle_line(target, "tk", session, init, err.file());
  EXPECT_EQ(session.negotiated_version, "2025-03-26");
}

// A host may resolve to several addresses (localhost to ::1 and 127.0.0.1);
// a service on the second must still be reached.
TEST(McpBridgeForward, TriesEachResolvedAddress) {
  ScriptedUpstream up;
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  v6.sin6_port = htons(up.port());
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  v4.sin_port = htons(up.port());
  addrinfo second{};
  second.ai_family = AF_INET;
  second.ai_socktype = SOCK_STREAM;
  second.ai_addr = reinterpret_cast<sockaddr*>(&v4);
  second.ai_addrlen = sizeof v4;
  addrinfo first = second;
  first.ai_family = AF_INET6;
  first.ai_addr = reinterpret_cast<sockaddr*>(&v6);
  first.ai_addrlen = sizeof v6;
  first.ai_next = &second;
  up.answer(http("HTTP/1.1 200 OK", "", "reached"));
  const int fd = mcp_bridge::connect_each(&first);
  ASSERT_GE(fd, 0);
  auto got = mcp_bridge::exchange(fd, mcp_bridge::build_request(tcp_target(up.port()), "tk", kPing, std::nullopt));
  ::close(fd);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "reached");
  second.ai_next = nullptr;
  first.ai_next = nullptr;
  EXPECT_LT(mcp_bridge::connect_each(&first), 0);
}

// The whole loop: start-up refusals, a last line without a newline, and an
// input line that is not UTF-8 ending the loop.
TEST(McpBridgeRun, LinesAndStartErrors) {
  ScriptedUpstream up;
  const std::string url = "http://127.0.0.1:" + std::to_string(up.port()) + "/mcp/a1";
  up.answer(http("HTTP/1.1 200 OK", "", R"({"id":1})"));
  up.answer(http("HTTP/1.1 202 Accepted", "Content-Length: 0\r\n", ""));
  up.answer(http("HTTP/1.1 200 OK", "", R"({"id":3})"));
  struct Case {
    Args args;
    std::optional<std::string> token;
    std::string input;
    int code;
    std::string out;
    std::string err_start;
  } cases[] = {
      {{"--url", url}, std::nullopt, "", 2, "", "mcp_bridge outcome=noToken var=VANTORY_BROWSER_MCP_TOKEN\n"},
      {{"--url", url, "--token-env", "MINE"}, "", "", 2, "", "mcp_bridge outcome=noToken var=MINE\n"},
      {{"--url", "http://10.1.1.1:1/x"}, "tk", "", 2, "", usage() + "\n"},
      {{"--url"}, "tk", "", 2, "", usage() + "\n"},
      {{"--url", url, "x"}, "tk", "", 2, "", "unexpected argument: x\n"},
      {{"--url", url}, "tk", "{\"id\":1}\n\n{\"method\":\"n\"}\n{\"id\":3}", 0, "{\"id\":1}\n{\"id\":3}\n",
       "mcp_bridge outcome=forwarded"},
      {{"--url", url}, "tk", "\xff\n{\"id\":4}\n", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + c.input);
    std::string input = c.input;
    std::FILE* in = input.empty() ? std::fopen("/dev/null", "r") : ::fmemopen(input.data(), input.size(), "r");
    Sink out;
    Sink err;
    EXPECT_EQ(mcp_bridge::run(c.args, c.token, in, out.file(), err.file()), c.code);
    std::fclose(in);
    EXPECT_EQ(out.text(), c.out);
    EXPECT_TRUE(err.text().starts_with(c.err_start)) << err.text();
  }
  EXPECT_EQ(up.requests().size(), 3u);
}

// Lines at the endpoint's body limit are forwarded; a line over it is
// answered with an error of its own and never forwarded, and the bridge
// goes on with the next line.
TEST(McpBridgeRun, LinesOverTheBodyLimitAreRefused) {
  ScriptedUpstream up;
  const std::string url = "http://127.0.0.1:" + std::to_string(up.port()) + "/mcp/a1";
  const auto padded = [](int id, std::size_t size) {
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping","pad":")";
    line += std::string(size - line.size() - 2, 'p');
    line += "\"}";
    EXPECT_EQ(line.size(), size);
    return line;
  };
  const std::string at_limit = padded(1, mcp_http::kMaxBody);
  const std::string over = padded(2, mcp_http::kMaxBody + 1);
  const std::string far_over = padded(3, 4 * mcp_http::kMaxBody);
  const std::string refused = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"request too large"}})";
  up.answer(http("HTTP/1.1 200 OK", "", R"({"id":1})"));
  up.answer(http("HTTP/1.1 200 OK", "", R"({"id":4})"));
  std::string input = at_limit + "\r\n" + over + "\n" + far_over + "\n" + R"({"id":4})" + "\n";
  std::FILE* in = ::fmemopen(input.data(), input.size(), "r");
  Sink out;
  Sink err;
  EXPECT_EQ(mcp_bridge::run(Args{"--url", url}, "tk", in, out.file(), err.file()), 0);
  std::fclose(in);
  EXPECT_EQ(out.text(), "{\"id\":1}\n" + refused + "\n" + refused + "\n{\"id\":4}\n");
  const auto requests = up.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].ends_with("\r\n\r\n" + at_limit));
  EXPECT_TRUE(requests[1].ends_with("\r\n\r\n{\"id\":4}"));
  const std::string log = err.text();
  std::size_t refusals = 0;
  for (std::size_t at = 0; (at = log.find("mcp_bridge outcome=tooLarge\n", at)) != std::string::npos; ++at) ++refusals;
  EXPECT_EQ(refusals, 2u) << log;
}

// The refusal is answered while the line is still coming: the bridge does
// not wait for (or keep) the rest of it.
TEST(McpBridgeRun, AnOversizedLineIsAnsweredBeforeItEnds) {
  ScriptedUpstream up;
  const std::string url = "http://127.0.0.1:" + std::to_string(up.port()) + "/mcp/a1";
  up.answer(http("HTTP/1.1 200 OK", "", R"({"id":5})"));
  int in_pipe[2];
  int out_pipe[2];
  ASSERT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  std::FILE* in = ::fdopen(in_pipe[0], "r");
  std::FILE* out = ::fdopen(out_pipe[1], "w");
  Sink err;
  int code = -1;
  std::thread bridge([&] {
    code = mcp_bridge::run(Args{"--url", url}, "tk", in, out, err.file());
    std::fclose(out);
  });
  const auto write_all = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(in_pipe[1], bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  };
  // A little more than the bridge holds, and no line feed yet.
  write_all(R"({"jsonrpc":"2.0","id":9,"method":"ping","pad":")");
  write_all(std::string(mcp_http::kMaxBody + mcp_bridge::kLineMargin, 'p'));
  std::string answer;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (answer.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{out_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(answer, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"request too large"}})" "\n");
  // The rest of the line is skipped; the next line is served.
  write_all(std::string(2 * mcp_http::kMaxBody, 'p') + "\"}\n" + R"({"id":5})" + "\n");
  ::close(in_pipe[1]);
  std::string rest;
  char buf[512];
  for (ssize_t n; (n = ::read(out_pipe[0], buf, sizeof buf)) > 0;) rest.append(buf, static_cast<std::size_t>(n));
  bridge.join();
  std::fclose(in);
  ::close(out_pipe[0]);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(rest, "{\"id\":5}\n");
  EXPECT_EQ(up.requests().size(), 1u);
}

}  // namespace
