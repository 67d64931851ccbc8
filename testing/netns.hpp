// A network namespace of a test's own, for tests that must use the fixed
// engine slot ports (3044, 3045): the body runs on a thread of its own in a
// new namespace with its loopback up, and every socket and child of that
// thread lives there.
#pragma once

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

// Brings the loopback interface of the calling thread's namespace up.
inline bool netns_loopback_up() {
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

// Runs `body` in a new network namespace; the reason when none can be made
// here (the caller skips).
inline std::optional<std::string> in_own_netns(const std::function<void()>& body) {
  std::optional<std::string> refused;
  std::thread thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      refused = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    if (!netns_loopback_up()) {
      refused = "cannot bring the namespace's loopback up";
      return;
    }
    body();
  });
  thread.join();
  return refused;
}

}  // namespace testing_support
