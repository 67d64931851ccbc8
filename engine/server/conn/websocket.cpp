/*
 * Turns an accepted stream into a WebSocket and provides the reads, writes and close used on it
 * afterwards. The handshake reads the HTTP request, checks its form, then the bearer token, and
 * only then lets Beast answer the upgrade. Data frames bypass Beast's own writer and go straight
 * to the gate stream below it, whose lock keeps them from mixing with the control frames Beast
 * sends. Failures come back as values: text from the handshake, error codes from reads and writes.
 */
#include "engine/server/conn/websocket.hpp"

#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket.hpp>

#include "engine/enginelog/enginelog.hpp"
#include "engine/server/conn/http.hpp"
#include "engine/server/conn/net.hpp"
#include "runtime/continuation.hpp"

namespace server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using namespace boost::asio::experimental::awaitable_operators;

// For the reads and writes of a served WebSocket (see above).
using runtime::kContinue;

// What the WebSocket server would refuse with an HTTP error reply of its own;
// such a request gets no reply at all here.
std::optional<std::string> invalid_upgrade(const http::request<http::empty_body>& req) {
  // The first failed check gives the reason, which the caller puts in its error text; nullopt
  // means the request is acceptable.
  if (req.version() != 11) return "not HTTP/1.1";
  if (req.method() != http::verb::get) return "method is not GET";
  const auto connection = req.find(http::field::connection);
  // The header may hold a list such as "keep-alive, Upgrade", so it is searched by token, ignoring
  // case, rather than compared whole.
  if (connection == req.end() || !http::token_list{connection->value()}.exists("upgrade"))
    return "no Connection: upgrade";
  const auto upgrade = req.find(http::field::upgrade);
  if (upgrade == req.end() || !http::token_list{upgrade->value()}.exists("websocket")) return "no Upgrade: websocket";
  const auto key = req.find(http::field::sec_websocket_key);
  if (key == req.end()) return "no Sec-WebSocket-Key";
  // A 16-byte nonce takes 24 characters in base64, so a longer key cannot be valid.
  if (key->value().empty() || key->value().size() > 24) return "bad Sec-WebSocket-Key";
  const auto version = req.find(http::field::sec_websocket_version);
  if (version == req.end() || version->value() != "13") return "Sec-WebSocket-Version is not 13";
  return std::nullopt;
}

}  // namespace

BearerCheck check_bearer(std::optional<std::string_view> authorization, std::string_view expected) {
  if (!authorization) return BearerCheck::refuse;
  const std::string_view value = *authorization;
  for (const char c : value) {
    // Where char is signed, bytes above 0x7F would be negative; the cast gives the range test
    // values from 0 to 255.
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return BearerCheck::refuse;
  }
  // "Bearer " is 7 characters long, so the substr below starts right at the token.
  if (value.size() < 7 || !(value.starts_with("Bearer ") || value.starts_with("bearer "))) return BearerCheck::refuse;
  const std::string_view presented = trim_ascii_space(value.substr(7));
  // An empty token is refused even when the expected one is empty too. Equal sizes also keep the
  // loop below within both strings.
  if (presented.empty() || presented.size() != expected.size()) return BearerCheck::refuse;
  unsigned char diff = 0;
  // Differences are gathered with OR and judged after the last byte, so the loop does not stop at
  // the first mismatch.
  for (std::size_t i = 0; i < presented.size(); ++i)
    diff |= static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(expected[i]);
  return diff == 0 ? BearerCheck::accept : BearerCheck::refuse;
}

// Stream and token are taken by value: the coroutine keeps them in its own frame, so they stay
// alive across each suspension.
asio::awaitable<std::expected<WebSocket, std::string>> ws_accept_with_bearer(Stream stream, std::string token,
                                                                             WsLimits limits) {
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kHeadLimit));
  const auto [read_ec, read_n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)read_n;
  if (read_ec) co_return std::unexpected("reading the upgrade request: " + read_ec.message());
  // Bytes read past the request would be lost, because the accept below is given only the parsed
  // request and not this buffer.
  if (buffer.size() != 0) co_return std::unexpected(std::string("bytes sent before the handshake was answered"));
  http::request<http::empty_body> req = parser.release();
  // Checked before the token, so a malformed upgrade ends without a reply whether or not its
  // bearer is right.
  if (auto invalid = invalid_upgrade(req)) co_return std::unexpected("invalid upgrade request: " + *invalid);

  std::optional<std::string_view> authorization;
  // find returns the first header of that name. The view points into req and is used while req is
  // still alive.
  if (const auto it = req.find(http::field::authorization); it != req.end())
    authorization = std::string_view(it->value().data(), it->value().size());
  if (check_bearer(authorization, token) == BearerCheck::refuse) {
    enginelog::warn("auth_rejected", "reason=bad_or_missing_bearer");
    // The outcome of this write is ignored, as the connection is refused either way.
    co_await asio::async_write(stream, asio::buffer(kUnauthorizedReply.data(), kUnauthorizedReply.size()),
                               asio::as_tuple(asio::use_awaitable));
    co_return std::unexpected(std::string("bearer refused: answered 401 Unauthorized"));
  }
  // The WebSocket server insists on a Host header; its absence is no reason to refuse here.
  if (req.find(http::field::host) == req.end()) req.set(http::field::host, "");

  WebSocket ws(std::move(stream));
  ws.read_message_max(limits.max_message);
  ws.write_buffer_bytes(limits.write_buffer);
  // With automatic fragmenting off, Beast does not split a message it writes into several frames.
  ws.auto_fragment(false);
  const auto [accept_ec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (accept_ec) co_return std::unexpected("answering the upgrade: " + accept_ec.message());
  co_return std::move(ws);
}

asio::awaitable<boost::system::error_code> ws_read_message(WebSocket& ws, std::string& payload, bool& text) {
  // The message lands in `payload` itself: no buffer of its own and no copy.
  payload.clear();
  // The dynamic buffer appends to the string, so without the clear above a new message would
  // follow the previous one. The caller keeps payload alive and untouched until the read
  // completes.
  auto buffer = asio::dynamic_buffer(payload);
  const auto [ec, n] = co_await ws.async_read(buffer, kContinue);
  (void)n;
  // On failure `text` keeps its old value, and payload may hold part of a message.
  if (ec) co_return ec;
  text = ws.got_text();
  co_return ec;
}

// The buffers that parts points to must stay valid until this completes.
asio::awaitable<boost::system::error_code> ws_write_frames(WebSocket& ws, std::span<iovec> parts) {
  GateStream& gate = ws.next_layer();
  // A free gate is taken at once without suspending; otherwise the coroutine waits its turn. A
  // failed wait returns before Held exists, so a gate that was not obtained is not unlocked.
  if (!gate.try_lock()) {
    const auto [ec] = co_await gate.async_lock(kContinue);
    if (ec) co_return ec;
  }
  // Let go of the gate however this ends.
  struct Held {
    GateStream& gate;
    ~Held() { gate.unlock(); }
  } held{gate};
  // Beast's close frame may have gone through the gate just before: nothing
  // follows it.
  if (!ws.is_open()) co_return websocket::error::closed;
  co_return co_await gate.write_held(parts);
}

asio::awaitable<void> ws_close(WebSocket& ws, std::chrono::milliseconds wait) {
  // The frame reader answered the peer's close (or is tearing down after a
  // failure): a second close frame may not be sent.
  if (!ws.is_open()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  // Whichever finishes first cancels the other. Since errors arrive as tuples and do not throw, a
  // failed close also counts as finished.
  const auto closed = co_await (
      ws.async_close(websocket::close_reason(websocket::close_code::none), asio::as_tuple(asio::use_awaitable)) ||
      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 0 is the close and index 1 the timer, so only a peer that did not answer in time has its
  // socket closed here.
  if (closed.index() != 0) ws_abort(ws);
}

// Closes the socket without a close frame, which makes pending reads and writes on it end with an
// error. The result is ignored because there is nothing left to do with the socket.
void ws_abort(WebSocket& ws) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).close(ignored);
}

}  // namespace server
