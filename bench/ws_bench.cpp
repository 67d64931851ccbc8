// Round trips over one loopback WebSocket: ping → pong against the real
// corrald (BM_engine_ping), and the same frames against a minimal Boost.Beast
// echo server in this process (BM_beast_echo), the baseline the engine is
// measured against. BM_beast_async_echo serves the echo the way the engine
// serves a connection (an io_context on as many threads as the engine runs,
// the connection on a strand, coroutines): what the engine's threading costs
// before any work of its own. The engine is the corrald of this build tree
// unless VANTORY_CORRALD_BIN names another. Every server sets TCP_NODELAY on
// the accepted socket, as the engine does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "tests/e2e/harness.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr std::string_view kPing = R"({"v":2,"msg":{"type":"ping"}})";

// SkipWithError keeps the pointer: the text must outlive the run.
void skip(benchmark::State& state, std::string why) {
  static thread_local std::string text;
  text = std::move(why);
  state.SkipWithError(text.c_str());
}

// The measured loop, the same for both servers: one text frame out, one in.
void round_trips(benchmark::State& state, e2e::WsClient& ws, std::string_view expect) {
  for (auto _ : state) {
    if (auto w = ws.send_text(kPing); !w) return skip(state, "send: " + w.error());
    auto r = ws.read_text();
    if (!r) return skip(state, "read: " + r.error());
    if (*r != expect) return skip(state, "unexpected reply: " + *r);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_engine_ping(benchmark::State& state) {
  auto engine = e2e::Engine::start({});
  if (!engine) return skip(state, "corrald did not start: " + engine.error());
  auto ws = e2e::WsClient::connect((*engine)->endpoint(), (*engine)->token());
  if (!ws) return skip(state, "connect: " + ws.error());
  if (auto w = ws->hello(); !w) return skip(state, "hello: " + w.error());
  round_trips(state, *ws, R"({"v":2,"msg":{"type":"pong"}})");
}
BENCHMARK(BM_engine_ping)->UseRealTime();

// One connection, synchronous: accept, upgrade, echo every message until the
// peer goes away.
class EchoServer {
 public:
  EchoServer() : acceptor_(ioc_, {asio::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  // The client has gone by now; a connection of our own releases an accept
  // that never got one.
  ~EchoServer() {
    asio::io_context io;
    asio::ip::tcp::socket nudge(io);
    beast::error_code ig;
    nudge.connect({asio::ip::address_v4::loopback(), port()}, ig);
    nudge.close(ig);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void serve() {
    beast::error_code ec;
    asio::ip::tcp::socket sock(ioc_);
    acceptor_.accept(sock, ec);
    if (ec) return;
    sock.set_option(asio::ip::tcp::no_delay(true), ec);
    websocket::stream<asio::ip::tcp::socket> ws(std::move(sock));
    ws.accept(ec);
    beast::flat_buffer buf;
    while (!ec) {
      buf.clear();
      ws.read(buf, ec);
      if (ec) break;
      ws.text(ws.got_text());
      ws.write(buf.data(), ec);
    }
  }

  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

void BM_beast_echo(benchmark::State& state) {
  auto server = std::make_unique<EchoServer>();
  e2e::Endpoint ep;
  ep.port = server->port();
  auto ws = e2e::WsClient::connect(ep, "unused");
  if (!ws) return skip(state, "connect: " + ws.error());
  round_trips(state, *ws, kPing);
  ws->close();
}
BENCHMARK(BM_beast_echo)->UseRealTime();

// One connection served by a coroutine on a strand of an io_context that runs
// on the engine's number of io threads.
class AsyncEchoServer {
 public:
  AsyncEchoServer() : acceptor_(strand_, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(strand_, serve(), [](std::exception_ptr) {});
    const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workers; ++i) pool_.emplace_back([this] { ioc_.run(); });
  }
  // The client has gone by now, so the session ends; an accept that never got
  // a connection is called off.
  ~AsyncEchoServer() {
    asio::post(strand_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
    });
    for (std::thread& t : pool_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> serve() {
    auto [ec, sock] = co_await acceptor_.async_accept(asio::make_strand(ioc_), asio::as_tuple(asio::use_awaitable));
    beast::error_code ignored;
    acceptor_.close(ignored);
    if (ec) co_return;
    sock.set_option(asio::ip::tcp::no_delay(true), ec);
    asio::co_spawn(sock.get_executor(), session(std::move(sock)), [](std::exception_ptr) {});
  }

  static asio::awaitable<void> session(asio::ip::tcp::socket sock) {
    websocket::stream<asio::ip::tcp::socket> ws(std::move(sock));
    auto [ec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    ws.auto_fragment(false);
    beast::flat_buffer buf;
    while (!ec) {
      buf.clear();
      auto [read_ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (read_ec) break;
      ws.text(ws.got_text());
      auto [write_ec, m] = co_await ws.async_write(buf.data(), asio::as_tuple(asio::use_awaitable));
      (void)m;
      ec = write_ec;
    }
  }

  asio::io_context ioc_;
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(ioc_);  // the acceptor's
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> pool_;
};

void BM_beast_async_echo(benchmark::State& state) {
  auto server = std::make_unique<AsyncEchoServer>();
  e2e::Endpoint ep;
  ep.port = server->port();
  auto ws = e2e::WsClient::connect(ep, "unused");
  if (!ws) return skip(state, "connect: " + ws.error());
  round_trips(state, *ws, kPing);
  ws->close();
}
BENCHMARK(BM_beast_async_echo)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
