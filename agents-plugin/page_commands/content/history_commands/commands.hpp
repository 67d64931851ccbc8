// The page's commands over past provider sessions: history_query searches
// every machine's history at once, history_reopen turns one session into a
// new agent that continues it. Both run on the blocking pool.
#pragma once

#include <span>

#include "agents-plugin/page_commands/frame/gui_frame/command_row.hpp"

namespace gui {

std::span<const CommandRow> history_rows();

}  // namespace gui
