/*
 * Connects a non-blocking socket within a time limit, returning 0 or an errno value, ETIMEDOUT
 * when time runs out.
 */
#include "engine/relays/connect_wait.hpp"

#include <poll.h>

#include <cerrno>

namespace relays {

int connect_within(int fd, const sockaddr* addr, socklen_t len, std::chrono::milliseconds limit) {
  if (::connect(fd, addr, len) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Measured anew on each pass, so interrupted polls do not extend the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ETIMEDOUT;
    // A failed connect also ends the poll; SO_ERROR tells it from success.
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) return errno;
    return so_error;
  }
}

}  // namespace relays
