#include "agents-plugin/engine_link/store_hooks/store_conn.hpp"

#include <chrono>
#include <utility>
#include <variant>

#include "agents-plugin/engine_link/corrald_client/link/plain_socket.hpp"

namespace store::client_hooks {

namespace {

namespace eb = engine_backend;

// One WebSocket connection of the store's link over the engine client's
// plain socket, driven by the caller's thread.
class PlainStoreConn final : public eb::StoreConn {
 public:
  explicit PlainStoreConn(corrald_client::PlainSocket socket) : socket_(std::move(socket)) {}

  int fd() const override { return socket_.native_handle(); }

  std::expected<void, std::string> send(const protocol::ClientMsg& msg) override {
    auto sent = corrald_client::send_frame_blocking(socket_, msg);
    if (!sent) return std::unexpected(sent.error().describe());
    return {};
  }

  std::expected<std::optional<protocol::ServerEnvelope>, std::string> read(
      std::chrono::steady_clock::time_point deadline) override {
    return corrald_client::read_server_frame(socket_, deadline);
  }

  bool drain() override { return corrald_client::drain_frames(socket_); }

  void close_frame() override { corrald_client::close_socket(socket_, std::chrono::milliseconds(200)); }

 private:
  corrald_client::PlainSocket socket_;
};

}  // namespace

corrald_client::Endpoint client_endpoint(const eb::EngineAddress& address) {
  if (const auto* remote = std::get_if<eb::EngineAddress::Remote>(&address.at)) {
    return corrald_client::Endpoint::remote(remote->host_id, remote->socket_path);
  }
  return corrald_client::Endpoint::local(std::get<eb::EngineAddress::Local>(address.at).port);
}

eb::EngineAddress store_address(const corrald_client::Endpoint& endpoint) {
  if (const auto* remote = std::get_if<corrald_client::Endpoint::Remote>(&endpoint.where)) {
    return eb::EngineAddress::remote(remote->host_id, remote->socket_path);
  }
  return eb::EngineAddress::local(std::get<corrald_client::Endpoint::Local>(endpoint.where).port);
}

std::expected<std::unique_ptr<eb::StoreConn>, std::string> open_store_conn(const eb::LinkEndpoint& endpoint) {
  corrald_client::LinkOptions options;
  options.max_message_bytes = std::size_t{64} << 20;
  auto socket = corrald_client::open_socket(client_endpoint(endpoint.where), endpoint.token, options);
  if (!socket) return std::unexpected("connectFailed err=" + socket.error().describe());
  auto conn = std::make_unique<PlainStoreConn>(std::move(*socket));
  if (auto sent = conn->send(corrald_client::hello_message({})); !sent)
    return std::unexpected("helloFailed err=" + sent.error());
  return conn;
}

eb::LinkLimits with_opener(eb::LinkLimits limits) {
  if (!limits.open) limits.open = open_store_conn;
  return limits;
}

}  // namespace store::client_hooks
