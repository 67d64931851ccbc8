// A value behind its own mutex, for state that several tasks read and update
// in short steps.
#pragma once

#include <mutex>
#include <utility>

namespace runtime {

// A held lock on one guarded value; the value is reachable while it lives.
template <class T>
class Locked {
 public:
  Locked(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  std::unique_lock<std::mutex> lock_;
  T* value_;
};

// A value behind its own mutex. `with` runs `f(value)` under the lock; keep
// `f` short and never await inside it; take another lock inside only in the
// lock order its owner documents.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }
  T copy() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    std::swap(value_, value);
    // The replaced value is destroyed here, outside the lock.
  }
  // Holds the lock for as long as the returned handle lives; the same rules
  // as `with` apply while it is held.
  Locked<T> lock() { return Locked<T>(mutex_, value_); }

 private:
  mutable std::mutex mutex_;  // guards value_ only
  T value_{};
};

}  // namespace runtime
