// Includes Asio and Beast: include only from the server's .cpp files and tests.
// The stream types of a client connection and the coroutines that take it
// from the accepted socket to a served WebSocket: the connection task, the
// head peek, the plain replies, the handshake, the reader loop and the writer.
//
// Contract: every coroutine of one connection runs on that connection's
// strand (the executor of its socket), so the Beast stream is never touched
// from two threads at once; one read and one write may be in flight together.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "engine/server/conn/connection.hpp"
#include "engine/server/conn/http.hpp"
#include "engine/server/conn/websocket.hpp"

namespace server {

class Shared;

// An accepted connection of either transport (loopback TCP or unix socket).
using Stream = boost::asio::generic::stream_protocol::socket;
using WebSocket = boost::beast::websocket::stream<Stream>;

// Serves one accepted connection to its end: peeks and routes the head, then
// answers /health, /ready, /mcp or 404, or runs the WebSocket. An error is
// what ended the connection early ("peer closed before sending a request",
// "request head exceeds 8192 bytes", "request head timed out: ...",
// "unparsable request head", or a receive error).
boost::asio::awaitable<std::expected<void, std::string>> serve_connection(Stream stream, std::string_view transport,
                                                                          std::shared_ptr<Shared> shared);

// The request head at the start of the stream, without consuming it; waits at
// most 10 s for CR LF CR LF within the first 8192 bytes.
boost::asio::awaitable<std::expected<PeekedHead, std::string>> peek_request_head(Stream& stream);

// Consumes the peeked head, writes the JSON reply and closes the sending
// direction. Never fails: errors are swallowed.
boost::asio::awaitable<void> write_json_reply(Stream& stream, std::size_t head_length, unsigned status,
                                              std::string_view body);

// The server side of the opening handshake with the bearer check: reads the
// head itself, refuses an invalid upgrade without a reply, answers a missing
// or wrong bearer with the 401 reply and an "auth_rejected" warning.
boost::asio::awaitable<std::expected<WebSocket, std::string>> ws_accept_with_bearer(Stream stream, std::string token,
                                                                                    WsLimits limits);

// Runs an open client WebSocket until the peer goes away or its out-queue
// stalls; returns only after the connection's writer and frame reader ended.
boost::asio::awaitable<void> conn_read_loop(WebSocket ws, std::shared_ptr<Shared> shared);

// The WebSocket operations the reader and the writer use, instantiated once
// (in websocket.cpp) rather than in every file that needs them.

// The next whole message into `payload`; `text` tells its kind.
boost::asio::awaitable<boost::system::error_code> ws_read_message(WebSocket& ws, std::string& payload, bool& text);
// One message as its kind says (a ping of more than 125 bytes is dropped unsent).
boost::asio::awaitable<boost::system::error_code> ws_write_message(WebSocket& ws, const OutFrame& frame);
// Sends a close frame without status code and waits at most `wait` for the
// peer's answer; then the socket is closed.
boost::asio::awaitable<void> ws_close(WebSocket& ws, std::chrono::milliseconds wait);
// Closes the socket at once: every operation in flight on it ends.
void ws_abort(WebSocket& ws);

// Writes every message of the out-queue until it ends or a write fails
// (flush markers complete their waiters instead), then sends a close frame
// without status code. The caller keeps `ws` alive until this returns.
boost::asio::awaitable<void> conn_writer(WebSocket& ws, OutQueueReceiver queue, std::shared_ptr<FlushRegistry> flushes);

}  // namespace server
