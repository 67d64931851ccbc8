/*
 * Takes one chunk of request bytes from a blocking socket while bounding the wait. The time left
 * becomes the socket's receive time-out, then a single receive follows, so a caller reads a longer
 * request by calling again with the same deadline. Failures come back as finished JSON error
 * responses.
 */
#include "agents-plugin/agent_browser/browser_mcp/read.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace browser_mcp::server {

namespace {

// The code is put into the body without escaping, so it must not contain quotes or backslashes.
Response rd_error(std::uint16_t status, std::string_view code) {
  return Response{status, {}, "{\"error\":\"" + std::string(code) + "\"}"};
}

Response rd_timed_out() { return rd_error(408, "requestTimeout"); }
Response rd_bad_request() { return rd_error(400, "badRequest"); }

}  // namespace

timeval receive_timeout(std::chrono::steady_clock::duration left, std::chrono::microseconds cap) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(left);
  // The inner max keeps the upper bound from falling below the lower one, which clamp requires.
  // With the default cap, 12 s gives 10 s.
  us = std::clamp(us, std::chrono::microseconds(1), std::max(cap, std::chrono::microseconds(1)));
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(us.count() % 1'000'000);
  return tv;
}

std::expected<std::size_t, Response> read_with_deadline(int fd, std::span<char> buffer,
                                                        std::chrono::steady_clock::time_point deadline,
                                                        std::chrono::microseconds cap) {
  using Clock = std::chrono::steady_clock;
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return std::unexpected(rd_timed_out());
  const timeval tv = receive_timeout(left, cap);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(rd_bad_request());
  const std::size_t want = std::min(buffer.size(), kReadChunk);
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), want, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;  // a signal is no failure of the client's
    // An expired receive time-out shows as EAGAIN whether the deadline or the cap set it, so the
    // clock decides between 408 and 400.
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && deadline <= Clock::now()) return std::unexpected(rd_timed_out());
    return std::unexpected(rd_bad_request());
  }
}

}  // namespace browser_mcp::server
