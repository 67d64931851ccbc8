// The browser MCP server's connection worker: one JSON-RPC notification per
// fresh loopback connection, read, admitted (token, origin, accept, version,
// JSON) and answered 202 by serve_connection on eight workers accepting on
// one listening socket (BM_mcp_serve), against a bare Beast HTTP server on
// eight threads giving the same 202 to the same requests without any check
// (BM_beast_http). 64 clients in both. The goal: serve_connection keeps at
// least 0.7 of the bare server's requests per second. A request not answered
// 202 errs the benchmark: a refusal is no measurement of the admission.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "brief.hpp"
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "agents-plugin/agent_browser/browser_mcp/server.hpp"

namespace {

namespace bm = browser_mcp;
namespace bs = browser_mcp::server;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

constexpr int kServerThreads = 8;
constexpr int kClients = 64;
const std::string kToken = "bench-token-0123456789abcdef";
const std::string kBody = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

std::string request_bytes() {
  return "POST /mcp/a1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
         "\r\nAccept: application/json, text/event-stream\r\nContent-Type: application/json\r\n"
         "Mcp-Protocol-Version: 2025-06-18\r\nContent-Length: " +
         std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
}

// One request over a fresh connection: none when it was answered 202, else
// what went wrong (the answer's status line).
std::optional<std::string> one_request(std::uint16_t port, const std::string& bytes) {
  bs::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return "connect failed";
  if (::send(s.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
    return "send failed";
  std::string out;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.starts_with("HTTP/1.1 202 ")) return std::nullopt;
  if (out.empty()) return "closed without an answer";
  return "answered " + out.substr(0, out.find("\r\n"));
}

std::uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// serve_connection on eight workers, each accepting on the shared socket.
struct McpServer {
  McpServer() {
    tokens->note_spawn_token("a1", kToken);
    tokens->adopt_spawn_token("a1", false, std::nullopt);
    endpoint.tokens = tokens;
    auto bound = bs::bind_loopback(0);
    if (!bound) std::abort();
    listener = std::move(*bound);
    port = bound_port(listener.fd());
    for (int i = 0; i < kServerThreads; ++i) {
      std::thread([this] {
        for (;;) {
          const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
          if (fd >= 0) bm::serve_connection(endpoint, bs::Socket(fd));
        }
      }).detach();
    }
  }
  std::shared_ptr<bm::TokenTables> tokens = std::make_shared<bm::TokenTables>();
  bm::McpEndpoint endpoint;
  bs::Socket listener;
  std::uint16_t port = 0;
};

// A bare Beast server: read the request, answer 202 with no body, close.
struct BeastServer {
  BeastServer() : acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    acceptor.listen(128);
    port = acceptor.local_endpoint().port();
    for (int i = 0; i < kServerThreads; ++i) {
      std::thread([this] {
        for (;;) {
          boost::system::error_code ec;
          tcp::socket socket(io);
          acceptor.accept(socket, ec);
          if (ec) continue;
          boost::beast::flat_buffer buffer;
          http::request<http::string_body> req;
          http::read(socket, buffer, req, ec);
          if (ec) continue;
          http::response<http::empty_body> res{http::status::accepted, 11};
          res.set(http::field::content_length, "0");
          res.set(http::field::connection, "close");
          http::write(socket, res, ec);
          socket.shutdown(tcp::socket::shutdown_send, ec);
        }
      }).detach();
    }
  }
  boost::asio::io_context io;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
};

template <class Server>
void run_clients(benchmark::State& state) {
  static Server* server = new Server();  // lives as long as the process, its threads with it
  const std::string bytes = request_bytes();
  for (auto _ : state) {
    if (const std::optional<std::string> failed = one_request(server->port, bytes)) {
      state.SkipWithError(("a request was not admitted: " + *failed).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_mcp_serve(benchmark::State& state) { run_clients<McpServer>(state); }
void BM_beast_http(benchmark::State& state) { run_clients<BeastServer>(state); }

BENCHMARK(BM_mcp_serve)->Threads(kClients)->MinTime(bench_brief::min_time(2.0))->UseRealTime();
BENCHMARK(BM_beast_http)->Threads(kClients)->MinTime(bench_brief::min_time(2.0))->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
