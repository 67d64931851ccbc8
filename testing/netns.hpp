// A network namespace of the test's own, for tests that need fixed ports
// (the local engine's slots 3044 and 3045): the body runs on a thread that
// has unshared its network namespace and brought its loopback up. Every
// socket, thread and child process that thread makes lives in that
// namespace; the namespace goes when the last of them ends.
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

// Runs `body` on a thread of its own in a new network namespace and waits
// for it; the reason when no namespace can be made here (the body did not run).
inline std::optional<std::string> in_own_netns(const std::function<void()>& body) {
  std::optional<std::string> refused;
  std::thread thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      refused = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    if (!loopback_up()) {
      refused = "cannot bring the namespace's loopback up";
      return;
    }
    body();
  });
  thread.join();
  return refused;
}

}  // namespace testing_support
