/*
 * Runs a WebSocket connection entirely on the caller's thread. Send, read and close each start an
 * asynchronous operation, then run the connection's own io_context until the completion handler
 * has stored its result or a deadline passes. They share that context, so a message that arrives
 * during a send completes the pending read, and its result waits in the shared state for the next
 * read call. Once an error, a timed-out send or a close clears the open flag, later sends fail at
 * once.
 */
#include "agents-plugin/engine_link/corrald_client/link/plain_socket.hpp"

#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include "agents-plugin/engine_link/corrald_client/link/link_net.hpp"
#include "engine/protocol/write_client_msg.hpp"

namespace corrald_client {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
}  // namespace

struct PlainSocket::Impl {
  asio::io_context ioc{1};  // run only by the caller's thread, while it calls in
  std::unique_ptr<link_net::WsStream> ws;
  LinkOptions options;
  std::chrono::milliseconds poll{15};
  bool open = true;

  // The one read in flight; it stays pending across polls until a whole
  // message (or an error) has arrived.
  beast::flat_buffer buffer;
  // Together with read_result this gives three states: idle (false, empty), in flight (true,
  // empty) and finished but not yet taken (false, set). start_read acts only in the idle state.
  bool read_pending = false;
  std::optional<error_code> read_result;  // set when the read has finished
  bool read_text = false;

  // Members are destroyed in reverse order, so the buffer would go before the stream and the
  // context. Closing the descriptor makes a pending read complete with an error, and its handler
  // must run while the Impl it points to is whole.
  ~Impl() {
    if (ws) {
      error_code ignored;
      ws->next_layer().close(ignored);
      ioc.restart();
      ioc.poll();  // lets the cancelled read finish while its buffer still exists
    }
  }

  // Runs handlers until `done` holds or `deadline` passes.
  template <typename Done>
  bool run_until(std::chrono::steady_clock::time_point deadline, Done done) {
    // A context that ran out of work stays stopped and would return at once from the next run, so
    // each wait begins with a restart.
    ioc.restart();
    while (!done()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      // run_one_for gives 0 both when time runs out and when no work is left; only the second also
      // sets stopped. In that case one more poll_one picks up a handler that became ready, and if
      // there is none, waiting out the deadline would be pointless.
      if (ioc.run_one_for(deadline - now) == 0 && ioc.stopped()) {
        if (done()) break;
        ioc.restart();
        if (ioc.poll_one() == 0 && !done()) return false;  // nothing left that could finish it
      }
    }
    return true;
  }

  void start_read() {
    // Beast allows one read at a time, and an untaken result still owns the bytes in the buffer,
    // so a new read must wait for both.
    if (read_pending || read_result) return;
    read_pending = true;
    // The handler keeps a raw pointer to the Impl. Moving a PlainSocket moves only the unique_ptr,
    // so that address stays valid while a read is pending.
    ws->async_read(buffer, [this](error_code ec, std::size_t) {
      read_pending = false;
      read_result = ec;
      read_text = ws->got_text();
    });
  }
};

PlainSocket::PlainSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PlainSocket::~PlainSocket() = default;
PlainSocket::PlainSocket(PlainSocket&&) noexcept = default;
PlainSocket& PlainSocket::operator=(PlainSocket&&) noexcept = default;

void PlainSocket::set_poll_timeout(std::chrono::milliseconds timeout) { impl_->poll = timeout; }
bool PlainSocket::is_open() const { return impl_ && impl_->open; }
int PlainSocket::native_handle() const {
  return impl_ && impl_->ws ? impl_->ws->next_layer().native_handle() : -1;
}

std::expected<PlainSocket, LinkError> open_socket(const Endpoint& endpoint, std::string_view token) {
  return open_socket(endpoint, token, LinkOptions{});
}

std::expected<PlainSocket, LinkError> open_socket(const Endpoint& endpoint, std::string_view token,
                                                  const LinkOptions& options) {
  auto impl = std::make_unique<PlainSocket::Impl>();
  impl->options = options;
  // The stream must be bound to the Impl's own context, because that is the one run_until drives.
  auto ws = link_net::open_ws(impl->ioc, endpoint, token, options);
  if (!ws) return std::unexpected(std::move(ws.error()));
  impl->ws = std::move(*ws);
  return PlainSocket(std::move(impl));
}

std::expected<void, LinkError> send_frame_blocking(PlainSocket& socket, const protocol::ClientMsg& msg) {
  // Encoding comes first, so a message that cannot be encoded touches nothing and leaves the
  // socket usable.
  auto encoded = protocol::encode_client_envelope(2, std::nullopt, msg);
  if (!encoded) return std::unexpected(LinkError{std::string(link_text::kEncode), encoded.error().description});
  auto& s = socket.impl();
  if (!s.open || !s.ws->is_open()) return std::unexpected(LinkError{std::string(link_text::kSend), "closed"});
  std::optional<error_code> written;
  s.ws->text(true);
  s.ws->async_write(asio::buffer(*encoded), [&](error_code ec, std::size_t) { written = ec; });
  const auto deadline = std::chrono::steady_clock::now() + s.options.send_budget;
  if (!s.run_until(deadline, [&] { return written.has_value(); })) {
    // The budget passed: the socket is of no further use.
    error_code ignored;
    s.ws->next_layer().cancel(ignored);
    s.ws->next_layer().shutdown(asio::socket_base::shutdown_both, ignored);
    // The write's handler refers to `written`, and the write itself to `encoded`, both on this
    // stack frame, so the cancelled write gets up to a second to report before they go.
    s.run_until(std::chrono::steady_clock::now() + std::chrono::seconds(1), [&] { return written.has_value(); });
    s.open = false;
    return std::unexpected(LinkError{std::string(link_text::kSend), "timed out"});
  }
  if (*written) {
    s.open = false;
    return std::unexpected(LinkError{std::string(link_text::kSend), written->message()});
  }
  return {};
}

namespace {

// The finished read's frame; the next read may start after it.
std::expected<std::optional<protocol::ServerEnvelope>, std::string> ps_take_frame(PlainSocket::Impl& s) {
  const error_code ec = *s.read_result;
  s.read_result.reset();
  if (ec) {
    s.open = false;
    if (ec == websocket::error::closed) return std::unexpected(std::string("closed"));
    if (ec == websocket::error::message_too_big) return std::unexpected(std::string("capacity"));
    return std::unexpected(ec.message());
  }
  std::string payload = beast::buffers_to_string(s.buffer.data());
  // Beast appends to the buffer, so the old message must be consumed before the next read. After a
  // 5 MiB message, say, the emptied buffer is above the 1 MiB mark and gives its memory back.
  s.buffer.consume(s.buffer.size());
  if (s.buffer.capacity() > (std::size_t{1} << 20)) s.buffer.shrink_to_fit();
  if (!s.read_text) return std::optional<protocol::ServerEnvelope>{};
  auto envelope = protocol::decode_server_envelope(payload);
  if (!envelope) return std::optional<protocol::ServerEnvelope>{};
  return std::optional<protocol::ServerEnvelope>{std::move(*envelope)};
}

}  // namespace

std::expected<std::optional<protocol::ServerEnvelope>, std::string> read_server_frame(PlainSocket& socket) {
  return read_server_frame(socket, std::chrono::steady_clock::now() + socket.impl().poll);
}

std::expected<std::optional<protocol::ServerEnvelope>, std::string> read_server_frame(
    PlainSocket& socket, std::chrono::steady_clock::time_point deadline) {
  auto& s = socket.impl();
  // A read that had already finished when the socket was marked closed is still handed out once.
  if (!s.open && !s.read_result) return std::unexpected(std::string("closed"));
  s.start_read();
  if (!s.read_result) {
    // With a deadline already past, no handler runs, so the result is nothing even if bytes are
    // waiting.
    s.run_until(deadline, [&] { return s.read_result.has_value(); });
    if (!s.read_result) return std::optional<protocol::ServerEnvelope>{};
  }
  return ps_take_frame(s);
}

bool drain_frames(PlainSocket& socket) {
  auto& s = socket.impl();
  for (;;) {
    s.start_read();
    if (!s.read_result) {
      s.ioc.restart();
      s.ioc.poll();
    }
    if (!s.read_result) return s.open;
    // This tests for an error, not for an envelope: a binary or undecodable message is dropped and
    // the loop goes on.
    if (!ps_take_frame(s)) return false;
  }
}

void close_socket(PlainSocket& socket, std::chrono::milliseconds budget) {
  auto& s = socket.impl();
  if (!s.open || !s.ws->is_open()) return;
  std::optional<error_code> done;
  s.ws->async_close(websocket::close_code::normal, [&](error_code ec) { done = ec; });
  s.run_until(std::chrono::steady_clock::now() + budget, [&] { return done.has_value(); });
  s.open = false;
}

}  // namespace corrald_client
