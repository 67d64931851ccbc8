/*
 * Polls a non-blocking exclusive flock against a steady-clock deadline, with a wait length that
 * can come from the environment, and returns a failure as an IoError value.
 */
#include "kit/flock_wait.hpp"

#include <sys/file.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <thread>

#include "kit/posix_file.hpp"
#include "names/names.hpp"

namespace kit {

namespace {

constexpr std::chrono::milliseconds kLockPoll{10};

}  // namespace

std::chrono::milliseconds lock_wait() {
  const auto raw = vantory_names::env::var("LOCK_WAIT_MS");
  if (!raw || raw->empty()) return kLockWait;
  long long ms = 0;
  const auto [end, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), ms);
  // The whole text has to parse: "250" gives 250 ms, while "10s", "-5" and a number too large for
  // long long give kLockWait.
  if (ec != std::errc() || end != raw->data() + raw->size() || ms < 0) return kLockWait;
  return std::chrono::milliseconds(ms);
}

IoResult<> lock_exclusive_within(int fd, const std::filesystem::path& path, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(error_at(errno, "flock", path));
    // Checked after the attempt, so a wait of 0 still tries the lock once.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(IoError{IoKind::TimedOut, 0,
                                     path.string() + " stayed locked by another process for " +
                                         std::to_string(wait.count()) + " ms"});
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

}  // namespace kit
