// Includes Asio and Beast: include only from the server's .cpp files and tests.
// The connection task that takes an accepted socket to a served WebSocket:
// the head peek, the route, the plain replies and the reader loop. The
// stream types and the WebSocket coroutines below it are in
// engine/server/conn/net.hpp.
//
// Contract: every coroutine of one connection runs on that connection's
// strand (the executor of its socket), so the Beast stream is never touched
// from two threads at once; one read and one write may be in flight together.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/server/conn/http.hpp"
#include "engine/server/conn/net.hpp"

namespace server {

class Shared;

// Bytes of received but unhandled messages the frame reader may read ahead.
inline constexpr std::size_t kReadBudget = 4'194'304;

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

// Runs an open client WebSocket until the peer goes away or its out-queue
// stalls; returns only after the connection's writer and frame reader ended.
boost::asio::awaitable<void> conn_read_loop(WebSocket ws, std::shared_ptr<Shared> shared);

}  // namespace server
