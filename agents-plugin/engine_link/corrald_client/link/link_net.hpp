// Includes Asio and Beast: include only from the link's own .cpp files.
// The streams the link forms use (Beast's WebSocket client over a generic
// stream socket, so TCP and unix sockets are one type; the threaded link's
// with a read-ahead layer between) and the steps they share: connecting with
// its deadline, the owner and token checks, and the client handshake.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "agents-plugin/engine_link/corrald_client/link/link.hpp"

namespace corrald_client::link_net {

using Socket = boost::asio::generic::stream_protocol::socket;
using WsStream = boost::beast::websocket::stream<Socket>;

// The socket under the threaded link's WebSocket stream, reading ahead: one
// system call takes up to 256 KiB, and the stream's later reads are served
// from those bytes, so a burst of small messages costs one read per buffer
// rather than one or two per message (the stream itself reads 1.5 KiB at a
// time). With `complete_inline` set, a read served from the buffer completes
// before `async_read_some` returns (up to a small nesting depth), so the link
// can take every message already received in one pass without going back to
// the reactor; the owner must then be ready for its handler to run inside the
// call. Otherwise such a read is posted, as Asio's own immediate completions
// are. Not thread-safe:
// one thread drives it, as it drives the stream.
class ReadAheadSocket {
 public:
  using executor_type = Socket::executor_type;
  using next_layer_type = Socket;
  static constexpr std::size_t kReadAhead = std::size_t{256} << 10;

  explicit ReadAheadSocket(boost::asio::io_context& ioc) : socket_(ioc) {}
  ReadAheadSocket(const ReadAheadSocket&) = delete;
  ReadAheadSocket& operator=(const ReadAheadSocket&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  Socket& next_layer() noexcept { return socket_; }

  // The socket's own calls that the link makes.
  void close(boost::system::error_code& ec) { socket_.close(ec); }
  void cancel(boost::system::error_code& ec) { socket_.cancel(ec); }
  void shutdown(boost::asio::socket_base::shutdown_type what, boost::system::error_code& ec) {
    socket_.shutdown(what, ec);
  }
  int native_handle() { return socket_.native_handle(); }
  bool is_open() const { return socket_.is_open(); }

  void complete_inline(bool on) { inline_ = on; }
  // Bytes received and not yet handed to the stream.
  std::size_t buffered() const { return ahead_.size(); }

  template <class MutableBuffers, class ReadToken>
  auto async_read_some(const MutableBuffers& buffers, ReadToken&& token) {
    return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        [this](auto&& handler, const MutableBuffers& b) { this->start_read(std::forward<decltype(handler)>(handler), b); },
        token, buffers);
  }

  template <class ConstBuffers, class WriteToken>
  auto async_write_some(const ConstBuffers& buffers, WriteToken&& token) {
    return socket_.async_write_some(buffers, std::forward<WriteToken>(token));
  }

  // Completes a read that waited for the socket: the bytes go to the buffer,
  // then as many as fit to the caller's buffers.
  template <class Handler, class MutableBuffers>
  struct Fill {
    ReadAheadSocket* self;
    MutableBuffers buffers;
    Handler handler;

    void operator()(boost::system::error_code ec, std::size_t n) {
      self->ahead_.commit(n);
      std::size_t copied = 0;
      if (self->ahead_.size() > 0) {
        copied = boost::asio::buffer_copy(buffers, self->ahead_.data());
        self->ahead_.consume(copied);
        ec = {};  // the bytes first; a failure shows again on the next read
      }
      std::move(handler)(ec, copied);
    }
  };

 private:
  template <class Handler, class MutableBuffers>
  void start_read(Handler&& handler, const MutableBuffers& buffers) {
    using H = std::decay_t<Handler>;
    const std::size_t wanted = boost::asio::buffer_size(buffers);
    if (ahead_.size() > 0 || wanted == 0) {
      const std::size_t n = boost::asio::buffer_copy(buffers, ahead_.data());
      ahead_.consume(n);
      // Bounded nesting: a run of tiny frames cannot grow the stack without end.
      if (inline_ && inline_depth_ < kMaxInlineDepth) {
        H h(std::forward<Handler>(handler));
        ++inline_depth_;
        struct Unnest {
          int& depth;
          ~Unnest() { --depth; }
        } unnest{inline_depth_};
        std::move(h)(boost::system::error_code{}, n);
        return;
      }
      boost::asio::post(socket_.get_executor(),
                        boost::beast::bind_front_handler(std::forward<Handler>(handler), boost::system::error_code{}, n));
      return;
    }
    if (wanted >= kReadAhead) {  // a large payload goes straight to the caller's buffers
      socket_.async_read_some(buffers, std::forward<Handler>(handler));
      return;
    }
    socket_.async_read_some(ahead_.prepare(kReadAhead),
                            Fill<H, MutableBuffers>{this, buffers, H(std::forward<Handler>(handler))});
  }

  static constexpr int kMaxInlineDepth = 16;

  Socket socket_;
  boost::beast::flat_buffer ahead_;  // received, not yet read by the stream
  bool inline_ = false;
  int inline_depth_ = 0;  // completions now running inside an async_read_some
};

// The closing handshake ends on the socket itself; bytes read ahead are dropped.
void teardown(boost::beast::role_type role, ReadAheadSocket& socket, boost::system::error_code& ec);
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, ReadAheadSocket& socket, TeardownHandler&& handler) {
  boost::beast::websocket::async_teardown(role, socket.next_layer(), std::forward<TeardownHandler>(handler));
}

// The threaded link's stream.
using LinkWsStream = boost::beast::websocket::stream<ReadAheadSocket>;

// Opens the WebSocket: connect (TCP within the connect deadline, unix
// blocking), TCP no-delay, the listener owner check, the bearer check, the
// handshake within the handshake deadline. Runs `ioc` on the calling thread;
// `ioc` is left restarted and without work. Every failure closes the socket.
std::expected<std::unique_ptr<WsStream>, LinkError> open_ws(boost::asio::io_context& ioc, const Endpoint& endpoint,
                                                            std::string_view token, const LinkOptions& options);
// The same for the threaded link's read-ahead stream.
std::expected<std::unique_ptr<LinkWsStream>, LinkError> open_link_ws(boost::asio::io_context& ioc,
                                                                     const Endpoint& endpoint, std::string_view token,
                                                                     const LinkOptions& options);

// The word of a failed handshake (the table of the opening handshake).
std::string_view handshake_word(const boost::system::error_code& ec);
// The word of a failed read or write on an open link.
std::string_view link_word(const boost::system::error_code& ec);

}  // namespace corrald_client::link_net

// A read completed through the buffer keeps the caller's executor and allocator.
template <template <class, class> class Associator, class Handler, class MutableBuffers, class DefaultCandidate>
struct boost::asio::associator<Associator, corrald_client::link_net::ReadAheadSocket::Fill<Handler, MutableBuffers>,
                               DefaultCandidate> : Associator<Handler, DefaultCandidate> {
  using Fill = corrald_client::link_net::ReadAheadSocket::Fill<Handler, MutableBuffers>;
  static typename Associator<Handler, DefaultCandidate>::type get(const Fill& f) noexcept {
    return Associator<Handler, DefaultCandidate>::get(f.handler);
  }
  static decltype(auto) get(const Fill& f, const DefaultCandidate& c) noexcept {
    return Associator<Handler, DefaultCandidate>::get(f.handler, c);
  }
};
