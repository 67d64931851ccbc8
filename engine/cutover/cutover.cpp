/*
 * Moves a version-1 workspace file into the engine's store in ordered steps, holding the lock
 * beside that file throughout. run times run_steps and logs its outcome; run_steps reads the file,
 * keeps a backup, has write_store put the converted document into the store marked unsealed,
 * stamps the file and has seal_store drop the mark. The order is what makes a rerun work: the
 * backup exists before the store or the stamp names it, and the store holds the data before the
 * file is stamped. A rerun reads its position from the stamp, the backups and the unsealed mark.
 * Both store writes go to disk before the handle's copy in memory is replaced.
 */
#include "engine/cutover/cutover.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engine/cutover/publish.hpp"
#include "engine/cutover/stamps.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/store/handle.hpp"
#include "engine/store_core/codec.hpp"
#include "engine/store_core/file.hpp"
#include "kit/posix_file.hpp"
#include "kit/utf8.hpp"

namespace store::cutover {
namespace {

namespace fs = std::filesystem;

// Prefix and suffix serve both to build new names in keep_backup and to recognise old ones in
// list_backups, so a change here hides backups made under the former names.
constexpr std::string_view kBackupPrefix = "premigration-";
constexpr std::string_view kBackupSuffix = ".json";
constexpr std::size_t kBackupMinLength = 13;
// premigration-<at>.json, then premigration-<at>-1.json .. -999.json.
constexpr std::uint32_t kBackupNames = 1000;
constexpr std::string_view kStoreFile = "store.json";
// Temporaries of store::write_atomic (the hold's writes in the engine directory).
constexpr std::string_view kAtomicTempPrefix = ".store.json.tmp-";

// Joins several lambdas into one callable, so that std::visit picks the one for the alternative
// held. An alternative without a lambda fails to compile, which catches a new error kind that
// step_of or reason_of does not handle.
template <class... F>
struct CutoverOverloaded : F... {
  using F::operator()...;
};

// The backup names in `dir`, ascending; none when the directory cannot be listed.
std::optional<std::vector<std::string>> list_backups(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = kit::lossy_utf8(it->path().filename().string());
    if (name.size() >= kBackupMinLength && name.starts_with(kBackupPrefix) && name.ends_with(kBackupSuffix)) {
      names.push_back(std::move(name));
    }
  }
  // A listing that broke off midway counts as none at all: an incomplete one could hide an
  // identical backup from keep_backup and lead to a second copy.
  if (ec) return std::nullopt;
  // Byte order, not numeric order: '-' sorts before '.', so premigration-5-1.json comes before
  // premigration-5.json, and premigration-1700000000000-2.json before premigration-3.json.
  std::sort(names.begin(), names.end());
  return names;
}

// Step b: the name of an existing backup holding exactly `bytes`, or of a new
// one published by link; none when the step fails.
struct BackupDone {
  std::string name;
  bool reused = false;
};
std::optional<BackupDone> keep_backup(const fs::path& backups, std::string_view bytes, std::uint64_t at) {
  if (!ensure_private_dir(backups)) return std::nullopt;
  auto names = list_backups(backups);
  if (!names) return std::nullopt;
  // Walks from the last name in byte order to the first and reuses the first backup with identical
  // content. This is how a run interrupted after its backup finds that backup again, although its
  // own `at` differs.
  for (auto it = names->rbegin(); it != names->rend(); ++it) {
    const fs::path path = backups / *it;
    struct stat st {};
    // The size check spares reading backups that cannot match; a file that cannot be examined is
    // passed over.
    if (::stat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != bytes.size()) continue;
    auto held = kit::read_regular_file(path);
    if (held && *held == bytes) return BackupDone{*it, true};
  }
  // The callback names the candidate for attempt n. With at = 1700000000000, n = 0 gives
  // premigration-1700000000000.json and n = 2 gives premigration-1700000000000-2.json; from n =
  // 1000 on it gives no name, and the step fails once those before it are taken.
  auto published = publish::publish_new(backups, kBackupStem, bytes, [at](std::uint32_t n) -> std::optional<std::string> {
    if (n >= kBackupNames) return std::nullopt;
    if (n == 0) return fmt::format("{}{}{}", kBackupPrefix, at, kBackupSuffix);
    return fmt::format("{}{}-{}{}", kBackupPrefix, at, n, kBackupSuffix);
  });
  if (!published) return std::nullopt;
  return BackupDone{std::move(*published), false};
}

// Tells whether a cut-over would overwrite something. Members in doc.extra do not count, because
// write_store carries them into the new document.
bool holds_data(const StoreDoc& doc) {
  const catalog::Catalog& c = doc.catalog;
  return !doc.threads.empty() || !c.projects.empty() || !c.tasks.empty() || !c.hosts.empty() ||
         !c.browser_profiles.empty() || !c.settings.fields.empty();
}

// Feeds the catalog's stamps into the clock that is saved with the document; text that does not
// parse as a stamp is skipped.
void observe_stamps(hlc::Clock& clock, const StoreDoc& doc) {
  for (std::string_view text : doc.catalog.stamps()) {
    if (auto stamp = hlc::parse_stamp(text)) hlc::observe(clock, *stamp);
  }
}

// What step c ended with, besides its write.
struct WriteOutcome {
  // When set, the cut-over ends here and the other members are not used.
  std::optional<CutoverError> error;
  std::uint64_t revision = 0;
  migrate::MigrateCounts counts;
  bool found_unsealed = false;
};

// Step c: the migrated document, written unsealed into the store.
WriteOutcome write_store(Handle& store, std::string_view bytes, const std::string& backup,
                         const migrate::GitIdentities& identities, std::uint64_t at) {
  WriteOutcome out;
  const fs::path dir = store.store_dir();
  const fs::path file = dir / kStoreFile;
  // The callback checks the held document, converts, writes the file and returns the new state to
  // hold. Returning nullopt leaves the held state as it was, with the reason in out.error.
  auto edited = store.edit_locked([&](const LoadedStore& held) -> std::optional<LoadedStore> {
    const json::Value& from = held.doc.migrated_from;
    const bool unsealed = is_unsealed(from);
    std::uint64_t revision = held.doc.revision;
    // The order of these tests matters. An unsealed store is an earlier run's own step c, so it is
    // rewritten without the schema and data checks. A sealed one must be recognised before
    // holds_data, or it would be answered with storeNotEmpty instead of AlreadyMigrated.
    if (unsealed) {
      out.found_unsealed = true;
    } else if (!from.is_null()) {
      out.error = CutoverError{AlreadyMigrated{}};
      return std::nullopt;
    } else if (held.doc.schema_version > 1) {
      out.error = CutoverError{Refused{Step::c, "newerSchema"}};
      return std::nullopt;
    } else if (holds_data(held.doc)) {
      out.error = CutoverError{Refused{Step::c, "storeNotEmpty"}};
      return std::nullopt;
    } else {
      // A first write takes the next revision, while a rewrite of an unsealed store keeps its
      // number: a store at 0 becomes 1 and is still 1 after any number of resumed runs.
      revision += 1;
    }

    // The conversion looks each project's identity up by its exact path.
    auto converted = migrate::migrate_v1_logged(bytes, identities, store.engine_id(), at, false, "cutover");
    if (!converted) {
      out.error = CutoverError{Refused{Step::c, migrate::reason_word(converted.error())}};
      return std::nullopt;
    }
    StoreDoc next = std::move(*converted);
    next.engine_id = held.doc.engine_id;
    next.revision = revision;
    if (!unsealed) {
      for (const auto& member : held.doc.extra) {
        // On a name clash the converted document's member wins over the preserved one.
        if (!next.extra.contains(member.key())) next.extra.emplace(member.key(), member.value());
      }
    }
    if (next.migrated_from.is_object()) {
      json::Object& marks = next.migrated_from.get_object();
      // These marks are what a later run reads: is_unsealed looks at migratedFrom to tell an
      // interrupted cut-over from a finished one.
      marks.insert_or_assign("backup", json::String(backup));
      marks.insert_or_assign("sealed", false);
    }
    // A copy, so that a failed write leaves the held clock unchanged.
    hlc::Clock clock = held.clock;
    observe_stamps(clock, next);

    if (!encode_store_file(dir, file, next, clock)) {
      out.error = CutoverError{Failed{Step::c, "storeIo"}};
      return std::nullopt;
    }
    out.revision = revision;
    out.counts = migrate::MigrateCounts::of(next).value_or(migrate::MigrateCounts{});
    // The file stamp is taken after the write, so that it describes the file that goes with this
    // document.
    return LoadedStore{.clock = std::move(clock), .doc = std::move(next), .stamp = file_stamp(file)};
  });
  // A false result means the edit itself did not go through. A refusal inside the callback must
  // therefore not make edit_locked return false, or its reason would be replaced by storeIo here.
  if (!edited) out.error = CutoverError{Failed{Step::c, "storeIo"}};
  return out;
}

// Step e: removes "sealed" from a copy of the held document, writes the copy,
// and only then holds it, so that a failed write leaves memory as the file is.
bool seal_store(Handle& store) {
  const fs::path dir = store.store_dir();
  const fs::path file = dir / kStoreFile;
  // Set once the file is on disk, because the result of edit_locked alone does not tell a
  // completed write from a callback that declined.
  bool written = false;
  auto edited = store.edit_locked([&](const LoadedStore& held) -> std::optional<LoadedStore> {
    StoreDoc sealed = held.doc;
    if (sealed.migrated_from.is_object()) {
      // Rebuilt rather than erased: erasing would move the last member into the gap.
      json::Object kept;
      for (const auto& member : sealed.migrated_from.get_object()) {
        if (member.key() != "sealed") kept.emplace(member.key(), member.value());
      }
      sealed.migrated_from = std::move(kept);
    }
    // The revision stays as step c wrote it, so the number in the report also holds for the sealed
    // store.
    if (!encode_store_file(dir, file, sealed, held.clock)) return std::nullopt;
    written = true;
    return LoadedStore{.clock = held.clock, .doc = std::move(sealed), .stamp = file_stamp(file)};
  });
  return edited && written;
}

std::expected<CutoverReport, CutoverError> run_steps(Handle& store, const fs::path& workspace,
                                                     const migrate::GitIdentities& identities, std::uint64_t at,
                                                     const StopHook& stop) {
  const auto fail = [](auto detail) { return std::unexpected(CutoverError{detail}); };
  const fs::path backups = store.engine_dir() / kBackupsDir;

  // ---- a: lock, read, check the stamp
  auto lock = lock_beside(workspace);
  // The lock is a local of run_steps and so spans all the steps, including the calls of the stop
  // hook.
  if (!lock) return fail(Failed{Step::a, "workspaceLock"});
  // Under the lock that every writer of these files holds.
  remove_leftovers(store.engine_dir(), workspace);
  if (stop(0)) return fail(Crashed{Step::a});
  auto original = kit::read_regular_file(workspace);
  if (!original) {
    // A file that does not exist is a refusal, as there is nothing to move; other read errors are
    // failures.
    if (original.error() == ENOENT) return fail(Refused{Step::a, "noWorkspaceFile"});
    return fail(Failed{Step::a, "workspaceUnreadable"});
  }

  bool resumed = false;
  std::string backup;
  std::string migrated_bytes;
  const std::optional<CutoverStamp> stamped = read_stamp(*original);
  // A stamped file no longer has its original bytes, so the conversion starts from the backup that
  // the stamp names. The engine is compared first, since another engine's backup is not to be
  // looked for here.
  if (stamped) {
    if (stamped->engine_id != store.engine_id()) return fail(Refused{Step::a, "engineMismatch"});
    const auto path = backup_path(backups, stamped->backup);
    if (!path) return fail(Refused{Step::a, "backupMissing"});
    auto kept = kit::read_regular_file(*path);
    if (!kept) return fail(Refused{Step::a, "backupMissing"});
    migrated_bytes = std::move(*kept);
    backup = stamped->backup;
    resumed = true;
  } else {
    // ---- b: the byte-exact backup
    auto done = keep_backup(backups, *original, at);
    if (!done) return fail(Failed{Step::b, "backupUnwritable"});
    backup = std::move(done->name);
    resumed = done->reused;
    // Copied rather than moved, since step d stamps these same original bytes.
    migrated_bytes = *original;
  }
  if (stop(1)) return fail(Crashed{Step::b});

  // ---- c: the migrated document, unsealed
  WriteOutcome written = write_store(store, migrated_bytes, backup, identities, at);
  if (written.error) return std::unexpected(*written.error);
  // Any trace of an earlier run counts: after a stop behind step b the identical backup sets this,
  // after one behind step c the unsealed store does too. A run stopped behind step a leaves no
  // trace, and the next one reports false.
  resumed = resumed || written.found_unsealed;
  if (stop(2)) return fail(Crashed{Step::c});

  // ---- d: the stamp
  if (!stamped) {
    auto bytes = stamp(*original, store.engine_id(), at, backup);
    if (!bytes) return fail(Failed{Step::d, "stampFailed"});
    if (!rewrite_file(workspace, *bytes)) return fail(Failed{Step::d, "stampUnwritable"});
    if (stop(3)) return fail(Crashed{Step::d});
  }

  // ---- e: the seal
  if (!seal_store(store)) return fail(Failed{Step::e, "storeIo"});
  if (stop(4)) return fail(Crashed{Step::e});

  return CutoverReport{
      .backup = std::move(backup), .revision = written.revision, .counts = written.counts, .resumed = resumed};
}

std::uint64_t took_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void log_outcome(const std::expected<CutoverReport, CutoverError>& result, std::uint64_t took) {
  if (result) {
    enginelog::info("store_migrate",
                    fmt::format("mode=cutover outcome={} step=f reason=- projects={} threads={} took_ms={}",
                                result->resumed ? "resumed" : "ok", result->counts.projects, result->counts.threads,
                                took));
    return;
  }
  const CutoverError& error = result.error();
  // Logged as information, not as an error, because repeating a finished cut-over is an ordinary
  // call.
  if (std::holds_alternative<AlreadyMigrated>(error.detail)) {
    enginelog::info("store_migrate",
                    fmt::format("mode=cutover outcome=alreadyMigrated step=- reason=- took_ms={}", took));
    return;
  }
  // A stop by the hook is logged as failed too, with the reason "crashed".
  const bool refused = std::holds_alternative<Refused>(error.detail);
  enginelog::error("store_migrate", fmt::format("mode=cutover outcome={} step={} reason={} took_ms={}",
                                                refused ? "refused" : "failed", step_letter(step_of(error)),
                                                reason_of(error), took));
}

}  // namespace

// Relies on the enumerators running from a without gaps: Step::c has the value 2 and gives 'c'.
char step_letter(Step step) { return static_cast<char>('a' + static_cast<int>(step)); }

bool never_stop(unsigned) { return false; }

Step step_of(const CutoverError& error) {
  return std::visit(CutoverOverloaded{
                        [](const AlreadyMigrated&) { return Step::a; },
                        [](const Refused& r) { return r.step; },
                        [](const Failed& f) { return f.step; },
                        [](const Crashed& c) { return c.step; },
                    },
                    error.detail);
}

// The views point to static text, so they stay valid after the error is gone; a new reason must be
// static text as well.
std::string_view reason_of(const CutoverError& error) {
  return std::visit(CutoverOverloaded{
                        [](const AlreadyMigrated&) { return std::string_view("alreadyMigrated"); },
                        [](const Refused& r) { return r.reason; },
                        [](const Failed& f) { return f.reason; },
                        [](const Crashed&) { return std::string_view("crashed"); },
                    },
                    error.detail);
}

std::expected<CutoverReport, CutoverError> run(Handle& store, const fs::path& workspace,
                                               const migrate::GitIdentities& identities, std::uint64_t at,
                                               const StopHook& stop) {
  const auto start = std::chrono::steady_clock::now();
  // An empty hook is replaced, since calling an empty std::function throws. The measured time
  // includes waiting for the workspace lock.
  auto result = run_steps(store, workspace, identities, at, stop ? stop : StopHook(never_stop));
  log_outcome(result, took_ms(start));
  return result;
}

std::expected<CutoverReport, CutoverError> run(Handle& store, const fs::path& workspace,
                                               const migrate::GitIdentities& identities, std::uint64_t at) {
  return run(store, workspace, identities, at, never_stop);
}

std::vector<std::string> backup_names(const fs::path& engine_dir) {
  return list_backups(engine_dir / kBackupsDir).value_or(std::vector<std::string>{});
}

std::size_t remove_leftovers(const fs::path& engine_dir, const fs::path& workspace) {
  std::size_t removed = publish::remove_publish_temps(engine_dir / kBackupsDir, kBackupStem);
  fs::path beside = workspace.parent_path();
  // A bare file name such as agents.json has an empty parent path, which cannot be listed; its
  // folder is the current directory.
  if (beside.empty()) beside = ".";
  const std::string name = workspace.filename().string();
  if (!name.empty()) removed += publish::remove_publish_temps(beside, name);
  // The stamp rewrite's temporaries (store::rewrite_file) and the hold's
  // (store::write_atomic into the engine directory).
  const std::string rewrite_prefix = "." + (name.empty() ? std::string("workspace") : name) + ".store-tmp-";
  // Removes the entries of one directory that begin with the prefix and go on after it. For
  // agents.json, .agents.json.store-tmp-77-1 goes and .other.json.store-tmp-77-1 stays. A
  // directory that cannot be listed is skipped, and a file that cannot be removed is left and not
  // counted.
  const auto sweep = [&removed](const fs::path& dir, std::string_view prefix) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string entry = it->path().filename().string();
      if (entry.size() <= prefix.size() || !entry.starts_with(prefix)) continue;
      std::error_code ignored;
      if (fs::remove(it->path(), ignored)) ++removed;
    }
  };
  sweep(beside, rewrite_prefix);
  sweep(engine_dir, kAtomicTempPrefix);
  return removed;
}

}  // namespace store::cutover
