// Includes Asio. The listening sockets behind listener::Listener, for the
// accept loop (engine/server/accept.cpp) and the listener's own code only.
#pragma once

#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "engine/listener/listener.hpp"

namespace listener {

struct Listener::Impl {
  Kind kind = Kind::tcp;
  std::optional<boost::asio::ip::tcp::acceptor> tcp;                   // set for Kind::tcp
  std::optional<boost::asio::local::stream_protocol::acceptor> local;  // set for Kind::unix_socket
};

}  // namespace listener
