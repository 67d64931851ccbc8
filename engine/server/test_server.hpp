// Test support (includes Asio and Beast): the engine's accept loop serving a
// real listener inside the test process, with its log lines captured, and
// small blocking clients (raw HTTP and WebSocket) with receive deadlines.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "engine/enginelog/enginelog.hpp"
#include "engine/listener/listener.hpp"
#include "engine/server/conn/accept.hpp"
#include "engine/server/lifecycle/shared.hpp"

namespace server::testing {

// Keeps every engine log line written while it is installed.
class CapturedLog : public enginelog::LineSink {
 public:
  bool write_line(std::string_view line) override {
    if (std::getenv("VANTORY_TEST_ECHO_LOG"))
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    }
    changed_.notify_all();
    return true;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t count(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.find(needle) != std::string::npos;
    return n;
  }
  // The first line holding `needle`, waiting up to `timeout` for it.
  std::optional<std::string> wait_for(std::string_view needle,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& line : lines_) {
        if (line.find(needle) != std::string::npos) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

inline constexpr std::string_view kToken = "tok-0123456789abcdef";

// The accept loop on a fresh listener, run by two threads.
class TestServer {
 public:
  explicit TestServer(listener::Listen listen) : log_(std::make_shared<CapturedLog>()) {
    previous_sink_ = enginelog::install(log_);
    auto bound = listener::bind(io_, listen);
    if (!bound) throw std::runtime_error(bound.error().describe());
    port_ = bound->listener.local_port().value_or(0);
    socket_path_ = bound->listener.socket_path().value_or("");
    listener_ = std::make_unique<listener::Listener>(std::move(bound->listener));
    shared_ = std::make_shared<Shared>(
        std::string(kToken), std::nullopt, std::nullopt, [] { return std::optional<std::uint8_t>(50); }, Limits{});
    shared_->io.fill(&io_);
    boost::asio::co_spawn(io_, accept_until_shutdown(*listener_, shared_),
                          [this](std::exception_ptr error, int status) {
                            if (error) status = -1;
                            exit_status_.set_value(status);
                          });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  ~TestServer() {
    stop();
    enginelog::install(previous_sink_);
  }

  // Raises the shutdown wake-up once every client connection has closed, and
  // gives the accept loop's exit status.
  int stop() {
    if (stopped_) return status_;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (shared_->connections.load() != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(shared_->connections.load(), 0u) << "a client connection outlived its test";
    raise_shutdown(*shared_);
    auto future = exit_status_.get_future();
    status_ = future.wait_for(std::chrono::seconds(20)) == std::future_status::ready ? future.get() : -2;
    // A machine-facts refresh resumes on io_ from the blocking pool: io_ must
    // outlive it.
    const auto refresh_until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (shared_->fleet_refresh_running.load() && std::chrono::steady_clock::now() < refresh_until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    io_.stop();
    for (auto& t : threads_) t.join();
    stopped_ = true;
    return status_;
  }

  std::uint16_t port() const { return port_; }
  const std::string& socket_path() const { return socket_path_; }
  Shared& shared() { return *shared_; }
  const CapturedLog& log() const { return *log_; }

 private:
  boost::asio::io_context io_;
  std::shared_ptr<CapturedLog> log_;
  std::shared_ptr<enginelog::LineSink> previous_sink_;
  std::unique_ptr<listener::Listener> listener_;
  std::shared_ptr<Shared> shared_;
  std::promise<int> exit_status_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  std::string socket_path_;
  bool stopped_ = false;
  int status_ = 0;
};

// Gives up a blocking receive after `timeout`, so a broken server fails a test
// instead of hanging it.
inline void set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// A blocking TCP connection to 127.0.0.1:`port`.
inline boost::asio::ip::tcp::socket connect_tcp(boost::asio::io_context& io, std::uint16_t port) {
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::address_v4::loopback(), port});
  set_receive_timeout(socket.native_handle(), std::chrono::seconds(10));
  return socket;
}

// Sends `request` and reads until the server closes the connection.
template <class Socket>
std::string exchange(Socket& socket, std::string_view request) {
  boost::asio::write(socket, boost::asio::buffer(request.data(), request.size()));
  std::string reply;
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
    reply.append(buf, n);
    if (ec) break;
  }
  return reply;
}

inline std::string http_get(std::uint16_t port, std::string_view request) {
  boost::asio::io_context io;
  auto socket = connect_tcp(io, port);
  return exchange(socket, request);
}

// A WebSocket client of the engine, on its TCP port or its unix socket.
class WsClient {
 public:
  using Socket = boost::asio::generic::stream_protocol::socket;

  // Handshakes with `authorization` as the Authorization header (none when empty).
  WsClient(std::uint16_t port, std::string authorization)
      : WsClient(boost::asio::generic::stream_protocol::endpoint(
                     boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port)),
                 std::move(authorization)) {}
  WsClient(const std::string& socket_path, std::string authorization)
      : WsClient(
            boost::asio::generic::stream_protocol::endpoint(boost::asio::local::stream_protocol::endpoint(socket_path)),
            std::move(authorization)) {}

  static std::string bearer() { return "Bearer " + std::string(kToken); }

  void send(std::string_view text) { ws_.write(boost::asio::buffer(text.data(), text.size())); }
  void send_binary(std::string_view bytes) {
    ws_.binary(true);
    ws_.write(boost::asio::buffer(bytes.data(), bytes.size()));
    ws_.text(true);
  }
  // The next message, waiting at most `timeout` (then it throws). The read is
  // asynchronous on the client's own loop: a blocking read with a receive
  // timeout fails with EINTR whenever a signal wakes the thread (a child that
  // exits while its spawn still blocks signals does), and a blocking read
  // without one would hang a test whose server never answers.
  std::string receive(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    boost::beast::flat_buffer buffer;
    std::optional<boost::system::error_code> result;
    ws_.async_read(buffer, [&](boost::system::error_code ec, std::size_t) { result = ec; });
    io_.restart();
    io_.run_for(timeout);
    if (!result) {
      boost::system::error_code ignored;
      ws_.next_layer().cancel(ignored);
      io_.restart();
      io_.run();
      throw std::runtime_error("no message within the receive timeout");
    }
    if (*result) throw boost::system::system_error(*result);
    return boost::beast::buffers_to_string(buffer.data());
  }
  void hello() {
    send(R"({"v":2,"msg":{"type":"hello","protocolVersion":2,"clientLabel":"test"}})");
    const std::string welcome = receive();
    EXPECT_NE(welcome.find(R"("type":"welcome")"), std::string::npos) << welcome;
  }
  void close() {
    boost::system::error_code ec;
    ws_.close(boost::beast::websocket::close_code::normal, ec);
  }
  boost::beast::websocket::stream<Socket>& stream() { return ws_; }

 private:
  WsClient(const boost::asio::generic::stream_protocol::endpoint& endpoint, std::string authorization) : ws_(io_) {
    auto& socket = ws_.next_layer();
    socket.connect(endpoint);
    set_receive_timeout(socket.native_handle(), std::chrono::seconds(10));
    ws_.set_option(
        boost::beast::websocket::stream_base::decorator([authorization](boost::beast::websocket::request_type& req) {
          if (!authorization.empty()) req.set(boost::beast::http::field::authorization, authorization);
        }));
    ws_.handshake("localhost", "/ws");
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<Socket> ws_;
};

}  // namespace server::testing
