// The page's tailnet command: host_tailnet_status answers the tailnet view
// (this computer's tailnet state and each host's reach), from a reading under
// two seconds old that covers every host, else from a new refresh run on the
// blocking pool.
#pragma once

#include <span>

#include "agents-plugin/page_commands/frame/gui_frame/command_row.hpp"

namespace gui {

std::span<const CommandRow> tailnet_rows();

}  // namespace gui
