// Includes Asio and Beast: include only from the server's .cpp files and tests.
// The stream types of a client connection and the WebSocket coroutines below
// the connection task (engine/server/serve/serve.hpp): the handshake, the
// message reads and writes, and the writer.
//
// Contract: every coroutine of one connection runs on that connection's
// strand (the executor of its socket), so the Beast stream is never touched
// from two threads at once; one read and one write may be in flight together.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "engine/server/conn/connection.hpp"
#include "engine/server/conn/gate_stream.hpp"
#include "engine/server/conn/http.hpp"
#include "engine/server/conn/websocket.hpp"

namespace server {

// A client WebSocket: Beast on top of the gate (gate_stream.hpp), which lets
// the writer's batches and Beast's own frames onto the socket one at a time.
using WebSocket = boost::beast::websocket::stream<GateStream>;

// The server side of the opening handshake with the bearer check: reads the
// head itself, refuses an invalid upgrade without a reply, answers a missing
// or wrong bearer with the 401 reply and an "auth_rejected" warning.
boost::asio::awaitable<std::expected<WebSocket, std::string>> ws_accept_with_bearer(Stream stream, std::string token,
                                                                                    WsLimits limits);

// The WebSocket operations the reader and the writer use, instantiated once
// (in websocket.cpp) rather than in every file that needs them.

// The next whole message into `payload`; `text` tells its kind.
boost::asio::awaitable<boost::system::error_code> ws_read_message(WebSocket& ws, std::string& payload, bool& text);
// Whole frames, encoded by the caller (`parts` is used up as it goes), as
// one write: waits for the gate, then writes them unless the WebSocket has
// begun closing (websocket::error::closed), so no frame follows a close frame.
boost::asio::awaitable<boost::system::error_code> ws_write_frames(WebSocket& ws, std::span<iovec> parts);
// Sends a close frame without status code and waits at most `wait` for the
// peer's answer; then the socket is closed. Does nothing once the closing
// handshake has begun (the frame reader finishes it).
boost::asio::awaitable<void> ws_close(WebSocket& ws, std::chrono::milliseconds wait);
// Closes the socket at once: every operation in flight on it ends.
void ws_abort(WebSocket& ws);

// Writes every message of the out-queue until it ends or a write fails
// (flush markers complete their waiters instead), then sends a close frame
// without status code. What is queued when it looks goes out together, as
// one gathered write. The caller keeps `ws` alive until this returns.
boost::asio::awaitable<void> conn_writer(WebSocket& ws, OutQueueReceiver queue, std::shared_ptr<FlushRegistry> flushes);

}  // namespace server
