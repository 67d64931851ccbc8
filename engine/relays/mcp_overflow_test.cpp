// The admission gate of the MCP route, in a program of its own: the refusal
// total is process-wide, and this test counts it from zero.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/relays/relay_state.hpp"
#include "engine/server/conn/http.hpp"
#include "engine/server/test_server.hpp"
#include "names/names.hpp"

namespace {

TEST(McpOverflow, RefusalsGetTheBare503AndAreLoggedOnTheFirstAndEveryHundredth) {
  {
    std::lock_guard lock(vantory_names::env::environment_lock());
    ::setenv("VANTORY_CORRALD_MCP_REQUEST_DEADLINE_MS", "60000", 1);
  }
  server::testing::TestServer server(listener::Port{0});
  // Each holder keeps a permit while the engine waits for a body that never comes.
  boost::asio::io_context io;
  const std::string waiting = "POST /mcp/a HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
  const auto hold = [&] {
    auto socket = server::testing::connect_tcp(io, server.port());
    boost::asio::write(socket, boost::asio::buffer(waiting));
    return socket;
  };
  std::vector<boost::asio::ip::tcp::socket> holders;
  for (std::size_t i = 0; i < browser_relay::kPermits; ++i) holders.push_back(hold());

  const std::string probe = "POST /mcp/a HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
  std::size_t refused = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (refused < 101 && std::chrono::steady_clock::now() < until) {
    // A holder whose head the engine took in after a probe's was refused in
    // its place: it has that refusal to read, and is replaced.
    for (auto& holder : holders) {
      boost::system::error_code ec;
      if (holder.available(ec) != 0 || ec) {
        ++refused;
        holder = hold();
      }
    }
    const std::string reply = server::testing::http_get(server.port(), probe);
    if (reply == server::kMcpOverflowReply) {
      ++refused;
    } else {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 ")) << reply;
    }
  }
  ASSERT_GE(refused, 101u);
  std::vector<std::string> overflow;
  for (const std::string& line : server.log().lines())
    if (line.find("corrald.browser_mcp_overflow") != std::string::npos) overflow.push_back(line);
  ASSERT_EQ(overflow.size(), 2u);
  EXPECT_NE(overflow[0].find(" WARN corrald.browser_mcp_overflow dropped_total=1"), std::string::npos);
  EXPECT_TRUE(overflow[0].ends_with("dropped_total=1")) << overflow[0];
  EXPECT_TRUE(overflow[1].ends_with(" WARN corrald.browser_mcp_overflow dropped_total=100")) << overflow[1];
  holders.clear();
  {
    std::lock_guard lock(vantory_names::env::environment_lock());
    ::unsetenv("VANTORY_CORRALD_MCP_REQUEST_DEADLINE_MS");
  }
}

}  // namespace
