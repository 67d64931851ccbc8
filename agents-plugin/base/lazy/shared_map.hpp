// Mutex-guarded maps for the plug-in's process-wide registries (the shell
// terminal attachments, the WSL forward registry): each is created empty on
// its first use and kept until the process ends.
//
// Lock order: a map's mutex is a leaf. Nothing else is locked while it is
// held, and the functions given to `with` only look at or change the map:
// no waiting, no file or process work (take entries out first, then work on
// them, as the exit clean-up does with take_all).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace lazy {

template <class Key, class Value, class Compare = std::less<>>
class SharedMap {
 public:
  using Map = std::map<Key, Value, Compare>;

  SharedMap() = default;
  SharedMap(const SharedMap&) = delete;
  SharedMap& operator=(const SharedMap&) = delete;

  // Calls fn(map) under the mutex and answers what it answers.
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(map_);
  }

  // A copy of the value kept for `key`, if any.
  template <class K>
  std::optional<Value> get(const K& key) const {
    std::lock_guard lock(mutex_);
    const auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  // Keeps `value` for `key`, replacing what was kept; answers the value replaced.
  std::optional<Value> put(Key key, Value value) {
    std::lock_guard lock(mutex_);
    auto [it, fresh] = map_.try_emplace(std::move(key), std::move(value));
    if (fresh) return std::nullopt;
    return std::exchange(it->second, std::move(value));
  }

  // Takes the entry of `key` out of the map.
  template <class K>
  std::optional<Value> take(const K& key) {
    std::lock_guard lock(mutex_);
    const auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    std::optional<Value> out(std::move(it->second));
    map_.erase(it);
    return out;
  }

  // Takes every entry out, leaving the map empty.
  Map take_all() {
    std::lock_guard lock(mutex_);
    return std::exchange(map_, Map{});
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
  }

 private:
  mutable std::mutex mutex_;  // guards map_; a leaf
  Map map_;
};

// The process-wide map named by `Tag` (an otherwise unused type of its
// owner), created empty on first use; concurrent first users get the same
// map. It is never destroyed, so threads still running at exit may use it.
template <class Tag, class Key, class Value, class Compare = std::less<>>
SharedMap<Key, Value, Compare>& process_map() {
  static auto* const map = new SharedMap<Key, Value, Compare>();
  return *map;
}

}  // namespace lazy
