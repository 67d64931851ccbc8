// The writers of a store's folder: the web engine's network processes that
// hold a file below it open, and the wait for their end before the folder
// goes.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "agents-plugin/agent_browser/browser/gtk_host_parts.hpp"
#include "kit/path_within.hpp"
#include "kit/posix_file.hpp"

namespace browser {

namespace host_parts {

namespace {

// A small file of /proc read whole with read(2): a process that ends
// meanwhile fails the read, which a stream would throw for. Empty when gone.
std::string proc_text(const std::filesystem::path& path) {
  kit::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return {};
  std::string text(4096, '\0');
  const ssize_t n = kit::read_full(file.get(), text.data(), text.size());
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

}  // namespace


Pidfds writers_below(const std::filesystem::path& dir) {
  Pidfds writers;
  std::error_code ec;
  for (std::filesystem::directory_iterator task("/proc/self/task", ec), end; !ec && task != end; task.increment(ec)) {
    std::istringstream children(proc_text(task->path() / "children"));
    for (pid_t pid = 0; children >> pid;) {
      // the pidfd before the look at its files: the process waited for is the
      // one seen holding a file in the folder (a pid handed on meanwhile holds none)
      const int opened = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (opened < 0) continue;
      auto pidfd = std::make_unique<kit::Fd>(opened);
      const std::filesystem::path proc = "/proc/" + std::to_string(pid);
      bool writes = false;
      std::error_code fd_ec;
      for (std::filesystem::directory_iterator fd(proc / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end && !writes;
           fd.increment(fd_ec)) {
        std::error_code link_ec;
        const auto target = std::filesystem::read_symlink(fd->path(), link_ec);
        writes = !link_ec && kit::lies_strictly_below(target.native(), dir.native());
      }
      if (writes) writers.push_back(std::move(pidfd));
    }
  }
  return writers;
}

// Waits until each of `writers` has ended, for at most `limit` in all;
// whether they all did.
bool await_ended(const Pidfds& writers, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const auto& w : writers) {
    pollfd p{w->get(), POLLIN, 0};
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (n > 0 || (n < 0 && errno != EINTR)) break;
      if (n == 0 && left.count() <= 0) return false;
    }
  }
  return true;
}

}  // namespace host_parts

}  // namespace browser
