/*
 * Keeps the disk-usage tables in memory and merges them with the snapshot file. A measurement
 * starts with a guard, is accepted by commit only if no removal came in between, and then goes to
 * the file through persist, which removals also call. Persist reads the file, joins both sides
 * under the inner mutex, and writes the result after releasing it. Guards share ownership of the
 * tables, so they can end a walk even after the store is gone.
 */
#include "agents-plugin/history_and_disk/disk/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include "agents-plugin/base/applog/applog.hpp"
#include "kit/io_error.hpp"
#include "kit/utf8.hpp"

namespace disk {
namespace {

// now - then without overflow: saturates at the ends of the range.
std::int64_t age(std::int64_t now, std::int64_t then) {
  // Times from a file may be any 64-bit value, so the plain difference can overflow. For now = 0
  // and then = INT64_MIN the result is INT64_MAX, very old; for now = -2 and then = INT64_MAX it
  // is INT64_MIN, far in the future.
  std::int64_t out = 0;
  if (__builtin_sub_overflow(now, then, &out))
    return now > then ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

bool within(std::int64_t age_secs, std::uint64_t retention) {
  // Both ends count: with a retention of 900, ages 0 and 900 pass, -1 and 901 do not. The sign is
  // tested before the cast, which would turn -1 into 18446744073709551615.
  return age_secs >= 0 && static_cast<std::uint64_t>(age_secs) <= retention;
}

// The count decides and the time only breaks ties: (3, 10) is greater than (2, 99). Equal pairs
// are not greater, so a merge keeps the one it has.
bool greater(const Invalidation& a, const Invalidation& b) {
  return a.count != b.count ? a.count > b.count : a.at > b.at;
}

template <class Map>
std::uint64_t count_of(const Map& invalidations, const std::string& agent) {
  auto it = invalidations.find(agent);
  return it == invalidations.end() ? 0 : it->second.count;
}

// Writes `bytes` beside `target` and renames it over; the error's kind on failure.
std::optional<kit::IoKind> replace_file(const std::filesystem::path& target, const std::string& bytes) {
  std::error_code ec;
  if (target.has_parent_path()) {
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return kit::full_kind_of_errno(ec.value());
  }
  // In the same directory as the target, as rename cannot cross file systems. The process id, as
  // in `disk-usage-snapshot.tmp.4711`, keeps processes off each other's temporary file.
  std::filesystem::path temp = target;
  temp.replace_extension("tmp." + std::to_string(::getpid()));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return kit::full_kind_of_errno(errno);
  std::size_t done = 0;
  int failed = 0;
  // A write may take only part of the bytes, so the loop resumes at `done`. A call interrupted by
  // a signal is repeated; a result of 0 counts as EIO, since retrying it could loop forever.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that the target's name is not given to contents that have not
  // reached the disk. The later steps keep the first error.
  if (failed == 0 && ::fsync(fd) != 0) failed = errno;
  if (::close(fd) != 0 && failed == 0) failed = errno;
  if (failed == 0 && ::rename(temp.c_str(), target.c_str()) != 0) failed = errno;
  // The error was saved in `failed` because unlink may overwrite errno.
  if (failed != 0) {
    ::unlink(temp.c_str());
    return kit::full_kind_of_errno(failed);
  }
  return std::nullopt;
}

}  // namespace

std::int64_t now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::vector<const PersistedUsage*> live_entries(const SnapshotDoc& doc, std::int64_t now, std::uint64_t retention) {
  std::vector<const PersistedUsage*> out;
  if (doc.schema_version != kSchemaVersion) return out;
  // Counted in a pass of its own, so that both rows of a repeated agent are refused, not just the
  // second. The keys are views into `doc`.
  std::map<std::string_view, std::size_t> seen;
  for (const PersistedUsage& row : doc.entries) ++seen[row.agent_id];
  for (const PersistedUsage& row : doc.entries) {
    if (seen[row.agent_id] != 1 || !within(age(now, row.computed_at), retention)) continue;
    auto inv = doc.invalidations.find(row.agent_id);
    // A row of generation 1 beside a count of 2 was measured before the latest invalidation and is
    // dropped.
    if (row.generation != (inv == doc.invalidations.end() ? 0 : inv->second.count)) continue;
    out.push_back(&row);
  }
  return out;
}

DiskComputeGuard::~DiskComputeGuard() {
  if (!inner_) return;
  // Both entries go under one lock, so the next walk of this agent starts with no removals counted
  // against it.
  std::lock_guard lock(inner_->mutex);
  inner_->data.computing.erase(key_);
  inner_->data.computing_removals.erase(key_);
}

DiskSnapshotStore::DiskSnapshotStore(Clock now) : inner_(std::make_shared<SharedInner>()), now_(now) {}

void DiskSnapshotStore::point_at(std::filesystem::path file, std::uint64_t retention) {
  std::lock_guard lock(target_mutex_);
  target_.emplace(std::move(file), retention);
}

std::size_t DiskSnapshotStore::restore(const SnapshotDoc& doc) {
  const std::int64_t now = now_();
  // Used when restore runs before point_at.
  std::uint64_t retention = kRetentionSecs;
  {
    std::lock_guard lock(target_mutex_);
    if (target_) retention = target_->second;
  }
  const auto live = live_entries(doc, now, retention);
  std::lock_guard lock(inner_->mutex);
  StoreInner& in = inner_->data;
  for (const auto& [agent, inv] : doc.invalidations) {
    // Only the upper bound is tested: a negative age, meaning a time in the future, passes.
    if (age(now, inv.at) > static_cast<std::int64_t>(std::min<std::uint64_t>(retention, INT64_MAX))) continue;
    auto [it, fresh] = in.invalidations.try_emplace(agent, inv);
    if (!fresh && greater(inv, it->second)) it->second = inv;
  }
  for (const PersistedUsage* row : live) {
    auto it = in.usage.find(row->agent_id);
    if (it != in.usage.end() && it->second.computed_at >= row->computed_at) continue;
    in.usage.insert_or_assign(row->agent_id, UsageRow{row->clone_id, row->agent_id, row->path, row->diverged_bytes,
                                                      row->cache_bytes, row->computed_at});
  }
  return live.size();
}

std::optional<DiskComputeGuard> DiskSnapshotStore::begin_compute(std::string_view agent) {
  std::lock_guard lock(inner_->mutex);
  StoreInner& in = inner_->data;
  // The insertion is both test and claim, so of two concurrent callers only one gets a guard.
  if (!in.computing.emplace(agent).second) return std::nullopt;
  auto it = in.computing_removals.find(agent);
  return DiskComputeGuard(std::string(agent), inner_, it == in.computing_removals.end() ? 0 : it->second);
}

bool DiskSnapshotStore::commit(const DiskComputeGuard& guard, UsageRow row) {
  {
    std::lock_guard lock(inner_->mutex);
    StoreInner& in = inner_->data;
    // A guard handed out with token 0 is refused once a remove has raised the count to 1, because
    // its walk may have measured what was since deleted.
    auto it = in.computing_removals.find(guard.key_);
    if ((it == in.computing_removals.end() ? 0 : it->second) != guard.token_) return false;
    // The guard's agent replaces whatever id the caller put in the row.
    row.agent_id = guard.key_;
    in.usage.insert_or_assign(guard.key_, std::move(row));
  }
  // Called after the inner mutex is released: persist locks it again, and it is not recursive.
  persist();
  return true;
}

void DiskSnapshotStore::remove(std::string_view agent) {
  {
    std::lock_guard lock(inner_->mutex);
    StoreInner& in = inner_->data;
    if (auto it = in.usage.find(agent); it != in.usage.end()) in.usage.erase(it);
    // Counted only during a walk; otherwise no guard exists that would have to be refused.
    if (in.computing.contains(agent)) ++in.computing_removals[std::string(agent)];
    // An agent without an entry starts from a zero count, so its first removal gives 1.
    Invalidation& inv = in.invalidations[std::string(agent)];
    ++inv.count;
    inv.at = now_();
  }
  persist();
}

void DiskSnapshotStore::persist() {
  std::filesystem::path path;
  std::uint64_t retention = 0;
  {
    std::lock_guard lock(target_mutex_);
    if (!target_) return;
    path = target_->first;
    retention = target_->second;
  }
  // Held from the read to the rename, so that a thread with older tables cannot replace the file
  // after a thread with newer ones.
  std::lock_guard write(write_lock_);
  const std::int64_t now = now_();
  std::optional<SnapshotDoc> read = read_snapshot(path);
  SnapshotDoc doc;
  // An unreadable file or one of another version contributes nothing, and the merge starts from an
  // empty document.
  if (read && read->schema_version == kSchemaVersion) doc = std::move(*read);

  const auto expired = [&](const Invalidation& inv) {
    const std::int64_t a = age(now, inv.at);
    return a > 0 && static_cast<std::uint64_t>(a) > retention;
  };
  SnapshotDoc out;
  out.schema_version = kSchemaVersion;
  std::map<std::string, PersistedUsage> rows;
  {
    std::lock_guard lock(inner_->mutex);
    StoreInner& in = inner_->data;
    std::erase_if(in.invalidations, [&](const auto& kv) { return expired(kv.second); });
    std::erase_if(doc.invalidations, [&](const auto& kv) { return expired(kv.second); });
    std::map<std::string, Invalidation> merged = doc.invalidations;
    for (const auto& [agent, inv] : in.invalidations) {
      auto [it, fresh] = merged.try_emplace(agent, inv);
      if (!fresh && greater(inv, it->second)) it->second = inv;
    }
    doc.invalidations = merged;  // the file's rows are judged against the merged counts

    // Keeps one row for each agent, the latest. On equal times the later offer wins, which is
    // memory, as the file's rows are offered first.
    const auto offer = [&](PersistedUsage candidate) {
      if (candidate.generation != count_of(merged, candidate.agent_id)) return;
      auto it = rows.find(candidate.agent_id);
      if (it != rows.end() && candidate.computed_at < it->second.computed_at) return;
      rows.insert_or_assign(candidate.agent_id, std::move(candidate));
    };
    for (const PersistedUsage* row : live_entries(doc, now, retention)) offer(*row);
    for (const auto& [agent, row] : in.usage) {
      if (!row.clone_id || !within(age(now, row.computed_at), retention)) continue;
      std::string text = row.clone_path.string();
      if (!kit::valid_utf8(text)) continue;
      // Stamped with this process's own count, not the merged one. If another process raised the
      // count to 3 while this one knows 2, offer refuses the row.
      offer(PersistedUsage{agent, std::move(text), *row.clone_id, row.diverged_bytes, row.cache_bytes,
                           row.computed_at, count_of(in.invalidations, agent)});
    }
    // Where the file knew more invalidations than memory, the row in memory is outdated too: it is
    // erased and the higher count adopted, so later measurements carry the new generation.
    for (const auto& [agent, inv] : merged) {
      if (inv.count <= count_of(in.invalidations, agent)) continue;
      if (auto it = in.usage.find(agent); it != in.usage.end()) in.usage.erase(it);
      in.invalidations.insert_or_assign(agent, inv);
    }
    out.invalidations = std::move(merged);
  }
  out.entries.reserve(rows.size());
  // The map yields the rows by agent id.
  for (auto& [agent, row] : rows) out.entries.push_back(std::move(row));

  auto bytes = write_snapshot(out);
  std::optional<kit::IoKind> failed;
  if (!bytes)
    failed = kit::IoKind::InvalidData;
  else
    failed = replace_file(path, *bytes);
  // The failure ends here: commit still returns true, and the tables in memory stay as merged.
  if (failed) applog::warn("disk_usage.snapshot_write_failed", "err=" + std::string(kit::kind_description(*failed)));
}

void DiskSnapshotStore::prune(const std::set<std::string, std::less<>>& keep) {
  std::lock_guard lock(inner_->mutex);
  // Invalidations and walks in flight are left as they are.
  std::erase_if(inner_->data.usage, [&](const auto& kv) { return !keep.contains(kv.first); });
}

std::map<std::string, UsageRow, std::less<>> DiskSnapshotStore::rows() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->data.usage;
}

std::optional<DiskSnapshotStore::Stamp> DiskSnapshotStore::stamp(std::string_view agent) const {
  std::lock_guard lock(inner_->mutex);
  const auto it = inner_->data.usage.find(agent);
  if (it == inner_->data.usage.end()) return std::nullopt;
  // Copied under the lock, so the result stays valid when the row is replaced or erased.
  return Stamp{it->second.clone_path.native(), it->second.clone_id, it->second.computed_at};
}

std::vector<DiskSnapshotStore::Figures> DiskSnapshotStore::figures() const {
  std::lock_guard lock(inner_->mutex);
  std::vector<Figures> out;
  out.reserve(inner_->data.usage.size());
  for (const auto& [id, row] : inner_->data.usage)
    out.push_back(Figures{id, row.diverged_bytes, row.cache_bytes, row.computed_at});
  return out;
}

bool DiskSnapshotStore::computing(std::string_view agent) const {
  std::lock_guard lock(inner_->mutex);
  return inner_->data.computing.contains(agent);
}

StoreInner DiskSnapshotStore::inner_copy() const {
  std::lock_guard lock(inner_->mutex);
  // One lock covers the whole copy, so its four tables belong to the same moment.
  return inner_->data;
}

}  // namespace disk
