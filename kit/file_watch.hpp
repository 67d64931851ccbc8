// The application's file-system watcher: non-recursive watches on
// directories over inotify, one reader thread per watcher that hands every
// event (or error) to a handler, and the channel and burst waits by which the
// watcher threads (plain threads, one watcher each) take them in.
//
// A watcher reports events from the moment a watch is added; nothing is
// deferred or coalesced. When the kernel drops events (its queue overflowed),
// the watcher delivers one event flagged `rescan`: whoever keeps state about
// the directory must list it again. When the kernel ends a watch itself (the
// directory was removed, or its file system unmounted), the watcher forgets it
// and delivers one event flagged `watch_lost`; a watch ended by `unwatch` is
// not reported.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "kit/io_error.hpp"

namespace kit {

enum class WatchKind : std::uint8_t {
  access,       // opened or read (never asked for; kept for the callers' rules)
  close_write,  // closed after writing: the access case that carries a change
  create,       // created, or moved into the directory
  modify,       // content or attributes changed
  remove,       // deleted, or moved out of the directory; also the watched directory itself going
  any,          // a change of an unknown kind
  other,        // nothing about a file (an overflow notice, a lost watch)
};

struct WatchEvent {
  WatchKind kind = WatchKind::other;
  // The watched directory joined with the entry's name; the directory alone
  // for an event about the directory itself; empty for a rescan.
  std::vector<std::filesystem::path> paths;
  bool rescan = false;  // events were lost: list the directory again
  // The kernel ended the watch of the directory in `paths` (kind `other`): it
  // was removed or its file system unmounted, and nothing more comes from it.
  // Watching that path again adds a new watch, on whatever is there then.
  bool watch_lost = false;
};

struct WatchError {
  IoError error;
};

using WatchItem = std::variant<WatchEvent, WatchError>;

// The text of a watcher error, for "err=" fields.
std::string describe(const WatchError& error);

class FileWatcher {
 public:
  // Called on the watcher's reader thread, one item at a time, never while a
  // lock of the watcher is held (so it may call watch/unwatch). It should be
  // quick: while it runs, events wait in the kernel's queue.
  using Handler = std::function<void(WatchItem)>;

  // Starts the reader thread. Fails when inotify or the thread is refused
  // ("create file watcher").
  static IoResult<std::unique_ptr<FileWatcher>> create(Handler handler);

  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;
  // Stops the reader thread and waits for it; the handler is not called once
  // this returns. Must not be called from the handler.
  ~FileWatcher();

  // Watches the entries directly inside `dir` (not its subdirectories). Fails
  // when `dir` is not a directory (NotADirectory) or cannot be watched.
  // Watching a directory again is harmless; after its watch was lost it adds
  // a new one.
  IoResult<> watch(const std::filesystem::path& dir);
  // Ends the watch of `dir`; NotFound when it was not watched.
  IoResult<> unwatch(const std::filesystem::path& dir);

 private:
  FileWatcher(int inotify_fd, int wake_fd, Handler handler);
  void run();

  int inotify_fd_;   // owned
  int wake_fd_;      // owned eventfd; written once to stop the reader
  Handler handler_;  // called on reader_ only
  std::mutex mutex_;  // guards dirs_; never held while the handler runs
  // watch descriptor -> watched directory: the watches neither unwatched nor lost
  std::map<int, std::filesystem::path> dirs_;
  std::thread reader_;
};

// A channel of watcher items between a watcher's handler and the thread that
// consumes them. Any thread may push or close; one thread receives.
class WatchChannel {
 public:
  // The item, or none once the channel is closed and empty.
  std::optional<WatchItem> recv();

  struct Timeout {};
  struct Closed {};
  using Received = std::variant<WatchItem, Timeout, Closed>;
  // The next item, Timeout when `deadline` passes first, Closed once the
  // channel is closed and empty.
  Received recv_until(std::chrono::steady_clock::time_point deadline);

  // Queues an item; ignored once closed.
  void push(WatchItem item);
  // Wakes the receiver; items already queued are still received.
  void close();

  // A watcher handler that pushes every item here; the channel must outlive
  // the watcher.
  FileWatcher::Handler handler();

 private:
  std::mutex mutex_;  // guards items_ and closed_
  std::condition_variable ready_;
  std::deque<WatchItem> items_;
  bool closed_ = false;
};

// How a burst of events is gathered: it ends when `quiet` passes without a
// further relevant item, and at the latest `hard` after its first one.
struct BurstTiming {
  std::chrono::milliseconds quiet{150};
  std::chrono::milliseconds hard{1000};
};

enum class BurstEnd : std::uint8_t {
  flush,   // a burst ended: act on what the filter collected
  closed,  // the channel closed before a burst began: the thread should end
};

// Waits without a deadline for an item for which `relevant` says true, then
// keeps taking items (each given to `relevant`, which collects what it needs)
// until the burst ends. A channel closed during a burst ends it with `flush`;
// the next call then answers `closed`.
BurstEnd wait_burst(WatchChannel& channel, const std::function<bool(const WatchItem&)>& relevant,
                    const BurstTiming& timing = {});

// Takes items for as long as each arrives within `window` of the previous
// one, giving each to `seen`. Returns false when the channel closed meanwhile.
bool drain_quiet(WatchChannel& channel, std::chrono::milliseconds window,
                 const std::function<void(const WatchItem&)>& seen = {});

}  // namespace kit
