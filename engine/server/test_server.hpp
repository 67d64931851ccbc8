// Test support (includes Asio and Beast): the engine's accept loop serving a
// real listener inside the test process, with its log lines captured, and
// small blocking clients (raw HTTP and WebSocket) with receive deadlines.
// The bodies are in test_server.cpp (vantory_server_testing), compiled once.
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
#include "engine/server/serve/accept.hpp"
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
  explicit TestServer(listener::Listen listen);
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  ~TestServer();

  // Raises the shutdown wake-up once every client connection has closed, and
  // gives the accept loop's exit status.
  int stop();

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
boost::asio::ip::tcp::socket connect_tcp(boost::asio::io_context& io, std::uint16_t port);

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

std::string http_get(std::uint16_t port, std::string_view request);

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

  ~WsClient();

  void send(std::string_view text);
  void send_binary(std::string_view bytes);
  // The next message, waiting at most `timeout` (then it throws). The read is
  // asynchronous on the client's own loop: a blocking read with a receive
  // timeout fails with EINTR whenever a signal wakes the thread (a child that
  // exits while its spawn still blocks signals does), and a blocking read
  // without one would hang a test whose server never answers.
  std::string receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void hello();
  void close();
  boost::beast::websocket::stream<Socket>& stream() { return ws_; }

 private:
  WsClient(const boost::asio::generic::stream_protocol::endpoint& endpoint, std::string authorization);

  boost::asio::io_context io_;
  boost::beast::websocket::stream<Socket> ws_;
};

}  // namespace server::testing
