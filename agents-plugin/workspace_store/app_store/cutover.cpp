/*
 * Decides whether agents.json or the engine's store holds the workspace, carries out the move
 * between them, and puts the result into effect. A decision thread calls run, which collects
 * facts, passes them to decide() and may restore or migrate the file; the DecisionOutcome it
 * returns goes to apply_outcome, which switches the store's backend, read-only reason and
 * in-memory workspace. CutoverState keeps the latest outcome and the fingerprint of the file a run
 * saw, and the re-decision triggers check these before they start another run. An engine outcome
 * can also start a follow loop, whose reported revisions come back through engine_follow.
 */
#include "agents-plugin/workspace_store/app_store/cutover.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/workspace_store/app_store/file_backend.hpp"
#include "agents-plugin/workspace_store/app_store/rehome.hpp"
#include "agents-plugin/workspace_store/app_store/reload.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/cutover/stamps.hpp"
#include "kit/posix_file.hpp"

namespace store::cutover {

namespace {

void co_log_decision(const Decision& d) {
  applog::info("store.cutover", fmt::format("decision={} reason={}", d.word(), d.reason_word()));
}

// Serves decisions that end a run without a migration. use_store leaves decide() with an empty
// reason, so its word is supplied here; the default branch covers staying on the file.
DecisionOutcome co_outcome_of(const Decision& d) {
  switch (d.kind) {
    case Decision::Kind::read_only: return {DecisionOutcome::Kind::read_only, std::string(d.reason)};
    case Decision::Kind::use_store: return {DecisionOutcome::Kind::engine, "useStore"};
    default: return {DecisionOutcome::Kind::file, std::string(d.reason)};
  }
}

// Measured on the steady clock, so a change of the system time cannot distort the logged duration.
std::uint64_t co_took(std::chrono::steady_clock::time_point t0) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

// Revert and rehome: agents.json brought home from the kept copies. None when
// it was brought home (the caller goes on); otherwise the outcome: the file
// kept as it is when there was nothing to bring home, read-only on a failure.
std::optional<DecisionOutcome> co_bring_home(const CutoverEnv& env, std::string_view word, const Decision& d) {
  // The result has three layers: an error, success with nothing to restore, and success with
  // details of the restored copy. They are told apart in that order below.
  auto restored = rehome::bring_home_from_backup(env.workspace, rehome::now_ms());
  if (!restored) {
    std::string_view err = restored.error();
    // Only the first line of the error goes into the log, which keeps the entry on one line.
    if (const auto nl = err.find('\n'); nl != std::string_view::npos) err = err.substr(0, nl);
    applog::error(fmt::format("store.{}", word), "outcome=failed err=" + enginelog::value(err.empty() ? "-" : err));
    // The reason is built from the word: "revert" gives "revertFailed" and "rehome" gives
    // "rehomeFailed".
    return DecisionOutcome{DecisionOutcome::Kind::read_only, fmt::format("{}Failed", word), false};
  }
  // The flag is true although no copy was restored, so apply_outcome still clears the read-only
  // reason and reloads memory from the file. For a rehome this also ends the run before any
  // migration.
  if (!*restored) return DecisionOutcome{DecisionOutcome::Kind::file, std::string(d.reason), true};
  const auto& r = **restored;
  // Only these two kinds of source have their file name logged; others show "-".
  const bool named = r.source.kind == rehome::Source::Kind::catalog || r.source.kind == rehome::Source::Kind::premigration;
  applog::info(fmt::format("store.{}", word),
               fmt::format("outcome=ok source={} backup={} projects={} threads={} kept={}", r.source.word(),
                           named ? enginelog::value(r.source.file) : "-", r.projects, r.threads,
                           r.kept ? enginelog::value(*r.kept) : "-"));
  return std::nullopt;
}

}  // namespace

// Checks run from the outside in: can the file be read, is its schema version the refused one,
// does it carry a stamp. With reason "cutoverFailed", a stamped file yields "cutoverFailed", while
// an unstamped file of the same version yields "unstampedVersion2".
std::optional<std::string> kept_read_only(const std::filesystem::path& workspace, std::string_view reason) {
  const auto read = kit::read_regular_file(workspace);
  if (!read) {
    if (read.error() != ENOENT) return std::string(kWorkspaceUnreadable);
    // missing: its backup is the only copy then
    const auto backup = ::store::backup_path();
    if (backup && workspace::backup_unusable(*backup)) return std::string(kBackupUnreadable);
    return std::nullopt;
  }
  const std::string& bytes = *read;
  // A file of another schema version is left writable, whatever else it contains.
  if (workspace_codec::peek_schema_version(bytes) != workspace_codec::kReadableSchema) return std::nullopt;
  if (read_stamp(bytes)) return std::string(reason);
  return std::string("unstampedVersion2");
}

DecisionFacts local_facts(const std::filesystem::path& workspace, std::optional<std::filesystem::path> engine_dir) {
  DecisionFacts f;
  f.dev_family = dev_family();
  // Without an engine directory there is no place for a hold, so the file counts as not held.
  f.held = engine_dir ? read_hold(*engine_dir) : false;
  // No engine id is known yet, so a stamped file provisionally counts as matching. run replaces
  // this fact once it has asked the engine for its id.
  f.file = workspace.empty() ? FileState::of(FileState::Kind::unreadable) : file_state(workspace, std::nullopt);
  f.readable_schema_version = readable_schema_version();
  return f;
}

bool wait_engine_ready(const CutoverEnv& env) {
  const auto deadline = std::chrono::steady_clock::now() + env.ready_wait;
  for (;;) {
    // Readiness is tested before the deadline and the stop request, so an engine that is already
    // up wins even with a wait of zero.
    if (env.engine && env.engine->is_ready()) return true;
    // A stop request is noticed between two sleeps, so it ends the wait after about 50 ms at most.
    if (std::chrono::steady_clock::now() >= deadline || env.stop.stop_requested()) return false;
    // sleep_for resumes after a signal for the rest of its time
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool resolve_workspace(const CutoverEnv& env) {
  // A bare file name such as "agents.json" has no parent path and is refused like an empty path.
  if (env.workspace.empty() || !env.workspace.has_parent_path()) return false;
  std::error_code ec;
  // A directory that already exists is not an error here, so repeated calls are harmless.
  std::filesystem::create_directories(env.workspace.parent_path(), ec);
  return !ec;
}

// Calls decide() up to three times: on the local facts, just to see whether a revert makes the
// engine wait pointless; on the full facts, for the real decision; and after a failed migration,
// to choose the backend to fall back to. The facts are passed by value, so the updates made here
// stay inside this run.
DecisionOutcome run(const CutoverEnv& env, DecisionFacts facts) {
  ::store::set_text_substitute(&substitute_view);
  // A revert needs no engine: it does not wait for one.
  const bool ready = decide(facts).kind != Decision::Kind::revert && wait_engine_ready(env);
  // An engine that is ready but reports no features is treated as unreachable below, because its
  // store support cannot be judged.
  const auto features = ready && env.engine ? env.engine->features() : std::nullopt;
  if (ready && features)
    facts.engine = engine_backend::offers_engine_store(*features) ? EngineSupport::has_store
                                                                  : EngineSupport::without_store;
  else
    facts.engine = EngineSupport::unreachable;
  auto link = std::make_shared<engine_backend::WsLink>(env.endpoint, env.link);
  if (!resolve_workspace(env)) return {DecisionOutcome::Kind::file, "workspacePathUnknown"};
  {
    // The fingerprint is taken before file_state reads the file again for the decision. If the
    // file changes between the two reads, the recorded value is the older one, so
    // redecide_on_stamp still sees a difference. The disk read happens before the mutex is taken.
    const auto read = kit::read_regular_file(env.workspace);
    std::lock_guard lock(env.state->fingerprint_mutex);
    if (read)
      env.state->fingerprint = fingerprint(*read);
    else
      env.state->fingerprint.reset();
  }
  std::optional<std::string> engine_id;
  // Stays in force when the engine has no store and also when the snapshot fails. With an engine
  // that does offer a store, decide() turns it into "engineUnreachable".
  facts.engine_store = EngineStoreState::no_export;
  if (facts.engine == EngineSupport::has_store) {
    if (auto snap = link->snapshot()) {
      facts.engine_store = engine_store_state(snap->migrated_from);
      engine_id = snap->engine_id;
    }
  }
  // Read again now that the engine id may be known, so that a stamp naming another engine is
  // recognised.
  facts.file = file_state(env.workspace, engine_id);
  Decision d = decide(facts);
  co_log_decision(d);
  bool brought_home = false;
  if (d.kind == Decision::Kind::revert) {
    if (auto done = co_bring_home(env, "revert", d)) return *done;
    // A revert ends here on the restored file. Only a rehome goes on to migrate.
    return {DecisionOutcome::Kind::file, std::string(d.reason), true};
  }
  if (d.kind == Decision::Kind::rehome) {
    if (auto done = co_bring_home(env, "rehome", d)) return *done;
    // Home again: the cut-over of a plain file into the replaced engine.
    facts.file = FileState::of(FileState::Kind::plain);
    // Remembered until the end of the run: if the migration below fails, the outcome must still
    // make apply_outcome reload the restored file.
    brought_home = true;
  } else if (d.kind != Decision::Kind::cutover) {
    return co_outcome_of(d);
  }

  // A stamp or an unsealed engine store means an earlier cut-over got part of the way. This
  // affects only the logged word, "resumed" instead of "ok".
  const bool resumed = facts.file.kind == FileState::Kind::stamped || facts.engine_store == EngineStoreState::unsealed;
  const auto t0 = std::chrono::steady_clock::now();
  const auto migrated = link->migrate(env.workspace.string(), "cutover");
  const auto line = [&](std::string_view level, std::string_view outcome, std::string_view step, std::string_view reason) {
    applog::write(level == "INFO" ? applog::Level::info : applog::Level::error, "store.migrate",
                  fmt::format("mode=cutover outcome={} step={} reason={} took_ms={}", outcome, step,
                              enginelog::value(reason.empty() ? "-" : reason), co_took(t0)));
  };
  using MK = engine_backend::MigrateOutcome::Kind;
  switch (migrated.kind) {
    case MK::migrated:
      line("INFO", resumed ? "resumed" : "ok", "f", "-");
      return {DecisionOutcome::Kind::engine, "cutover"};
    // Counts as success: the engine already holds the data, so the outcome is the engine as well.
    case MK::already_migrated:
      line("INFO", "alreadyMigrated", "-", "-");
      return {DecisionOutcome::Kind::engine, "alreadyMigrated"};
    case MK::refused:
      line("ERROR", "failed", "c", migrated.reason);
      // A refusal and a failure are kept apart so that decide() can answer "migrateRefused" or
      // "cutoverFailed" for a plain file.
      facts.last_attempt = LastAttempt::migrate_refused;
      break;
    case MK::step_failed:
      line("ERROR", "failed", migrated.step, migrated.reason);
      // A failed step can itself be a refusal by the engine, so the flag picks between the two
      // results.
      facts.last_attempt = migrated.refused ? LastAttempt::migrate_refused : LastAttempt::cutover_failed;
      break;
    case MK::failed:
      line("ERROR", "failed", "-", migrated.message);
      facts.last_attempt = LastAttempt::cutover_failed;
      break;
  }
  // Only last_attempt has changed since the previous decision; the file and the engine store are
  // not examined again.
  d = decide(facts);
  co_log_decision(d);
  // Preset for the case where decide() answers cutover again. It does so for a stamped, matching
  // file with an unsealed store, since that branch ignores last_attempt. The preset then ends the
  // run on the file instead of trying twice, and apply_outcome makes the stamped file read-only
  // with "cutoverFailed".
  DecisionOutcome out{DecisionOutcome::Kind::file, "cutoverFailed", false};
  if (d.kind == Decision::Kind::stay_file || d.kind == Decision::Kind::read_only) out = co_outcome_of(d);
  // Only a file outcome carries the flag, as apply_outcome acts on it in its file branch alone.
  out.brought_home = brought_home && out.kind == DecisionOutcome::Kind::file;
  return out;
}

FollowerSet::~FollowerSet() { end(); }

// Moves the list out under the lock and joins without it, so add() is not blocked meanwhile. A
// second call finds an empty list or just the loops added since.
void FollowerSet::end() {
  std::vector<std::pair<std::shared_ptr<engine_backend::FollowStop>, std::thread>> running;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    running.swap(running_);
  }
  // Every loop is asked to stop before the first join, so they wind down side by side and the
  // waits do not add up.
  for (auto& [stop, thread] : running) stop->request_stop();
  for (auto& [stop, thread] : running)
    if (thread.joinable()) thread.join();
}

void FollowerSet::add(std::shared_ptr<engine_backend::FollowStop> stop, std::thread thread) {
  std::lock_guard lock(mutex_);
  if (ended_) stop->request_stop();
  // Stored even when it was just told to stop, because destroying a std::thread that is still
  // joinable terminates the process.
  running_.emplace_back(std::move(stop), std::move(thread));
}

void start_following(const CutoverEnv& env, std::shared_ptr<engine_backend::EngineStoreBackend> backend) {
  auto follower = std::make_shared<engine_backend::WsLink>(env.endpoint, env.link);
  auto stop = std::make_shared<engine_backend::FollowStop>();
  // The stop object is shared: the loop watches it, and the follower set keeps it to end the loop
  // later.
  if (auto started = follow_engine(*env.app, std::move(backend), follower, stop))
    env.state->followers.add(std::move(stop), std::move(*started));
  else
    applog::warn("store.subscribe", "outcome=failed err=" + enginelog::value(started.error().what()));
}

std::string substitute_view(std::string text) {
  // Both conditions are needed. If the stamped file is replaced by a plain one while a view is
  // set, the new file's own text is used.
  if (auto view = rehome::read_only_view(); view && read_stamp(text)) return std::move(*view);
  return text;
}

void announce_compat(AppHandle& app) {
  AppState* state = app.state();
  // Without a state there is no newer schema to report, so 0 is announced.
  app.compat(state ? state->newer_schema.load() : 0);
}

std::expected<std::thread, std::system_error> follow_engine(AppHandle& app,
                                                            std::shared_ptr<engine_backend::EngineStoreBackend> backend,
                                                            std::shared_ptr<engine_backend::WsLink> link,
                                                            std::shared_ptr<engine_backend::FollowStop> stop) {
  // The state, not the handle: the loop may outlive the handle's other parts.
  AppState* state = app.state();
  // A weak reference keeps the loop from prolonging the backend's life; once the backend is gone,
  // a reported revision does nothing.
  std::weak_ptr<engine_backend::EngineStoreBackend> weak = backend;
  return engine_backend::WsLink::subscribe(std::move(link), std::move(stop), [state, weak](std::uint64_t revision) {
    if (auto b = weak.lock()) engine_follow(state, *b, revision);
  });
}

// Each branch settles the store first and then adjusts the view, the read-only reason and memory
// to match. The outcome is recorded even when the app has no state, and its mutex is released
// before the store is touched.
void apply_outcome(const CutoverEnv& env, const DecisionOutcome& outcome, bool stamp_changed) {
  {
    std::lock_guard lock(env.state->outcome_mutex);
    env.state->last_outcome = outcome;
  }
  AppState* state = env.app->state();
  if (state == nullptr) return;
  const auto backend_line = [](std::string_view kind, std::string_view reason) {
    applog::info("store.backend", fmt::format("kind={} reason={}", kind, enginelog::value(reason)));
  };
  if (outcome.kind == DecisionOutcome::Kind::read_only) {
    const bool closed = state->store.settle(nullptr);
    state->store.set_read_only_reason(outcome.reason);
    std::vector<BackupEntry> catalogs;
    if (resolve_workspace(env)) {
      // Only catalog backups can serve as a read-only view; other kinds in the directory are
      // ignored.
      for (auto& e : list_backups(rehome::backups_dir(env.workspace))) {
        if (e.kind == BackupEntry::Kind::catalog) catalogs.push_back(std::move(e));
      }
    }
    // Highest key first, with ties left in listing order. With keys 30, 20 and 10, where 30 is not
    // usable, the loop below shows 20 and stops.
    std::stable_sort(catalogs.begin(), catalogs.end(), [](const auto& a, const auto& b) { return a.key > b.key; });
    for (const auto& e : catalogs) {
      auto read = kit::read_regular_file(rehome::backups_dir(env.workspace) / e.name);
      if (!read) continue;
      std::string bytes = std::move(*read);
      if (!rehome::is_usable_body(bytes)) continue;
      applog::info("store.read_only_view", fmt::format("source=catalog threads={} reason={}",
                                                       rehome::count_projects_threads(bytes).second,
                                                       enginelog::value(outcome.reason)));
      // Must be set before the reload, since substitute_view hands this text to the file backend
      // in place of the stamped file.
      rehome::set_read_only_view(std::move(bytes));
      if (auto handle = Store::for_app(*env.app, *state)) workspace_watch::reload(*handle);
      break;
    }
    if (stamp_changed || closed) backend_line("file", outcome.reason);
    announce_compat(*env.app);
    return;
  }
  if (outcome.kind == DecisionOutcome::Kind::file) {
    // Cleared before any reload, so that the file's own text is decoded again.
    rehome::set_read_only_view(std::nullopt);
    if (state->store.settle(nullptr) && !stamp_changed) backend_line("file", outcome.reason);
    if (outcome.brought_home) {
      // The restored file replaces whatever made the workspace read-only, so the reason goes
      // before memory is reloaded.
      state->store.set_read_only_reason(std::nullopt);
      if (auto handle = Store::for_app(*env.app, *state)) workspace_watch::reload(*handle);
      announce_compat(*env.app);
      return;
    }
    // The file stays: it is read-only exactly when its saves are refused (an
    // engine backend attached before stays in effect, and is not).
    if (state->store.selected_engine()) return;
    auto kept = resolve_workspace(env) ? kept_read_only(env.workspace, outcome.reason) : std::nullopt;
    // An unchanged reason is neither logged nor announced again, so repeated decisions with the
    // same result stay quiet.
    if (kept != state->store.read_only_reason()) {
      if (kept) applog::warn("store.read_only", "reason=" + enginelog::value(*kept) + " backend=file");
      state->store.set_read_only_reason(std::move(kept));
      announce_compat(*env.app);
    }
    return;
  }
  rehome::set_read_only_view(std::nullopt);
  auto link = std::make_shared<engine_backend::WsLink>(env.endpoint, env.link);
  auto fresh = std::make_shared<engine_backend::EngineStoreBackend>(link);
  fresh->set_change_hook(env.app->announcer());
  fresh->set_mode_after_restart(state->mode_after_restart);
  std::shared_ptr<engine_backend::EngineStoreBackend> chosen;
  bool follow = false;
  // Three ways to attach: settle the pending gate with the new backend, offer it to an empty slot,
  // or reuse the engine backend already in the slot. Only the first two start a follow loop.
  if (state->store.settle(fresh)) {
    chosen = fresh;
    follow = true;
  } else if (state->store.offer(fresh)) {
    // The gate was closed already (a writer forced the file, or an earlier
    // outcome) and the slot was empty: the engine is attached now.
    chosen = fresh;
    follow = true;
  } else if (auto held = std::dynamic_pointer_cast<engine_backend::EngineStoreBackend>(state->store.engine())) {
    // Undoes the detached mark that after_remove sets. Forgetting the revision means the old
    // number cannot hide changes made in the meantime.
    state->store.set_detached(false);
    held->forget_revision();
    chosen = held;
  } else {
    // The slot holds a different type of backend. It is left in place and the new one is dropped.
    applog::warn("store.backend_discarded", "kind=engine reason=alreadySet");
    return;
  }
  // Following starts before the first read, so a change that arrives between the two is not
  // missed. Both paths read under the workspace mutex and therefore take turns.
  if (follow) start_following(env, chosen);
  backend_line("engine", stamp_changed ? "migratedElsewhere" : outcome.reason);
  state->store.set_read_only_reason(std::nullopt);
  {
    auto memory = state->workspace.lock();
    // A failed first read does not undo the switch to the engine; it is only logged, and the
    // engine stays attached.
    if (auto read = chosen->read_step(*memory); !read)
      applog::warn("store.first_read", "outcome=failed err=" + enginelog::value(read.error()));
  }
  announce_compat(*env.app);
  // Announced after the workspace mutex has been released.
  env.app->workspace_changed();
}

void CutoverState::join_redecisions() {
  std::vector<std::thread> ending;
  {
    std::lock_guard lock(redecisions_mutex);
    // The threads are moved out so that the join happens without the mutex, which
    // decide_off_thread also takes.
    ending.swap(redecisions);
  }
  for (auto& t : ending) {
    if (t.joinable()) t.join();
  }
}

// The order matters: a re-decision can start a follow loop through apply_outcome, so the
// re-decisions must be over before the loops are ended.
void CutoverState::end() {
  join_redecisions();
  followers.end();
}

bool decide_off_thread(const CutoverEnv& env, const char* thread_name,
                       std::function<void(const DecisionOutcome&)> completion) {
  // Testing and setting the flag is one atomic step, so of two triggers arriving together only one
  // starts a thread; the other gets false.
  if (env.state->redecide_in_flight.exchange(true)) return false;
  std::thread started;
  try {
    // The environment and the name are copied, because the thread can outlive the caller's
    // objects. Linux limits thread names to 15 characters, hence the cut; "store-redecide" has 14
    // and fits whole.
    started = std::thread([env, name = std::string(thread_name), completion = std::move(completion)] {
      ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      const auto outcome = run(env, local_facts(env.workspace, env.engine_dir));
      completion(outcome);
      // Cleared only after the completion has returned, so a new re-decision cannot overlap with
      // the applying of this one.
      env.state->redecide_in_flight.store(false);
    });
  } catch (const std::system_error& e) {
    applog::warn("store.redecide", "spawn_failed err=" + enginelog::value(e.what()));
    // Without this reset, one failed thread start would block all later re-decisions.
    env.state->redecide_in_flight.store(false);
    return false;
  }
  // The state keeps the thread; the one before it has cleared the flag as
  // its last step, so joining it waits only for its end.
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(env.state->redecisions_mutex);
    ended.swap(env.state->redecisions);
    env.state->redecisions.push_back(std::move(started));
  }
  for (auto& t : ended) {
    if (t.joinable()) t.join();
  }
  return true;
}

void redecide_on_engine_ready(const CutoverEnv& env) {
  AppState* state = env.app->state();
  if (state == nullptr || state->store.selected_engine() || state->store.pending()) return;
  std::optional<DecisionOutcome> last;
  {
    std::lock_guard lock(env.state->outcome_mutex);
    last = env.state->last_outcome;
  }
  // Both file and read-only outcomes qualify, as long as the engine was merely out of reach. Other
  // reasons would not change just because the engine became ready.
  if (!last || last->kind == DecisionOutcome::Kind::engine || last->reason != "engineUnreachable") return;
  applog::info("store.cutover", "redecide trigger=engineReady");
  decide_off_thread(env, "store-redecide", [env](const DecisionOutcome& o) { apply_outcome(env, o, false); });
}

bool redecide_on_stamp(const CutoverEnv& env) {
  // Only while the file backend is in effect and no decision is under way.
  AppState* state = env.app->state();
  if (state == nullptr || state->store.selected_engine() || state->store.pending()) return false;
  if (!resolve_workspace(env)) return false;
  const auto read = kit::read_regular_file(env.workspace);
  if (!read) return false;
  const std::string& bytes = *read;
  if (!read_stamp(bytes)) return false;
  const auto seen = fingerprint(bytes);
  {
    std::lock_guard lock(env.state->fingerprint_mutex);
    // An unchanged stamped file has been decided on already; without this test, each further
    // change notice would start another run.
    if (env.state->fingerprint == seen) return false;
  }
  // An outcome being applied right now is finished first.
  { std::lock_guard lock(env.state->outcome_mutex); }
  return decide_off_thread(env, "store-stamp", [env](const DecisionOutcome& o) { apply_outcome(env, o, true); });
}

std::expected<std::thread, std::system_error> spawn_decision(CutoverEnv env, DecisionFacts facts) {
  try {
    return std::thread([env = std::move(env), facts] {
      ::pthread_setname_np(::pthread_self(), "store-cutover");
      const auto outcome = run(env, facts);
      // Applied before the check below, because redecide_on_engine_ready relies on the recorded
      // outcome and returns early while the store's gate is pending.
      apply_outcome(env, outcome, false);
      // The engine came up after the readiness wait gave up: decide again now.
      if (outcome.kind != DecisionOutcome::Kind::engine && outcome.reason == "engineUnreachable" && env.engine &&
          env.engine->is_ready() && env.engine->features())
        redecide_on_engine_ready(env);
    });
  } catch (const std::system_error& e) {
    applog::warn("store.cutover", "spawn_failed err=" + enginelog::value(e.what()));
    return std::unexpected(e);
  }
}

}  // namespace store::cutover

namespace store {

void engine_follow(AppHandle& app, engine_backend::EngineStoreBackend& backend, std::uint64_t revision) {
  engine_follow(app.state(), backend, revision);
}

void engine_follow(AppState* state, engine_backend::EngineStoreBackend& backend, std::uint64_t revision) {
  if (state == nullptr || state->stopping.load() || state->file_authoritative()) return;
  auto memory = state->workspace.lock();
  // Looked up under the workspace mutex, so a read that has just finished is taken into account.
  // With revision 7 known, an announced 6 or 7 is skipped and 9 causes one read.
  const auto known = backend.known_revision();
  if (!known || *known < revision) (void)backend.read_step(*memory);
}

}  // namespace store

namespace store::rehome {

void after_remove(const cutover::CutoverEnv& env) {
  AppState* state = env.app->state();
  if (state == nullptr) return;
  if (state->store.engine()) {
    // The previous mark is kept so that a repeated call does not log the switch again.
    const bool was = state->store.detached();
    state->store.set_detached(true);
    if (!was) applog::info("store.backend", "kind=file reason=distroRemoved");
  }
  {
    std::lock_guard lock(env.state->outcome_mutex);
    // This reason differs from "engineUnreachable", so a later engine-ready trigger does not start
    // a re-decision from it.
    env.state->last_outcome = cutover::DecisionOutcome{cutover::DecisionOutcome::Kind::file, "distroRemoved"};
  }
  state->store.set_read_only_reason(std::nullopt);
  if (auto handle = Store::for_app(*env.app, *state)) workspace_watch::reload(*handle);
  cutover::announce_compat(*env.app);
}

}  // namespace store::rehome
