// The title the page shows for an agent's Claude Code session: the custom
// title Claude Code keeps beside the session's transcript, unless the agent
// was renamed explicitly since (its label intent marker is as new or newer).
//
// Reads files on the calling thread; takes the workspace mutex only to copy
// the agent's record.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/agents/state/session_services/services.hpp"

namespace agents_plugin {
class AppState;
}

namespace gui {

struct CustomTitle {
  std::string title;     // trimmed of white space
  struct timespec mtime;  // the title file's modification time
};

// The custom title of `session_id` under the Claude Code projects root: the
// member "customTitle" of "custom-title.json" in the folder named like the
// session's transcript without its extension. None unless that is a regular
// file of at most 65536 bytes whose member is a string that, trimmed, is not
// empty and has at most 200 characters.
std::optional<CustomTitle> read_custom_title(const std::filesystem::path& projects_root, std::string_view cwd,
                                             std::string_view session_id);

// The modification time of <data dir>/runtime/label-intents/<agent>.stamp
// (the folder made when missing); none when it is not there or not a regular
// file. Other failures (an id that is not letters, digits, "-" and "_") are
// logged as gui.label_intent_unavailable and also give none.
std::optional<struct timespec> label_intent_time(const agents_plugin::AppState& state, std::string_view agent);

// The title for `gui_session_title`: none for an agent on a remote host, a
// bare agent without its configuration folder, no title, or a newer label
// intent; "project not found", "agent not found", "cloneNotReady",
// "projectFolderMissing" as errors.
Service<std::optional<std::string>> session_title(agents_plugin::AppState& state, std::string_view project_id,
                                                  std::string_view agent_id, std::string_view session_id);

}  // namespace gui
