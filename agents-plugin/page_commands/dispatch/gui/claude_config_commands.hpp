// Reading the Claude Code settings one agent sees (`gui_claude_config`): the
// project's local and shared files when it has a working directory, then the
// user's and the legacy file, on this computer or on the agent's host.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/page_commands/frame/gui_frame/config_entries.hpp"
#include "agents-plugin/providers/claude/claude_config/panel.hpp"

namespace agents_plugin {
class AppState;
}

namespace gui {

// The entries of `keys` (the first 500) in their order. `home` is this
// computer's home folder; without one a local agent's files are not read at
// all (a path relative to the current folder would be read otherwise).
// Errors: the snapshot's, the host's, the remote store's and its prefetch's.
// Blocks (files, an SSH exchange).
std::expected<std::vector<ConfigEntry>, std::string> claude_config_read(
    agents_plugin::AppState& state, std::string_view project_id, std::string_view agent_id,
    const std::vector<std::string>& keys, const claude_config::StoragePaths& storage,
    const std::optional<std::filesystem::path>& home);

}  // namespace gui
