// `gui_reveal_path`'s body: a path from an agent's conversation, resolved
// against the agent's working directory and the home folder, shown in the
// file manager. Only agents on this computer are served.
//
// Blocks briefly (the snapshot, the file system, starting the opener); the
// opener's child is reaped by a detached waiter, never waited for here.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "agents-plugin/page_commands/reveal_path/reveal.hpp"

namespace agents_plugin {
class AppState;
}

namespace gui {

// Nothing, or "remoteAgent", "fileNotFound", "openFailed", or the agent
// look-up's error.
std::expected<void, std::string> gui_reveal_path_blocking(agents_plugin::AppState& state, std::string_view project_id,
                                                          std::string_view agent_id, std::string_view path,
                                                          reveal_path::Opener& opener);

}  // namespace gui
