/*
 * Turns file events in the agents directory into workspace reloads and UI-state notices, in a loop
 * that occupies the calling thread. The set-up finds and creates the directory, then connects a
 * file watcher to a channel. The loop waits on that channel for a burst; the filter it hands to
 * the wait also records in a shared Burst which file was touched. Each burst then runs the
 * workspace half before the UI-state half and reports the outcome. A failed set-up step logs one
 * line and returns, and a closed channel ends the loop.
 */
#include "agents-plugin/workspace_store/app_store/watch_thread.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/workspace_store/app_store/reload.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/ui_state_file/file.hpp"
#include "engine/enginelog/escape.hpp"

namespace workspace_watch {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUiStateName = "ui-state.json";

// What a burst touched; flags are only set while it lasts.
struct Burst {
  bool workspace = false;
  bool ui_state = false;
};

struct Watched {
  fs::path dir;
  std::string file;  // the workspace file's name
};

// Splits the path of agents.json into the directory to watch and the name to match events against.
// The directory is created here because a watch needs one that exists.
std::expected<Watched, std::string> prepare(const store::AppHandle& app) {
  auto dir = kit::app_private_dir(app.dirs(), "agents");
  if (!dir) return std::unexpected(dir.error().describe());
  const fs::path path = *dir / "agents.json";
  const fs::path name = path.filename();
  if (name.empty()) return std::unexpected(std::string("workspace path has no file name"));
  Watched out{path.parent_path(), name.string()};
  if (out.dir.empty()) return std::unexpected(std::string("workspace path has no parent dir"));
  std::error_code ec;
  fs::create_directories(out.dir, ec);
  if (ec) return std::unexpected("create app private dir: " + ec.message());
  return out;
}

// The result tells the burst wait whether the item counts. Watch errors are logged and do not
// count, so they neither start a flush nor end the thread.
bool take_item(const Watched& watched, Burst& burst, const kit::WatchItem& item) {
  if (const auto* error = std::get_if<kit::WatchError>(&item)) {
    applog::warn("workspace.watch", "event_error err=" + enginelog::value(kit::describe(*error)));
    return false;
  }
  const auto& event = std::get<kit::WatchEvent>(item);
  if (event.rescan) {
    // Events were lost: either file may have changed. Both checks compare
    // fingerprints, so looking again costs nothing when nothing did.
    burst.workspace = burst.ui_state = true;
    return true;
  }
  // The reload and the UI-state check read these same files. If reads counted, each flush could
  // set off the next.
  if (event.kind == kit::WatchKind::access) return false;
  bool relevant = false;
  // Looks at every path without stopping early, since one event can name several: a rename from
  // agents.json.tmp to agents.json matches through its target.
  for (const fs::path& path : event.paths) {
    const std::string name = path.filename().string();
    if (name == watched.file) {
      burst.workspace = true;
      relevant = true;
    } else if (name == kUiStateName) {
      burst.ui_state = true;
      relevant = true;
    }
  }
  return relevant;
}

void reload_half(const WatchEnv& env, FlushReport& report) {
  store::AppHandle* app = env.cutover.app;
  store::AppState* state = app != nullptr ? app->state() : nullptr;
  if (state == nullptr) {
    applog::warn("workspace.watch", "reload_skipped reason=no-path err=no plug-in state");
    return;
  }
  // Made anew for each flush, so the handle follows the backend in effect now and not the one at
  // start-up.
  auto handle = store::Store::for_app(*app, *state);
  if (!handle) {
    applog::warn("workspace.watch", "reload_skipped reason=no-path err=" + enginelog::value(handle.error().text()));
    return;
  }
  reload(*handle);
  // The stamp check runs only on the file backend with no decision under way
  // (the re-decision's own rule).
  if (env.cutover.state != nullptr) report.stamp_redecision = store::cutover::redecide_on_stamp(env.cutover);
}

// A file that cannot be read as text, a deleted one for example, ends this quietly. Only this
// process's last write is compared, so the same outside bytes saved twice are announced twice.
void ui_state_half(const WatchEnv& env, const Watched& watched, FlushReport& report) {
  auto read = workspace_lock::read_text(watched.dir / kUiStateName);
  const auto* text = std::get_if<workspace_lock::ReadText::Text>(&read.outcome);
  if (text == nullptr) return;
  const workspace_lock::LastSeen& own = env.ui_last_write != nullptr ? *env.ui_last_write : ui_state::last_write();
  if (own.get() == workspace_lock::fingerprint(text->text)) return;
  applog::info("ui_state.watch", "changed");
  // Set before the emitter is tried, so it stays true when there is no emitter or the emit fails.
  report.ui_state_emitted = true;
  if (!env.emitter) return;
  if (auto sent = env.emitter->emit("agents:ui-state-changed", std::nullopt); !sent) {
    applog::warn("ui_state.watch", "emit_failed err=" + enginelog::value(sent.error()));
  }
}

}  // namespace

void spawn(WatchEnv env, std::stop_token stop, const WatchOptions& options) {
  if (env.cutover.app == nullptr) {
    applog::warn("workspace.watch", "start_failed err=no application handle");
    return;
  }
  auto watched = prepare(*env.cutover.app);
  if (!watched) {
    applog::warn("workspace.watch", "start_failed err=" + enginelog::value(watched.error()));
    return;
  }
  // The stamp check gets this env, so the path must be filled in before the loop starts.
  env.cutover.workspace = watched->dir / watched->file;
  // Declared before the watcher, and so destroyed after it: the watcher holds a handler that feeds
  // this channel.
  kit::WatchChannel channel;
  auto watcher = kit::FileWatcher::create(channel.handler());
  if (!watcher) {
    applog::warn("workspace.watch", "start_failed err=" + enginelog::value(kit::describe(watcher.error())));
    return;
  }
  if (auto added = (*watcher)->watch(watched->dir); !added) {
    applog::warn("workspace.watch", "start_failed err=" + enginelog::value(kit::describe(added.error())));
    return;
  }
  // Closing the channel is what wakes the blocked wait. If stop was already requested, the
  // callback runs right here and the first wait finds the channel closed.
  const std::stop_callback on_stop(stop, [&channel] { channel.close(); });
  applog::info("workspace.watch", "started dir=" + enginelog::value(watched->dir.string()) +
                                      " file=" + enginelog::value(watched->file));

  Burst burst;
  const auto relevant = [&](const kit::WatchItem& item) { return take_item(*watched, burst, item); };
  for (;;) {
    // Clears the flags of the previous flush; otherwise a single workspace change would cause a
    // reload with every later burst.
    burst = {};
    if (kit::wait_burst(channel, relevant, options.burst) == kit::BurstEnd::closed) {
      applog::warn("workspace.watch", "channel_closed \u2014 live reload is off");
      return;
    }
    FlushReport report;
    report.workspace = burst.workspace;
    report.ui_state = burst.ui_state;
    if (burst.workspace) reload_half(env, report);
    if (burst.ui_state) ui_state_half(env, *watched, report);
    // Called after both halves on this same thread, so a slow callback delays the next wait.
    if (options.on_flush) options.on_flush(report);
  }
}

// An empty stop token can never be triggered, so here only a closed channel ends the loop.
void spawn(WatchEnv env) { spawn(std::move(env), {}, WatchOptions{}); }

}  // namespace workspace_watch
