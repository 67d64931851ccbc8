// A network namespace of the test's own, for tests that need the system's
// fixed ports: the body runs on a thread of its own inside a new namespace
// with its loopback up, so every socket it opens and every child it starts
// lives there. The threads of the process's blocking pool, which outlive the
// body and may have been made in another test's namespace, move into it for
// the body's time, so that the work the body hands them reaches its loopback
// too, and go back to the caller's namespace afterwards.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace testing_support {

// Brings the loopback interface of the calling thread's network namespace up.
inline bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  if (ok) {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  }
  ::close(fd);
  return ok;
}

// Moves every thread of the blocking pool into the network namespace that
// `ns_fd` names (testing/netns.cpp).
void move_blocking_pool(int ns_fd);

// Runs `body` in a new network namespace; the reason when none can be made
// here (the body did not run then).
inline std::optional<std::string> in_own_netns(const std::function<void()>& body) {
  std::optional<std::string> refused;
  std::thread thread([&] {
    const int outer = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (outer < 0) {
      refused = std::string("/proc/thread-self/ns/net: ") + std::strerror(errno);
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      refused = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    } else if (!loopback_up()) {
      refused = "cannot bring the namespace's loopback up";
    } else if (const int inner = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC); inner < 0) {
      refused = std::string("/proc/thread-self/ns/net: ") + std::strerror(errno);
    } else {
      move_blocking_pool(inner);
      ::close(inner);
      body();
      move_blocking_pool(outer);
    }
    ::close(outer);
  });
  thread.join();
  return refused;
}

}  // namespace testing_support
