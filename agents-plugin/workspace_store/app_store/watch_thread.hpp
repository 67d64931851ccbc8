// The watcher of agents.json and ui-state.json: the body of the thread that
// the plug-in's start-up starts once, unnamed. It watches the directory that
// holds both files (not its subdirectories), gathers bursts of events (150 ms
// quiet, 1 s at most) and then, in this order: reloads the user's workspace
// when agents.json was touched (this process's own writes change nothing),
// starts one "store-stamp" re-decision when the file newly carries a cut-over
// stamp while the file backend is in effect, and emits
// "agents:ui-state-changed" when ui-state.json holds bytes this process did
// not write.
#pragma once

#include <functional>
#include <stop_token>

#include "agents-plugin/workspace_store/app_store/cutover.hpp"
#include "agents-plugin/workspace_store/workspace_lock/lock.hpp"
#include "kit/file_watch.hpp"

namespace workspace_watch {

// What one flush did, for tests that follow the thread.
struct FlushReport {
  bool workspace = false;         // agents.json was touched: the reload ran
  bool stamp_redecision = false;  // a "store-stamp" re-decision started
  bool ui_state = false;          // ui-state.json was touched
  bool ui_state_emitted = false;  // "agents:ui-state-changed" went out
};

struct WatchOptions {
  kit::BurstTiming burst;                            // 150 ms quiet, 1 s at most
  std::function<void(const FlushReport&)> on_flush;  // after each flush, on the watcher thread
};

struct WatchEnv {
  // The application handle, the decision state and the local engine: what the
  // reload and the stamp re-decision need. Its `workspace` is replaced by the
  // watched agents.json. A null `state` runs no stamp check.
  store::cutover::CutoverEnv cutover;
  // Where "agents:ui-state-changed" goes; null: nowhere.
  std::shared_ptr<workspace_lock::Emitter> emitter;
  // The fingerprint of this process's last write of ui-state.json.
  const workspace_lock::LastSeen* ui_last_write = nullptr;  // null: ui_state::last_write()
};

// Runs until the watcher's channel closes or `stop` is requested (the plug-in
// passes none; tests end the thread this way). A directory that cannot be made
// or watched: one "workspace.watch start_failed err=..." line and the thread
// ends. Whatever `env` points to must outlive the thread.
void spawn(WatchEnv env, std::stop_token stop, const WatchOptions& options);
void spawn(WatchEnv env);

}  // namespace workspace_watch
