// The page's terminal attach commands: agent_attach, agent_restart,
// agent_probe_session, split_terminal and capture_pane, each one job on the
// blocking pool (attach.hpp).
#pragma once

#include <span>

#include "agents-plugin/page_commands/frame/gui_frame/command_row.hpp"
#include "agents-plugin/page_commands/hosts/terminal_attach/attach.hpp"

namespace terminal_attach {

// What agent_attach runs with from now on (the standard waits until replaced).
void set_attach_options(AttachOptions options);

}  // namespace terminal_attach

namespace gui {

std::span<const CommandRow> terminal_attach_rows();

}  // namespace gui
