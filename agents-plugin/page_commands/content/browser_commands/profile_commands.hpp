// The page's commands over browser profiles and downloads of agents' views:
// browser_profiles_list, browser_profile_add, browser_profile_rename,
// browser_profile_remove, browser_download_unblock and
// browser_download_progress. Changes of the profile list go through the
// workspace store's write guard; a removal runs on the blocking pool.
#pragma once

#include <span>

#include "agents-plugin/page_commands/frame/gui_frame/command_row.hpp"

namespace gui {

std::span<const CommandRow> browser_profile_rows();

}  // namespace gui
