// The cut-over: moves the application's version-1 workspace file into the
// engine's store. One call locks the file (its "<file>.lock"), keeps a
// byte-exact backup under <engine dir>/store-backups, migrates it into an
// empty store (written unsealed), stamps the file and seals the store. Every
// step leaves a state from which the same call, run again, resumes the
// interrupted cut-over or answers that it already happened; nothing is undone.
//
// Contract: run blocks (file I/O, the workspace file's lock, the store's
// locks): engine callers run it on the blocking pool. Lock order: the
// workspace file's lock, then the handle's mutex, then <engine dir>/store/lock.
// The stop hook runs on the caller's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/migrate/migrate.hpp"

namespace store {
class Handle;
}

namespace store::cutover {

// The six steps, written as their letter in outcomes and log lines.
enum class Step : std::uint8_t { a, b, c, d, e, f };

// 'a' .. 'f'.
char step_letter(Step step);

// Asked after each step (index 0 for a .. 4 for e) whether to stop there as
// if the process had died; callers outside tests pass never_stop.
using StopHook = std::function<bool(unsigned step_index)>;
bool never_stop(unsigned step_index);

struct CutoverReport {
  std::string backup;          // the backup's file name inside <engine dir>/store-backups
  std::uint64_t revision = 0;  // the store revision written at step c
  migrate::MigrateCounts counts;
  bool resumed = false;  // the file was stamped, an identical backup reused, or the store unsealed
  friend bool operator==(const CutoverReport&, const CutoverReport&) = default;
};

// The store already holds a sealed cut-over (or an import).
struct AlreadyMigrated {
  friend bool operator==(const AlreadyMigrated&, const AlreadyMigrated&) = default;
};
// The inputs or the store's state forbid the cut-over. `reason` is static text
// ("noWorkspaceFile", "engineMismatch", "backupMissing", "newerSchema",
// "storeNotEmpty", or the migration's reason word).
struct Refused {
  Step step = Step::a;
  std::string_view reason;
  friend bool operator==(const Refused&, const Refused&) = default;
};
// An input/output failure ("workspaceLock", "workspaceUnreadable",
// "backupUnwritable", "storeIo", "stampFailed", "stampUnwritable").
struct Failed {
  Step step = Step::a;
  std::string_view reason;
  friend bool operator==(const Failed&, const Failed&) = default;
};
// The stop hook answered yes after `step`.
struct Crashed {
  Step step = Step::a;
  friend bool operator==(const Crashed&, const Crashed&) = default;
};
struct CutoverError {
  std::variant<AlreadyMigrated, Refused, Failed, Crashed> detail;
  friend bool operator==(const CutoverError&, const CutoverError&) = default;
};

// The step an error names (a for AlreadyMigrated, which has none) and its
// reason word ("alreadyMigrated", "crashed" for Crashed).
Step step_of(const CutoverError& error);
std::string_view reason_of(const CutoverError& error);

// The backups directory inside the engine directory.
inline constexpr std::string_view kBackupsDir = "store-backups";
// Every publish temporary of a backup starts ".premigration.publish-tmp-".
inline constexpr std::string_view kBackupStem = "premigration";

// Runs the whole cut-over of `workspace` into `store`. `identities` are the
// caller's git identities keyed by project path (empty from the store
// command); `at` (milliseconds since the epoch, taken once by the caller)
// names the backup, dates the stamp and is the migration's time. Writes one
// "store_migrate mode=cutover" engine log line before it returns.
std::expected<CutoverReport, CutoverError> run(Handle& store, const std::filesystem::path& workspace,
                                               const migrate::GitIdentities& identities, std::uint64_t at,
                                               const StopHook& stop);
std::expected<CutoverReport, CutoverError> run(Handle& store, const std::filesystem::path& workspace,
                                               const migrate::GitIdentities& identities, std::uint64_t at);

// The names in <engine dir>/store-backups (read as text, invalid UTF-8
// replaced) that are at least 13 bytes long, begin "premigration-" and end
// ".json", in ascending byte order. Empty when the directory cannot be listed.
std::vector<std::string> backup_names(const std::filesystem::path& engine_dir);

// Removes what an interrupted cut-over or rollback can leave behind: publish
// temporaries in <engine dir>/store-backups (stem kBackupStem) and beside the
// workspace file (stem: the workspace file's name, as its stamped copies use),
// the stamp rewrite's temporaries beside the workspace file, and the hold's
// write temporaries in the engine directory. The caller holds the workspace
// file's lock. Gives how many files were removed.
std::size_t remove_leftovers(const std::filesystem::path& engine_dir, const std::filesystem::path& workspace);

}  // namespace store::cutover
