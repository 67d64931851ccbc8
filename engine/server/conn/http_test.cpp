#include "engine/server/conn/http.hpp"

#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/server/conn/net.hpp"
#include "engine/server/lifecycle/signals.hpp"
#include "engine/server/serve/serve.hpp"
#include "engine/server/test_server.hpp"
#include "engine/server/conn/websocket.hpp"

namespace server {
namespace {

using testing::TestServer;

TEST(RequestHead, ParsesPathAndUpgrade) {
  struct Case {
    std::string head;
    std::optional<RequestHead> want;
  };
  const Case cases[] = {
      {"GET /health?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", RequestHead{"/health", false}},
      {"POST /ready HTTP/1.1\r\nContent-Length: 0\r\n\r\n", RequestHead{"/ready", false}},
      {"GET /ws HTTP/1.1\r\nUpgrade:  WebSocket \t\r\n\r\n", RequestHead{"/ws", true}},
      {"GET /ws HTTP/1.1\r\nupgrade:websocket\r\n\r\n", RequestHead{"/ws", true}},
      // The header name is not trimmed.
      {"GET /ws HTTP/1.1\r\n upgrade: websocket\r\n\r\n", RequestHead{"/ws", false}},
      {"GET /ws HTTP/1.1\r\nUpgrade : websocket\r\n\r\n", RequestHead{"/ws", false}},
      // Only an exact "websocket" counts; a later upgrade header may still say it.
      {"GET /ws HTTP/1.1\r\nUpgrade: websocket, h2c\r\n\r\n", RequestHead{"/ws", false}},
      {"GET /ws HTTP/1.1\r\nUpgrade: h2c\r\nnot a header\r\nUPGRADE: websocket\r\n\r\n", RequestHead{"/ws", true}},
      {"GET /only-target", RequestHead{"/only-target", false}},
      {"GET ?q HTTP/1.1\r\n\r\n", RequestHead{"", false}},
      {"", std::nullopt},
      {"GET\r\nUpgrade: websocket\r\n\r\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_request_head(c.head), c.want) << c.head;
}

TEST(RequestHead, Routes) {
  struct Case {
    std::string path;
    bool upgrade;
    Route route;
  };
  const Case cases[] = {
      {"/ws", true, Route::websocket},    {"/ws", false, Route::not_found},      {"/ws/", true, Route::not_found},
      {"/mcp", true, Route::not_found},   {"/mcp", false, Route::mcp},           {"/mcp/abc", false, Route::mcp},
      {"/mcpx", false, Route::not_found}, {"/MCP/abc", false, Route::not_found}, {"/ready", false, Route::ready},
      {"/health", false, Route::health},  {"/health/", false, Route::not_found}, {"/", false, Route::not_found},
  };
  for (const Case& c : cases) EXPECT_EQ(route_for(RequestHead{c.path, c.upgrade}), c.route) << c.path;
}

TEST(RequestHead, LossyTextKeepsTheWireLength) {
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b\xE2\x82"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("\xE2\x82\xAC"), "\xE2\x82\xAC");
  EXPECT_EQ(head_end("GET / HTTP/1.1\r\n\r\nbody"), 18u);
  EXPECT_EQ(head_end("GET / HTTP/1.1\r\n"), std::nullopt);
}

TEST(BearerCheck, ExactSchemeAndCaseSensitiveToken) {
  const std::string token = "Secret-Token";
  struct Case {
    std::optional<std::string> header;
    BearerCheck want;
  };
  const Case cases[] = {
      {"Bearer Secret-Token", BearerCheck::accept},
      {"bearer Secret-Token", BearerCheck::accept},
      {"Bearer  Secret-Token \t", BearerCheck::accept},
      {std::nullopt, BearerCheck::refuse},
      {"", BearerCheck::refuse},
      {"BEARER Secret-Token", BearerCheck::refuse},
      {"Bearer secret-token", BearerCheck::refuse},
      {"Bearer Secret-Toke", BearerCheck::refuse},
      {"Bearer Secret-Tokenn", BearerCheck::refuse},
      {"Bearer Secret-Tokem", BearerCheck::refuse},
      {"Bearer ", BearerCheck::refuse},
      {"Bearer\tSecret-Token", BearerCheck::refuse},
      {"BearerSecret-Token", BearerCheck::refuse},
      {"Basic Secret-Token", BearerCheck::refuse},
      {"Bearer Secret-Tok\xC3\xA9", BearerCheck::refuse},
      {std::string("Bearer Secret-Token\0", 20), BearerCheck::refuse},
  };
  for (const Case& c : cases) {
    const auto header = c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
    EXPECT_EQ(check_bearer(header, token), c.want) << c.header.value_or("<none>");
  }
}

// peek_request_head over one end of a socket pair, with `bytes` already sent
// from the other end (which stays open unless `close_peer`).
std::expected<PeekedHead, std::string> peek(std::string_view bytes, bool close_peer = false) {
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket ours(io), theirs(io);
  boost::asio::local::connect_pair(ours, theirs);
  boost::asio::write(theirs, boost::asio::buffer(bytes.data(), bytes.size()));
  if (close_peer) theirs.close();
  Stream stream(std::move(ours));
  auto future = boost::asio::co_spawn(io, peek_request_head(stream), boost::asio::use_future);
  io.run();
  auto result = future.get();
  if (result) {
    // Nothing was consumed: the head is still there to be read.
    std::string again(result->head_length, '\0');
    boost::asio::read(stream, boost::asio::buffer(again));
    EXPECT_EQ(again, bytes.substr(0, result->head_length));
  }
  return result;
}

TEST(PeekRequestHead, LimitAndEnd) {
  std::string exact = "GET / HTTP/1.1\r\nX-Pad: ";
  exact += std::string(kHeadLimit - exact.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), kHeadLimit);
  const auto accepted = peek(exact + "tail");
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->head_length, kHeadLimit);

  const std::string over = "GET / HTTP/1.1\r\nX-Pad: " + std::string(kHeadLimit, 'p') + "\r\n\r\n";
  EXPECT_EQ(peek(over).error(), "request head exceeds 8192 bytes");
  EXPECT_EQ(peek("", true).error(), "peer closed before sending a request");
}

// ---- The routes, served by the accept loop ---------------------------------------

class Routes : public ::testing::Test {
 protected:
  TestServer server_{listener::Port{0}};
};

TEST_F(Routes, HealthReadyAndNotFound) {
  const std::string health = testing::http_get(server_.port(), "GET /health?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ")) << health;
  EXPECT_NE(health.find("\r\nConnection: close\r\n\r\n{\"status\":\"ok\",\"protocolVersion\":2"), std::string::npos)
      << health;
  EXPECT_NE(health.find(R"("transport":"loopback")"), std::string::npos) << health;

  const std::string ready = testing::http_get(server_.port(), "POST /ready HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(ready.starts_with("HTTP/1.1 200 OK\r\n")) << ready;
  EXPECT_NE(ready.find(R"({"status":"ready")"), std::string::npos) << ready;

  const std::string not_found_reply =
      "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 21\r\nConnection: "
      "close\r\n\r\n{\"status\":\"notFound\"}";
  EXPECT_EQ(testing::http_get(server_.port(), "GET /ws HTTP/1.1\r\n\r\n"), not_found_reply);
  EXPECT_EQ(testing::http_get(server_.port(), "GET /mcp HTTP/1.1\r\nUpgrade: websocket\r\n\r\n"), not_found_reply);
  EXPECT_EQ(testing::http_get(server_.port(), "GET /mcpx HTTP/1.1\r\n\r\n"), not_found_reply);

  server_.shared().retiring.store(true);
  const std::string retiring = testing::http_get(server_.port(), "GET /ready HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(retiring.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << retiring;
  EXPECT_NE(retiring.find(R"({"status":"retiring")"), std::string::npos) << retiring;
}

TEST_F(Routes, OversizeHeadIsRefusedWithoutReply) {
  const std::string reply =
      testing::http_get(server_.port(), "GET /health HTTP/1.1\r\nX-Pad: " + std::string(kHeadLimit, 'p'));
  EXPECT_EQ(reply, "");
}

TEST_F(Routes, McpRequestsGoThroughTheChecksTokenFirst) {
  // No agent has a relay token here: a well-formed request for any agent is
  // refused as unauthorized, never as an unknown agent.
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
  const std::string post =
      "POST /mcp/agent-1 HTTP/1.1\r\nAuthorization: Bearer guess\r\nAccept: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string refused = testing::http_get(server_.port(), post);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n")) << refused;
  EXPECT_TRUE(refused.ends_with("\r\n\r\n{\"error\":\"unauthorized\"}")) << refused;
  EXPECT_TRUE(server_.log().wait_for("browser_mcp_auth outcome=refused reason=badToken"));

  const std::string get = testing::http_get(server_.port(), "GET /mcp/agent-1 HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(get.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << get;
  EXPECT_NE(get.find("\r\nAllow: POST\r\n"), std::string::npos) << get;
}

// ---- The handshake and its bearer check --------------------------------------------

std::string upgrade_request(std::string_view extra_headers, bool with_key = true) {
  std::string req =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\n";
  if (with_key) req += "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  req += extra_headers;
  req += "\r\n";
  return req;
}

TEST_F(Routes, BearerRefusalsGet401AndNoUpgrade) {
  const std::string tok(testing::kToken);
  const std::string refusals[] = {
      "",
      "Authorization: Bearer wrong-token-of-same-len\r\n",
      "Authorization: BEARER " + tok + "\r\n",
      "Authorization: Bearer " + tok.substr(1) + "\r\n",
      "Authorization: Basic " + tok + "\r\n",
      // Only the first Authorization header counts.
      "Authorization: Bearer nope\r\nAuthorization: Bearer " + tok + "\r\n",
  };
  for (const std::string& headers : refusals) {
    EXPECT_EQ(testing::http_get(server_.port(), upgrade_request(headers)),
              "HTTP/1.1 401 Unauthorized\r\n\r\nunauthorized")
        << headers;
  }
  EXPECT_EQ(server_.log().count("WARN corrald.auth_rejected reason=bad_or_missing_bearer"), std::size(refusals));
  EXPECT_EQ(server_.shared().connections.load(), 0u);

  // Not a valid upgrade: no reply at all, and the bearer is not even looked at.
  EXPECT_EQ(testing::http_get(server_.port(), upgrade_request("Authorization: Bearer " + tok + "\r\n", false)), "");
  EXPECT_EQ(testing::http_get(server_.port(), upgrade_request("")), "HTTP/1.1 401 Unauthorized\r\n\r\nunauthorized");
  EXPECT_EQ(server_.log().count("auth_rejected"), std::size(refusals) + 1);

  {
    boost::asio::io_context io;
    auto socket = testing::connect_tcp(io, server_.port());
    const std::string req = upgrade_request("Authorization: bearer  " + tok + "\r\n");
    boost::asio::write(socket, boost::asio::buffer(req));
    std::string reply;
    boost::asio::read_until(socket, boost::asio::dynamic_buffer(reply), "\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << reply;
  }
  EXPECT_TRUE(server_.log().wait_for("INFO corrald.conn_open connections=1 transport=loopback"));
  EXPECT_TRUE(server_.log().wait_for("INFO corrald.conn_close connections=0 live_agents=0"));
}

TEST_F(Routes, ShutdownEndsTheAcceptLoopThroughTheExitPath) {
  EXPECT_EQ(server_.stop(), 1);  // no exit reason was recorded
  const auto lines = server_.log().lines();
  const auto at = [&](std::string_view needle) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(needle) != std::string::npos) return static_cast<long>(i);
    return -1L;
  };
  ASSERT_GE(at("corrald.accept_loop_stop"), 0);
  EXPECT_LT(at("corrald.accept_loop_stop"), at("corrald.exit_unexpected code=1"));
  EXPECT_LT(at("corrald.exit_unexpected code=1"), at("INFO corrald.exit"));
}

TEST_F(Routes, BusyMcpPermitsRefuseTheNextRequestAtOnce) {
  // Each holder holds a permit while the engine waits for a body that never comes.
  boost::asio::io_context io;
  const std::string waiting = "POST /mcp/a HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
  const auto hold = [&] {
    auto socket = testing::connect_tcp(io, server_.port());
    boost::asio::write(socket, boost::asio::buffer(waiting));
    return socket;
  };
  std::vector<boost::asio::ip::tcp::socket> holders;
  for (std::size_t i = 0; i < kMcpPermits; ++i) holders.push_back(hold());
  // Probe until every permit is held. A probe holds a permit too while it is
  // served: a holder whose head the engine took in after a probe's was
  // refused in its place, has that refusal to read, and is replaced.
  std::string refused;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    for (auto& holder : holders) {
      boost::system::error_code ec;
      if (holder.available(ec) != 0 || ec) holder = hold();
    }
    refused = testing::http_get(server_.port(), "POST /mcp/a HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    if (refused == kMcpOverflowReply) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(refused, kMcpOverflowReply);
  // A holder that goes away gives its permit back.
  holders.clear();
  std::string served;
  const auto again = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < again) {
    served = testing::http_get(server_.port(), "GET /mcp/a HTTP/1.1\r\n\r\n");
    if (served != kMcpOverflowReply) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(served.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << served;
}

TEST(SignalTask, NamesEachSignalForTheShutdown) {
  TestServer server(listener::Port{0});
  boost::asio::io_context io;
  std::shared_ptr<Shared> shared(&server.shared(), [](Shared*) {});
  boost::asio::co_spawn(io, signal_task(shared), boost::asio::detached);
  // Runs the task up to its first wait: its listeners are installed then.
  io.poll();
  std::thread runner([&] { io.run(); });
  ::raise(SIGINT);
  EXPECT_TRUE(server.log().wait_for("INFO corrald.signal sig=INT action=retire"));
  ::raise(SIGTERM);
  EXPECT_TRUE(server.log().wait_for("INFO corrald.signal sig=TERM action=exit"));
  io.stop();
  runner.join();
  EXPECT_EQ(server.stop(), 0);  // the first signal recorded its reason
}

}  // namespace
}  // namespace server
