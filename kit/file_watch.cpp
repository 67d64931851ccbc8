/*
 * Carries inotify events from the kernel to a consuming thread. The reader thread sleeps in poll
 * on two descriptors, decodes each read into items under the lock that guards the
 * descriptor-to-directory map, then hands them to the handler with the lock released. A channel's
 * handler queues them, and the burst and drain waits take them out on the consumer's thread
 * against steady-clock deadlines. Destruction signals the eventfd, joins the reader and then
 * closes both descriptors, so the reader never polls a closed one.
 */
#include "kit/file_watch.hpp"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>

#include "kit/dirs.hpp"

namespace kit {

namespace {

// IN_ONLYDIR makes the kernel refuse a path that is not a directory, which gives watch() its
// error. IN_EXCL_UNLINK ends the events of an entry once it is unlinked, even while some process
// still holds it open.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// Tests single bits, since the kernel adds flags of its own: a new subdirectory arrives as
// IN_CREATE | IN_ISDIR and still gives `create`.
WatchKind kind_of(std::uint32_t mask) {
  if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0) return WatchKind::create;
  if ((mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) return WatchKind::remove;
  if ((mask & (IN_MODIFY | IN_ATTRIB)) != 0) return WatchKind::modify;
  if ((mask & IN_CLOSE_WRITE) != 0) return WatchKind::close_write;
  if ((mask & (IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE)) != 0) return WatchKind::access;
  return WatchKind::any;
}

}  // namespace

std::string describe(const WatchError& error) { return kit::describe(error.error); }

IoResult<std::unique_ptr<FileWatcher>> FileWatcher::create(Handler handler) {
  const int ino = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ino < 0) return std::unexpected(last_error("create file watcher"));
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    // Taken before close(), which may overwrite errno.
    IoError err = last_error("create file watcher");
    ::close(ino);
    return std::unexpected(std::move(err));
  }
  std::unique_ptr<FileWatcher> watcher(new FileWatcher(ino, wake, std::move(handler)));
  try {
    // The thread keeps a raw pointer. It stays valid when the unique_ptr is moved to the caller,
    // because the object itself does not move, and the destructor joins before the object goes.
    watcher->reader_ = std::thread([w = watcher.get()] { w->run(); });
  } catch (const std::system_error& e) {
    // Returning destroys the watcher: with no joinable reader the destructor skips the wake and
    // the join, and still closes both descriptors.
    return std::unexpected(from_errno(e.code().value(), "create file watcher"));
  }
  return watcher;
}

FileWatcher::FileWatcher(int inotify_fd, int wake_fd, Handler handler)
    : inotify_fd_(inotify_fd), wake_fd_(wake_fd), handler_(std::move(handler)) {}

FileWatcher::~FileWatcher() {
  if (reader_.joinable()) {
    const std::uint64_t one = 1;
    // The reader never reads the eventfd, so it stays readable after this one write and the stop
    // is seen even if the reader is busy in the handler now.
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    reader_.join();
  }
  ::close(inotify_fd_);
  ::close(wake_fd_);
}

IoResult<> FileWatcher::watch(const std::filesystem::path& dir) {
  std::lock_guard lock(mutex_);
  // Added under the lock, so the reader never sees a descriptor it cannot name.
  const int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), kWatchMask);
  if (wd < 0) return std::unexpected(last_error("watch " + dir.string()));
  // The kernel answers with the same descriptor for a directory it already watches, so watching
  // again overwrites the entry instead of adding a second.
  dirs_[wd] = dir;
  return {};
}

IoResult<> FileWatcher::unwatch(const std::filesystem::path& dir) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(dirs_.begin(), dirs_.end(), [&dir](const auto& entry) { return same_path(entry.second, dir); });
  if (it == dirs_.end()) return std::unexpected(from_errno(ENOENT, "unwatch " + dir.string()));
  const int wd = it->first;
  // Erased before the kernel is asked: events still queued for `wd`, and the IN_IGNORED that the
  // removal causes, then find no entry in run() and are dropped.
  dirs_.erase(it);
  // EINVAL means the kernel had already ended this watch and the reader had not yet handled the
  // notice; the watch is gone either way, so that counts as success.
  if (::inotify_rm_watch(inotify_fd_, wd) < 0 && errno != EINVAL) {
    return std::unexpected(last_error("unwatch " + dir.string()));
  }
  return {};
}

void FileWatcher::run() {
  alignas(struct inotify_event) std::array<char, 64 * 1024> buffer{};
  std::array<pollfd, 2> fds{pollfd{inotify_fd_, POLLIN, 0}, pollfd{wake_fd_, POLLIN, 0}};
  for (;;) {
    // No deadline: this waits for the kernel's events until the owner stops it.
    const int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      handler_(WatchError{last_error("wait for file events")});
      return;
    }
    // Checked before the events, so a stop wins over events still waiting, which are then not
    // delivered.
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
    const ssize_t got = ::read(inotify_fd_, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      handler_(WatchError{last_error("read file events")});
      return;
    }
    std::vector<WatchItem> items;
    {
      std::lock_guard lock(mutex_);
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
        inotify_event ev;
        ::memcpy(&ev, buffer.data() + at, sizeof ev);
        const char* name = buffer.data() + at + sizeof(inotify_event);
        // `len` counts the name with its NUL padding. With a 16-byte header, a name "a" padded to
        // 16 bytes moves `at` by 32, to the next header.
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
        // Must come before the lookup: an overflow notice carries descriptor -1, which the map
        // never holds, and would be dropped as unwatched.
        if ((ev.mask & IN_Q_OVERFLOW) != 0) {
          items.emplace_back(WatchEvent{WatchKind::other, {}, true});
          continue;
        }
        const auto dir = dirs_.find(ev.wd);
        if (dir == dirs_.end()) continue;  // unwatched, or already reported lost
        if ((ev.mask & (IN_IGNORED | IN_UNMOUNT)) != 0) {
          // The kernel ended the watch: the directory went (IN_IGNORED alone),
          // or its file system was unmounted (IN_UNMOUNT, then IN_IGNORED,
          // which then finds nothing). Forgotten here, so that a later watch
          // of the path adds a new one and an unwatch answers NotFound.
          items.emplace_back(WatchEvent{WatchKind::other, {dir->second}, false, true});
          dirs_.erase(dir);
          continue;
        }
        WatchEvent event{kind_of(ev.mask), {}, false};
        const std::size_t name_len = ev.len == 0 ? 0 : ::strnlen(name, ev.len);
        if (name_len == 0) event.paths.push_back(dir->second);
        else event.paths.push_back(dir->second / std::string(name, name_len));
        items.emplace_back(std::move(event));
      }
    }
    for (WatchItem& item : items) handler_(std::move(item));
  }
}

std::optional<WatchItem> WatchChannel::recv() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return !items_.empty() || closed_; });
  if (items_.empty()) return std::nullopt;
  WatchItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

WatchChannel::Received WatchChannel::recv_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before the deadline counts, so an item already queued is returned
  // even when `deadline` has passed.
  if (!ready_.wait_until(lock, deadline, [this] { return !items_.empty() || closed_; })) return Timeout{};
  if (items_.empty()) return Closed{};
  WatchItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

void WatchChannel::push(WatchItem item) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    items_.push_back(std::move(item));
  }
  ready_.notify_one();
}

void WatchChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

FileWatcher::Handler WatchChannel::handler() {
  return [this](WatchItem item) { push(std::move(item)); };
}

BurstEnd wait_burst(WatchChannel& channel, const std::function<bool(const WatchItem&)>& relevant,
                    const BurstTiming& timing) {
  for (;;) {
    std::optional<WatchItem> item = channel.recv();
    if (!item) return BurstEnd::closed;
    if (relevant(*item)) break;
  }
  using clock = std::chrono::steady_clock;
  // Fixed at the first relevant item, while `quiet` moves with each later one. With 150 and 1000
  // ms, items 100 ms apart keep pushing `quiet` ahead until `hard` ends the burst.
  const clock::time_point hard = clock::now() + timing.hard;
  clock::time_point quiet = clock::now() + timing.quiet;
  for (;;) {
    WatchChannel::Received got = channel.recv_until(std::min(hard, quiet));
    WatchItem* item = std::get_if<WatchItem>(&got);
    // A timeout and a close both end here. After a close the queue is empty, so the next call's
    // recv() gives none and reports `closed`.
    if (item == nullptr) return BurstEnd::flush;
    if (relevant(*item)) quiet = clock::now() + timing.quiet;
  }
}

bool drain_quiet(WatchChannel& channel, std::chrono::milliseconds window,
                 const std::function<void(const WatchItem&)>& seen) {
  for (;;) {
    // Computed afresh on each pass, so any item restarts the window, and a steady stream keeps
    // this going without an upper bound.
    WatchChannel::Received got = channel.recv_until(std::chrono::steady_clock::now() + window);
    if (std::holds_alternative<WatchChannel::Timeout>(got)) return true;
    if (std::holds_alternative<WatchChannel::Closed>(got)) return false;
    if (seen) seen(std::get<WatchItem>(got));
  }
}

}  // namespace kit
