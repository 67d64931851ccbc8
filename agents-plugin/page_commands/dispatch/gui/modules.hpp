// The handlers each module of the command layer gives the dispatcher: one
// list of rows per module (name, arm, handler). A row must name a command of
// the table with its arm (the dispatcher's test checks every row).
#pragma once

#include <span>
#include <vector>

#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"

namespace gui {

std::span<const CommandRow> inline_rows();   // agent_add, agent_reorder, gui_mcp, ... (inline_commands.cpp)
std::span<const CommandRow> session_rows();  // gui_send, gui_spawn, gui_interrupt, ... (session_commands.cpp)
std::span<const CommandRow> observe_rows();  // gui_subscribe, gui_observe, gui_hydrate, ... (observe_commands.cpp)
std::span<const CommandRow> state_rows();    // ui_state_*, gui_mod_statuses, engine status (state_commands.cpp)
std::span<const CommandRow> shell_dock_rows();   // gui_open_shell, gui_run_command, ... (shell_run_commands.cpp)
std::span<const CommandRow> command_run_rows();  // gui_list_commands, gui_ack_command, ... (shell_run_commands.cpp)
std::span<const CommandRow> agent_switch_rows();  // gui_set_model, gui_set_harness, ... (agent_switch_commands.cpp)
std::span<const CommandRow> surface_rows();  // gui_switch_to_terminal, gui_capabilities, ... (surface_commands.cpp)

// Every module's rows.
std::vector<std::span<const CommandRow>> module_rows();

}  // namespace gui
