// The engine's store handle: the one holder of the loaded store.json of an
// engine directory, the locks that serialise every access to it, and the
// change channel on which every new revision is announced.
//
// Contract: the jobs (apply, snapshot, migrate, refresh_check) block on file
// I/O and on other processes' locks, so callers run them on the blocking pool,
// never on a reactor thread. Every other member is quick and thread-safe. The
// handle is shared (open_handle); change receivers that outlive it see Closed.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>

#include "engine/migrate/migrate.hpp"
#include "engine/store_core/doc.hpp"
#include "engine/store_core/file.hpp"
#include "engine/store_core/hlc.hpp"
#include "json/value.hpp"
#include "kit/io_error.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/watch.hpp"

namespace store {

// What an apply job ends with.
struct Applied {
  std::uint64_t revision = 0;  // the new revision, written and held
  friend bool operator==(const Applied&, const Applied&) = default;
};
struct Conflict {
  std::uint64_t current = 0;  // the held revision, which the request did not expect
  friend bool operator==(const Conflict&, const Conflict&) = default;
};
struct Refused {
  Refusal code;           // static text ("unknownOp", "newerSchema", ...)
  std::size_t index = 0;  // the refused operation, from 0
  friend bool operator==(const Refused&, const Refused&) = default;
};
// The store directory, its lock, its load or its write failed; nothing changed.
struct Io {
  kit::IoKind kind = kit::IoKind::Other;
  friend bool operator==(const Io&, const Io&) = default;
};
using ApplyOutcome = std::variant<Applied, Conflict, Refused, Io>;

// What a snapshot job gives: the held revision and the document as store.json
// holds it under "store".
struct Snapshot {
  std::uint64_t revision = 0;
  json::Value store;
};

// A storeMigrate request as the job needs it (the session server has checked
// the mode word and that the source is an absolute path).
struct MigrateRequest {
  std::filesystem::path source;  // the application's version-1 workspace file
  std::string mode;              // "import"; anything else asks for the cut-over
  migrate::GitIdentities git_identities;
};
struct Migrated {
  std::uint64_t revision = 0;
  migrate::MigrateCounts counts;  // all 0 when the new document could not be counted
  friend bool operator==(const Migrated&, const Migrated&) = default;
};
// The store already holds a migration ("migratedFrom" is not null); nothing changed.
struct AlreadyMigrated {
  friend bool operator==(const AlreadyMigrated&, const AlreadyMigrated&) = default;
};
// "newerSchema", "storeNotEmpty", "unreadable", kCutoverUnavailable, or the
// conversion's reason word (migrate::reason_word).
struct MigrateRefused {
  Refusal code;
  friend bool operator==(const MigrateRefused&, const MigrateRefused&) = default;
};
using MigrateOutcome = std::variant<Migrated, AlreadyMigrated, MigrateRefused, Io>;

// The cut-over (which also rewrites the application's workspace file) is not
// available in this build: a migrate job in any mode but "import" refuses with this.
inline constexpr Refusal kCutoverUnavailable = "cutoverUnavailable";

// The loaded store: the document, its clock and the fingerprint of store.json
// as it was when the document was read or written.
struct LoadedStore {
  hlc::Clock clock;
  StoreDoc doc;
  std::optional<FileStamp> stamp;  // none: the file could not be examined (never equal to anything)
};

class Handle {
 public:
  // Room of the change channel: a subscriber further behind is told it lagged.
  static constexpr std::size_t kChangeCapacity = 64;

  // Nothing is read from disk until the first job.
  Handle(std::filesystem::path engine_dir, std::string engine_id);
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  const std::filesystem::path& engine_dir() const { return engine_dir_; }
  const std::string& engine_id() const { return engine_id_; }
  // <engine dir>/store
  std::filesystem::path store_dir() const;

  // The held revision; none until a job has loaded the store. Waits for a running job.
  std::optional<std::uint64_t> current_revision();

  // A receiver of every revision announced after this call.
  runtime::BroadcastReceiver<std::uint64_t> subscribe_changes() const;
  // Sends `revision` to the current receivers; dropped when there are none.
  void announce(std::uint64_t revision);
  // Announces the revision of an accepted batch whose announcement the caller
  // held back (apply with announce_now false, so that the requester's answer
  // goes first): only while it is still the held revision, so revisions reach
  // the channel in order and a superseded one is never announced after a later.
  void announce_applied(std::uint64_t revision);

  // The connections that asked for change messages. add_subscriber answers
  // whether `connection` was new; both republish the count.
  bool add_subscriber(std::uint64_t connection);
  void remove_subscriber(std::uint64_t connection);
  // The number of subscribers, republished on every change of the set.
  const runtime::Watch<std::uint64_t>& subscriber_count() const { return subscriber_count_; }

  // Test-and-set of the mark that the store's outside-change watch runs:
  // true for the one call that started it.
  bool mark_watch_started() { return !watch_started_.exchange(true); }

  // ---- Jobs (blocking) ----------------------------------------------------
  // Each takes the handle's mutex, then the exclusive advisory lock on
  // <engine dir>/store/lock, brings the held store up to date with store.json
  // (creating it, or setting an unreadable one aside), does its work and lets
  // go in the reverse order.

  // Applies `ops` as one batch and saves it. Conflict when `expect_revision`
  // is given and differs from the held revision. An accepted batch is written
  // to store.json before it is held, and its revision is announced here (under
  // the lock, so revisions reach the channel in order): callers do not announce
  // it again.
  // With announce_now false the caller announces the revision itself, with
  // announce_applied, once it has answered the requester.
  ApplyOutcome apply(std::optional<std::uint64_t> expect_revision, std::span<const json::Value> ops,
                     bool announce_now = true);

  // The held revision and document.
  std::expected<Snapshot, kit::IoKind> snapshot();

  // Imports the application's version-1 workspace file into an empty store.
  // The new revision is announced here, as for apply.
  MigrateOutcome migrate(const MigrateRequest& request);

  // Runs `edit` as a job, with the store loaded. `edit` sees the held state
  // and may give back a new one that it has written to store.json itself;
  // that state then replaces the held one whole. Nothing is announced. For
  // the cut-over, whose steps decide from the held document.
  using LockedEdit = std::function<std::optional<LoadedStore>(const LoadedStore& held)>;
  std::expected<void, kit::IoKind> edit_locked(const LockedEdit& edit);

  // Reloads (and so announces an outside change) when store.json no longer
  // matches what is held; does nothing before the first job has loaded.
  void refresh_check();

 private:
  struct JobLock;

  // Takes the handle's mutex, then the advisory lock, then loads.
  std::expected<JobLock, kit::IoKind> begin_job();
  // Brings `loaded_` up to date with store.json. Needs the mutex and the advisory lock.
  kit::IoResult<> load();
  // Writes an empty store and holds it. Needs the mutex and the advisory lock.
  kit::IoResult<> create_fresh();
  // Swaps in a state read or created by load; a revision other than the one
  // held before is an outside change, logged and announced.
  void hold_loaded(LoadedStore next);
  // Applies to copies, writes store.json, then swaps the copies in.
  ApplyOutcome apply_and_save(std::span<const json::Value> ops);
  // The same for large stores: copies and re-encodes only the threads that the
  // batch names, reusing encoded_threads_ for the others. None when the
  // codec's output does not have the layout it relies on (nothing was written).
  std::optional<ApplyOutcome> apply_and_save_touched(std::span<const json::Value> ops);
  // Replaces the held state whole; the encoded threads no longer match it.
  void replace_loaded(LoadedStore next);

  const std::filesystem::path engine_dir_;
  const std::string engine_id_;

  // Lock order: mutex_, then the advisory lock on <engine dir>/store/lock;
  // released in the reverse order. Guards loaded_. Held for a whole job.
  std::mutex mutex_;
  std::optional<LoadedStore> loaded_;  // none until the first successful load; then only replaced whole
  // Each held thread's member of store.json ("<id>":{...}), same keys as
  // loaded_->doc.threads, when encoded_ready_; built at the first save after a load.
  Map<std::string> encoded_threads_;
  bool encoded_ready_ = false;
  std::string save_buffer_;  // the bytes of the last save; its room is reused by the next

  runtime::Broadcast<std::uint64_t> changes_{kChangeCapacity};  // one value per new revision
  std::atomic<bool> watch_started_{false};
  // Serialises the check and the send of every announcement (taken alone).
  std::mutex announce_mutex_;
  std::atomic<std::uint64_t> held_revision_{0};  // the held document's revision, kept with loaded_
  bool announce_now_ = true;                     // guarded by mutex_: the running apply announces itself

  // Independent of mutex_ (subscribing never waits for a job); taken alone.
  std::mutex subscribers_mutex_;
  std::set<std::uint64_t> subscribers_;  // connection ids; guarded by subscribers_mutex_
  runtime::Watch<std::uint64_t> subscriber_count_{0};  // size of subscribers_
};

// A new handle for an engine directory and this engine's id; reads nothing.
std::shared_ptr<Handle> open_handle(std::filesystem::path engine_dir, std::string engine_id);

// The engine's edit cycle under its usual name: Handle::apply.
inline ApplyOutcome apply_with_lock(Handle& handle, std::optional<std::uint64_t> expect_revision,
                                    std::span<const json::Value> ops) {
  return handle.apply(expect_revision, ops);
}

// Removes a connection from the change subscribers: Handle::remove_subscriber.
inline void remove_change_subscriber(Handle& handle, std::uint64_t connection) {
  handle.remove_subscriber(connection);
}

}  // namespace store
