// A child process that holds an exclusive flock on a file, as another
// instance or a stopped program would: taken before the constructor returns,
// kept until `release` (or the object goes), and let go by the child itself
// after `limit` in any case, so a waiter that never gives up cannot hang its
// test for ever.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

namespace testing_support {

class FlockHolder {
 public:
  explicit FlockHolder(const std::filesystem::path& path, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    int ready[2];
    int hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(hold, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    const std::string where = path.string();
    const int wait_ms = static_cast<int>(limit.count());
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and _exit.
      ::close(ready[0]);
      ::close(hold[1]);
      const int fd = ::open(where.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      const char byte = 'l';
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      pollfd released{hold[0], POLLIN, 0};
      (void)::poll(&released, 1, wait_ms);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    if (pid_ > 0) {
      pollfd locked{ready[0], POLLIN, 0};
      char byte = 0;
      held_ = ::poll(&locked, 1, 10'000) == 1 && ::read(ready[0], &byte, 1) == 1;
    }
    ::close(ready[0]);
  }
  FlockHolder(const FlockHolder&) = delete;
  FlockHolder& operator=(const FlockHolder&) = delete;
  ~FlockHolder() { release(); }

  // True once the child holds the lock.
  bool held() const { return held_; }

  // Tells the child to let go and waits for its end.
  void release() {
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
    held_ = false;
  }

 private:
  pid_t pid_ = -1;     // the holder; -1 once reaped
  int hold_ = -1;      // the write end the child waits on; closing it releases the lock
  bool held_ = false;  // the child reported the lock taken
};

}  // namespace testing_support
