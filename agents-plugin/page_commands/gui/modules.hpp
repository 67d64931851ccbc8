// The handlers each module of the command layer gives the dispatcher: one
// list of rows per module (name, arm, handler). A row must name a command of
// the table with its arm (the dispatcher's test checks every row).
#pragma once

#include <span>
#include <vector>

#include "agents-plugin/page_commands/gui/dispatch.hpp"

namespace gui {

std::span<const CommandRow> inline_rows();   // agent_add, agent_reorder, gui_mcp, ... (inline_commands.cpp)
std::span<const CommandRow> session_rows();  // gui_send, gui_spawn, gui_interrupt, ... (session_commands.cpp)
std::span<const CommandRow> observe_rows();  // gui_subscribe, gui_observe, gui_hydrate, ... (observe_commands.cpp)
std::span<const CommandRow> state_rows();    // ui_state_*, gui_mod_statuses, engine status (state_commands.cpp)

// Every module's rows.
std::vector<std::span<const CommandRow>> module_rows();

}  // namespace gui
