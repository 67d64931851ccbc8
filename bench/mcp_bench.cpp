// Browser tool calls of eight agents relayed to one window.
//
// BM_mcp_tool_call: the real corrald spawns kAgents fake claudes with the
// browser relay; one window (a WebSocket client whose hello names a run id,
// a label and the browserRelay capability, and which spawned them, so it
// drives them all) answers every `browserCall` with a `browserResult`. One
// client thread per agent posts a JSON-RPC `tools/call` of a browser tool to
// /mcp/<agent> with the agent's token, on a fresh connection each time, and
// reads the answer. One iteration is kCallsPerAgent calls of every agent;
// round_trips_per_second counts the answered calls.
//
// BM_mcp_relay_raw, the baseline: a bare Boost.Beast HTTP server in this
// process, on as many threads as the engine runs, relays each request body
// over one WebSocket to a client that echoes it, and answers the HTTP request
// with what came back. The same bodies, the same client threads, fresh
// connections.
//
// The engine is the corrald of this build tree unless VANTORY_CORRALD_BIN
// names another; the fake is the fake_claude of this build tree.
#include <benchmark/benchmark.h>

#include "brief.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "tests/e2e/harness.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace bj = boost::json;
using namespace asio::experimental::awaitable_operators;

constexpr int kAgents = 8;
constexpr int kCallsPerAgent = 50;  // per iteration
// A read that hears nothing for this long gives up the run.
constexpr std::chrono::seconds kQuiet{30};

// The tool call every client posts, and the page text the window answers
// with (the engine's answer carries it back).
constexpr std::string_view kCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"browser_read","arguments":{}}})";
constexpr std::string_view kPage = "page-ok";

// SkipWithError keeps the pointer: the text must outlive the run.
void skip(benchmark::State& state, std::string why) {
  static thread_local std::string text;
  text = std::move(why);
  state.SkipWithError(text.c_str());
}

// ---- the MCP clients --------------------------------------------------------------

// The HTTP request a client posts for `agent` with `token` as the bearer.
std::string mcp_request(std::string_view agent, std::string_view token) {
  return fmt::format(
      "POST /mcp/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
      "Accept: application/json, text/event-stream\r\nContent-Length: {}\r\n\r\n{}",
      agent, token, kCall.size(), kCall);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One request on a fresh loopback connection to `port`, read until the
// server closes (both answer with "Connection: close", so the server ends the
// connection first and its side keeps the TIME_WAIT, as with a real MCP
// client): nothing when the answer has status 200, its Content-Length worth
// of body and `expect` in it; otherwise a description.
std::optional<std::string> round_trip(std::uint16_t port, std::string_view request, std::string_view expect) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket: " + std::string(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval quiet{static_cast<time_t>(kQuiet.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return "connect: " + std::string(std::strerror(errno));
  if (!write_all(fd, request)) return "write: " + std::string(std::strerror(errno));

  std::string reply;
  char buf[4096];
  std::size_t body_at = std::string::npos;
  std::size_t length = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "read: " + std::string(std::strerror(errno));
    if (n == 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
    if (body_at == std::string::npos) {
      const std::size_t end = reply.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body_at = end + 4;
      std::string head = reply.substr(0, end);
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
      const std::size_t cl = head.find("\r\ncontent-length:");
      if (cl == std::string::npos) return "no Content-Length: " + reply;
      length = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
    }
  }
  if (!reply.starts_with("HTTP/1.1 200 ")) return "answer: " + reply;
  if (body_at == std::string::npos || reply.size() != body_at + length) return "answer of the wrong length: " + reply;
  if (reply.find(expect, body_at) == std::string::npos) return fmt::format("answer without {}: {}", expect, reply);
  return std::nullopt;
}

// kAgents client threads, each posting its own request; every round makes
// each of them do kCallsPerAgent calls, one after the other, and every answer
// must hold `expect`.
class Clients {
 public:
  Clients(std::uint16_t port, std::vector<std::string> requests, std::string expect)
      : port_(port), requests_(std::move(requests)), expect_(std::move(expect)) {
    for (std::size_t i = 0; i < requests_.size(); ++i) threads_.emplace_back([this, i] { work(i); });
  }
  ~Clients() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // One round; a description of the first failure, if any.
  std::optional<std::string> round() {
    std::unique_lock lock(m_);
    ++round_;
    done_ = 0;
    cv_.notify_all();
    done_cv_.wait(lock, [&] { return done_ == threads_.size(); });
    return error_;
  }

  std::uint64_t calls() const { return calls_.load(); }

 private:
  void work(std::size_t i) {
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return stop_ || round_ != seen; });
        if (stop_) return;
        seen = round_;
      }
      std::optional<std::string> failed;
      for (int n = 0; n < kCallsPerAgent && !failed; ++n) {
        failed = round_trip(port_, requests_[i], expect_);
        if (!failed) calls_.fetch_add(1, std::memory_order_relaxed);
      }
      {
        std::lock_guard lock(m_);
        if (failed && !error_) error_ = std::move(failed);
        ++done_;
      }
      done_cv_.notify_one();
    }
  }

  std::uint16_t port_;
  std::vector<std::string> requests_;
  std::string expect_;
  std::vector<std::thread> threads_;
  std::atomic<std::uint64_t> calls_{0};
  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::uint64_t round_ = 0;    // guarded by m_
  std::size_t done_ = 0;       // guarded by m_
  bool stop_ = false;          // guarded by m_
  std::optional<std::string> error_;  // guarded by m_
};

// The measured loop, the same for both servers.
void run_rounds(benchmark::State& state, Clients& clients) {
  const std::uint64_t before = clients.calls();
  for (auto _ : state) {
    if (auto failed = clients.round()) return skip(state, *failed);
  }
  const double calls = static_cast<double>(clients.calls() - before);
  state.counters["round_trips_per_second"] = benchmark::Counter(calls, benchmark::Counter::kIsRate);
  state.SetItemsProcessed(static_cast<std::int64_t>(calls));
}

// ---- the window -------------------------------------------------------------------

using WsStream = websocket::stream<asio::ip::tcp::socket>;

// A synchronous WebSocket to 127.0.0.1:`port` with "Bearer <token>", whose
// reads give up after kQuiet without a byte.
std::optional<WsStream> connect_ws(asio::io_context& io, std::uint16_t port, std::string_view token,
                                   std::string& error) {
  beast::error_code ec;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) {
    error = "connect: " + ec.message();
    return std::nullopt;
  }
  sock.set_option(asio::ip::tcp::no_delay(true), ec);
  timeval quiet{static_cast<time_t>(kQuiet.count()), 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
  WsStream ws(std::move(sock));
  ws.set_option(websocket::stream_base::decorator([auth = "Bearer " + std::string(token)](websocket::request_type& req) {
    req.set(http::field::authorization, auth);
  }));
  ws.handshake(fmt::format("127.0.0.1:{}", port), "/ws", ec);
  if (ec) {
    error = "handshake: " + ec.message();
    return std::nullopt;
  }
  ws.text(true);
  return ws;
}

bool send(WsStream& ws, std::string_view text, std::string& error) {
  beast::error_code ec;
  ws.write(asio::buffer(text), ec);
  if (ec) error = "write: " + ec.message();
  return !ec;
}

// The next text message parsed; nothing (and `error`) when the read fails.
std::optional<bj::object> read_envelope(WsStream& ws, beast::flat_buffer& buf, std::string& error) {
  for (;;) {
    buf.clear();
    beast::error_code ec;
    ws.read(buf, ec);
    if (ec) {
      error = "read: " + ec.message();
      return std::nullopt;
    }
    std::error_code pec;
    bj::value v = bj::parse(std::string_view(static_cast<const char*>(buf.data().data()), buf.size()), pec);
    if (!pec && v.is_object()) return std::move(v.get_object());
  }
}

std::string_view str_at(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

const bj::object* obj_at(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr ? v->if_object() : nullptr;
}

std::string spawn_msg(const e2e::Engine& e) {
  bj::object msg;
  msg["type"] = "spawn";
  msg["argv"] = bj::array{VANTORY_FAKE_CLAUDE, "-p", "--verbose", "--input-format", "stream-json", "--output-format",
                          "stream-json"};
  msg["cwd"] = e.dir().string();
  msg["env"] = bj::object{{"HOME", (e.dir() / "home").string()}};
  msg["wire"] = bj::object{{"kind", "claudeStreamJson"}};
  msg["browserRelay"] = true;
  return bj::serialize(msg);
}

std::string envelope(std::string_view msg, std::optional<std::string_view> agent = std::nullopt) {
  if (!agent) return fmt::format(R"({{"v":2,"msg":{}}})", msg);
  return fmt::format(R"({{"v":2,"agentId":{},"msg":{}}})", bj::serialize(bj::string(*agent)), msg);
}

// Spawns the agents from `ws` (which has said hello) and gives each one's
// relay token, asked of its fake with "mcp-info".
std::optional<std::map<std::string, std::string>> spawn_agents(const e2e::Engine& e, WsStream& ws,
                                                               std::string& error) {
  beast::flat_buffer buf;
  const std::string spawn = spawn_msg(e);
  for (int i = 0; i < kAgents; ++i) {
    const std::string agent = fmt::format("agent-{}", i);
    if (!send(ws, envelope(R"({"type":"subscribe"})", agent), error)) return std::nullopt;
    if (!send(ws, envelope(spawn, agent), error)) return std::nullopt;
  }
  for (int spawned = 0; spawned < kAgents;) {
    auto m = read_envelope(ws, buf, error);
    if (!m) return std::nullopt;
    const bj::object* msg = obj_at(*m, "msg");
    if (msg == nullptr) continue;
    if (str_at(*msg, "type") == "error") {
      error = "spawn: " + bj::serialize(*m);
      return std::nullopt;
    }
    if (str_at(*msg, "type") == "spawned") ++spawned;
  }
  for (int i = 0; i < kAgents; ++i) {
    const std::string agent = fmt::format("agent-{}", i);
    const std::string ask = R"({"type":"userMessage","content":"mcp-info","messageId":"info"})";
    if (!send(ws, envelope(ask, agent), error)) return std::nullopt;
  }
  std::map<std::string, std::string> tokens;
  while (tokens.size() < static_cast<std::size_t>(kAgents)) {
    auto m = read_envelope(ws, buf, error);
    if (!m) return std::nullopt;
    const bj::object* msg = obj_at(*m, "msg");
    if (msg == nullptr || str_at(*msg, "type") != "event") continue;
    const bj::object* payload = obj_at(*msg, "payload");
    if (payload == nullptr || str_at(*payload, "type") != "result") continue;
    std::error_code pec;
    const bj::value report = bj::parse(str_at(*payload, "result"), pec);
    const std::string_view token = !pec && report.is_object() ? str_at(report.get_object(), "token") : "";
    if (token.empty()) {
      error = "mcp-info gave no token: " + bj::serialize(*m);
      return std::nullopt;
    }
    tokens[std::string(str_at(*m, "agentId"))] = std::string(token);
  }
  return tokens;
}

// The window's answering loop on a thread of its own: every browserCall gets
// a browserResult carrying kPage. Ends when the socket is shut down.
class Window {
 public:
  explicit Window(WsStream ws) : ws_(std::move(ws)), fd_(ws_.next_layer().native_handle()) {
    thread_ = std::thread([this] { answer(); });
  }
  ~Window() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }

 private:
  void answer() {
    beast::flat_buffer buf;
    std::string out;
    constexpr std::string_view key = R"("callId":")";
    for (;;) {
      buf.clear();
      beast::error_code ec;
      ws_.read(buf, ec);
      if (ec) return;
      const std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
      if (text.find(R"("type":"browserCall")") == std::string_view::npos) continue;
      const std::size_t at = text.find(key);
      if (at == std::string_view::npos) continue;
      const std::size_t from = at + key.size();
      const std::string_view call_id = text.substr(from, text.find('"', from) - from);
      out = fmt::format(R"({{"v":2,"msg":{{"type":"browserResult","callId":"{}","response":)"
                        R"({{"content":[{{"type":"text","text":"{}"}}]}}}}}})",
                        call_id, kPage);
      ws_.write(asio::buffer(out), ec);
      if (ec) return;
    }
  }

  WsStream ws_;
  int fd_;  // ws_'s socket, shut down from the destructor
  std::thread thread_;
};

void BM_mcp_tool_call(benchmark::State& state) {
  auto engine = e2e::Engine::start({});
  if (!engine) return skip(state, "corrald did not start: " + engine.error());
  e2e::Engine& e = **engine;
  asio::io_context io;
  std::string error;
  auto ws = connect_ws(io, e.endpoint().port, e.token(), error);
  if (!ws) return skip(state, error);
  if (!send(*ws,
            R"({"v":2,"msg":{"type":"hello","protocolVersion":2,"clientRunId":"bench-run","clientLabel":"Bench window",)"
            R"("capabilities":["browserRelay"]}})",
            error))
    return skip(state, error);
  auto tokens = spawn_agents(e, *ws, error);
  if (!tokens) return skip(state, error);
  std::vector<std::string> requests;
  for (const auto& [agent, token] : *tokens) requests.push_back(mcp_request(agent, token));
  {
    Window window(std::move(*ws));
    Clients clients(e.endpoint().port, std::move(requests), std::string(kPage));
    run_rounds(state, clients);
  }
}
BENCHMARK(BM_mcp_tool_call)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench_brief::min_time(3.0));

// ---- the baseline -----------------------------------------------------------------

using Reply = asio::experimental::concurrent_channel<void(beast::error_code, std::string)>;

// The bare relay: HTTP requests on one port, the echoing WebSocket client on
// another. Each body goes out as "<id> <body>" and comes back the same.
class RawRelay {
 public:
  RawRelay()
      : http_(io_, {asio::ip::address_v4::loopback(), 0}), ws_acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {}
  ~RawRelay() {
    io_.stop();
    for (std::thread& t : threads_) t.join();
  }

  std::uint16_t http_port() const { return http_.local_endpoint().port(); }
  std::uint16_t ws_port() const { return ws_acceptor_.local_endpoint().port(); }

  void run() {
    asio::co_spawn(io_, accept_ws(), [](std::exception_ptr) {});
    asio::co_spawn(io_, accept_http(), [](std::exception_ptr) {});
    const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
  }

 private:
  asio::awaitable<void> accept_ws() {
    auto [ec, sock] = co_await ws_acceptor_.async_accept(ws_strand_, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    sock.set_option(asio::ip::tcp::no_delay(true));
    ws_.emplace(std::move(sock));
    auto [hec] = co_await ws_->async_accept(asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    ws_->text(true);
    ws_ready_ = true;
    if (!queue_.empty()) write_next();
    beast::flat_buffer buf;
    for (;;) {
      buf.clear();
      auto [rec, n] = co_await ws_->async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      const std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
      const std::size_t space = text.find(' ');
      if (space == std::string_view::npos) continue;
      const std::uint64_t id = std::strtoull(std::string(text.substr(0, space)).c_str(), nullptr, 10);
      std::shared_ptr<Reply> waiting;
      {
        std::lock_guard lock(m_);
        if (auto it = pending_.find(id); it != pending_.end()) {
          waiting = std::move(it->second);
          pending_.erase(it);
        }
      }
      if (waiting) waiting->try_send(beast::error_code{}, std::string(text.substr(space + 1)));
    }
  }

  // On the WebSocket's strand.
  void write_next() {
    ws_->async_write(asio::buffer(queue_.front()), asio::bind_executor(ws_strand_, [this](beast::error_code ec,
                                                                                           std::size_t) {
                       if (ec) return;
                       queue_.pop_front();
                       if (!queue_.empty()) write_next();
                     }));
  }

  void relay(std::string msg) {
    asio::post(ws_strand_, [this, msg = std::move(msg)]() mutable {
      queue_.push_back(std::move(msg));
      if (ws_ready_ && queue_.size() == 1) write_next();
    });
  }

  asio::awaitable<void> accept_http() {
    for (;;) {
      auto [ec, sock] = co_await http_.async_accept(asio::make_strand(io_), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      sock.set_option(asio::ip::tcp::no_delay(true));
      auto ex = sock.get_executor();
      asio::co_spawn(ex, serve(std::move(sock)), [](std::exception_ptr) {});
    }
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket sock) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(sock, buf, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const std::uint64_t id = next_id_.fetch_add(1);
    auto reply = std::make_shared<Reply>(sock.get_executor(), 1);
    {
      std::lock_guard lock(m_);
      pending_.emplace(id, reply);
    }
    relay(fmt::format("{} {}", id, req.body()));
    asio::steady_timer timer(sock.get_executor(), kQuiet);
    auto got = co_await (reply->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (got.index() != 0) {
      std::lock_guard lock(m_);
      pending_.erase(id);
      co_return;
    }
    auto [rec, body] = std::get<0>(std::move(got));
    http::response<http::string_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(false);
    res.body() = std::move(body);
    res.prepare_payload();
    co_await http::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
    beast::error_code ignored;
    sock.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor http_;
  asio::ip::tcp::acceptor ws_acceptor_;
  asio::strand<asio::io_context::executor_type> ws_strand_ = asio::make_strand(io_);
  std::optional<WsStream> ws_;      // on ws_strand_
  bool ws_ready_ = false;           // on ws_strand_
  std::deque<std::string> queue_;   // on ws_strand_: the front is being written
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex m_;
  std::map<std::uint64_t, std::shared_ptr<Reply>> pending_;  // guarded by m_
  std::vector<std::thread> threads_;
};

// The echoing client of the baseline, on a thread of its own.
class Echo {
 public:
  explicit Echo(WsStream ws) : ws_(std::move(ws)), fd_(ws_.next_layer().native_handle()) {
    thread_ = std::thread([this] {
      beast::flat_buffer buf;
      for (;;) {
        buf.clear();
        beast::error_code ec;
        ws_.read(buf, ec);
        if (ec) return;
        ws_.write(buf.data(), ec);
        if (ec) return;
      }
    });
  }
  ~Echo() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }

 private:
  WsStream ws_;
  int fd_;
  std::thread thread_;
};

void BM_mcp_relay_raw(benchmark::State& state) {
  RawRelay relay;
  relay.run();
  asio::io_context io;
  std::string error;
  auto ws = connect_ws(io, relay.ws_port(), "unused", error);
  if (!ws) return skip(state, error);
  std::vector<std::string> requests;
  for (int i = 0; i < kAgents; ++i)
    requests.push_back(mcp_request(fmt::format("agent-{}", i), "0123456789abcdef0123456789abcdef"));
  {
    Echo echo(std::move(*ws));
    // The answer is the echoed body.
    Clients clients(relay.http_port(), std::move(requests), "browser_read");
    run_rounds(state, clients);
  }
}
BENCHMARK(BM_mcp_relay_raw)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench_brief::min_time(3.0));

}  // namespace

BENCHMARK_MAIN();
