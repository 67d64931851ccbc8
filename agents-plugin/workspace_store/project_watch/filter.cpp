/*
 * Carries a file-system event from the watcher's callback to a waiting thread. handle_event asks
 * the watched set about the event's paths, which are reduced by parent_of and without_private, and
 * on a match adds one to the counter that wait_until takes from. Each class holds its own mutex
 * just for the length of a method and no two are held at once, so there is no lock order to keep.
 */
#include "agents-plugin/workspace_store/project_watch/filter.hpp"

#include <iterator>
#include <utility>

#include "agents-plugin/base/applog/applog.hpp"
#include "engine/enginelog/escape.hpp"

namespace project_watch {

namespace fs = std::filesystem;

void WatchedSet::replace(std::set<fs::path> parents) {
  std::lock_guard lock(mutex_);
  parents_ = std::move(parents);
}

// Returns a copy, so the caller can walk it without holding the lock.
std::set<fs::path> WatchedSet::snapshot() const {
  std::lock_guard lock(mutex_);
  return parents_;
}

bool WatchedSet::any_parent_watched(const std::vector<fs::path>& paths) const {
  std::lock_guard lock(mutex_);
  for (const fs::path& path : paths) {
    const auto parent = parent_of(path);
    if (!parent) continue;
    if (parents_.contains(*parent)) return true;
    // The prefix is removed from the event's side, not from the set's entries: "/private/var/x"
    // matches a watched "/var/x".
    if (const auto alias = without_private(*parent); alias && parents_.contains(*alias)) return true;
  }
  return false;
}

bool Signals::send() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++pending_;
  }
  // One signal satisfies one wait, so one waiter is enough; close wakes all of them, since closing
  // ends every wait.
  changed_.notify_one();
  return true;
}

void Signals::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

Signals::Wait Signals::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping, so a signal sent earlier is found even when the
  // deadline has passed.
  changed_.wait_until(lock, deadline, [this] { return pending_ > 0 || closed_; });
  // Tested before closed_, so that what was sent before the close is drained first.
  if (pending_ > 0) {
    --pending_;
    return Wait::signal;
  }
  return closed_ ? Wait::closed : Wait::timeout;
}

std::size_t Signals::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

void LostWatches::add(fs::path dir) {
  std::lock_guard lock(mutex_);
  dirs_.insert(std::move(dir));
}

std::set<fs::path> LostWatches::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(dirs_, {});
}

std::optional<fs::path> parent_of(const fs::path& path) {
  // Without the trimming, parent_path of "/a/b/" would be "/a/b" itself. The size check keeps the
  // "/" of a root.
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path trimmed(std::move(text));
  if (!trimmed.has_relative_path()) return std::nullopt;
  fs::path parent = trimmed.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

std::optional<fs::path> without_private(const fs::path& path) {
  if (!path.has_root_directory() || path.has_root_name()) return std::nullopt;
  auto it = path.begin();
  // The first component of an absolute path is "/", so the name to compare is the second.
  if (it == path.end() || ++it == path.end() || *it != "private") return std::nullopt;
  fs::path rest = "/";
  for (++it; it != path.end(); ++it) rest /= *it;
  return rest;
}

void handle_event(const Event& event, const WatchedSet& watched, Signals& signals) {
  // The return is required: an Event that holds an error has no paths to dereference.
  if (!event) {
    applog::warn("project.watch", "event_error err=" + enginelog::value(event.error()));
    return;
  }
  if (watched.any_parent_watched(*event)) (void)signals.send();
}

std::function<void(const Event&)> make_handler(std::shared_ptr<const WatchedSet> watched,
                                               std::shared_ptr<Signals> signals) {
  return [watched = std::move(watched), signals = std::move(signals)](const Event& event) {
    handle_event(event, *watched, *signals);
  };
}

}  // namespace project_watch
