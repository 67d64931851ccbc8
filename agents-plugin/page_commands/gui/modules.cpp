/*
 * Gathers the command rows of the separate command modules into one vector for the dispatcher.
 * Each element is a span, a pointer and a length, so building the list copies views and no rows. A
 * module takes part only through the call to its rows function; a header included above adds
 * nothing by itself.
 */
#include "agents-plugin/page_commands/gui/modules.hpp"

#include "agents-plugin/page_commands/gui/view_rows.hpp"

#include "agents-plugin/page_commands/browser_commands/commands.hpp"
#include "agents-plugin/page_commands/browser_commands/profile_commands.hpp"
#include "agents-plugin/page_commands/claude_sign_in/sign_in.hpp"
#include "agents-plugin/page_commands/commands/rows.hpp"
#include "agents-plugin/page_commands/distro_commands/commands.hpp"
#include "agents-plugin/page_commands/history_commands/commands.hpp"
#include "agents-plugin/page_commands/host_commands/commands.hpp"
#include "agents-plugin/page_commands/host_setup/setup.hpp"
#include "agents-plugin/page_commands/image_commands/commands.hpp"
#include "agents-plugin/page_commands/provider_commands/commands.hpp"
#include "agents-plugin/page_commands/provider_sign_in/sign_in.hpp"
#include "agents-plugin/page_commands/pty/commands.hpp"
#include "agents-plugin/page_commands/terminal_attach/commands.hpp"
#include "agents-plugin/page_commands/tailnet_commands/commands.hpp"
#include "agents-plugin/page_commands/gui/quota_command.hpp"
#include "agents-plugin/page_commands/gui/window_commands.hpp"

namespace gui {

// Builds a fresh vector on each call. The spans do not own what they show, so the arrays behind
// them must outlive the result; history_rows and host_setup_rows, for example, return views of
// const arrays at namespace scope, which last as long as the program.
std::vector<std::span<const CommandRow>> module_rows() {
  // The spans keep the order written here. Nothing is merged, sorted or checked for a repeated
  // command name at this point.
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
