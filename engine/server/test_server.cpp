// Bodies of the test server and its clients (test_server.hpp), compiled once for
// every test program that uses them.
#include "engine/server/test_server.hpp"

#include "engine/build/build_info.hpp"

namespace server::testing {

TestServer::TestServer(listener::Listen listen) : log_(std::make_shared<CapturedLog>()) {
  // The engine digests its executable at start-up, before it serves; left to
  // the first hello, the digest of a sanitizer-built test program (hundreds of
  // MB) would hold that reply on an io thread past a client's receive deadline.
  (void)protocol::engine_build_id();
  // Installed before the bind and the accept loop, so log lines from both are captured; the
  // earlier sink is kept for the destructor to put back.
  previous_sink_ = enginelog::install(log_);
  auto bound = listener::bind(io_, listen);
  if (!bound) throw std::runtime_error(bound.error().describe());
  // A listener without a TCP port leaves 0 here, and one without a unix socket leaves an empty
  // path below.
  port_ = bound->listener.local_port().value_or(0);
  socket_path_ = bound->listener.socket_path().value_or("");
  listener_ = std::make_unique<listener::Listener>(std::move(bound->listener));
  shared_ = std::make_shared<Shared>(
      std::string(kToken), std::nullopt, std::nullopt, [] { return std::optional<std::uint8_t>(50); }, Limits{});
  // Shared gets a raw pointer to io_. As the first member, io_ is destroyed last, after shared_
  // and listener_.
  shared_->io.fill(&io_);
  boost::asio::co_spawn(io_, accept_until_shutdown(*listener_, shared_),
                        [this](std::exception_ptr error, int status) {
                          // An exception that escapes the accept loop becomes status -1, so stop()
                          // still receives a value instead of waiting out its limit.
                          if (error) status = -1;
                          exit_status_.set_value(status);
                        });
  // Started after co_spawn, since run() returns at once on a context without work. Handlers may
  // run on either thread.
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

// Stops first, so lines logged during shutdown still reach the captured log, and the threads are
// joined before the members they use go away.
TestServer::~TestServer() {
  stop();
  enginelog::install(previous_sink_);
}

int TestServer::stop() {
  // Makes a second call harmless, such as the destructor's after a test's own stop(): a promise
  // hands out its future only once, and a second get_future would throw.
  if (stopped_) return status_;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls every 5 ms for up to 20 s, so tests must close their clients before stopping. A
  // connection still open after that fails the test, but the shutdown goes on.
  while (shared_->connections.load() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(shared_->connections.load(), 0u) << "a client connection outlived its test";
  raise_shutdown(*shared_);
  auto future = exit_status_.get_future();
  // -2 means the accept loop did not finish within 20 s, as distinct from -1 for an exception.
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

boost::asio::ip::tcp::socket connect_tcp(boost::asio::io_context& io, std::uint16_t port) {
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::address_v4::loopback(), port});
  set_receive_timeout(socket.native_handle(), std::chrono::seconds(10));
  return socket;
}

std::string http_get(std::uint16_t port, std::string_view request) {
  // The context is never run; it only backs the socket, whose calls are all synchronous.
  boost::asio::io_context io;
  auto socket = connect_tcp(io, port);
  return exchange(socket, request);
}

WsClient::WsClient(const boost::asio::generic::stream_protocol::endpoint& endpoint, std::string authorization)
    : ws_(io_) {
  auto& socket = ws_.next_layer();
  socket.connect(endpoint);
  set_receive_timeout(socket.native_handle(), std::chrono::seconds(10));
  // The decorator edits the upgrade request while the handshake builds it, so it has to be set
  // before handshake().
  ws_.set_option(
      boost::beast::websocket::stream_base::decorator([authorization](boost::beast::websocket::request_type& req) {
        if (!authorization.empty()) req.set(boost::beast::http::field::authorization, authorization);
      }));
  ws_.handshake("localhost", "/ws");
}

WsClient::~WsClient() = default;

void WsClient::send(std::string_view text) { ws_.write(boost::asio::buffer(text.data(), text.size())); }

void WsClient::send_binary(std::string_view bytes) {
  // The message type is a sticky stream setting: without the return to text afterwards, the next
  // send() would go out as a binary frame.
  ws_.binary(true);
  ws_.write(boost::asio::buffer(bytes.data(), bytes.size()));
  ws_.text(true);
}

// Runs the client's loop on the calling thread; run_for returns early once the read completes, as
// no other work is left. A read error, including the peer's close, is thrown as a system_error.
std::string WsClient::receive(std::chrono::milliseconds timeout) {
  boost::beast::flat_buffer buffer;
  std::optional<boost::system::error_code> result;
  ws_.async_read(buffer, [&](boost::system::error_code ec, std::size_t) { result = ec; });
  // Clears the stopped state left by the previous receive; without it run_for would return
  // immediately.
  io_.restart();
  io_.run_for(timeout);
  if (!result) {
    boost::system::error_code ignored;
    // The pending read refers to the local `buffer` and `result`. Cancelling it and running the
    // loop until its handler has finished keeps it from touching them after the throw.
    ws_.next_layer().cancel(ignored);
    io_.restart();
    io_.run();
    throw std::runtime_error("no message within the receive timeout");
  }
  if (*result) throw boost::system::system_error(*result);
  return boost::beast::buffers_to_string(buffer.data());
}

void WsClient::hello() {
  send(R"({"v":2,"msg":{"type":"hello","protocolVersion":2,"clientLabel":"test"}})");
  const std::string welcome = receive();
  EXPECT_NE(welcome.find(R"("type":"welcome")"), std::string::npos) << welcome;
}

void WsClient::close() {
  // The error is dropped, so closing a connection the server has already ended does not throw.
  boost::system::error_code ec;
  ws_.close(boost::beast::websocket::close_code::normal, ec);
}

}  // namespace server::testing
