// The browser MCP server's one bounded read of request bytes. Blocking socket
// code for the listener's worker threads (no Asio): a slow client is bounded
// by the request's deadline and by the receive time-out of each wait.
#pragma once

#include <sys/time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace browser_mcp::server {

// A response as the worker sends it; its serialization is the HTTP core's.
struct Response {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers, in order
  std::string body;                                          // JSON text or empty
  bool operator==(const Response&) const = default;
};

// The longest single wait for data, and the most one read takes in.
inline constexpr std::chrono::seconds kReceiveCap{10};
inline constexpr std::size_t kReadChunk = 4096;

// The receive time-out for `left` until the deadline: at most `cap`, and
// never zero (which would mean no limit): 1 µs where the microseconds round
// down to 0.
timeval receive_timeout(std::chrono::steady_clock::duration left, std::chrono::microseconds cap = kReceiveCap);

// One receive of at most kReadChunk bytes (fewer when `buffer` is smaller)
// from the connected socket `fd`, which must be in blocking mode, waiting no
// longer than the time left until `deadline` and never longer than `cap`.
// Gives the byte count (0 at the peer's end of stream), or the response that
// ends the request: 408 {"error":"requestTimeout"} when the deadline has
// passed (before any receive, or when the wait ran out with it), 400
// {"error":"badRequest"} when the time-out cannot be set, a wait of `cap`
// ended with time still left, or the receive failed otherwise.
std::expected<std::size_t, Response> read_with_deadline(int fd, std::span<char> buffer,
                                                        std::chrono::steady_clock::time_point deadline,
                                                        std::chrono::microseconds cap = kReceiveCap);

}  // namespace browser_mcp::server
