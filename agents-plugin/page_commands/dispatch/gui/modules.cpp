/*
 * Gathers the command rows of the separate modules into one list for the dispatcher. Each module
 * keeps its own table and exposes it through a function returning a span; some of these are
 * declared in the header beside this code, the others in the headers included here. No handler
 * runs here: the code just collects views of the tables.
 */
#include "agents-plugin/page_commands/dispatch/gui/modules.hpp"

#include "agents-plugin/page_commands/dispatch/gui/view_rows.hpp"

#include "agents-plugin/page_commands/content/browser_commands/commands.hpp"
#include "agents-plugin/page_commands/content/browser_commands/profile_commands.hpp"
#include "agents-plugin/page_commands/sign_ins/claude_sign_in/sign_in.hpp"
#include "agents-plugin/page_commands/content/commands/rows.hpp"
#include "agents-plugin/page_commands/hosts/distro_commands/commands.hpp"
#include "agents-plugin/page_commands/content/history_commands/commands.hpp"
#include "agents-plugin/page_commands/hosts/host_commands/commands.hpp"
#include "agents-plugin/page_commands/hosts/host_setup/setup.hpp"
#include "agents-plugin/page_commands/content/image_commands/commands.hpp"
#include "agents-plugin/page_commands/sign_ins/provider_commands/commands.hpp"
#include "agents-plugin/page_commands/sign_ins/provider_sign_in/sign_in.hpp"
#include "agents-plugin/page_commands/hosts/pty/commands.hpp"
#include "agents-plugin/page_commands/hosts/terminal_attach/commands.hpp"
#include "agents-plugin/page_commands/hosts/tailnet_commands/commands.hpp"
#include "agents-plugin/page_commands/dispatch/gui/quota_command.hpp"
#include "agents-plugin/page_commands/dispatch/gui/window_commands.hpp"

namespace gui {

// Builds a new vector on each call, but copies only the spans, not the rows. A span owns nothing,
// so the table behind each function must outlive the use of the list, as a static array does. A
// new module needs its call added here, or its rows are missing from the result. A module with an
// empty table would simply add an empty span.
std::vector<std::span<const CommandRow>> module_rows() {
  return {inline_rows(),
          session_rows(),
          observe_rows(),
          state_rows(),
          commands::workspace_rows(),
          commands::project_rows(),
          commands::agent_record_rows(),
          commands::promote_ignore_rows(),
          commands::task_rows(),
          commands::defaults_rows(),
          claude_sign_in_rows(),
          codex_sign_in_rows(),
          muse_sign_in_rows(),
          commands::effort_defaults_rows(),
          commands::cli_sync_rows(),
          commands::cli_converge_rows(),
          commands::project_folder_rows(),
          commands::agent_close_rows(),
          commands::sync_rows(),
          commands::project_lifecycle_rows(),
          commands::agent_name_rows(),
          commands::orphan_rows(),
          commands::disk_usage_rows(),
          provider_rows(),
          distro_rows(),
          pty_rows(),
          host_setup_rows(),
          terminal_attach_rows(),
          tailnet_rows(),
          host_command_rows(),
          history_rows(),
          image_rows(),
          browser_rows(),
          browser_profile_rows(),
          shell_dock_rows(),
          command_run_rows(),
          agent_switch_rows(),
          surface_rows(),
          window_rows(),
          quota_rows(),
          claude_config_rows(),
          provider_config_rows(),
          file_rows()};
}

}  // namespace gui
