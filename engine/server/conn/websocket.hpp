// The WebSocket opening handshake of a client connection and the bearer check
// that guards it: only a request carrying "Authorization: Bearer <token>" with
// the engine's token becomes a WebSocket; every other one gets a 401 (or, when
// it is not a valid upgrade at all, no reply).
//
// The functions here are pure. The handshake itself
// (server::ws_accept_with_bearer) is declared in engine/server/net.hpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace server {

// The settings every accepted WebSocket gets.
struct WsLimits {
  std::size_t max_message = 34'603'008;  // 1 MiB above the largest upload
  std::size_t read_buffer = 131'072;
  std::size_t write_buffer = 131'072;
};

// The reply to a refused bearer: status line, no headers, the 12-byte body.
inline constexpr std::string_view kUnauthorizedReply = "HTTP/1.1 401 Unauthorized\r\n\r\nunauthorized";

enum class BearerCheck : bool { refuse = false, accept = true };

// Checks the value of the request's first Authorization header (none when it
// has none) against `expected`: visible ASCII and tab only, exactly "Bearer "
// or "bearer " then the token (surrounding white space removed), equal length
// and equal bytes, compared in constant time. The token is case-sensitive.
BearerCheck check_bearer(std::optional<std::string_view> authorization, std::string_view expected);

}  // namespace server
