// Round trips over one loopback WebSocket: ping → pong against the real
// corrald (BM_engine_ping), and the same frames against a minimal Boost.Beast
// echo server in this process (BM_beast_echo), the baseline the engine is
// measured against. The engine is the corrald of this build tree unless
// VANTORY_CORRALD_BIN names another.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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

}  // namespace

BENCHMARK_MAIN();
