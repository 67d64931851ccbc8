// The plain, caller-driven form of an engine link, for short exchanges (the
// store backend's link, the retirement of stale or other-slot engines): the
// same connect, owner check, request and handshake as the threaded link, then
// the caller's own thread writes with `send_frame_blocking` and polls with
// `read_server_frame`. No thread of its own: the socket's operations run on
// the caller's thread while it calls in.
//
// Contract: one thread uses a socket at a time. A poll that finds nothing
// within its time-out leaves its read pending, so a message that was half
// received is finished by a later poll, never cut. Dropping the socket closes
// it without a closing handshake. Asio and Beast stay in plain_socket.cpp.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/engine_link/corrald_client/link/link.hpp"
#include "engine/protocol/client_msg.hpp"
#include "engine/protocol/read_server_msg.hpp"

namespace corrald_client {

class PlainSocket {
 public:
  struct Impl;
  explicit PlainSocket(std::unique_ptr<Impl> impl);
  ~PlainSocket();
  PlainSocket(PlainSocket&&) noexcept;
  PlainSocket& operator=(PlainSocket&&) noexcept;

  // How long one `read_server_frame` waits for a message (15 ms by default).
  void set_poll_timeout(std::chrono::milliseconds timeout);
  // Neither closed by the peer nor failed.
  bool is_open() const;
  // The connected socket's descriptor (-1 when there is none), for a watcher
  // that must shut the connection from another thread to end a blocked poll.
  int native_handle() const;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Connects and shakes hands as CorraldIo::connect does (same errors), with
// the 64 MiB inbound message limit and a 15 ms poll.
std::expected<PlainSocket, LinkError> open_socket(const Endpoint& endpoint, std::string_view token);
std::expected<PlainSocket, LinkError> open_socket(const Endpoint& endpoint, std::string_view token,
                                                  const LinkOptions& options);

// Wraps `msg` in an envelope (v 2, no agentId), writes it as one text message
// and returns once it is on the socket, within the send budget. Errors:
// "encode corrald envelope", "corrald send" (with the cause; also when the
// socket is closing or closed).
std::expected<void, LinkError> send_frame_blocking(PlainSocket& socket, const protocol::ClientMsg& msg);

// The next engine frame, waiting at most the poll time-out: an envelope; or
// nothing (no whole message yet, an undecodable text, a binary message); or
// an error text ("closed" after the engine's Close, else the WebSocket
// layer's text, "capacity" for a message over the limit).
std::expected<std::optional<protocol::ServerEnvelope>, std::string> read_server_frame(PlainSocket& socket);
// The same, waiting until `deadline` instead of the poll time-out.
std::expected<std::optional<protocol::ServerEnvelope>, std::string> read_server_frame(
    PlainSocket& socket, std::chrono::steady_clock::time_point deadline);

// Reads and drops every frame already received, without waiting; false when
// that found the connection ended.
bool drain_frames(PlainSocket& socket);

// Sends a normal Close and waits at most `budget` for its answer; the socket
// is closed afterwards either way.
void close_socket(PlainSocket& socket, std::chrono::milliseconds budget);

}  // namespace corrald_client
