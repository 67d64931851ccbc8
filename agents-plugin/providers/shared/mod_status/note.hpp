// The not-loaded note: after an agent's provider process started, a
// short-lived thread waits, then writes a "notLoaded" status for each of the
// agent's project mods that has not reported since the start. The watcher
// then emits those files like any other.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/dirs.hpp"

namespace mod_status {

// How long a mod has to report after its agent's process started.
inline constexpr std::chrono::milliseconds kNoteWait{20000};

// The agent's mods directories as they are now (none: the agent no longer
// qualifies); the engine client's `agent_mod_dirs`.
using ModDirsLookup = std::function<std::vector<std::string>(std::string_view agent)>;

struct NoteRequest {
  std::string agent_id;
  std::vector<std::string> dirs;     // the mods directories at the start
  std::vector<std::string> plugins;  // the mods expected to report, in this order
  std::int64_t start_secs = 0;       // the start, Unix seconds
};

// The thread body (`mod_spawn_check` of the engine client's application):
// sleeps `wait`, ends when the agent's mods directories changed meanwhile,
// else writes "notLoaded" for every mod without a status whose "at" is at or
// after the start, each through a temporary file and a rename, re-checking
// the target just before, and logs "mod_status.not_loaded agent= plugin=".
// A failed write skips that mod silently.
void note_spawned(const kit::AppHandle& app, const ModDirsLookup& current_dirs, const NoteRequest& request,
                  std::chrono::milliseconds wait = kNoteWait);

}  // namespace mod_status
