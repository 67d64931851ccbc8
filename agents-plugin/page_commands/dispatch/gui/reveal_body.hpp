// `gui_reveal_path`'s body: a path from an agent's conversation, resolved
// against the agent's working directory and the home folder, shown in the
// file manager through the shell (api::App::reveal_item): an item selected in
// its folder, a folder opened; nothing is ever opened with its handler. Only
// agents on this computer are served.
//
// Blocks briefly (the snapshot, the file system); the showing itself is the
// shell's, never waited for here.
#pragma once

#include <expected>
#include <string>
#include <string_view>


namespace api {
class App;
}

namespace agents_plugin {
class AppState;
}

namespace gui {

// Nothing, or "remoteAgent", "fileNotFound", "openFailed", or the agent
// look-up's error.
std::expected<void, std::string> gui_reveal_path_blocking(agents_plugin::AppState& state, std::string_view project_id,
                                                          std::string_view agent_id, std::string_view path,
                                                          api::App& shell);

}  // namespace gui
