/*
 * Opens a pseudo-terminal, starts a child on it and hands out handles to read, write, signal and
 * wait. Pair holds both ends; each Reader and Writer owns its own duplicate of the primary, so it
 * stays usable after the Pair is gone. Child and Killer work on a ChildState whose mutex orders
 * signals against reaping: the pid is signalled only while status is unset. After start,
 * release_secondary must be called before a Reader can see the end of output, since an open
 * secondary descriptor holds that end back.
 */
#include "kit/pty/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

namespace kit::pty {

// The pid is const, so it is read without the mutex; status goes from empty to set once and then
// answers every later wait.
struct ChildState {
  explicit ChildState(pid_t p) : pid(p) {}
  const pid_t pid;
  std::mutex mutex;                           // guards status; a leaf lock
  std::optional<spawn_gate::ExitStatus> status;  // set once the child is reaped
};

namespace {

// Leaves -1 in the caller's variable, so closing twice is harmless; the destructors rely on this
// after a move or a release.
void pty_close(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Close-on-exec is set in the same step as the copy. Done separately, a fork in another thread
// could pass the copy to an unrelated program and keep the terminal open.
kit::IoResult<int> pty_dup(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(kit::last_error());
  return copy;
}

winsize pty_winsize(Size size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  return ws;
}

}  // namespace

Reader::Reader(Reader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
Reader& Reader::operator=(Reader&& other) noexcept {
  // Without this test a move onto itself would close the descriptor and leave -1.
  if (this != &other) {
    pty_close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
Reader::~Reader() { pty_close(fd_); }

kit::IoResult<std::size_t> Reader::read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // Linux answers EIO on the primary side once every secondary descriptor
    // is closed: that is the terminal's end of output.
    if (errno == EIO) return std::size_t{0};
    return std::unexpected(kit::last_error());
  }
}

bool Reader::readable_within(std::chrono::milliseconds wait) const {
  pollfd one{fd_, POLLIN, 0};
  // The deadline is fixed once, so signals cannot stretch the wait: of 100 ms, a signal after 30
  // leaves about 70 for the next poll.
  const auto limit = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
    // A negative timeout makes poll wait without limit, so a deadline already passed is raised to
    // 0.
    const int n = ::poll(&one, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    // A hang-up or an error counts as well, so true means that a read will not block, not that
    // bytes are there.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // the read then says what is wrong
  }
}

Writer::Writer(Writer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
Writer& Writer::operator=(Writer&& other) noexcept {
  if (this != &other) {
    pty_close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
Writer::~Writer() { pty_close(fd_); }

kit::IoResult<void> Writer::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(kit::last_error());
    }
    // Only the accepted part is dropped: 4096 of 5000 bytes leave 904 for the next write.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A negative pid signals the whole process group. Pair::start asks for a new session, whose
// leader's pid is also the group's number.
void Killer::kill() const {
  std::lock_guard lock(state_->mutex);
  // An unreaped leader keeps its number, and so the group's, from reuse.
  if (!state_->status) ::kill(-state_->pid, SIGKILL);
}

// Reaches the child alone, not its group; false means that it was already reaped or that the
// signal could not be sent.
bool Killer::signal(int sig) const {
  std::lock_guard lock(state_->mutex);
  return !state_->status && ::kill(state_->pid, sig) == 0;
}

pid_t Child::pid() const { return state_->pid; }

kit::IoResult<spawn_gate::ExitStatus> Child::wait() const {
  {
    // This lock ends with the block, so a Killer is not held up while waitid below sleeps.
    std::lock_guard lock(state_->mutex);
    if (state_->status) return *state_->status;
  }
  // Wait without reaping, so that a killer racing this wait still finds the
  // leader's number taken; the reap itself happens under the mutex.
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    // Taken before locking, which might change errno.
    const kit::IoError error = kit::last_error();
    std::lock_guard lock(state_->mutex);
    if (state_->status) return *state_->status;  // another waiter reaped it
    return std::unexpected(error);
  }
  std::lock_guard lock(state_->mutex);
  // Two waiters can both get past waitid, as it reaps nothing. The first to lock reaps; the second
  // finds the status here, where its own waitpid would fail with ECHILD.
  if (state_->status) return *state_->status;
  int raw = 0;
  for (;;) {
    // The child has already exited, so this does not hold the mutex for long.
    const pid_t r = ::waitpid(state_->pid, &raw, 0);
    if (r == state_->pid) break;
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(kit::last_error());
  }
  state_->status = spawn_gate::ExitStatus{raw};
  return *state_->status;
}

kit::IoResult<std::optional<spawn_gate::ExitStatus>> Child::try_wait() const {
  std::lock_guard lock(state_->mutex);
  if (state_->status) return state_->status;
  int raw = 0;
  for (;;) {
    const pid_t r = ::waitpid(state_->pid, &raw, WNOHANG);
    // An empty optional means still running, which callers can tell from an error.
    if (r == 0) return std::optional<spawn_gate::ExitStatus>{};
    if (r == state_->pid) break;
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(kit::last_error());
  }
  state_->status = spawn_gate::ExitStatus{raw};
  return state_->status;
}

kit::IoResult<Pair> Pair::open(Size size) {
  // O_NOCTTY keeps the new terminal from becoming this process's controlling one.
  int primary = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (primary < 0) return std::unexpected(kit::last_error());
  char name[128];
  if (::grantpt(primary) != 0 || ::unlockpt(primary) != 0) {
    const kit::IoError error = kit::last_error();
    ::close(primary);
    return std::unexpected(error);
  }
  // ptsname_r returns the error number itself and fills a buffer of the caller's, where ptsname
  // would share one between threads.
  if (const int rc = ::ptsname_r(primary, name, sizeof name); rc != 0) {
    ::close(primary);
    return std::unexpected(kit::from_errno(rc));
  }
  const winsize ws = pty_winsize(size);
  // Set before any child exists, so the first size a program asks for is the right one.
  if (::ioctl(primary, TIOCSWINSZ, &ws) != 0) {
    const kit::IoError error = kit::last_error();
    ::close(primary);
    return std::unexpected(error);
  }
  // Stays open until release_secondary, so the terminal has a secondary side while the child is
  // being started.
  const int secondary = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (secondary < 0) {
    const kit::IoError error = kit::last_error();
    ::close(primary);
    return std::unexpected(error);
  }
  return Pair(primary, secondary, name);
}

Pair::Pair(Pair&& other) noexcept
    : primary_(std::exchange(other.primary_, -1)),
      secondary_(std::exchange(other.secondary_, -1)),
      secondary_path_(std::move(other.secondary_path_)) {}

Pair& Pair::operator=(Pair&& other) noexcept {
  if (this != &other) {
    pty_close(primary_);
    pty_close(secondary_);
    primary_ = std::exchange(other.primary_, -1);
    secondary_ = std::exchange(other.secondary_, -1);
    secondary_path_ = std::move(other.secondary_path_);
  }
  return *this;
}

Pair::~Pair() {
  pty_close(secondary_);
  pty_close(primary_);
}

kit::IoResult<Child> Pair::start(spawn_gate::Command command) const {
  // Killer::kill depends on this: without a group of its own, the child's pid would not be a group
  // number.
  command.grouping(spawn_gate::Grouping::NewSession);
  command.terminal(secondary_path_);
  auto spawned = spawn_gate::start(command);
  if (!spawned) return std::unexpected(spawned.error());
  return Child(std::make_shared<ChildState>(spawned->pid));
}

// Meant for after start. While this descriptor is open, Reader::read gets no EIO and goes on
// waiting after the child has gone.
void Pair::release_secondary() { pty_close(secondary_); }

kit::IoResult<void> Pair::drop_unread_input() const {
  // Opened anew by path, since secondary_ may have been released already.
  int fd = ::open(secondary_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(kit::last_error());
  termios t{};
  kit::IoResult<void> out;
  if (::tcgetattr(fd, &t) != 0) {
    out = std::unexpected(kit::last_error());
  } else {
    // A full line-mode buffer discards further input instead of holding the writer.
    t.c_lflag = ICANON;
    // The assignment above also turns off echo and signal characters, so later input is neither
    // echoed nor made into signals. Clearing IXON and IXOFF takes flow control out too.
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IMAXBEL);
    // The mode changes before the flush, so input arriving after the flush meets the new rules.
    // TCSANOW does not wait for pending output, which may have no reader. The settings are not put
    // back afterwards.
    if (::tcsetattr(fd, TCSANOW, &t) != 0 || ::tcflush(fd, TCIFLUSH) != 0) out = std::unexpected(kit::last_error());
  }
  pty_close(fd);
  return out;
}

kit::IoResult<void> Pair::resize(Size size) const {
  const winsize ws = pty_winsize(size);
  // When the size really changes, the kernel sends SIGWINCH to the terminal's foreground group.
  if (::ioctl(primary_, TIOCSWINSZ, &ws) != 0) return std::unexpected(kit::last_error());
  return {};
}

kit::IoResult<Reader> Pair::reader() const {
  // A duplicate can be closed on its own; the primary side stays open until the last copy is gone.
  auto fd = pty_dup(primary_);
  if (!fd) return std::unexpected(fd.error());
  return Reader(*fd);
}

kit::IoResult<Writer> Pair::writer() const {
  auto fd = pty_dup(primary_);
  if (!fd) return std::unexpected(fd.error());
  return Writer(*fd);
}

}  // namespace kit::pty
