/*
 * Runs the plug-in's start-up in a fixed order: it places the workspace file, decides which
 * backend holds the workspace, loads and heals it, then starts the duties that read it. The
 * optional duties come in as hooks, and an unset hook skips its duty. Work that reaches the
 * application or the state runs on threads the state stops and joins, while work given plain
 * copies is detached. Steps that need the workspace read it under its lock and act on copies after
 * releasing it. The local engine starts near the end, so earlier threads that depend on it have to
 * wait for it.
 */
#include "agents-plugin/startup/plugin/startup.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/base/stop_wait/stop_wait.hpp"
#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "agents-plugin/engine_link/corrald_client/effects/app_effects.hpp"
#include "agents-plugin/engine_link/corrald_client/local/ensure_started.hpp"
#include "agents-plugin/engine_link/corrald_client/local/local_cycle.hpp"
#include "agents-plugin/engine_link/corrald_client/tick/housekeeping.hpp"
#include "agents-plugin/engine_link/store_hooks/client_hooks.hpp"
#include "agents-plugin/providers/shared/mod_status/watch.hpp"
#include "agents-plugin/providers/shared/provider_cli/presence.hpp"
#include "agents-plugin/startup/plugin/placement.hpp"
#include "agents-plugin/startup/startup_available/available.hpp"
#include "agents-plugin/workspace_store/project_identity/backfill.hpp"
#include "agents-plugin/workspace_store/project_watch/heal.hpp"
#include "agents-plugin/workspace_store/project_watch/thread.hpp"
#include "agents-plugin/workspace_store/app_store/cutover.hpp"
#include "agents-plugin/workspace_store/app_store/dev_decision.hpp"
#include "agents-plugin/workspace_store/app_store/file_backend.hpp"
#include "agents-plugin/workspace_store/app_store/watch_thread.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/dirs.hpp"

namespace agents_plugin {

namespace {

namespace co = store::cutover;

// Fifteen minutes. The limit is only handed to the disk-snapshot hook; nothing here compares it
// with the document's age.
constexpr std::chrono::seconds kDiskSnapshotMaxAge{900};

// A plain detached thread for a hook's body that is given neither the
// application nor the state (nothing it holds goes at exit); one that cannot
// be started is logged with the duty's name and the start-up goes on.
void su_detached(std::string_view duty, std::function<void()> body) {
  // The body is moved into the call, so after a failure it is neither retried nor run on this
  // thread: the duty is missed until the next start.
  if (!corrald_client::start_detached_thread("", std::move(body)))
    applog::warn("startup.thread_failed", fmt::format("duty={} err=threadSpawnFailed", duty));
}

// A thread whose body reaches the application or the state: the state keeps
// it, requests its stop and joins it when it goes. `name` (at most 15
// bytes) names the thread when not empty.
template <class Body>
void su_owned(AppState& state, std::string_view duty, Body body, std::string name = {}) {
  // std::jthread throws std::system_error when the system refuses a thread. Caught here, that
  // costs one duty; uncaught, it would end the whole start-up.
  try {
    state.own_thread(std::jthread([body = std::move(body), name = std::move(name)](std::stop_token stop) mutable {
      // pthread_setname_np refuses a longer name with ERANGE. The result is ignored, so the thread
      // would then keep the name it inherited.
      if (!name.empty()) ::pthread_setname_np(::pthread_self(), name.c_str());
      body(std::move(stop));
    }));
  } catch (const std::system_error& e) {
    applog::warn("startup.thread_failed", fmt::format("duty={} err={}", duty, enginelog::value(e.what())));
  }
}

// The return value is copied before the lock guard goes, so the caller gets a consistent snapshot
// and can use it for as long as it likes without blocking writers.
workspace::Workspace su_copy(AppState& state) {
  auto ws = state.store().workspace.lock();
  return *ws;
}

// Copies the value, because the pointer from getenv may stop being valid once the environment
// changes. An unset variable gives nullopt, one set to nothing gives an empty string, and callers
// treat the latter as set.
std::optional<std::string> su_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Step 4: the backend decision. True when the workspace is still to be
// loaded from its file (step 5); `loaded` is set when the engine backend
// already in the slot gave it.
bool su_decide(AppState& state, const co::CutoverEnv& env, std::optional<workspace::Workspace>& loaded) {
  // The facts are gathered once and passed on to whichever decision thread is started below, so
  // the thread starts from the same facts as this choice.
  const co::DecisionFacts facts = co::local_facts(env.workspace, env.engine_dir);
  const co::Decision decision = co::decide(facts);
  auto& shared = state.store().store;
  // A hold settles the matter at once: no gate is opened and no thread started, and the file is
  // loaded as usual, read-only if it was left stamped.
  if (decision.kind == co::Decision::Kind::stay_file && decision.reason == "held") {
    applog::info("store.cutover", "decision=stayFile reason=held");
    applog::info("store.backend", "kind=file reason=held");
    // A rollback that stopped after its hold left agents.json stamped.
    if (auto kept = co::kept_read_only(env.workspace, decision.reason)) {
      applog::warn("store.read_only", "reason=" + enginelog::value(*kept) + " backend=file");
      // The reason is moved away here, so the log line that quotes it has to come first.
      shared.set_read_only_reason(std::move(kept));
      co::announce_compat(*env.app);
    }
    return true;
  }
  if (decision.kind == co::Decision::Kind::stay_file && decision.reason == "cutoverNotEnabled") {
    applog::info("store.cutover", "decision=stayFile reason=cutoverNotEnabled");
    if (!facts.dev_family) {
      applog::info("store.backend", "kind=file reason=cutoverNotEnabled");
    } else {
      // The gate is opened before the thread exists, so the decision cannot arrive at a closed
      // one. If the thread cannot be started, settling with no backend ends the wait; otherwise a
      // save waiting for the decision would wait for one that nobody makes.
      shared.open_gate();
      auto thread = store::spawn_dev_decision(env, facts.dev_family, facts.held);
      if (thread) {
        state.own_thread(std::move(*thread));
      } else {
        applog::warn("store.select", "spawn_failed err=" + enginelog::value(thread.error().what()));
        shared.settle(nullptr);
      }
    }
    // When a backend is already selected, its workspace takes the place of the file's. If that
    // read fails, the function returns false with `loaded` still empty: the caller then loads
    // nothing at all, not even the file, and treats the workspace as not whole.
    if (const auto engine = shared.selected_engine()) {
      auto read = engine->plain_read();
      if (!read) {
        applog::warn("workspace load failed:", read.error());
        return false;
      }
      loaded = std::move(*read);
      return false;
    }
    return true;
  }
  // For the remaining decisions the choice is finished on a thread while the caller loads the
  // file. su_after_load can therefore find the store still pending and has to move its save off
  // the start-up thread.
  shared.open_gate();
  auto thread = co::spawn_decision(env, facts);  // logs its own spawn failure
  if (thread)
    state.own_thread(std::move(*thread));
  else
    shared.settle(nullptr);
  return true;
}

// Step 6, after a successful load.
void su_after_load(AppState& state, workspace::Workspace ws, std::uint32_t newer_schema) {
  std::size_t preserved = 0;
  for (const auto& p : ws.projects) {
    for (const auto& a : p.agents) preserved += a.preserved ? 1 : 0;
  }
  if (preserved != 0)
    applog::info(std::to_string(preserved),
                 "preserved agent clone(s) from the old close model remain on disk and are hidden from the UI. "
                 "They are never auto-deleted; run scripts/reset to reclaim that space.");
  // Healing works on the local workspace before it is published, so no lock is held meanwhile.
  // What it returns is kept for saving further down.
  auto repoints = project_watch::heal_projects(ws.projects);
  {
    // The inner scope limits the lock to the move; it is free again before the repoints are
    // persisted.
    auto cell = state.store().workspace.lock();
    *cell = std::move(ws);
  }
  // Zero means the schema is not newer than this program knows. Otherwise the loaded workspace is
  // still shown, but the repoints are dropped unsaved.
  if (newer_schema != 0) {
    state.store().newer_schema.store(newer_schema, std::memory_order_release);
    return;  // nothing is written to a read-only workspace
  }
  if (repoints.empty()) return;
  if (state.store().store.pending()) {
    // Its save waits for the decision there while the start-up goes on.
    su_owned(state, "persist-repoints", [&state, repoints = std::move(repoints)](std::stop_token) {
      // The state can be captured by reference because it joins this thread before it goes. The
      // repoints are moved in, since the caller's list ends with this function.
      project_watch::persist_project_repoints(state, state.store(), repoints);
    });
  } else {
    project_watch::persist_project_repoints(state, state.store(), repoints);
  }
}

// Step 10.
void su_disk_snapshot(AppState& state, const StartupHooks& hooks) {
  // Without a data directory there is no file to name, so the hook is not called and nothing is
  // restored.
  const auto dir = kit::data_dir(state.dirs());
  if (!dir) {
    applog::warn("disk_usage.snapshot_unavailable", "err=" + dir.error().describe());
    return;
  }
  const std::filesystem::path file = *dir / disk::kFileName;
  const auto doc = disk::read_snapshot(file);
  std::size_t restored = 0;
  // The hook runs even when no document could be read and then gets a null pointer, so it must
  // check for that. It still learns the file and the age limit.
  if (hooks.disk_snapshot) restored = hooks.disk_snapshot(state, file, kDiskSnapshotMaxAge, doc ? &*doc : nullptr);
  if (doc)
    applog::info("disk_usage.snapshot_loaded",
                 fmt::format("schema={} entries={} restored={}", doc->schema_version, doc->entries.size(), restored));
}

// Steps 18-19.
void su_provider_checks(api::App& app, AppState& state, const StartupHooks& hooks) {
  const auto home = su_env("HOME");
  const auto path = su_env("PATH");
  // The view points into `path`, which therefore has to outlive both presence checks below.
  const std::optional<std::string_view> path_view = path ? std::optional<std::string_view>(*path) : std::nullopt;
  if (!home) {
    applog::warn("local claude check skipped:", "$HOME not set");
  } else {
    const bool missing = !provider_cli::binary_present("claude", path_view, *home);
    if (missing) {
      applog::info("local claude not found;", "installing in background");
      // The home directory is copied into the closure, because the detached thread can outlast
      // this function.
      if (hooks.install_claude) su_detached("local-claude-install", [body = hooks.install_claude, h = *home] { body(h); });
    }
    // The presence check is done before the lock is taken, so readers of the flag don't wait for
    // it. Without HOME this is never reached and the flag keeps its former value.
    std::lock_guard lock(state.local_claude_mutex);
    state.local_claude_missing = missing;
  }
  if (!home) return;
  const bool muse_missing = !provider_cli::binary_present("muse", path_view, *home);
  // Muse counts as used when it is the chosen harness or when at least one agent is of that kind.
  // With another harness and a single muse agent, `used` becomes true and later agents cannot
  // reset it. If neither holds, a missing program is left alone.
  bool used = false;
  {
    auto ws = state.store().workspace.lock();
    used = ws->settings.harness == "muse";
    for (const auto& p : ws->projects) {
      for (const auto& a : p.agents) used = used || a.kind == workspace::AgentKind::muse;
    }
  }
  if (muse_missing && used && hooks.install_muse)
    su_owned(state, "muse-install", [&app, &state, body = hooks.install_muse](std::stop_token stop) {
      body(app, state, std::move(stop));
    });
}

// Step 20.
void su_start_engine(AppState& state, const StartupHooks& hooks, const StartupTimings& timings) {
  auto services = std::make_shared<corrald_client::LocalEngineServices>(state.dirs(), state.client_handle());
  // The callback holds the state weakly, so the engine's services don't keep it alive. Once the
  // state is gone a redecision does nothing; while one runs, the locked pointer keeps the state
  // there.
  services->store_redecision = [weak = state.weak_from_this()] {
    if (auto s = weak.lock()) store::client_hooks::StoreHooks(s->cutover_env()).redecide_store();
  };
  corrald_client::TickEnv tick = corrald_client::app_tick_env(state.dirs());
  tick.timings = timings.tick;
  tick.schedule = timings.inventory_schedule;
  tick.link_options = services->link_options;
  services->housekeeping = corrald_client::link_housekeeping(std::move(tick));
  // The hook comes after all the defaults, so it can replace any of them, and before
  // ensure_started, which takes the services over.
  if (hooks.configure_engine) hooks.configure_engine(*services);
  corrald_client::ensure_started(state.local_client(), std::move(services));
}

}  // namespace

// Sorts the file by what can be learned from it: only ENOENT counts as missing, while an empty
// path or any other failure to open or read is unreadable. A text with schema version 3 is newer;
// one with version 1, or in which no version is found, counts as version1.
FileProbe probe_workspace_file(const std::filesystem::path& path) {
  if (path.empty()) return FileProbe::unreadable;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? FileProbe::missing : FileProbe::unreadable;
  std::string text;
  char buf[65536];
  bool failed = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any bytes arrive; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // A failed read may leave the start of the file in `text`. It is discarded, because a version
  // taken from a partial text could be wrong.
  if (failed) return FileProbe::unreadable;
  const auto version = workspace_codec::peek_schema_version(text);
  return version && *version > 1 ? FileProbe::newer : FileProbe::version1;
}

// Reads a positive whole number with optional blanks around it and at most one plus sign: " +30\n"
// gives 30. Unset, blank, "0", "-5", "++5", "30s" and numbers beyond 64 bits give nullopt, which
// leaves the extra loop off.
std::optional<std::uint64_t> reap_sweep_secs(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view v = *value;
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = v.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  v = v.substr(first, v.find_last_not_of(kSpace) - first + 1);
  // std::from_chars does not accept a leading plus, so it is taken off first. A second one fails
  // the digit test below.
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.front() < '0' || v.front() > '9') return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The parse stops at the first character that is not a digit, so the end has to be compared too:
  // "30s" parses as 30 but stops one character early and is refused.
  if (ec != std::errc() || end != v.data() + v.size() || n == 0) return std::nullopt;
  return n;
}

// Gathers plain values from the workspace, so that the maintenance can run later without its lock.
// The caller must hold that lock during this call.
MaintenanceInputs maintenance_inputs(const workspace::Workspace& ws) {
  MaintenanceInputs in;
  for (const auto& p : ws.projects) {
    in.project_ids.insert(p.id);
    in.project_paths[p.id] = p.path;
    for (const auto& a : p.agents) {
      // An agent on a host has its clone there, so its name says nothing about the local
      // directories. Agents without a clone path have no name to protect.
      if (a.host_id || !a.clone_path || a.clone_path->empty()) continue;
      // Only the last component is kept: a path ending in "p/a1" puts "a1" into the set, whichever
      // project it belongs to.
      const std::string name = std::filesystem::path(*a.clone_path).filename().string();
      if (!name.empty()) in.clone_names_in_use.insert(name);
    }
  }
  in.available = startup::available_projects(ws.projects);
  return in;
}

// Resumes the local cleanups that an earlier run left marked. The markers are checked before the
// wait, so a start with none ends at once. The wait is bounded: when the deadline passes, the
// cleanups are resumed even though the engine is not ready. A stop request during the wait leaves
// everything as it was.
void resume_local_cleanups(api::App& app, AppState& state, const StartupHooks& hooks, const StartupTimings& timings,
                           std::stop_token stop) {
  if (!hooks.has_cleanup_marker || !hooks.resume_cleanups) return;
  auto handle = store::Store::for_app(state, state.store());
  if (!handle) return;  // the markers stay for the next start
  if (!hooks.has_cleanup_marker(handle->read_through(), "local")) return;
  const auto deadline = std::chrono::steady_clock::now() + timings.cleanup_engine_wait;
  while (!state.local_client()->is_ready() && std::chrono::steady_clock::now() < deadline) {
    if (!stop_wait::wait_or_stop(stop, timings.cleanup_poll)) return;
  }
  // The loop also ends when the engine is ready or the time is up, without looking at the stop
  // token, so it is checked once more before the work begins.
  if (stop.stop_requested()) return;
  hooks.resume_cleanups(app, state, *handle, "local", std::move(stop));
}

// Runs once the state exists and returns while many of its threads still work. They hold `app` and
// `state` by reference, so the application must outlive the state's threads. Hooks and timings are
// copied into the closures that need them.
void continue_startup(api::App& app, AppState& state, const StartupHooks& hooks, const StartupTimings& timings) {
  // 1-2: the instance, the workspace file.
  if (hooks.declare_instance) hooks.declare_instance(app, state);
  place_workspace_file(state.dirs());

  // 3-4: the backend decision (the dev selection reads the file's state itself).
  co::CutoverEnv env = state.cutover_env();
  // Set only on this copy; the workspace watcher further down asks the state for a fresh
  // environment and does not get this wait.
  env.ready_wait = timings.engine_ready_wait;
  std::optional<workspace::Workspace> from_engine;
  const bool load_file = su_decide(state, env, from_engine);

  // 5-6: the load, the heal.
  bool loaded = false;
  // There are three cases: the engine gave a workspace, the file is to be loaded, or the engine's
  // read failed and neither branch runs. In the last one `loaded` stays false.
  if (from_engine) {
    su_after_load(state, std::move(*from_engine), 0);
    loaded = true;
  } else if (load_file) {
    auto outcome = workspace::load(state);
    if (!outcome) {
      applog::warn("workspace load failed:", outcome.error().text());
    } else {
      // a workspace read in part, from an older backup, or not at all does not list every agent
      loaded = outcome->whole;
      if (outcome->unreadable) {
        // later writes are refused by the read that failed; the window says why
        applog::warn("store.read_only", "reason=workspaceUnreadable backend=file");
        // Set before su_after_load, which may try to save repointed projects.
        state.store().store.set_read_only_reason(std::string(co::kWorkspaceUnreadable));
        co::announce_compat(*env.app);
      }
      su_after_load(state, std::move(outcome->workspace), outcome->newer_schema);
    }
  }

  // 7: browser MCP listeners of the agents that have a port slot.
  if (hooks.ensure_browser_listener) {
    // The ids are collected under the lock and the hooks called after it is released, so a hook
    // may lock the workspace itself. This has to follow the load, which brings in the port slots.
    std::vector<std::string> agents;
    {
      auto ws = state.store().workspace.lock();
      for (const auto& p : ws->projects) {
        for (const auto& a : p.agents) {
          if (a.port_slot) agents.push_back(a.id);
        }
      }
    }
    for (const auto& id : agents) hooks.ensure_browser_listener(app, state, id);
  }

  // 8: the base refresh of the available projects.
  if (hooks.base_refresh) {
    std::vector<startup::AvailableProject> available;
    {
      auto ws = state.store().workspace.lock();
      available = startup::available_projects(ws->projects);
    }
    std::vector<std::string> paths;
    for (auto& p : available) paths.push_back(std::move(p.path));
    // The thread gets only the paths, so it can be detached; with no available project none is
    // started.
    if (!paths.empty()) su_detached("base-refresh", [body = hooks.base_refresh, paths = std::move(paths)] { body(paths); });
  }

  // 9: the thread audit over a copy of the workspace.
  if (hooks.thread_audit) {
    try {
      // Started directly instead of through su_owned, so that a failure is logged under the
      // audit's own event. The copy is made on this thread, so the audit sees the workspace as it
      // is at this step, whatever changes later.
      state.own_thread(std::jthread([&app, body = hooks.thread_audit, ws = su_copy(state)](std::stop_token stop) {
        ::pthread_setname_np(::pthread_self(), "vantory-thread-");  // "vantory-thread-audit" in 15 bytes
        body(app, ws, std::move(stop));
      }));
    } catch (const std::system_error&) {
      applog::warn("audit.threads_failed", "err=threadSpawnFailed");
    }
  }

  // 10: the disk-usage snapshot.
  su_disk_snapshot(state, hooks);

  // 11: the start-up maintenance.
  if (hooks.maintenance) {
    MaintenanceInputs inputs;
    {
      auto ws = state.store().workspace.lock();
      inputs = maintenance_inputs(*ws);
    }
    const auto home = vantory_home_dir();
    if (!home)
      applog::warn("startup maintenance skipped:", home.error());
    else
      su_detached("maintenance", [body = hooks.maintenance, weak = state.weak_from_this(), inputs = std::move(inputs),
                                   dir = *home / "projects"] {
        // The detached thread holds the state weakly until it gets to run. If the state is gone by
        // then, the maintenance is skipped; otherwise `held` keeps it alive until the body
        // returns.
        if (const auto held = weak.lock()) body(*held, inputs, dir);
      });
  }

  // 12: the start-up reap.
  if (hooks.startup_reap)
    su_owned(state, "startup-reap", [&app, &state, body = hooks.startup_reap](std::stop_token stop) {
      body(app, state, std::move(stop));
    });

  // 12b: the processes of agents that are gone; without the whole stored
  // workspace every agent it could not read would look gone. The sweep
  // itself waits for the backend's decision and reads what is stored.
  if (loaded && hooks.stray_agents)
    su_owned(state, "stray-agents", [&app, &state, body = hooks.stray_agents](std::stop_token stop) {
      body(app, state, std::move(stop));
    });
  else if (hooks.stray_agents) {
    // Reached when the engine's read failed, when the file could not be loaded, or when the load
    // was not whole.
    applog::info("gui.stray_sweep_skipped", "reason=workspaceNotWhole");
    // the agents it lost went through no removal: their processes stay at the next starts too
    if (hooks.stray_spare) hooks.stray_spare(state);
  }

  // 13: the identity backfill.
  if (auto thread = project_identity::start_identity_backfill(state, state.store()))
    state.own_thread(std::move(*thread));

  // 14: the tarnhook sweep.
  if (hooks.tarnhook_sweep) {
    if (auto swept = hooks.tarnhook_sweep(state); !swept) applog::warn("tarnhook.sweep", "startup failed err=" + swept.error());
  }
  if (hooks.browser_mcp_sweep) hooks.browser_mcp_sweep();

  // 15: the background loops.
  const auto loop = [&](std::string_view duty, const StateBody& body) {
    // The hook is copied into the thread, because the caller's hooks may be gone while the loop
    // still runs. An unset one starts no thread.
    if (body) su_owned(state, duty, [&app, &state, body](std::stop_token stop) { body(app, state, std::move(stop)); });
  };
  loop("tarnhook-bridge", hooks.tarnhook_bridge);
  loop("tailnet-refresh", hooks.tailnet_refresh);
  loop("effort-defaults-refresh", hooks.effort_defaults_refresh);
  loop("claude-sync", hooks.claude_sync);
  if (hooks.cli_sync) {
    // Each kind has a thread of its own, so a slow pass for one does not hold up the other.
    for (const auto kind : {workspace::AgentKind::codex, workspace::AgentKind::muse})
      su_owned(state, "cli-sync", [&app, &state, body = hooks.cli_sync, kind](std::stop_token stop) {
        body(app, state, kind, std::move(stop));
      });
  }
  loop("periodic-maintenance", hooks.periodic_maintenance);

  // 16: the extra reap-only loop.
  if (const auto secs = reap_sweep_secs(su_env("VANTORY_REAP_SWEEP_SECS"))) {
    applog::warn("reap.dogfood-loop", fmt::format("secs={} \u2014 extra reap-only pass armed by REAP_SWEEP_SECS", *secs));
    if (hooks.dogfood_reap)
      su_owned(state, "dogfood-reap", [&state, body = hooks.dogfood_reap, n = *secs](std::stop_token stop) {
        body(state, n, std::move(stop));
      });
  }

  // 17: the watchers, the cleanup resumption, the thread requests.
  su_owned(state, "workspace-watch", [env = state.cutover_env(), events = state.events()](std::stop_token stop) {
    workspace_watch::spawn(workspace_watch::WatchEnv{env, events, nullptr}, stop, {});
  });
  su_owned(state, "project-watch", [&state](std::stop_token stop) {
    project_watch::spawn(state, state.store(), *state.events(), stop, {});
  });
  su_owned(state, "mod-status-watch", [&state](std::stop_token stop) {
    mod_status::spawn(state.dirs(), *state.events(), stop, {});
  });
  // This thread starts before step 20 starts the engine, which is why its body polls for
  // readiness. Hooks and timings are captured by value, as the wait can outlast this function.
  su_owned(state, "cleanup-resume", [&app, &state, hooks, timings](std::stop_token stop) {
    resume_local_cleanups(app, state, hooks, timings, stop);
  });
  loop("thread-requests", hooks.thread_requests);

  // 18-19: the provider programs.
  su_provider_checks(app, state, hooks);

  // 20: the local engine.
  su_start_engine(state, hooks, timings);

  // 21: the orphan attachments.
  if (hooks.orphan_attachments)
    su_owned(state, "orphan-attachments",
             [&state, body = hooks.orphan_attachments, at = std::chrono::system_clock::now()](std::stop_token stop) {
               // The time is taken on the start-up thread when the closure is made, so a late
               // start of the thread does not shift it.
               body(state, at, std::move(stop));
             });
}

}  // namespace agents_plugin
