/*
 * Decides whether a developer build works on the engine's store or on the workspace file, and puts
 * that choice into effect. The thread waits for the engine, reads a snapshot over the link, and
 * imports the file if the store has no origin yet. The choice then goes to the store's settle
 * gate, which can turn an engine backend down. Change hooks are attached before settling;
 * following the engine and the first read come only after it has accepted.
 */
#include "agents-plugin/workspace_store/app_store/dev_decision.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/migrate/migrate.hpp"

namespace store {

namespace {

// The reason is logged for either choice. On the file side it is also offered as the cause when
// the file must be read-only.
struct DvChoice {
  bool engine = false;
  std::string reason;
};

std::string dv_count(const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : std::string("-"); }

// A steady clock keeps the duration right when the wall clock is changed. For a successful import
// the time also covers the second snapshot, which is taken before this call.
void dv_import_line(std::string_view outcome, std::string_view reason, const std::optional<migrate::MigrateCounts>& counts,
                    std::chrono::steady_clock::time_point t0) {
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  applog::info("store.migrate", import_line_fields(outcome, reason, counts, took < 0 ? 0 : static_cast<std::uint64_t>(took)));
}

// Checks that need no engine reply come first, so an unknown path, a held workspace or a build
// outside the dev family returns without using the link.
DvChoice dv_choose(const cutover::CutoverEnv& env, engine_backend::WsLink& link, bool dev_family, bool held,
                   bool has_store) {
  if (!cutover::resolve_workspace(env)) return {false, "workspacePathUnknown"};
  if (held) return {false, "held"};
  // The reason is picked before the test because two causes share one exit: a dev build gets here
  // only for lack of a store, while another build stops here even if the engine has one.
  const std::string reason = dev_family ? "engineWithoutStore" : "cutoverNotEnabled";
  if (!(has_store && dev_family)) return {false, reason};
  auto snap = link.snapshot();
  if (!snap) {
    applog::warn("store.read", "outcome=failed reason=" + enginelog::value(snap.error()));
    return {false, "engineUnreachable"};
  }
  // Any recorded origin, whatever its mode, means the store is already filled. It is used as it
  // stands, which keeps a later start from importing again.
  if (!snap->migrated_from.is_null()) return {true, "devStore"};

  const auto t0 = std::chrono::steady_clock::now();
  const auto imported = link.migrate(env.workspace.string(), "import");
  using MK = engine_backend::MigrateOutcome::Kind;
  switch (imported.kind) {
    case MK::migrated: {
      // This snapshot only supplies the counts for the log. If it fails they print as dashes, and
      // the engine is still chosen because the import itself succeeded.
      auto again = link.snapshot();
      dv_import_line("ok", "-", again ? migrate::MigrateCounts::of(*again) : std::nullopt, t0);
      return {true, "devStore"};
    }
    case MK::already_migrated:
      dv_import_line("alreadyMigrated", "-", std::nullopt, t0);
      return {true, "devStore"};
    case MK::refused:
      dv_import_line("refused", imported.reason, std::nullopt, t0);
      return {false, "importRefused"};
    // A failed step can still be a refusal. The flag separates the two, so "importRefused" is not
    // reported as an unreachable engine.
    case MK::step_failed:
      if (imported.refused) {
        dv_import_line("refused", imported.reason, std::nullopt, t0);
        return {false, "importRefused"};
      }
      dv_import_line("failed", imported.reason, std::nullopt, t0);
      return {false, "engineUnreachable"};
    case MK::failed:
      dv_import_line("failed", imported.message, std::nullopt, t0);
      return {false, "engineUnreachable"};
  }
  // Reached only if the kind matches no case above; the choice then falls back to the file.
  return {false, "engineUnreachable"};
}

void dv_backend_line(std::string_view kind, std::string_view reason) {
  applog::info("store.backend", fmt::format("kind={} reason={}", kind, enginelog::value(reason)));
}

}  // namespace

std::string import_line_fields(std::string_view outcome, std::string_view reason,
                               const std::optional<migrate::MigrateCounts>& counts, std::uint64_t took_ms) {
  return fmt::format("mode=import outcome={} reason={} projects={} threads={} took_ms={}", outcome,
                     enginelog::value(reason.empty() ? "-" : reason),
                     dv_count(counts ? std::optional(counts->projects) : std::nullopt),
                     dv_count(counts ? std::optional(counts->threads) : std::nullopt), took_ms);
}

void dev_decision(const cutover::CutoverEnv& env, bool dev_family, bool held) {
  const bool ready = cutover::wait_engine_ready(env);
  // Features are asked for only once the engine is ready. Otherwise has_store is false, and
  // dv_choose returns before it touches the link.
  const auto features = ready && env.engine ? env.engine->features() : std::nullopt;
  const bool has_store = ready && engine_backend::offers_engine_store(features);
  // Shared ownership is needed because the backend keeps using the link after this function has
  // returned.
  auto link = std::make_shared<engine_backend::WsLink>(env.endpoint, env.link);
  const DvChoice choice = dv_choose(env, *link, dev_family, held, has_store);

  AppState* state = env.app->state();
  if (state == nullptr) return;
  if (!choice.engine) {
    // Only the call that settles the gate logs the backend. The read-only check below runs either
    // way, since it depends on the file and not on who settled.
    if (state->store.settle(nullptr)) dv_backend_line("file", choice.reason);
    // The file stays: an agents.json of version 2 refuses every save.
    if (auto kept = cutover::resolve_workspace(env) ? cutover::kept_read_only(env.workspace, choice.reason)
                                                    : std::nullopt) {
      applog::warn("store.read_only", "reason=" + enginelog::value(*kept) + " backend=file");
      // The reason is moved away here, so the log line that reads it has to come first.
      state->store.set_read_only_reason(std::move(kept));
      cutover::announce_compat(*env.app);
    }
    return;
  }
  auto backend = std::make_shared<engine_backend::EngineStoreBackend>(link);
  // Hook and restart mode are set before settle, so the backend is fully equipped by the time the
  // store can start using it.
  backend->set_change_hook(env.app->announcer());
  backend->set_mode_after_restart(state->mode_after_restart);
  // The gate may already have been settled on the file. The backend is then dropped before
  // anything follows the engine or reads into memory.
  if (!state->store.settle(backend)) {
    applog::warn("store.backend_discarded", "kind=engine reason=decidedFile");
    return;
  }
  dv_backend_line("engine", choice.reason);
  cutover::start_following(env, backend);
  // The lock is held across the first read, which fills the shared workspace. A failed read is
  // only logged: the engine stays the chosen backend.
  auto memory = state->workspace.lock();
  if (auto read = backend->read_step(*memory); !read)
    applog::warn("store.first_read", "outcome=failed err=" + enginelog::value(read.error()));
}

// The environment is moved into the thread, so it does not depend on the caller's frame. A thread
// that cannot be started is reported as a returned error, not as an exception.
std::expected<std::thread, std::system_error> spawn_dev_decision(cutover::CutoverEnv env, bool dev_family, bool held) {
  try {
    return std::thread([env = std::move(env), dev_family, held] {
      ::pthread_setname_np(::pthread_self(), "store-select");
      dev_decision(env, dev_family, held);
    });
  } catch (const std::system_error& e) {
    applog::warn("store.select", "spawn_failed err=" + enginelog::value(e.what()));
    return std::unexpected(e);
  }
}

}  // namespace store
