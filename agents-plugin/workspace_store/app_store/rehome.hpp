// Bringing the user's workspace home from the engine's store into agents.json
// (when the WSL distribution that holds the engine is removed), its fall-back
// to kept backups, the replaced stamped file kept beside it, the undo, and the
// small pieces the cut-over code shares: the read-only view holder, the test
// of a usable body, the counts of a body, the listing of kept backups.
//
// Everything blocks on the caller's thread (commands in the distribution may
// take up to 600 s each). A crash at any point leaves agents.json either the
// stamped original or the new body, whole, and a kept copy whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/cutover/stamps.hpp"
#include "engine/store_core/doc.hpp"

namespace store {

// One kept backup in "store-backups": "catalog-<ms>.json" or "premigration-<ms>.json".
struct BackupEntry {
  enum class Kind { catalog, premigration };
  std::uint64_t key = 0;
  Kind kind = Kind::catalog;
  std::string name;
};
// The recognised entries of `dir` in directory order; nothing when it cannot be read.
std::vector<BackupEntry> list_backups(const std::filesystem::path& dir);

}  // namespace store

namespace store::rehome {

struct Source {
  enum class Kind { engine, catalog, premigration, stamp };
  Kind kind = Kind::engine;
  std::string file;  // catalog and premigration: the kept backup's name
  std::string_view word() const;
};

struct Restored {
  Source source;
  std::optional<std::string> kept;  // the kept stamped copy's name; none when there was no file
  std::uint64_t projects = 0;
  std::uint64_t threads = 0;
};

struct Kept {
  std::filesystem::path workspace;
  std::string name;
};

// Runs shell text inside the WSL distribution (the engine's home lives there).
class DistroShell {
 public:
  virtual ~DistroShell() = default;
  // Standard output, or an error (a non-zero exit included).
  virtual std::expected<std::string, std::string> run(const std::string& script, std::chrono::seconds budget) = 0;
};

// `bash -c` with the given environment additions: what tests pose as a distribution.
class BashShell final : public DistroShell {
 public:
  explicit BashShell(std::vector<std::pair<std::string, std::string>> env) : env_(std::move(env)) {}
  std::expected<std::string, std::string> run(const std::string& script, std::chrono::seconds budget) override;

 private:
  std::vector<std::pair<std::string, std::string>> env_;
};

// The start time of a run: milliseconds since the epoch (0 before it).
std::uint64_t now_ms();

// The store rendered as a version-1 workspace file (two-space JSON) and the
// number of entries the export left out.
std::expected<std::pair<std::string, std::size_t>, std::string> export_text(const StoreDoc& doc);

// Bring home (the engine, then kept backups, then the stamp). None: the file
// is missing or not stamped, or no copy was kept.
std::expected<std::optional<Kept>, std::string> bring_home_from(const std::filesystem::path& workspace,
                                                                 DistroShell& distro);
std::expected<std::optional<Restored>, std::string> bring_home_from_backup(const std::filesystem::path& workspace,
                                                                           std::uint64_t start);
std::expected<void, std::string> put_back(const Kept& kept);

std::expected<std::string, std::string> write_catalog_body(const std::filesystem::path& workspace,
                                                           std::string_view body, std::uint64_t start);
std::expected<Restored, std::string> restore(const std::filesystem::path& workspace, std::string_view body,
                                             Source source, std::uint64_t start);
std::expected<std::optional<std::pair<std::string, cutover::CutoverStamp>>, std::string> read_stamped(
    const std::filesystem::path& path);
// Durable write of `bytes` as `dir`/`name` (the directory made first).
std::expected<void, std::string> write_atomic(const std::filesystem::path& dir, std::string_view name,
                                              std::string_view bytes);

bool is_usable_body(std::string_view bytes);
std::pair<std::uint64_t, std::uint64_t> count_projects_threads(std::string_view bytes);

// The read-only view holder (one per process).
void set_read_only_view(std::optional<std::string> text);
std::optional<std::string> read_only_view();

// The kept backups directory beside the workspace file.
std::filesystem::path backups_dir(const std::filesystem::path& workspace);

}  // namespace store::rehome
