/*
 * Keeps the counts behind two limits: running jobs per key, and taken slots of a gate, where
 * acquire() adds one and the Permit's destructor takes it back through give_back().
 */
#include "agents-plugin/base/bounded_work/bounded_work.hpp"

namespace bounded_work {

void release_key(std::map<std::string, std::uint64_t, std::less<>>& running, std::optional<std::string_view> key) {
  if (!key || running.empty()) return;
  auto it = running.find(*key);
  if (it == running.end()) return;
  if (it->second <= 1)
    running.erase(it);
  else
    --it->second;
}

Permit::~Permit() {
  if (gate_ != nullptr) gate_->give_back();
}

Permit Gate::acquire() {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [&] { return used_ < slots_; });
  ++used_;
  return Permit(*this);
}

std::uint32_t Gate::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

void Gate::give_back() {
  {
    std::lock_guard lock(mutex_);
    if (used_ > 0) --used_;
  }
  // Notified after the mutex is released, so the one woken waiter need not block on it at once.
  freed_.notify_one();
}

Gate& disk_walk_gate() {
  // Walk threads are detached and may outlive the statics.
  static Gate& gate = *new Gate(2);
  return gate;
}

}  // namespace bounded_work
