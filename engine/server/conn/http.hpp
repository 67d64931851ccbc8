// The first look at every accepted connection: the HTTP request head (peeked,
// never consumed, so the WebSocket handshake can read it itself), its parse,
// the route it takes ("/ws", "/health", "/ready", "/mcp", or 404) and the
// small replies that end a plain HTTP request.
//
// The functions here are pure. The connection task itself
// (server::serve_connection) is declared in engine/server/serve/serve.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace server {

// Most bytes examined for the request head, and how long it may take.
inline constexpr std::size_t kHeadLimit = 8192;
inline constexpr std::chrono::seconds kHeadDeadline{10};
// Pause between two peeks of an incomplete head.
inline constexpr std::chrono::milliseconds kRepeekPause{5};
// The browser MCP route: how long its answer may take to write (the request
// deadline is mcp_endpoint::request_deadline), its permits, its drain after a 503.
inline constexpr std::chrono::seconds kMcpDeadline{15};
inline constexpr std::size_t kMcpPermits = 32;
inline constexpr std::chrono::milliseconds kMcpDrainWindow{500};
inline constexpr std::size_t kMcpDrainBytes = 1'049'600;

// The 404 body.
inline constexpr std::string_view kNotFoundBody = R"({"status":"notFound"})";
// The reply when no MCP permit is free: exactly these 74 bytes.
inline constexpr std::string_view kMcpOverflowReply =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

struct RequestHead {
  std::string path;                // the request target cut before the first "?"
  bool websocket_upgrade = false;  // some "upgrade" header says "websocket"
  friend bool operator==(const RequestHead&, const RequestHead&) = default;
};

// The request head found in the first bytes of a stream.
struct PeekedHead {
  std::string text;             // bytes up to and including CR LF CR LF; invalid UTF-8 replaced by U+FFFD
  std::size_t head_length = 0;  // its length in bytes on the wire
};

// Where the head ends in `bytes` (the index just past the first CR LF CR LF);
// none when it does not end there.
std::optional<std::size_t> head_end(std::string_view bytes);

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// `s` without ASCII white space (space, \t, \n, \v, \f, \r) at either end:
// how a header's value is read.
std::string_view trim_ascii_space(std::string_view s);

// The path and the upgrade flag of a head text; none when the first line has
// no space (an empty head included).
std::optional<RequestHead> parse_request_head(std::string_view head);

// Exactly "/mcp", or beginning with "/mcp/".
bool is_mcp_path(std::string_view path);

enum class Route : std::uint8_t { websocket, not_found, mcp, ready, health };
Route route_for(const RequestHead& head);

// "Not Found" for 404, "Service Unavailable" for 503, "OK" for every other status.
std::string_view json_reason_phrase(unsigned status);
// The reason phrases of the MCP route's replies (202 "Accepted", 400 "Bad
// Request", ... 503 "Service Unavailable"; "OK" for any other status).
std::string_view mcp_reason_phrase(unsigned status);

// "HTTP/1.1 <status> <reason>\r\nContent-Type: application/json\r\n
// Content-Length: <n>\r\nConnection: close\r\n\r\n<body>".
std::string json_reply_text(unsigned status, std::string_view body);

}  // namespace server
