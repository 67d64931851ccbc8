// The store handle: how every part of the application reads and changes the
// user's workspace. A change takes a guard with `lock_for_write` (which brings
// the in-memory copy up to the backend first), changes the record through the
// guard, calls `save`, and drops the guard. Readers take a copy with
// `read_through` or lock `workspace_cell` for a short look.
//
// Link the library vantory_app_store (the name vantory_store is the engine's
// store). Every operation blocks: call it from plain threads or the blocking
// pool, never an Asio thread. Errors are texts beginning with a camelCase
// code ("storeUnavailable", "workspaceUnreadable", "workspaceReadOnly",
// "workspaceNewerSchema").
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "agents-plugin/workspace_store/app_store/engine_backend.hpp"
#include "agents-plugin/workspace_store/app_store/file_backend.hpp"
#include "agents-plugin/workspace_store/app_store/state.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "agents-plugin/workspace_store/workspace_lock/lock.hpp"

namespace store {

// The write guard: the held in-memory workspace, and (file) the held lock
// file of agents.json or (engine) the write session. Dropping it releases the
// mutex first, then the backend copy, then the lock file; nothing is saved.
// Movable, not copyable.
class Guard {
 public:
  Guard(Guard&&) noexcept = default;
  Guard& operator=(Guard&&) noexcept = delete;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard();

  workspace::Workspace& operator*() const { return memory_->get(); }
  workspace::Workspace* operator->() const { return &memory_->get(); }
  workspace::Workspace& workspace() const { return memory_->get(); }

  bool is_file() const { return file_.has_value(); }

 private:
  friend struct GuardMaker;
  friend Result<> save(Guard& guard);
  friend Result<> save_copy(Guard& guard, const workspace::Workspace& copy);

  Guard(std::optional<workspace_lock::LockedFile> lock, std::optional<FileBackend> file,
        std::shared_ptr<engine_backend::EngineBackend> engine,
        std::unique_ptr<engine_backend::WriteSession> session, WorkspaceCell::Lock memory)
      : lock_(std::move(lock)),
        file_(std::move(file)),
        engine_(std::move(engine)),
        session_(std::move(session)),
        memory_(std::move(memory)) {}

  // Declared in reverse release order (members go last to first).
  std::optional<workspace_lock::LockedFile> lock_;           // file: the lock file of agents.json
  std::optional<FileBackend> file_;                           // file: a copy of the backend
  std::shared_ptr<engine_backend::EngineBackend> engine_;     // engine: the backend
  std::unique_ptr<engine_backend::WriteSession> session_;     // engine: this write's session
  std::optional<WorkspaceCell::Lock> memory_;                 // the held in-memory workspace
};

class Store;

// What command bodies receive; `store::Store` implements it.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual WorkspaceCell& workspace_cell() = 0;
  virtual Result<Guard> lock_for_write() = 0;
  virtual workspace::Workspace read_through() = 0;
  // The workspace as the backend holds it (none for a missing, non-UTF-8 or
  // undecodable file), without touching the in-memory copy.
  virtual std::expected<std::optional<workspace::Workspace>, std::string> persisted() = 0;
  virtual std::unique_ptr<Store> to_store() const = 0;
};

// One handle per use: pending (the gate was open when it was built), file or
// engine. It borrows the plug-in's state.
class Store final : public Backend {
 public:
  enum class Kind { pending, file, engine };

  static Result<Store> for_app(const AppHandle& app, AppState& state);

  Kind kind() const { return kind_; }

  WorkspaceCell& workspace_cell() override { return state_->workspace; }
  Result<Guard> lock_for_write() override;
  workspace::Workspace read_through() override;
  std::expected<std::optional<workspace::Workspace>, std::string> persisted() override;
  std::unique_ptr<Store> to_store() const override { return std::make_unique<Store>(*this); }

  // The file backend of a pending or file handle.
  const FileBackend* file_backend() const { return file_ ? &*file_ : nullptr; }
  // The engine a pending handle resolves to now, or an engine handle's.
  std::shared_ptr<engine_backend::EngineBackend> resolved_engine() const;

 private:
  Store(Kind kind, AppState* state, std::optional<FileBackend> file,
        std::shared_ptr<engine_backend::EngineBackend> engine)
      : kind_(kind), state_(state), file_(std::move(file)), engine_(std::move(engine)) {}

  Kind kind_;
  AppState* state_;                                        // not owned
  std::optional<FileBackend> file_;                        // pending and file handles
  std::shared_ptr<engine_backend::EngineBackend> engine_;  // engine handles
};

// The file write: the lock file, then the in-memory mutex, then a refresh
// ("workspaceUnreadable" when the file cannot be read).
Result<Guard> file_write(const FileBackend& backend);

// A copy of the in-memory workspace, refreshed from the backend first; never
// waits for the decision gate.
workspace::Workspace read_through(AppState& state, const AppHandle& app);

// A guard, after waiting for the decision gate (`await_decision`).
Result<Guard> lock_for_write(AppState& state, const AppHandle& app);

// Saves the held workspace through the guard's backend; the guard stays held.
Result<> save(Guard& guard);

// Saves `copy`, a whole edited record, through the guard's backend exactly as
// `save` saves the held one, which it leaves untouched: the caller puts the
// copy in place of the held record only when this succeeds.
Result<> save_copy(Guard& guard, const workspace::Workspace& copy);

// The user's workspace read afresh, without a guard and without touching the
// in-memory copy: the full file load when no state is registered or the file
// backend is selected, else the engine's plain read.
Result<workspace::Workspace> reload_workspace(const AppHandle& app);

// The opener thread waits `limits().opener` (then "storeUnavailable", the gate
// stays pending); any other thread `limits().others`, then forces the file backend.
Result<> await_decision(StoreShared& shared);

}  // namespace store
