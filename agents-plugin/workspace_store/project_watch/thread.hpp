// The project-folder watcher: the body of the plug-in's (unnamed) thread that
// keeps the project records in step with their folders.
//
// It watches, non-recursively, every directory that holds a project folder
// (one watch per distinct parent) and checks every few seconds whether each
// project's folder exists as its `available` flag says. A burst of events in
// a watched parent, an overflow of the kernel's event queue, a lost watch, a
// flag that no longer matches its folder, or a newly added watch runs the
// project live reconcile (heal, persist, "agents:workspace-changed"). A burst
// is reconciled once it goes quiet, or at its cap in a parent that never does.
//
// Unmounting a disk mounted on a project folder gives no usable event in the
// parent; the periodic check finds it. A watch the kernel ends (the parent
// removed, or the file system it is on unmounted) is reported by the file
// watcher: the thread wakes and forgets that parent, so the sync after that
// reconcile watches it again. Every sync also looks whether each watched parent is still the
// directory it watched (device and inode): one that was re-created or
// mounted over is watched again, so its events are seen again. That check
// alone would miss a tmpfs unmounted and mounted again between two syncs: the
// new root has the old one's inode (1) and, often, its device number.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>

#include "agents-plugin/workspace_store/project_watch/filter.hpp"
#include "agents-plugin/workspace_store/app_store/state.hpp"
#include "agents-plugin/workspace_store/workspace_lock/lock.hpp"
#include "kit/file_watch.hpp"

namespace project_watch {

struct ThreadOptions {
  std::chrono::milliseconds check_every{5000};  // idle wait before the availability check
  std::chrono::milliseconds quiet{250};         // a burst ends after this long without a notice
  std::chrono::milliseconds burst_cap{2000};    // or at the latest this long after its first notice
  // Called after every live reconcile the thread runs (tests count them).
  std::function<void()> on_reconcile;
};

// The file watcher's callback: a watcher error is logged and sends nothing;
// an overflow (rescan) sends one notice, since any project's folder may have
// changed unseen; a lost watch is added to `lost` and sends one notice; any
// other event is handle_event's.
kit::FileWatcher::Handler watch_handler(std::shared_ptr<const WatchedSet> watched, std::shared_ptr<Signals> signals,
                                        std::shared_ptr<LostWatches> lost);

// Runs until the notice channel closes or `stop` is requested (which closes
// it; the plug-in passes none, tests end the thread this way). A watcher that
// cannot be created: one "project.watch start_failed err=..." line and the
// thread ends. `app`, `state` and `emitter` must outlive the thread.
void spawn(const store::AppHandle& app, store::AppState& state, workspace_lock::Emitter& emitter,
           std::stop_token stop, const ThreadOptions& options);
void spawn(const store::AppHandle& app, store::AppState& state, workspace_lock::Emitter& emitter);

}  // namespace project_watch
