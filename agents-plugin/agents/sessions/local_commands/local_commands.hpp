// The slash commands and skills an agent's Claude Code session offers from
// the `.claude` folders of its working tree and of the user's home, with the
// description of each file's front matter. Agents on a host get none.
//
// Blocks on the file system; bounded to kCommandScanBudget folder entries and
// kCommandResultCap results per call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/agents/state/session_services/services.hpp"

namespace agents_plugin {
class AppState;
}

namespace gui {

inline constexpr std::size_t kCommandScanBudget = 4000;  // folder entries per call
inline constexpr std::size_t kCommandResultCap = 500;
inline constexpr std::size_t kCommandHeadBytes = 8192;  // read of a file's head

// The entries sorted by name in byte order: "project" entries win over
// "user" ones, a command over a skill of the same name. Errors: the
// snapshot's and the working directory's.
Service<std::vector<LocalCommand>> gui_local_commands(agents_plugin::AppState& state, std::string_view project_id,
                                                      std::string_view agent_id);

// The `description:` of a text's front matter (a first line "---"), plain,
// quoted or as a `|`/`>` block; none when missing or empty.
std::optional<std::string> front_matter_description(std::string_view head);

}  // namespace gui
