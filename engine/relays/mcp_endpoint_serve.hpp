// Includes Asio: include only from the server's .cpp files and tests.
// The engine's handler of one request to "/mcp/<agent>", on the connection's
// task, after the connection code consumed the head and took an admission
// permit: it reads the body within the request deadline, checks the request,
// answers the JSON-RPC methods and relays a tools/call to a window.
//
// Contract: the caller holds its permit until the answer is written and then
// writes the answer (mcp_answer_text) and closes the connection.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/server/conn/gate_stream.hpp"

namespace server {

class Shared;

struct McpAnswer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers, in order
  std::string body;                                          // empty for 202
};

// The answer to the request whose head is `head_text` (already consumed from
// `stream`); the body is read from `stream`, every read ending at `deadline`.
boost::asio::awaitable<McpAnswer> serve_mcp(Stream& stream, std::string_view head_text,
                                            std::chrono::steady_clock::time_point deadline,
                                            std::shared_ptr<Shared> shared);

// The bearer token the agent's live child must present: none for an agent
// without a live child or whose token was minted for another child.
std::optional<std::string> mcp_token_lookup(const Shared& shared, std::string_view agent);

// "HTTP/1.1 <status> <reason>\r\nContent-Type: application/json\r\n
// Content-Length: <n>\r\nConnection: close\r\n<extra headers>\r\n<body>".
std::string mcp_answer_text(const McpAnswer& answer);

}  // namespace server
