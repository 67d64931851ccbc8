// The disk-usage snapshot file `disk-usage-snapshot.json`: the cached results
// of the disk-usage walks and the per-agent invalidation counts, kept so that
// recent results survive a restart. The reader never changes the file; the
// snapshot store's persist step is its only writer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/buffered.hpp"
#include "json/failure.hpp"

namespace disk {

// Identity of a measured folder when it was measured.
struct CloneId {
  std::uint64_t birth_ns = 0;  // "birthNs": birth time of the folder, nanoseconds
  bool operator==(const CloneId&) const = default;
};

struct Invalidation {
  std::uint64_t count = 0;  // "count": invalidations of the agent so far
  std::int64_t at = 0;      // "at": latest invalidation, seconds since the Unix epoch
  bool operator==(const Invalidation&) const = default;
};

// One cached walk result.
struct PersistedUsage {
  std::string agent_id;              // "agentId"
  std::string path;                  // "path": the folder that was measured
  CloneId clone_id;                  // "cloneId"
  std::uint64_t diverged_bytes = 0;  // "divergedBytes"
  std::uint64_t cache_bytes = 0;     // "cacheBytes"
  std::int64_t computed_at = 0;      // "computedAt": seconds since the Unix epoch
  std::uint64_t generation = 0;      // "generation": the agent's invalidation count at that time
  bool operator==(const PersistedUsage&) const = default;
};

// The whole file. The version has no meaning here; callers decide what a
// version other than kSchemaVersion gives them.
struct SnapshotDoc {
  std::uint32_t schema_version = 0;                   // "schemaVersion"
  std::map<std::string, Invalidation> invalidations;  // "invalidations", by agent id in byte order
  std::vector<PersistedUsage> entries;                // "entries", in file order
  bool operator==(const SnapshotDoc&) const = default;
};

// The version the snapshot store writes.
inline constexpr std::uint32_t kSchemaVersion = 2;

// The file's name in the application's data directory.
inline constexpr std::string_view kFileName = "disk-usage-snapshot.json";

// The warning written to standard error when the file holds no valid document.
inline constexpr std::string_view kUnreadableLine = "[vantory] WARN disk_usage.snapshot_unreadable reason=unparsed";

// Reads the snapshot file. No document, silently, when the file cannot be
// read at all (missing, no permission, I/O error); no document and the
// warning line kUnreadableLine when its bytes are not one valid document
// followed by nothing but white space. Never changes, moves or removes the file.
std::optional<SnapshotDoc> read_snapshot(const std::filesystem::path& path);

// The document in `text`, or why it is not one (the failure names its line).
json::Result<SnapshotDoc> read_snapshot_text(std::string_view text);

// Reads one parsed value as the document. Records may also come as arrays of
// their values in declared order; a repeated member of a record fails, a
// repeated agent id in "invalidations" keeps the later value, other members
// are skipped with their values.
json::Result<SnapshotDoc> read_snapshot_doc(const json::Buffered& value);

// The compact file form: members in declared order, invalidations by agent id
// and entries by "agentId", both in ascending byte order (rows of one agent
// keep their relative order). Fails with "path contains invalid UTF-8
// characters" when a row's path is not valid UTF-8; other texts that are not
// valid UTF-8 are written with replacement characters.
std::expected<std::string, std::string> write_snapshot(const SnapshotDoc& doc);

}  // namespace disk
