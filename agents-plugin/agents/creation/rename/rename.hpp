// An agent's new name: the label stored in its record and, when the user
// asks to keep the provider session in step, a label intent marker on disk
// and a `renameSession` to the engine that runs the agent's child.
//
// Blocks on the store and the file system: run it on the blocking pool or a
// plain thread. It takes no lifecycle lock, so a rename may run while the
// agent works. Lock order: the workspace mutex alone for the first look-up;
// then, for a local agent with the session kept in step, the agent's spawn
// guard to the end (no spawn or relaunch starts between the new label and
// the session rename); then the store's write guard for the save and the
// marker.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace agents_plugin {
class AppState;
}

namespace agent_rename {

// The agent's record with its new label, or the first failure's text: the
// label's ("agent name cannot be empty", "agent name is too long"), "create
// data dir", the store's, "project not found", "agent not found", or the
// marker's. A marker that fails after the save answers its error although the
// label is stored; the same rename again rewrites it. A failed session rename
// is only logged ("gui.rename_session_failed", then "gui.rename_session").
std::expected<workspace::Agent, std::string> agent_rename_blocking(agents_plugin::AppState& state,
                                                                   std::string_view project_id,
                                                                   std::string_view agent_id, std::string_view label,
                                                                   bool sync_session);

}  // namespace agent_rename
