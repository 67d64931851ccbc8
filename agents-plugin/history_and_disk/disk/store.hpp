// The one store of per-agent disk-usage numbers of this process: the latest
// accepted measurement of each agent, the agents being measured, and the
// invalidations raised when an agent's caches were deleted. It is copied to
// the snapshot file (snapshot.hpp) on every change and merged with what other
// instances of the application wrote there, so that recent numbers survive a
// restart and a measurement that started before an invalidation is never
// taken for current.
//
// Lock order: `write_lock_` before the inner mutex; `target_mutex_` is taken
// alone, only to copy the target. No file is read or written under the inner
// mutex. Between processes there is no lock: each writer reads, merges and
// replaces the file by an atomic rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/history_and_disk/disk/snapshot.hpp"

namespace disk {

// The retention the start-up gives the store: rows and invalidations older
// than this are neither written nor restored.
inline constexpr std::uint64_t kRetentionSecs = 900;

// Seconds since the Unix epoch by the wall clock; 0 before the epoch.
std::int64_t now_secs();
using Clock = std::int64_t (*)();

// One accepted measurement.
struct UsageRow {
  std::optional<CloneId> clone_id;  // none: shown, never written
  std::string agent_id;
  std::filesystem::path clone_path;  // written only when valid UTF-8
  std::uint64_t diverged_bytes = 0;
  std::uint64_t cache_bytes = 0;
  std::int64_t computed_at = 0;
  bool operator==(const UsageRow&) const = default;
};

struct StoreInner {
  std::map<std::string, UsageRow, std::less<>> usage;
  std::set<std::string, std::less<>> computing;                            // walks handed out, not ended
  std::map<std::string, std::uint64_t, std::less<>> computing_removals;    // removals during a walk
  std::map<std::string, Invalidation, std::less<>> invalidations;
};

// The rows of `doc` that are current: schema version 2, an agent id that
// occurs once, an age (now - computedAt) from 0 to `retention`, and a
// generation equal to the document's invalidation count of the agent (0
// without one). In document order; they point into `doc`.
std::vector<const PersistedUsage*> live_entries(const SnapshotDoc& doc, std::int64_t now, std::uint64_t retention);

struct SharedInner {
  std::mutex mutex;  // guards data
  StoreInner data;
};

// The mark of one walk in flight; dropping it ends the flight of its agent.
class DiskComputeGuard {
 public:
  DiskComputeGuard(std::string key, std::shared_ptr<SharedInner> inner, std::uint64_t token)
      : key_(std::move(key)), inner_(std::move(inner)), token_(token) {}
  DiskComputeGuard(DiskComputeGuard&& other) noexcept = default;
  DiskComputeGuard& operator=(DiskComputeGuard&&) = delete;
  DiskComputeGuard(const DiskComputeGuard&) = delete;
  ~DiskComputeGuard();

  const std::string& key() const { return key_; }
  std::uint64_t token() const { return token_; }

 private:
  friend class DiskSnapshotStore;
  std::string key_;                     // the agent id
  std::shared_ptr<SharedInner> inner_;  // the store's tables; null once moved from
  std::uint64_t token_;                 // the agent's removals-while-computing count at hand-out
};

class DiskSnapshotStore {
 public:
  // Empty tables, the wall clock, no file: nothing is read or written until
  // point_at.
  explicit DiskSnapshotStore(Clock now = now_secs);
  DiskSnapshotStore(const DiskSnapshotStore&) = delete;
  DiskSnapshotStore& operator=(const DiskSnapshotStore&) = delete;

  // The snapshot file and the retention in seconds.
  void point_at(std::filesystem::path file, std::uint64_t retention);

  // Takes the document's invalidations (those no older than the retention,
  // future times included, by the larger (count, at) pair) and its live rows
  // (unless memory holds a row for the agent computed at the same time or
  // later). Gives the number of live rows of the document.
  std::size_t restore(const SnapshotDoc& doc);

  // Hands out a walk for `agent`: none when one is in flight already.
  std::optional<DiskComputeGuard> begin_compute(std::string_view agent);

  // Offers the walk's measurement: stored (and the file written) only when
  // the agent was not removed since the walk was handed out. Whether it was.
  bool commit(const DiskComputeGuard& guard, UsageRow row);

  // Forgets the agent's numbers, raises its invalidation and writes the file.
  void remove(std::string_view agent);

  // Merges this process's tables with the file and writes it. Failures are
  // logged "disk_usage.snapshot_write_failed err=<kind>"; the file stays.
  void persist();

  // Drops the rows of agents not in `keep`.
  void prune(const std::set<std::string, std::less<>>& keep);

  // Copies for the listing.
  std::map<std::string, UsageRow, std::less<>> rows() const;
  // What tells whether the agent's row is current, without the row's path
  // components (the listing asks this of every agent on each call).
  struct Stamp {
    std::string clone_path;  // the measured folder's path text
    std::optional<CloneId> clone_id;
    std::int64_t computed_at = 0;
  };
  std::optional<Stamp> stamp(std::string_view agent) const;
  // Every row's figures, in agent id order.
  struct Figures {
    std::string agent_id;
    std::uint64_t diverged_bytes = 0;
    std::uint64_t cache_bytes = 0;
    std::int64_t computed_at = 0;
  };
  std::vector<Figures> figures() const;
  bool computing(std::string_view agent) const;
  StoreInner inner_copy() const;

 private:
  std::shared_ptr<SharedInner> inner_;  // shared with the guards
  Clock now_;
  mutable std::mutex target_mutex_;     // guards target_
  std::optional<std::pair<std::filesystem::path, std::uint64_t>> target_;  // file and retention
  std::mutex write_lock_;               // held for the whole of one write
};

}  // namespace disk
