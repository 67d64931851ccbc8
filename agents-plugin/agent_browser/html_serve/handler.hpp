// The HTML server's connection handler and its local file resolver: one
// request read from an accepted socket, checked (method, host, target, path
// rules), resolved to a file inside the agent's folder and answered, then the
// socket is closed. The pool that runs it and the grants are html_serve's.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/agent_browser/browser_mcp/http_core.hpp"
#include "agents-plugin/agent_browser/html_serve/html_serve.hpp"

namespace html_serve {

// The granted agent's file at a checked relative path; none for a token
// never granted.
using Resolver = std::function<std::optional<Fetched>(std::string_view token, std::string_view rel)>;

// What every connection of one server shares.
struct HandlerCaptures {
  std::chrono::milliseconds limit{std::chrono::seconds(15)};  // reading the request, sending the answer
  std::shared_ptr<const Resolver> resolver;
  std::uint16_t port = 0;  // the Host header must name 127.0.0.1:<port>
};

// Reads one request, answers it and closes the socket. Refusals before the
// resolver are "Not available" (their body kept for HEAD too); a read that
// times out is 408 "Request timeout", any other bad read 400 "Bad request".
void handle_connection(const HandlerCaptures& captures, browser_mcp::server::Socket socket);

// The file at `rel` (a servable relative path) inside `root`, read with
// every check: both canonical, the file below the folder and servable,
// opened non-blocking without following a last link, the opened file still
// the one the path names (device and inode), at most kMaxFileBytes.
std::expected<std::string, FileError> read_local_file(const std::filesystem::path& root, std::string_view rel);

// The part of `path` below `root` (both canonical), none when it is not below.
std::optional<std::string> path_below(const std::filesystem::path& root, const std::filesystem::path& path);
// The canonical path, none when it cannot be resolved.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);

}  // namespace html_serve
