/*
 * Routes workspace reads and writes to either the engine or agents.json. A write passes the
 * decision gate first, then takes the in-memory mutex (for files, the lock file before it), brings
 * the record up to date and returns a `Guard` holding all of this. `save` commits through whatever
 * that guard holds, and its destructor releases it. Reads skip the gate and use the engine
 * selected at that moment, otherwise the file.
 */
#include "agents-plugin/workspace_store/app_store/store.hpp"

#include <thread>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/enginelog/escape.hpp"

namespace store {

// Builds guards for the file and engine writes below.
struct GuardMaker {
  static Guard make(std::optional<workspace_lock::LockedFile> lock, std::optional<FileBackend> file,
                    std::shared_ptr<engine_backend::EngineBackend> engine,
                    std::unique_ptr<engine_backend::WriteSession> session, WorkspaceCell::Lock memory) {
    return Guard(std::move(lock), std::move(file), std::move(engine), std::move(session), std::move(memory));
  }
};

namespace {

Error st_text_error(const std::string& text) { return Error{text, ""}; }

// The step's result is ignored: on an error the caller still gets a copy of the record in memory.
workspace::Workspace st_engine_read_through(WorkspaceCell& cell, engine_backend::EngineBackend& engine) {
  auto memory = cell.lock();
  (void)engine.read_step(*memory);
  return *memory;
}

workspace::Workspace st_file_read_through(const FileBackend& backend) {
  auto memory = backend.workspace->lock();
  (void)backend.refresh(*memory);
  return *memory;
}

}  // namespace

Guard::~Guard() {
  // Must run while the in-memory mutex is still held, since it may change the record. A moved-from
  // guard has a null session and skips it, so a session is caught up at most once.
  if (session_ && session_->stale && engine_ && memory_) engine_->catch_up(**memory_);
  // The mutex goes before the lock file, the reverse of the order in which `file_write` took them.
  memory_.reset();
  session_.reset();
  engine_.reset();
  file_.reset();
  lock_.reset();
}

Result<Guard> file_write(const FileBackend& backend) {
  // Taken before the in-memory mutex, as the store's lock order requires; held until the guard
  // goes, so the refresh and a later save fall under one hold of the lock file.
  auto lock = workspace_lock::LockedFile::acquire(backend.lock_path());
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto memory = backend.workspace->lock();
  // Only a failed refresh refuses the write; every other outcome continues with the record now in
  // memory. On refusal the locals release the mutex, then the lock file.
  if (backend.refresh(*memory) == FileBackend::Refresh::failed) {
    return std::unexpected(Error{"workspaceUnreadable", ""});
  }
  return GuardMaker::make(std::move(*lock), backend, nullptr, nullptr, std::move(memory));
}

namespace {

Result<Guard> st_engine_write(WorkspaceCell& cell, std::shared_ptr<engine_backend::EngineBackend> engine) {
  auto memory = cell.lock();
  auto base = engine->read_step(*memory);
  if (!base) return std::unexpected(st_text_error(base.error()));
  auto session = std::make_unique<engine_backend::WriteSession>();
  // Kept with the session so that `commit` gets both the workspace this write started from and the
  // edited one.
  session->base = std::move(*base);
  return GuardMaker::make(std::nullopt, std::nullopt, std::move(engine), std::move(session), std::move(memory));
}

}  // namespace

Result<Store> Store::for_app(const AppHandle& app, AppState& state) {
  // Tested before the engine slot. Should the gate settle just after this test, the handle is
  // still pending and finds the engine later through `resolved_engine`.
  if (state.store.pending()) {
    // A pending handle carries a file backend too, because the decision may end without an engine;
    // a path that cannot be resolved therefore fails even if an engine would have been chosen.
    auto fb = FileBackend::for_app(app, state);
    if (!fb) return std::unexpected(std::move(fb.error()));
    return Store(Kind::pending, &state, std::move(*fb), nullptr);
  }
  if (auto engine = state.store.selected_engine()) return Store(Kind::engine, &state, std::nullopt, std::move(engine));
  auto fb = FileBackend::for_app(app, state);
  if (!fb) return std::unexpected(std::move(fb.error()));
  return Store(Kind::file, &state, std::move(*fb), nullptr);
}

// A pending handle asks again on each call, so its answer can change from file to engine between
// two calls. File and engine handles keep the choice made when they were built, whatever the slot
// or the detached mark says later.
std::shared_ptr<engine_backend::EngineBackend> Store::resolved_engine() const {
  if (kind_ == Kind::engine) return engine_;
  if (kind_ == Kind::pending) return state_->store.selected_engine();
  return nullptr;
}

Result<Guard> Store::lock_for_write() {
  if (kind_ == Kind::pending) {
    // Waits with neither the lock file nor the in-memory mutex held, so other threads can go on
    // reading meanwhile.
    if (auto decided = await_decision(state_->store); !decided) return std::unexpected(std::move(decided.error()));
  }
  if (auto engine = resolved_engine()) return st_engine_write(state_->workspace, std::move(engine));
  // `file_` is set here: an engine handle returned above, and the other two kinds are built with
  // one.
  return file_write(*file_);
}

workspace::Workspace Store::read_through() {
  if (auto engine = resolved_engine()) return st_engine_read_through(state_->workspace, *engine);
  return st_file_read_through(*file_);
}

std::expected<std::optional<workspace::Workspace>, std::string> Store::persisted() {
  if (auto engine = resolved_engine()) {
    auto read = engine->plain_read();
    if (!read) return std::unexpected(read.error());
    return std::optional<workspace::Workspace>(std::move(*read));
  }
  // Held to the end of the function, so the read does not overlap a writer holding the same lock
  // file. The in-memory mutex is not taken.
  auto lock = workspace_lock::LockedFile::acquire(file_->lock_path());
  if (!lock) return std::unexpected(lock.error().text());
  auto read = workspace_lock::read_text(file_->workspace_path);
  // A failed read is an error, whereas no text or undecodable text gives an empty optional:
  // callers can tell "could not look" from "nothing usable there".
  if (auto* failed = std::get_if<workspace_lock::ReadText::Failed>(&read.outcome)) {
    applog::warn("store.persisted_unreadable", "kind=" + std::string(kit::kind_name(failed->error.kind)));
    return std::unexpected(std::string("workspaceUnreadable"));
  }
  auto* text = std::get_if<workspace_lock::ReadText::Text>(&read.outcome);
  if (text == nullptr) return std::optional<workspace::Workspace>();
  auto decoded = workspace_codec::decode(text->text);
  if (!decoded) return std::optional<workspace::Workspace>();
  return std::optional<workspace::Workspace>(std::move(*decoded));
}

workspace::Workspace read_through(AppState& state, const AppHandle& app) {
  if (auto engine = state.store.selected_engine()) return st_engine_read_through(state.workspace, *engine);
  auto fb = FileBackend::for_app(app, state);
  if (!fb) {
    applog::warn("workspace.lock", "refresh_skipped reason=no-path err=" + enginelog::value(fb.error().text()));
    // Without a path there is nothing to refresh from, so the caller gets the in-memory record as
    // it stands.
    auto memory = state.workspace.lock();
    return *memory;
  }
  return st_file_read_through(*fb);
}

Result<Guard> lock_for_write(AppState& state, const AppHandle& app) {
  if (auto decided = await_decision(state.store); !decided) return std::unexpected(std::move(decided.error()));
  if (auto engine = state.store.selected_engine()) return st_engine_write(state.workspace, std::move(engine));
  auto fb = FileBackend::for_app(app, state);
  if (!fb) return std::unexpected(Error{"resolve workspace path for locking", fb.error().text(), fb.error().kind});
  return file_write(*fb);
}

Result<> save(Guard& guard) { return save_copy(guard, guard.workspace()); }

Result<> save_copy(Guard& guard, const workspace::Workspace& copy) {
  // Must come first: a file guard has neither session nor engine, and the lines below dereference
  // both.
  if (guard.file_) return workspace::save_file(*guard.file_, copy);
  std::lock_guard lock(guard.session_->mutex);
  auto committed = guard.engine_->commit(*guard.session_, copy);
  if (!committed) return std::unexpected(st_text_error(committed.error()));
  return {};
}

Result<workspace::Workspace> reload_workspace(const AppHandle& app) {
  AppState* state = app.state();
  std::shared_ptr<engine_backend::EngineBackend> engine = state ? state->store.selected_engine() : nullptr;
  if (!engine) {
    // Also the way taken with no registered state, where no engine can be looked up.
    auto loaded = workspace::load_copy(app);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return std::move(loaded->workspace);
  }
  auto read = engine->plain_read();
  if (!read) return std::unexpected(st_text_error(read.error()));
  return std::move(*read);
}

Result<> await_decision(StoreShared& shared) {
  const auto opener = shared.opener();
  const auto limits = shared.limits();
  // With the default limits the opener gives up after 2000 ms and leaves the gate pending, while
  // another thread waits up to 30,000 ms and then clears it. If no thread ever opened the gate,
  // `wait_settled` returns at once.
  if (opener && *opener == std::this_thread::get_id()) {
    if (!wait_settled(shared, limits.opener, false)) {
      applog::warn("store.write",
                   "outcome=refused reason=backendDeciding waited_ms=" + std::to_string(limits.opener.count()));
      return std::unexpected(Error{"storeUnavailable", ""});
    }
    return {};
  }
  // The result needs no check: with `force` the call always returns true.
  wait_settled(shared, limits.others, true);
  return {};
}

}  // namespace store
