// The relays' bounded connect: a non-blocking connect that must finish within
// the connect time-out, so a relay started against a port that never answers
// gives up instead of hanging its provider's tool call.
#pragma once

#include <sys/socket.h>

#include <chrono>

namespace relays {

// How long a relay waits for its connection to be accepted.
inline constexpr std::chrono::seconds kConnectTimeout{5};

// Connects the non-blocking socket `fd` to `addr` and waits for the connection
// within `limit`: 0 on success, else the errno of the failure (ETIMEDOUT once
// the limit passed). The socket stays non-blocking.
int connect_within(int fd, const sockaddr* addr, socklen_t len, std::chrono::milliseconds limit = kConnectTimeout);

}  // namespace relays
