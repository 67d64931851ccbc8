/*
 * Implements the locked state that decides which backend the store uses and whether it may write.
 * A decision starts with `open_gate`; `settle` ends it and wakes the threads blocked in
 * `wait_settled`, which may also end it themselves when the limit passes. Refusal reasons live
 * under a separate mutex, and which one is reported depends on the engine selection. `SystemApp`
 * turns this state into announcements for the emitter.
 */
#include "agents-plugin/workspace_store/app_store/state.hpp"

#include "agents-plugin/base/applog/applog.hpp"

namespace store {

std::optional<std::string> StoreShared::read_only_reason() const {
  // the engine's records are stored ones: the file's refusal says nothing then
  const bool file = selected_engine() == nullptr;
  std::lock_guard lock(store_mutex_);
  // With "workspaceUnreadable" held and "engine store is read-only" set, a file selection reports
  // the former and an engine selection the latter.
  return file && unread_ ? unread_ : read_only_reason_;
}

void StoreShared::set_read_only_reason(std::optional<std::string> reason) {
  std::lock_guard lock(store_mutex_);
  read_only_reason_ = std::move(reason);
}

void StoreShared::hold_unread(std::string reason) {
  std::lock_guard lock(store_mutex_);
  unread_ = std::move(reason);
}

std::optional<std::string> StoreShared::unread() const {
  std::lock_guard lock(store_mutex_);
  return unread_;
}

bool StoreShared::took_up_stored() {
  std::lock_guard lock(store_mutex_);
  // Only these two reasons are undone by a stored record; another set reason, such as "engine
  // store is read-only", survives the call.
  const bool said = read_only_reason_ == kWorkspaceUnreadable || read_only_reason_ == kBackupUnreadable;
  if (!unread_ && !said) return false;
  unread_.reset();
  if (said) read_only_reason_.reset();
  return true;
}

std::shared_ptr<engine_backend::EngineBackend> StoreShared::engine() const {
  std::lock_guard lock(slot_mutex_);
  return engine_;
}

std::shared_ptr<engine_backend::EngineBackend> StoreShared::selected_engine() const {
  if (detached()) return nullptr;
  return engine();
}

void StoreShared::open_gate() {
  std::lock_guard lock(gate_mutex_);
  // A later opening from another thread keeps the first opener, so the short wait limit stays with
  // that thread.
  if (!opener_) opener_ = std::this_thread::get_id();
  pending_ = true;
}

bool StoreShared::pending() const {
  std::lock_guard lock(gate_mutex_);
  return pending_;
}

std::optional<std::thread::id> StoreShared::opener() const {
  std::lock_guard lock(gate_mutex_);
  return opener_;
}

bool StoreShared::settle(std::shared_ptr<engine_backend::EngineBackend> engine) {
  std::shared_ptr<engine_backend::EngineBackend> dropped;  // released after the gate mutex
  {
    std::lock_guard lock(gate_mutex_);
    if (!pending_) {
      dropped = std::move(engine);
      return false;
    }
    if (engine) {
      std::lock_guard slot(slot_mutex_);
      if (!engine_) {
        // The slot is filled before `pending_` is cleared, so a thread that sees the gate settled
        // also finds the engine.
        engine_ = std::move(engine);
      } else {
        dropped = std::move(engine);
      }
    }
    pending_ = false;
  }
  gate_changed_.notify_all();
  return true;
}

bool StoreShared::offer(std::shared_ptr<engine_backend::EngineBackend> engine) {
  std::shared_ptr<engine_backend::EngineBackend> dropped;  // released after the slot mutex
  std::lock_guard slot(slot_mutex_);
  // Both a null engine and a second one end here; the slot keeps what it had.
  if (!engine || engine_) {
    dropped = std::move(engine);
    return false;
  }
  engine_ = std::move(engine);
  return true;
}

GateLimits StoreShared::limits() const {
  std::lock_guard lock(gate_mutex_);
  return limits_;
}

void StoreShared::set_limits(GateLimits limits) {
  std::lock_guard lock(gate_mutex_);
  limits_ = limits;
}

bool wait_settled(StoreShared& shared, std::chrono::milliseconds limit, bool force) {
  // One fixed deadline for the whole loop: spurious wakeups do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(shared.gate_mutex_);
  while (shared.pending_) {
    if (shared.gate_changed_.wait_until(lock, deadline) == std::cv_status::timeout && shared.pending_) {
      if (!force) return false;
      // From here a late `settle` returns false and drops its engine; only `offer` can still fill
      // the slot.
      shared.pending_ = false;
      lock.unlock();
      applog::warn("store.backend", "kind=file reason=engineNotReady");
      shared.gate_changed_.notify_all();
      return true;
    }
  }
  return true;
}

std::shared_ptr<SystemApp> SystemApp::make(kit::AppHandle dirs, AppState* state,
                                           std::shared_ptr<workspace_lock::Emitter> emitter) {
  // The constructor is private, out of reach of `std::make_shared`; shared ownership from birth is
  // what `announcer` relies on.
  return std::shared_ptr<SystemApp>(new SystemApp(std::move(dirs), state, std::move(emitter)));
}

std::shared_ptr<workspace_lock::Announce> SystemApp::announcer() const {
  return std::const_pointer_cast<SystemApp>(shared_from_this());
}

void SystemApp::workspace_changed() {
  if (emitter_) workspace_lock::emit_workspace_changed(*emitter_);
}

void SystemApp::compat(std::uint32_t found) {
  if (!emitter_) return;
  std::optional<std::string> reason;
  // Copies the reason out, so no store mutex is held while emitting.
  if (state_ != nullptr) reason = state_->store.read_only_reason();
  workspace_lock::emit_compat(*emitter_, reason, found);
}

}  // namespace store
