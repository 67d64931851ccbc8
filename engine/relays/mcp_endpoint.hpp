// The engine's MCP endpoint at "/mcp/<agent>": the JSON-RPC handling of one
// message (initialize, ping, tools/list, notifications; tools/call is handed
// back for the browser relay), the JSON-RPC error object, and the small
// readers the request handler uses (declared length, agent path segment,
// deadlines). Pure functions; the handler itself is in mcp_endpoint_serve.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/value.hpp"

namespace mcp_http {

inline constexpr std::string_view kNewestVersion = "2025-06-18";
inline constexpr std::string_view kOlderVersion = "2025-03-26";
inline constexpr std::string_view kServerName = "vantory-browser";
inline constexpr std::string_view kServerVersion = "0.1.0";

// A declared Content-Length above this is refused before any body byte is read.
inline constexpr std::uint64_t kMaxDeclaredLength = 1'049'600;
// The body is read in pieces of at most this many bytes.
inline constexpr std::size_t kReadChunk = 8192;

// Answer with `status` (200 or 202); `body` is present exactly with 200.
struct Respond {
  unsigned status = 200;
  std::optional<json::Object> body;
};
// A tools/call with an id: the caller relays it to a window.
struct ToolCall {};
using Reply = std::variant<Respond, ToolCall>;

// The JSON-RPC answer to one request object. A message without an id (or
// with a null one) is a notification: 202 without body, whatever its method.
Reply handle_message(const json::Object& body);

// {"jsonrpc":"2.0","id":<id>,"error":{"code":<code>,"message":<message>}}.
json::Object rpc_error(const json::Value& id, std::int64_t code, std::string_view message);

}  // namespace mcp_http

namespace mcp_endpoint {

// How long one MCP request may take to arrive: 15 s, or
// VANTORY_CORRALD_MCP_REQUEST_DEADLINE_MS when it is a positive whole number.
std::chrono::milliseconds request_deadline();

// A Content-Length value: a non-empty run of ASCII digits after at most one
// "+", fitting 64 bits. Anything else counts as no length at all.
std::optional<std::uint64_t> declared_length(std::string_view value);

// The agent id in a percent-encoded path segment; none for a malformed escape
// ("%" not followed by two hex digits), which names no agent.
std::optional<std::string> decode_agent_segment(std::string_view segment);

}  // namespace mcp_endpoint
