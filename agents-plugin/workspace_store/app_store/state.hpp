// The store's part of the plug-in's shared state: the one in-memory copy of
// the user's workspace behind its mutex, the store's shared state (read-only
// reason, engine slot, decision gate, opener thread, detached mark), the
// newer-schema cell, and the application handle through which the store
// reaches the kit's directories and the web interface.
//
// Lock order (the whole store): the lock file of agents.json, then the
// in-memory workspace mutex, then (engine backend) the engine's own mutexes;
// the last-seen fingerprint mutex and the store mutex are leaves. The gate
// mutex is never held together with any of these.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agents-plugin/workspace_store/workspace/ops.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "agents-plugin/workspace_store/workspace_lock/lock.hpp"
#include "kit/dirs.hpp"

namespace store {

namespace engine_backend {
class EngineBackend;
}

// A mutex over the in-memory workspace. `lock()` gives the record for as long
// as the returned lock lives.
class WorkspaceCell {
 public:
  class Lock {
   public:
    workspace::Workspace& operator*() const { return *value_; }
    workspace::Workspace* operator->() const { return value_; }
    workspace::Workspace& get() const { return *value_; }

   private:
    friend class WorkspaceCell;
    Lock(std::mutex& m, workspace::Workspace& v) : lock_(m), value_(&v) {}
    std::unique_lock<std::mutex> lock_;  // held for the object's life
    workspace::Workspace* value_;        // the cell's record
  };

  WorkspaceCell() = default;
  explicit WorkspaceCell(workspace::Workspace initial) : value_(std::move(initial)) {}
  WorkspaceCell(const WorkspaceCell&) = delete;
  WorkspaceCell& operator=(const WorkspaceCell&) = delete;

  Lock lock() { return Lock(mutex_, value_); }

 private:
  std::mutex mutex_;             // the in-memory workspace mutex: after the lock file, before the engine's
  workspace::Workspace value_;   // guarded by mutex_
};

// The read-only reasons of a workspace whose stored record could not be read:
// agents.json could not be read, or it gave no record and its backup
// (workspace-backup.json), then the only copy, could not be read or decoded.
inline constexpr std::string_view kWorkspaceUnreadable = "workspaceUnreadable";
inline constexpr std::string_view kBackupUnreadable = "workspaceBackupUnreadable";

// How long writers wait on the decision gate: the thread that opened it, then
// every other thread (which afterwards forces the file backend).
struct GateLimits {
  std::chrono::milliseconds opener{2000};
  std::chrono::milliseconds others{30'000};
};

// The store's shared state, one per application.
class StoreShared {
 public:
  StoreShared() = default;
  StoreShared(const StoreShared&) = delete;
  StoreShared& operator=(const StoreShared&) = delete;

  // Read-only reason (the store mutex, a leaf): the held refusal's while one
  // is held and no engine is selected, else the one set.
  std::optional<std::string> read_only_reason() const;
  void set_read_only_reason(std::optional<std::string> reason);

  // The refusal of every file save while the in-memory workspace is not a
  // stored record (kWorkspaceUnreadable or kBackupUnreadable): held by the
  // start-up load that could not read one, whatever the files say later,
  // until a stored record is taken up. The store mutex.
  void hold_unread(std::string reason);
  std::optional<std::string> unread() const;
  // A stored record was taken up into the in-memory workspace: drops the
  // held refusal and a set read-only reason saying the workspace could not
  // be read. True when either was there (the window is then told).
  bool took_up_stored();

  // The engine slot: empty until a decision fills it; never emptied.
  std::shared_ptr<engine_backend::EngineBackend> engine() const;

  // The detached mark: the file backend is used although the slot is filled.
  bool detached() const { return detached_.load(); }
  void set_detached(bool on) { detached_.store(on); }

  // The selection rule: the engine exactly when the mark is clear and the slot filled.
  std::shared_ptr<engine_backend::EngineBackend> selected_engine() const;

  // Opens the gate: records the calling thread as the opener when none is
  // recorded yet and sets `pending`.
  void open_gate();
  bool pending() const;
  // The thread that first opened the gate, when any did.
  std::optional<std::thread::id> opener() const;

  // When pending: fills an empty slot with `engine` (a filled slot keeps its
  // backend), clears `pending`, wakes all waiters, true. Else drops `engine`, false.
  bool settle(std::shared_ptr<engine_backend::EngineBackend> engine);

  // A late decision's engine, whatever the gate's state (which it leaves as
  // it is): fills an empty slot with `engine` and gives true; a filled slot
  // keeps its backend, `engine` is dropped and the result is false.
  bool offer(std::shared_ptr<engine_backend::EngineBackend> engine);

  GateLimits limits() const;
  void set_limits(GateLimits limits);

 private:
  friend bool wait_settled(StoreShared& shared, std::chrono::milliseconds limit, bool force);

  mutable std::mutex store_mutex_;             // a leaf; guards read_only_reason_ and unread_
  std::optional<std::string> read_only_reason_;
  std::optional<std::string> unread_;          // the held refusal of file saves

  mutable std::mutex slot_mutex_;              // a leaf; guards engine_
  std::shared_ptr<engine_backend::EngineBackend> engine_;

  mutable std::mutex gate_mutex_;              // never held with any other store lock; guards the next four
  std::condition_variable gate_changed_;
  bool pending_ = false;
  std::optional<std::thread::id> opener_;      // set once
  GateLimits limits_;

  std::atomic<bool> detached_{false};
};

// Waits until the gate is settled, at most `limit`. When it is still pending
// then: with `force` clears it (log "store.backend kind=file
// reason=engineNotReady"), wakes all and gives true; without, false.
bool wait_settled(StoreShared& shared, std::chrono::milliseconds limit, bool force);

// The plug-in's shared state as far as the store needs it.
struct AppState {
  WorkspaceCell workspace;                   // the in-memory workspace
  StoreShared store;                          // the store's shared state
  std::atomic<std::uint32_t> newer_schema{0};  // 0, or the newer "schemaVersion" found
  // The last-seen fingerprint of agents.json: the process-wide cell unless a
  // test gives two instances cells of their own.
  workspace_lock::LastSeen* last_seen = &workspace_lock::process_last_seen();
  // Set when the plug-in begins to go: the engine-follow callbacks return at once.
  std::atomic<bool> stopping{false};
  // While the flag is set or any hold is counted, agents.json is the
  // authoritative copy and announcements of the engine store are not read.
  std::atomic<bool> file_authority{false};
  std::atomic<std::uint32_t> file_authority_holds{0};
  bool file_authoritative() const { return file_authority.load() || file_authority_holds.load() != 0; }
  // The permission decay applied to every workspace read back (the
  // harnesses' rule, set by the plug-in's state before the first load);
  // empty: modes are kept as stored.
  workspace::ModeAfterRestart mode_after_restart;
};

// The application handle as the store uses it: where the kit's directories
// are, the registered plug-in state (none before it is registered), and the
// announcements to the web interface.
class AppHandle : public workspace_lock::Announce {
 public:
  virtual const kit::AppHandle& dirs() const = 0;
  virtual AppState* state() const = 0;
  // A shared announcer that the backends keep (a clone of this handle).
  virtual std::shared_ptr<workspace_lock::Announce> announcer() const = 0;
};

// The handle over an event emitter: "agents:workspace-changed" and
// "agents:workspace-compat" (the read-only reason taken from the state).
class SystemApp final : public AppHandle, public std::enable_shared_from_this<SystemApp> {
 public:
  // `state` outlives the handle; `emitter` may be null (nothing is emitted).
  static std::shared_ptr<SystemApp> make(kit::AppHandle dirs, AppState* state,
                                         std::shared_ptr<workspace_lock::Emitter> emitter);

  const kit::AppHandle& dirs() const override { return dirs_; }
  AppState* state() const override { return state_; }
  std::shared_ptr<workspace_lock::Announce> announcer() const override;
  void workspace_changed() override;
  void compat(std::uint32_t found) override;

 private:
  SystemApp(kit::AppHandle dirs, AppState* state, std::shared_ptr<workspace_lock::Emitter> emitter)
      : dirs_(std::move(dirs)), state_(state), emitter_(std::move(emitter)) {}

  kit::AppHandle dirs_;                               // the install whose directories hold the files
  AppState* state_;                                   // not owned; null when none is registered
  std::shared_ptr<workspace_lock::Emitter> emitter_;  // null: announcements go nowhere
};

}  // namespace store
