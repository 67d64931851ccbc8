// The HTML server's connection handler and its local file resolver: one
// request read from an accepted socket, checked (method, host, target, path
// rules), resolved to a file inside the agent's folder and answered, then the
// socket is closed. The pool that runs it and the grants are html_serve's.
#pragma once

#include <atomic>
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

// A video granted to a token: the agent it was granted for and its file.
struct GrantedVideo {
  std::string agent_id;
  std::filesystem::path file;
};
// The video granted to `token` at the absolute path `path`, if any.
using VideoLookup = std::function<std::optional<GrantedVideo>(std::string_view token, std::string_view path)>;

// The video streams of one server under way. Each runs on a thread of its
// own, so that players never hold the workers the pages are served on; at
// most `max` at once, the rest answered busy.
struct Streams {
  int max = 8;
  std::atomic<int> open{0};
};

// What a busy answer asks the player to wait before it asks again, in seconds.
inline constexpr int kStreamRetryAfter = 1;

// What every connection of one server shares.
struct HandlerCaptures {
  std::chrono::milliseconds limit{std::chrono::seconds(15)};  // reading the request, sending each piece of the answer
  std::shared_ptr<const Resolver> resolver;
  std::uint16_t port = 0;  // the Host header must name 127.0.0.1:<port>
  std::shared_ptr<const VideoLookup> videos = {};  // granted videos, asked before the folder's files
  std::shared_ptr<Streams> streams = std::make_shared<Streams>();
  // a video stream whose reader took nothing for this long ends (at most 10 s)
  std::chrono::milliseconds stall{std::chrono::seconds(5)};
};

// Reads one request, answers it and closes the socket. Refusals before the
// resolver are "Not available" (their body kept for HEAD too); a read that
// times out is 408 "Request timeout", any other bad read 400 "Bad request".
// A granted video is answered whole (200) or in the one range asked (206,
// Content-Range), 416 for a range past its end; it is read and sent a piece
// at a time on a thread of its own, however large the file, and ends once
// its reader took nothing for `stall`. Past `streams->max` streams a video
// is answered 503 with Retry-After.
void handle_connection(const HandlerCaptures& captures, browser_mcp::server::Socket socket);

// The file at `rel` (a servable relative path) inside `root`, read with
// every check: both canonical, the file below the folder and servable,
// opened non-blocking without following a last link, the opened file still
// the one the path names (device and inode), at most kMaxFileBytes.
std::expected<std::string, FileError> read_local_file(const std::filesystem::path& root, std::string_view rel);

// The granted video at `file`, opened for reading: it must still be a
// regular file whose canonical path is `file` itself (no link put in its
// place or above it since the grant), and the opened file the one the path
// names. Its descriptor and size, or notFound / unreadable.
struct OpenVideo {
  browser_mcp::server::Socket fd;  // an owned descriptor
  std::uint64_t size = 0;
};
std::expected<OpenVideo, FileError> open_granted_video(const std::filesystem::path& file);

// The part of `path` below `root` (both canonical), none when it is not below.
std::optional<std::string> path_below(const std::filesystem::path& root, const std::filesystem::path& path);
// The canonical path, none when it cannot be resolved.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);

}  // namespace html_serve
