/*
 * Counts live guards per agent id under one mutex; a LaunchInFlight adds one when built and takes
 * it back when destroyed.
 */
#include "agents-plugin/agents/state/agent_ownership/launches.hpp"

#include <utility>

namespace cleanup {

void LaunchesInFlight::count_in(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(key);
  // The key is copied into a string only when a new entry is needed; the lookup itself works on
  // the view.
  if (it == counts_.end()) it = counts_.emplace(std::string(key), 0).first;
  ++it->second;
}

void LaunchesInFlight::count_out(std::string_view key) {
  std::lock_guard lock(mutex_);
  const auto it = counts_.find(key);
  if (it == counts_.end()) return;
  const std::uint64_t before = it->second;
  // Going from 2 leaves 1, going from 1 erases the entry, so no entry stays behind at zero.
  if (before <= 1)
    counts_.erase(it);
  else
    it->second = before - 1;
}

LaunchesInFlight::Counts LaunchesInFlight::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

std::uint64_t LaunchesInFlight::count(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = counts_.find(key);
  return it == counts_.end() ? 0 : it->second;
}

void LaunchesInFlight::clear() {
  std::lock_guard lock(mutex_);
  counts_.clear();
}

LaunchInFlight::LaunchInFlight(LaunchesInFlight& launches, std::string key)
    : launches_(&launches), key_(std::move(key)) {
  launches_->count_in(key_);
}

LaunchInFlight::LaunchInFlight(LaunchInFlight&& other) noexcept
    : launches_(std::exchange(other.launches_, nullptr)), key_(std::move(other.key_)) {}

LaunchInFlight LaunchInFlight::enter(LaunchesInFlight& launches, std::string key) {
  return LaunchInFlight(launches, std::move(key));
}

LaunchInFlight::~LaunchInFlight() {
  // Null after a move, so the count is taken back once, by the guard that was moved to.
  if (launches_) launches_->count_out(key_);
}

}  // namespace cleanup
