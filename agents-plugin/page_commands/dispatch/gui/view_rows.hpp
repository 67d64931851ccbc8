// The rows of the agent view's settings and file commands: Claude Code
// settings (claude_config_commands.cpp), Codex and Muse settings and the
// sign-in expiry (provider_config_commands.cpp), and files, paths and
// viewers (file_commands.cpp).
#pragma once

#include <span>

#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"

namespace gui {

std::span<const CommandRow> claude_config_rows();    // gui_claude_config, _apply, _schema
std::span<const CommandRow> provider_config_rows();  // gui_codex_config(_set), gui_muse_*, gui_login_expiry
std::span<const CommandRow> file_rows();             // gui_list_files, gui_paths_exist, gui_serve_html, ...

}  // namespace gui
