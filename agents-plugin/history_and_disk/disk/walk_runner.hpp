// The background disk walks of the disk-usage listing: each clone is walked
// for its diverged and cache bytes on a "bounded-work" thread, at most two at
// once in the whole process (the disk-walk gate), and the figures are offered
// to the store, which keeps them only when the agent's numbers were not
// invalidated meanwhile.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents-plugin/history_and_disk/disk/store.hpp"

namespace disk {

struct DiskWalkJob {
  std::string agent_id;
  std::filesystem::path clone;
  // the agent's flight; the job's own thread drops it when the job ends
  mutable std::optional<DiskComputeGuard> guard;
};

struct DiskWalkEnv {
  DiskSnapshotStore* store = nullptr;
  // "disk:usage-updated" with a null payload; the error text when it fails.
  std::function<std::expected<void, std::string>()> emit;
  std::function<bool()> cancel;  // asked every 512 entries of a walk (none: never stops)
  Clock now = now_secs;
};

// The identity a walk stores for `clone`: its creation time
// (clone_created_at) in nanoseconds since the epoch; none when it cannot be
// read, lies before the epoch or does not fit 64 bits.
std::optional<CloneId> clone_identity(const std::filesystem::path& clone);

// Walks every job's clone (two at a time) and blocks until all have ended.
// A clone whose modification time cannot be read, or a cancelled walk, ends
// its job without a store change, log line or event.
void run_disk_walks(std::vector<DiskWalkJob> jobs, const DiskWalkEnv& env);

}  // namespace disk
