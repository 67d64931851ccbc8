/*
 * Each call looks up or changes one key of a shared set, count or guard map under that container's
 * own mutex. The key-set functions work on whichever set they are given, so the same insert serves
 * as a claim or as a pending mark. ColdBuildGuard raises a project's count when built and lowers
 * it when destroyed, and spare_generation_of reads that count. The guard look-ups return the lock
 * object unlocked.
 */
#include "agents-plugin/agents/state/thread_gate/guards.hpp"

#include <utility>

namespace thread_gate {

KeySet make_key_set() { return std::make_shared<KeySetData>(); }

bool try_claim_restore(const KeySet& set, std::string_view key) {
  std::lock_guard lock(set->mutex);
  // Test and insert are one step under the mutex, so of two threads claiming one key only one gets
  // true.
  return set->keys.emplace(key).second;
}

void mark_eager_clone_pending(const KeySet& set, std::string_view key) {
  std::lock_guard lock(set->mutex);
  set->keys.emplace(key);
}

void release_restore(const KeySet& set, std::string_view key) { take_pending_spare_reset(set, key); }

bool take_pending_spare_reset(const KeySet& set, std::string_view key) {
  std::lock_guard lock(set->mutex);
  auto it = set->keys.find(key);
  if (it == set->keys.end()) return false;
  set->keys.erase(it);
  return true;
}

bool has_key(const KeySet& set, std::string_view key) {
  std::lock_guard lock(set->mutex);
  return set->keys.find(key) != set->keys.end();
}

// A snapshot that falls again as builds end: equal readings do not show that no build ran between
// them.
std::uint32_t spare_generation_of(const ColdBuildCounts& counts, std::string_view project_id) {
  std::lock_guard lock(counts->mutex);
  auto it = counts->counts.find(project_id);
  return it == counts->counts.end() ? 0 : it->second;
}

ColdBuildGuard::ColdBuildGuard(ColdBuildCounts counts, std::string project_id)
    : counts_(std::move(counts)), project_id_(std::move(project_id)) {
  std::lock_guard lock(counts_->mutex);
  // The first build of a project goes from 0 to 1, a second one finds the entry and makes it 2.
  auto [it, inserted] = counts_->counts.try_emplace(project_id_, 0);
  ++it->second;
}

ColdBuildGuard::~ColdBuildGuard() {
  // A moved-from guard has no counts left; its build is counted off by the guard it was moved
  // into.
  if (!counts_) return;
  std::lock_guard lock(counts_->mutex);
  auto it = counts_->counts.find(project_id_);
  if (it == counts_->counts.end()) return;
  if (it->second > 1)
    --it->second;
  else
    counts_->counts.erase(it);
}

std::shared_ptr<LifecycleLock> lifecycle_lock(Gates& gates, std::string_view agent_id) {
  return gates.lifecycle_locks.get(agent_id);
}
std::shared_ptr<Guard> spawn_guard_for(Gates& gates, std::string_view agent_id) {
  return gates.spawn_guards.get(agent_id);
}
std::shared_ptr<Guard> clone_guard_for(Gates& gates, std::string_view agent_id) {
  return gates.clone_guards.get(agent_id);
}
std::shared_ptr<Guard> base_guard_for(Gates& gates, std::string_view project_id) {
  return gates.base_guards.get(project_id);
}
std::shared_ptr<Guard> spare_guard_for(Gates& gates, std::string_view project_id) {
  return gates.spare_guards.get(project_id);
}
std::shared_ptr<Guard> remote_base_guard_for(Gates& gates, std::string_view host_id, std::string_view project_id) {
  std::string key(host_id);
  key += ':';
  key += project_id;
  return gates.remote_base_guards.get(key);
}

}  // namespace thread_gate
