#include "agents-plugin/engine_link/corrald_client/link/link_net.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>

#include "agents-plugin/engine_link/corrald_client/link/listener_owner.hpp"

namespace corrald_client::link_net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

LinkError link_error(std::string_view text, std::string cause = {}) {
  return LinkError{std::string(text), std::move(cause)};
}

// Runs `ioc` until `done` holds or `timeout` passes; false on the time-out.
// The caller's operation is then cancelled by closing the socket, and the
// context is run until its handlers have finished.
template <typename Done>
bool linknet_run_until(asio::io_context& ioc, Socket& socket, std::chrono::milliseconds timeout, Done done) {
  ioc.restart();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      error_code ignored;
      socket.close(ignored);
      ioc.restart();
      ioc.run();
      ioc.restart();
      return false;
    }
    if (ioc.run_one_for(deadline - now) == 0 && ioc.stopped()) ioc.restart();
  }
  ioc.restart();
  return true;
}

std::expected<void, LinkError> linknet_connect(asio::io_context& ioc, Socket& socket, const Endpoint& endpoint,
                                               const LinkOptions& options) {
  if (const auto* local = std::get_if<Endpoint::Local>(&endpoint.where)) {
    const asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), local->port);
    std::optional<error_code> result;
    socket.async_connect(asio::generic::stream_protocol::endpoint(target), [&](error_code ec) { result = ec; });
    if (!linknet_run_until(ioc, socket, options.connect_timeout, [&] { return result.has_value(); })) {
      return std::unexpected(link_error(link_text::kConnect, "timed out"));
    }
    if (*result) {
      error_code ignored;
      socket.close(ignored);
      return std::unexpected(link_error(link_text::kConnect, result->message()));
    }
    // Small frames go out at once; a failure only costs latency.
    const int on = 1;
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return {};
  }
  const auto& remote = std::get<Endpoint::Remote>(endpoint.where);
  error_code ec;
  try {
    const asio::local::stream_protocol::endpoint target(remote.socket_path);
    socket.connect(asio::generic::stream_protocol::endpoint(target), ec);
  } catch (const std::exception& e) {  // a path too long for a socket address
    return std::unexpected(link_error(link_text::kConnect, e.what()));
  }
  if (ec) {
    error_code ignored;
    socket.close(ignored);
    return std::unexpected(link_error(link_text::kConnect, ec.message()));
  }
  return {};
}

}  // namespace

std::string_view handshake_word(const error_code& ec) {
  if (ec == websocket::error::upgrade_declined) return "http";
  if (ec == asio::error::operation_aborted || ec == asio::error::would_block || ec == asio::error::try_again ||
      ec == asio::error::timed_out || ec == beast::error::timeout) {
    return "interrupted";
  }
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == websocket::error::closed) {
    return "connectionClosed";
  }
  if (ec == asio::error::bad_descriptor || ec == asio::error::not_connected) return "alreadyClosed";
  if (ec == beast::http::error::header_limit || ec == beast::http::error::body_limit ||
      ec == beast::http::error::buffer_overflow || ec == websocket::error::buffer_overflow ||
      ec == websocket::error::message_too_big) {
    return "capacity";
  }
  if (&ec.category() == &beast::http::make_error_code(beast::http::error::bad_method).category()) {
    return "httpFormat";
  }
  if (&ec.category() == &websocket::make_error_code(websocket::error::closed).category()) return "protocol";
  return "io";
}

std::string_view link_word(const error_code& ec) {
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) return "capacity";
  if (ec == websocket::error::bad_frame_payload) return "utf8";
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) return "protocol";
  if (ec == asio::error::bad_descriptor || ec == asio::error::not_connected) return "alreadyClosed";
  if (&ec.category() == &websocket::make_error_code(websocket::error::closed).category()) return "protocol";
  return "io";
}

void teardown(beast::role_type role, ReadAheadSocket& socket, error_code& ec) {
  beast::websocket::teardown(role, socket.next_layer(), ec);
}

namespace {

Socket& linknet_socket(Socket& s) { return s; }
Socket& linknet_socket(ReadAheadSocket& s) { return s.next_layer(); }

template <class Stream>
std::expected<std::unique_ptr<Stream>, LinkError> linknet_open(asio::io_context& ioc, const Endpoint& endpoint,
                                                               std::string_view token, const LinkOptions& options) {
  auto ws = std::make_unique<Stream>(ioc);
  Socket& socket = linknet_socket(ws->next_layer());
  if (auto connected = linknet_connect(ioc, socket, endpoint, options); !connected) {
    return std::unexpected(std::move(connected.error()));
  }
  auto close_socket = [&socket] {
    error_code ignored;
    socket.close(ignored);
  };

  std::string host;
  if (const auto* local = std::get_if<Endpoint::Local>(&endpoint.where)) {
    host = fmt::format("127.0.0.1:{}", local->port);
  } else {
    host = "localhost";
  }

  std::string authorization = "Bearer ";
  authorization.append(token);
  if (!is_valid_header_value(authorization)) {
    close_socket();
    return std::unexpected(link_error(link_text::kBadToken));
  }
  // The token goes to nobody but an engine of this user.
  if (auto owned = check_listener_owner(socket.native_handle()); !owned) {
    close_socket();
    return std::unexpected(std::move(owned.error()));
  }

  ws->read_message_max(options.max_message_bytes);
  ws->auto_fragment(false);
  ws->set_option(websocket::stream_base::decorator(
      [authorization = std::move(authorization)](websocket::request_type& req) {
        req.set(beast::http::field::authorization, authorization);
      }));

  websocket::response_type response;
  std::optional<error_code> result;
  ws->async_handshake(response, host, "/ws", [&](error_code ec) { result = ec; });
  if (!linknet_run_until(ioc, socket, options.handshake_timeout, [&] { return result.has_value(); })) {
    return std::unexpected(link_error(fmt::format("{}interrupted", link_text::kHandshakePrefix), "timed out"));
  }
  if (*result) {
    close_socket();
    std::string cause = result->message();
    if (*result == websocket::error::upgrade_declined) cause = fmt::format("status {}", response.result_int());
    return std::unexpected(
        link_error(fmt::format("{}{}", link_text::kHandshakePrefix, handshake_word(*result)), std::move(cause)));
  }
  // The closing handshake gets the same bound: an engine that answers a
  // Close but never ends the connection cannot hold the link open.
  websocket::stream_base::timeout bounds{};
  bounds.handshake_timeout = options.close_timeout;
  bounds.idle_timeout = websocket::stream_base::none();
  bounds.keep_alive_pings = false;
  ws->set_option(bounds);
  return ws;
}

}  // namespace

std::expected<std::unique_ptr<WsStream>, LinkError> open_ws(asio::io_context& ioc, const Endpoint& endpoint,
                                                            std::string_view token, const LinkOptions& options) {
  return linknet_open<WsStream>(ioc, endpoint, token, options);
}

std::expected<std::unique_ptr<LinkWsStream>, LinkError> open_link_ws(asio::io_context& ioc,
                                                                     const Endpoint& endpoint, std::string_view token,
                                                                     const LinkOptions& options) {
  return linknet_open<LinkWsStream>(ioc, endpoint, token, options);
}

}  // namespace corrald_client::link_net
