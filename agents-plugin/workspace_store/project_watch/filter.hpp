// The project-folder watcher's event filter: which file-system events concern
// a project folder, and the signal channel that wakes the watcher thread.
//
// The watcher thread watches, non-recursively, the parent folder of every
// project folder and keeps the shared WatchedSet equal to what it watches.
// The file-system watcher calls handle_event (through make_handler) on its own
// callback thread for every event; an event one of whose paths sits directly
// in a watched parent sends one signal, which the thread coalesces with the
// rest of a burst before it reconciles the projects.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace project_watch {

// The affected paths of one file-system event, or the watcher's error text.
using Event = std::expected<std::vector<std::filesystem::path>, std::string>;

// The parent folders being watched, in path order (compared component by
// component). The watcher thread alone replaces it; the handler only reads.
class WatchedSet {
 public:
  WatchedSet() = default;
  WatchedSet(const WatchedSet&) = delete;
  WatchedSet& operator=(const WatchedSet&) = delete;

  void replace(std::set<std::filesystem::path> parents);
  std::set<std::filesystem::path> snapshot() const;

  // Whether one of `paths` has its parent in the set, directly or with a
  // leading "/private" component removed. The whole check runs under the
  // mutex, so it sees the set before or after a replace, never half of one.
  bool any_parent_watched(const std::vector<std::filesystem::path>& paths) const;

 private:
  mutable std::mutex mutex_;                  // a leaf; guards parents_
  std::set<std::filesystem::path> parents_;
};

// An unbounded channel of empty messages from the handler to the watcher
// thread: sending never blocks. Signals sent before close are still received;
// then every wait answers closed.
class Signals {
 public:
  enum class Wait { signal, timeout, closed };

  Signals() = default;
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;

  // False once the channel is closed (the signal is dropped).
  bool send();
  // Ends the channel: the watcher is gone and nothing will be sent again.
  void close();
  // Takes one signal, waiting until `deadline` at most.
  Wait wait_until(std::chrono::steady_clock::time_point deadline);
  // Signals sent and not yet taken.
  std::size_t pending() const;

 private:
  mutable std::mutex mutex_;  // a leaf; guards the next two
  std::condition_variable changed_;
  std::size_t pending_ = 0;
  bool closed_ = false;
};

// The parents whose watch the kernel ended (removed, unmounted), from the
// file watcher's callback to the watcher thread, which forgets them at its
// next sync and so watches them again.
class LostWatches {
 public:
  LostWatches() = default;
  LostWatches(const LostWatches&) = delete;
  LostWatches& operator=(const LostWatches&) = delete;

  void add(std::filesystem::path dir);
  // The parents added since the last take.
  std::set<std::filesystem::path> take();

 private:
  std::mutex mutex_;  // a leaf; guards dirs_
  std::set<std::filesystem::path> dirs_;
};

// The folder that holds `path`: the path without its last component
// (trailing separators ignored); none for a root, an empty path or a single
// relative component.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path);

// `path` without a leading "/private" component ("/private/var/x" is
// "/var/x"): the alias under which the system reports some folders. None when
// the path does not begin with that component.
std::optional<std::filesystem::path> without_private(const std::filesystem::path& path);

// The handler of one event: a watcher error is logged
// ("project.watch event_error err=<text>") and sends nothing; an event with a
// path directly inside a watched parent sends exactly one signal, whatever the
// number of such paths; any other event sends nothing. The result of the send
// is not looked at (a closed channel means the thread has ended).
void handle_event(const Event& event, const WatchedSet& watched, Signals& signals);

// handle_event bound to a shared set and channel, to install as the
// file-system watcher's callback; the callback keeps both alive.
std::function<void(const Event&)> make_handler(std::shared_ptr<const WatchedSet> watched,
                                               std::shared_ptr<Signals> signals);

}  // namespace project_watch
