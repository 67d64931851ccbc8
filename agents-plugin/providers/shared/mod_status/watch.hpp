// The mod-status watcher: the body of the thread "vantory-mod-status", which
// the plug-in's start-up starts once. It watches the status directory (not
// its subdirectories) and emits "agents:mod-status" with the record of every
// status file whose text changed, for whichever agent it names. Unchanged
// rewrites, removals, unparseable and oversized files emit nothing.
//
// The content cache lives as long as the thread, so the first event for a
// file after start-up reports it. A lost-events notice from the watcher
// makes the next flush list the whole directory.
#pragma once

#include <stop_token>

#include "agents-plugin/workspace_store/workspace_lock/lock.hpp"
#include "kit/dirs.hpp"
#include "kit/file_watch.hpp"

namespace mod_status {

struct WatchOptions {
  kit::BurstTiming burst;  // 150 ms quiet, 1 s at most
};

// Runs until the watcher's channel closes or `stop` is requested (the plug-in
// passes none; tests end the thread this way). No status directory, or no
// watch on it: one "mod_status.watch start_failed err=..." line and the
// thread ends without reading anything. `emitter` must outlive the thread.
void spawn(const kit::AppHandle& app, workspace_lock::Emitter& emitter, std::stop_token stop,
           const WatchOptions& options);
void spawn(const kit::AppHandle& app, workspace_lock::Emitter& emitter);

}  // namespace mod_status
