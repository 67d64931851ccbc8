// The per-agent and per-project locks and one-shot marks that launch,
// creation, spares and removal share: lifecycle locks (one per agent id),
// spawn, clone, base and spare guards, the five key sets of agent ids, and
// the per-project count of cold clone builds with its scoped guard.
//
// Entries are made on first request and never removed; a lock or guard
// handed out stays valid while its holder keeps the shared pointer. Nothing
// here fails or blocks beyond one map, set or count mutex held for a single
// look-up or change; the caller locks a guard itself for its work.
//
// Lock order, first to last: an agent's lifecycle lock (several agents' in
// ascending byte order of their ids), its spawn guard, its clone guard
// (several in ascending id order), the project's base guard, the project's
// spare guard. The maps', sets' and counts' own mutexes are leaves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "agents-plugin/agents/state/thread_gate/lifecycle_lock.hpp"

namespace thread_gate {

// Transparent hashing, so a look-up by string_view makes no copy.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

// Key -> a shared T made on the key's first request.
template <class T>
class KeyedMap {
 public:
  std::shared_ptr<T> get(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) it = entries_.emplace(std::string(key), std::make_shared<T>()).first;
    return it->second;
  }

 private:
  std::mutex mutex_;  // a leaf; guards entries_
  std::unordered_map<std::string, std::shared_ptr<T>, KeyHash, std::equal_to<>> entries_;
};

// A guard is a mutex that guards nothing but the work done under it.
using Guard = std::mutex;
using GuardMap = KeyedMap<Guard>;
using LifecycleLockMap = KeyedMap<LifecycleLock>;

// A set of agent ids recording one-shot facts; shared with the threads that
// take its marks.
struct KeySetData {
  std::mutex mutex;  // a leaf; guards keys
  std::unordered_set<std::string, KeyHash, std::equal_to<>> keys;
};
using KeySet = std::shared_ptr<KeySetData>;
KeySet make_key_set();

// Inserts the key; true when it was not there (the caller now owns the claim).
bool try_claim_restore(const KeySet& set, std::string_view key);
// Inserts the key, whatever was there.
void mark_eager_clone_pending(const KeySet& set, std::string_view key);
// Removes the key if present.
void release_restore(const KeySet& set, std::string_view key);
// Removes the key; true when it was there (of several takers only the first).
bool take_pending_spare_reset(const KeySet& set, std::string_view key);
// Whether `key` is in the set, as it is now.
bool has_key(const KeySet& set, std::string_view key);

// Project id -> clone builds of that project running without a spare; an
// entry exists only while its count is above 0.
struct ColdBuildCountsData {
  std::mutex mutex;  // a leaf; guards counts
  std::unordered_map<std::string, std::uint32_t, KeyHash, std::equal_to<>> counts;
};
using ColdBuildCounts = std::shared_ptr<ColdBuildCountsData>;

// The project's count of cold builds in flight, 0 without an entry.
std::uint32_t spare_generation_of(const ColdBuildCounts& counts, std::string_view project_id);

// One running cold build of a project: counted while the guard lives.
class ColdBuildGuard {
 public:
  ColdBuildGuard(ColdBuildCounts counts, std::string project_id);
  ColdBuildGuard(ColdBuildGuard&& other) noexcept = default;
  ColdBuildGuard& operator=(ColdBuildGuard&&) = delete;
  ColdBuildGuard(const ColdBuildGuard&) = delete;
  ColdBuildGuard& operator=(const ColdBuildGuard&) = delete;
  ~ColdBuildGuard();

 private:
  ColdBuildCounts counts_;  // none once moved from
  std::string project_id_;
};

// What the plug-in's state holds of all this.
struct Gates {
  LifecycleLockMap lifecycle_locks;  // agent id
  GuardMap spawn_guards;             // agent id
  GuardMap clone_guards;             // agent id
  GuardMap base_guards;              // project id
  GuardMap spare_guards;             // project id
  GuardMap remote_base_guards;       // "<host id>:<project id>": one launch at a time on a host's base

  KeySet pending_spare_reset = make_key_set();  // a former spare not yet refreshed for its agent
  KeySet spare_attach = make_key_set();         // a clone from a spare that no attach prepared yet
  KeySet eager_clone_pending = make_key_set();  // an eager clone started and not cancelled
  KeySet restore_claims = make_key_set();       // a deferred-directory restore into the clone runs
  KeySet restore_pending = make_key_set();      // sibling clones were searched for its deferred dirs

  ColdBuildCounts cold_builds = std::make_shared<ColdBuildCountsData>();
};

// The agent's lifecycle lock; the caller takes it shared or exclusive itself
// and holds it for its whole operation.
std::shared_ptr<LifecycleLock> lifecycle_lock(Gates& gates, std::string_view agent_id);
std::shared_ptr<Guard> spawn_guard_for(Gates& gates, std::string_view agent_id);
std::shared_ptr<Guard> clone_guard_for(Gates& gates, std::string_view agent_id);
std::shared_ptr<Guard> base_guard_for(Gates& gates, std::string_view project_id);
std::shared_ptr<Guard> spare_guard_for(Gates& gates, std::string_view project_id);
// The guard of a project's base on a host, keyed "<host id>:<project id>".
std::shared_ptr<Guard> remote_base_guard_for(Gates& gates, std::string_view host_id, std::string_view project_id);

}  // namespace thread_gate
