/*
 * Routes a page command to its handler by name. On first use a table is built from the fixed list
 * of names, and the handlers that module_rows() supplies are put in the rows they match. A lookup
 * uses the length of the name to pick a short run of rows and compares names within that run. The
 * arm of the row found then decides how it runs: async handlers go to spawn_async, the others are
 * called directly on the calling thread. A row that received no handler answers the page with
 * kNotBuilt, so a known name gets a reply either way.
 */
#include "agents-plugin/page_commands/gui/dispatch.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "agents-plugin/agents/sessions/services.hpp"
#include "agents-plugin/page_commands/gui/modules.hpp"

namespace gui {

namespace {

// A name and its arm, fixed at compile time. The handler is not part of it, since the modules
// supply theirs when the table is built.
struct NameArm {
  std::string_view name;
  ArmKind arm;
};

// The 196 names and their arms, by length, then by name; the comment names
// the owner of the handler.
constexpr std::array<NameArm, 196> kNames{{
    {"gui_mcp", ArmKind::inline_arm},  // 22.104
    {"git_init", ArmKind::async},  // 0.19
    {"gui_send", ArmKind::async},  // 22.105
    {"host_add", ArmKind::sync},  // 0.26
    {"task_add", ArmKind::sync},  // 0.19
    {"agent_add", ArmKind::inline_arm},  // 22.104
    {"gui_quota", ArmKind::sync},  // 22.144
    {"gui_spawn", ArmKind::async},  // 22.105
    {"host_list", ArmKind::sync},  // 0.26
    {"state_ack", ArmKind::async},  // 22.114
    {"gui_branch", ArmKind::sync},  // 22.113
    {"gui_upload", ArmKind::sync},  // 22.105
    {"host_login", ArmKind::async},  // 0.26
    {"host_probe", ArmKind::async},  // 0.26
    {"resize_pty", ArmKind::sync},  // 0.25
    {"state_poll", ArmKind::async},  // 22.114
    {"task_start", ArmKind::inline_arm},  // 22.104
    {"agent_focus", ArmKind::sync},  // 0.25
    {"gui_hydrate", ArmKind::async},  // 22.106
    {"gui_observe", ArmKind::sync},  // 22.106
    {"host_remove", ArmKind::sync},  // 0.26
    {"project_add", ArmKind::async},  // 0.19
    {"task_remove", ArmKind::sync},  // 0.19
    {"task_update", ArmKind::sync},  // 0.19
    {"agent_attach", ArmKind::async},  // 0.25
    {"agent_detach", ArmKind::sync},  // 0.25
    {"agent_remove", ArmKind::async},  // 0.19
    {"agent_rename", ArmKind::async},  // 0.19
    {"browser_open", ArmKind::async},  // 0.28
    {"browser_stop", ArmKind::sync},  // 0.28
    {"capture_pane", ArmKind::async},  // 0.25
    {"firstrun_log", ArmKind::async},  // 22.114
    {"host_connect", ArmKind::async},  // 0.26
    {"project_heal", ArmKind::async},  // 0.19
    {"pty_is_alive", ArmKind::sync},  // 0.25
    {"task_reorder", ArmKind::sync},  // 0.19
    {"write_to_pty", ArmKind::sync},  // 0.25
    {"agent_reorder", ArmKind::inline_arm},  // 22.104
    {"agent_restart", ArmKind::async},  // 0.25
    {"distro_create", ArmKind::async},  // 0.26
    {"distro_remove", ArmKind::async},  // 0.26
    {"distro_status", ArmKind::async},  // 0.19
    {"gui_interrupt", ArmKind::sync},  // 22.105
    {"gui_open_html", ArmKind::sync},  // 22.113
    {"gui_set_model", ArmKind::async},  // 22.107
    {"gui_subscribe", ArmKind::sync},  // 22.106
    {"history_query", ArmKind::async},  // 0.30
    {"subscribe_pty", ArmKind::sync},  // 0.25
    {"ui_state_load", ArmKind::async},  // 22.115
    {"browser_reload", ArmKind::sync},  // 0.28
    {"browser_unload", ArmKind::async},  // 0.28
    {"gui_list_files", ArmKind::async},  // 22.113
    {"gui_open_shell", ArmKind::async},  // 22.109
    {"gui_serve_html", ArmKind::async},  // 22.113
    {"gui_set_target", ArmKind::async},  // 22.107
    {"history_reopen", ArmKind::async},  // 0.30
    {"host_provision", ArmKind::async},  // 0.26
    {"project_remove", ArmKind::async},  // 0.19
    {"project_rename", ArmKind::async},  // 0.19
    {"split_terminal", ArmKind::async},  // 0.25
    {"ui_state_patch", ArmKind::async},  // 22.115
    {"workspace_load", ArmKind::async},  // 0.19
    {"browser_history", ArmKind::sync},  // 0.28
    {"claude_cli_sync", ArmKind::sync},  // 0.24
    {"disk_usage_list", ArmKind::sync},  // 0.19
    {"distro_presence", ArmKind::async},  // 0.26
    {"gui_ack_command", ArmKind::sync},  // 22.110
    {"gui_allow_media", ArmKind::async},  // 22.113
    {"gui_muse_config", ArmKind::sync},  // 22.112
    {"gui_paths_exist", ArmKind::async},  // 22.113
    {"gui_reveal_path", ArmKind::async},  // 22.113
    {"gui_run_command", ArmKind::async},  // 22.109
    {"gui_set_harness", ArmKind::async},  // 22.107
    {"gui_take_thread", ArmKind::async},  // 22.106
    {"gui_unsubscribe", ArmKind::sync},  // 22.106
    {"host_distro_key", ArmKind::async},  // 0.26
    {"project_reorder", ArmKind::sync},  // 0.19
    {"provider_status", ArmKind::async},  // 0.24
    {"read_task_image", ArmKind::sync},  // 0.30
    {"save_task_image", ArmKind::sync},  // 0.30
    {"state_interrupt", ArmKind::async},  // 22.114
    {"unsubscribe_pty", ArmKind::sync},  // 0.25
    {"agent_add_remote", ArmKind::sync},  // 0.19
    {"claude_set_theme", ArmKind::sync},  // 0.25
    {"distro_git_setup", ArmKind::async},  // 0.26
    {"gui_capabilities", ArmKind::sync},  // 22.108
    {"gui_codex_config", ArmKind::async},  // 22.112
    {"gui_login_expiry", ArmKind::async},  // 22.112
    {"gui_mod_statuses", ArmKind::async},  // 22.115
    {"gui_show_command", ArmKind::async},  // 22.109
    {"harness_cli_sync", ArmKind::sync},  // 0.24
    {"host_login_begin", ArmKind::async},  // 0.26
    {"host_ssh_aliases", ArmKind::async},  // 0.26
    {"muse_login_begin", ArmKind::async},  // 0.24
    {"path_is_git_repo", ArmKind::sync},  // 0.19
    {"project_relocate", ArmKind::async},  // 0.19
    {"provider_install", ArmKind::async},  // 0.24
    {"workspace_compat", ArmKind::sync},  // 0.19
    {"wsl_enable_begin", ArmKind::async},  // 0.26
    {"browser_close_all", ArmKind::async},  // 0.28
    {"browser_tabs_sync", ArmKind::sync},  // 0.28
    {"claude_cli_status", ArmKind::sync},  // 0.24
    {"codex_login_begin", ArmKind::async},  // 0.24
    {"gui_await_settled", ArmKind::async},  // 22.106
    {"gui_claude_config", ArmKind::async},  // 22.111
    {"gui_engine_status", ArmKind::async},  // 0.14
    {"gui_list_commands", ArmKind::sync},  // 22.110
    {"gui_prewarm_shell", ArmKind::async},  // 22.109
    {"gui_reopen_as_gui", ArmKind::sync},  // 22.108
    {"gui_session_title", ArmKind::sync},  // 22.106
    {"host_claude_ready", ArmKind::async},  // 0.26
    {"host_login_cancel", ArmKind::async},  // 0.26
    {"host_login_submit", ArmKind::async},  // 0.26
    {"host_login_verify", ArmKind::async},  // 0.26
    {"muse_login_cancel", ArmKind::async},  // 0.24
    {"muse_login_submit", ArmKind::async},  // 0.24
    {"provider_sign_out", ArmKind::async},  // 0.24
    {"stat_dropped_file", ArmKind::async},  // 0.30
    {"agent_defaults_get", ArmKind::sync},  // 0.19
    {"agent_defaults_set", ArmKind::sync},  // 0.19
    {"browser_load_state", ArmKind::sync},  // 0.28
    {"browser_set_bounds", ArmKind::sync},  // 0.28
    {"claude_login_begin", ArmKind::async},  // 0.24
    {"claude_subset_sync", ArmKind::async},  // 0.26
    {"codex_login_cancel", ArmKind::async},  // 0.24
    {"delete_task_images", ArmKind::sync},  // 0.30
    {"gui_cancel_command", ArmKind::sync},  // 22.110
    {"gui_corrald_status", ArmKind::sync},  // 22.115
    {"gui_corrald_update", ArmKind::sync},  // 22.115
    {"gui_harness_models", ArmKind::sync},  // 22.108
    {"gui_local_commands", ArmKind::sync},  // 22.106
    {"gui_reattach_shell", ArmKind::async},  // 22.109
    {"orphan_clones_list", ArmKind::sync},  // 0.19
    {"project_merge_into", ArmKind::async},  // 0.19
    {"read_dropped_image", ArmKind::async},  // 0.30
    {"restart_gate_reply", ArmKind::async},  // 22.114
    {"ssh_import_windows", ArmKind::async},  // 0.26
    {"agent_probe_session", ArmKind::async},  // 0.25
    {"agent_set_important", ArmKind::sync},  // 0.19
    {"browser_profile_add", ArmKind::sync},  // 0.28
    {"capture_split_ratio", ArmKind::sync},  // 0.25
    {"claude_login_cancel", ArmKind::async},  // 0.24
    {"claude_login_submit", ArmKind::async},  // 0.24
    {"effort_defaults_get", ArmKind::sync},  // 0.24
    {"gui_muse_config_set", ArmKind::sync},  // 22.112
    {"gui_read_attachment", ArmKind::async},  // 22.113
    {"gui_workflow_cancel", ArmKind::async},  // 22.105
    {"gui_workflow_script", ArmKind::sync},  // 22.113
    {"host_history_status", ArmKind::async},  // 0.26
    {"host_tailnet_status", ArmKind::async},  // 0.26
    {"orphan_clone_remove", ArmKind::async},  // 0.19
    {"task_assign_project", ArmKind::sync},  // 0.19
    {"agent_folder_holders", ArmKind::async},  // 0.19
    {"agent_reclaim_caches", ArmKind::async},  // 0.19
    {"attach_dropped_image", ArmKind::async},  // 0.30
    {"firstrun_arm_runonce", ArmKind::async},  // 0.26
    {"firstrun_restart_now", ArmKind::async},  // 0.26
    {"gui_codex_config_set", ArmKind::async},  // 22.112
    {"gui_control_response", ArmKind::sync},  // 22.105
    {"provider_login_begin", ArmKind::async},  // 0.24
    {"browser_profiles_list", ArmKind::sync},  // 0.28
    {"browser_tabs_snapshot", ArmKind::sync},  // 0.28
    {"browser_unload_orphan", ArmKind::async},  // 0.28
    {"provider_login_cancel", ArmKind::async},  // 0.24
    {"provider_login_submit", ArmKind::async},  // 0.24
    {"titlebar_caption_rect", ArmKind::async},  // 22.114
    {"agent_close_assessment", ArmKind::async},  // 0.19
    {"agent_resolve_baseline", ArmKind::async},  // 0.19
    {"browser_profile_remove", ArmKind::async},  // 0.28
    {"browser_profile_rename", ArmKind::sync},  // 0.28
    {"gui_corrald_update_now", ArmKind::async},  // 0.14
    {"gui_engine_keeper_stop", ArmKind::async},  // 0.14
    {"gui_switch_to_terminal", ArmKind::sync},  // 22.108
    {"project_sync_to_origin", ArmKind::async},  // 0.19
    {"browser_fullscreen_flag", ArmKind::sync},  // 0.28
    {"gui_claude_config_apply", ArmKind::async},  // 22.111
    {"gui_set_browser_profile", ArmKind::sync},  // 0.28
    {"gui_set_permission_mode", ArmKind::async},  // 22.107
    {"orphan_close_assessment", ArmKind::async},  // 0.19
    {"ssh_import_windows_scan", ArmKind::async},  // 0.26
    {"browser_download_unblock", ArmKind::sync},  // 0.28
    {"gui_claude_config_schema", ArmKind::async},  // 22.111
    {"project_close_assessment", ArmKind::async},  // 0.19
    {"upload_remote_paste_file", ArmKind::async},  // 0.30
    {"agent_stop_folder_holders", ArmKind::async},  // 0.19
    {"attachment_paths_existing", ArmKind::sync},  // 0.30
    {"browser_download_progress", ArmKind::async},  // 0.28
    {"distro_claude_login_begin", ArmKind::async},  // 0.26
    {"gui_muse_permission_state", ArmKind::async},  // 22.112
    {"local_claude_setup_status", ArmKind::sync},  // 0.24
    {"read_attachment_thumbnail", ArmKind::async},  // 0.30
    {"distro_claude_login_status", ArmKind::async},  // 0.26
    {"project_add_promote_ignore", ArmKind::async},  // 0.19
    {"save_remote_clipboard_image", ArmKind::async},  // 0.30
    {"project_remove_promote_ignore", ArmKind::async},  // 0.19
    {"project_set_default_browser_profile", ArmKind::inline_arm},  // 22.104
}};

// Length of the shortest name, "gui_mcp". It is the zero point of the length index, so a shorter
// name added to kNames would be stepped over and refused by find_command until this is lowered.
constexpr std::size_t kShortest = 7;
// Length of the longest name, "project_set_default_browser_profile". A longer name needs this
// raised as well, because it sizes the index, ends the loop that fills it and bounds the lookup.
constexpr std::size_t kLongest = 35;

// The rows together with an index by name length. The index has 30 entries: one for each length
// from 7 to 35, and a last one that marks the end of the longest run.
struct Table {
  // Same order and count as kNames, so a position found in one is valid in the other.
  std::array<CommandRow, kNames.size()> rows;
  // rows of length n start at first[n - kShortest] and end at first[n - kShortest + 1]
  std::array<std::uint16_t, kLongest - kShortest + 2> first{};
};

// Puts each module's handlers in its rows. A module row that names no
// command of the table or gives another arm is a fault of this build: the
// table's own test finds it; at run time that row is left out.
void dp_fill(Table& t, std::span<const CommandRow> rows) {
  // Modules are applied in the order module_rows() gives them. If two supply a handler of the same
  // sort for one command, the later one stays.
  for (const CommandRow& r : rows) {
    for (CommandRow& slot : t.rows) {
      // Both name and arm have to agree. A row that gives gui_mcp as sync, for instance, is passed
      // over because the table has it as inline_arm, and the command keeps whatever handler it
      // had.
      if (slot.name != r.name || slot.arm != r.arm) continue;
      // Null pointers are not copied, so a module row that fills one of the two handlers leaves
      // the other as it was.
      if (r.sync) slot.sync = r.sync;
      if (r.async) slot.async = r.async;
    }
  }
}

// The static local is built once, on the first call. The language makes other threads wait for
// that to finish, and the table is const afterwards, so lookups need no lock. Code reached from
// module_rows() must not call back into the lookup, as entering this initialisation again is
// undefined.
const Table& dp_table() {
  static const Table table = [] {
    Table t;
    // Names and arms go in first because dp_fill matches against them. The handlers are not given
    // here and start out null, which is what dispatch later tests for.
    for (std::size_t i = 0; i < kNames.size(); ++i) t.rows[i] = CommandRow{kNames[i].name, kNames[i].arm};
    // Has to follow the loop above: before it the rows hold no names to match.
    for (const auto& module : module_rows()) dp_fill(t, module);
    std::size_t i = 0;
    // Runs one past the longest length so that the final entry is written too. It becomes 196, the
    // end of the run for length 35. The position i carries over from one length to the next, so
    // the names are walked once in total.
    for (std::size_t n = kShortest; n <= kLongest + 1; ++n) {
      while (i < kNames.size() && kNames[i].name.size() < n) ++i;
      // Records the first position whose name has at least n characters. With one name of 7
      // characters and four of 8, the entries for 7, 8 and 9 are 0, 1 and 5. This relies on kNames
      // being ordered by length: a short name placed after a longer one would fall in the wrong
      // run and not be found. The order within one length does not matter to the lookup.
      t.first[n - kShortest] = static_cast<std::uint16_t>(i);
    }
    return t;
  }();
  return table;
}

// Stands in for a missing sync or inline handler, with the same signature, so the page gets an
// error answer and is not left waiting.
void dp_not_built(api::App&, api::Invocation& invocation) { invocation.resolver.error(std::string(kNotBuilt)); }

// The awaitable counterpart. Its body does not start until the awaitable is run, so the invocation
// it refers to must still be alive then.
boost::asio::awaitable<void> dp_not_built_async(api::App&, api::Invocation& invocation) {
  invocation.resolver.error(std::string(kNotBuilt));
  // Makes the function a coroutine, as there is nothing in it to await.
  co_return;
}

}  // namespace

// The span points into the static table, so it stays valid after the call. Calling this builds the
// table if no lookup has done so yet.
std::span<const CommandRow> command_table() { return dp_table().rows; }

// Gives the row whose name equals the command exactly, case included, or null when there is none.
// The pointer refers to the static table and may be kept.
const CommandRow* find_command(std::string_view command) {
  // Must come before the subtraction below. The sizes are unsigned, so an empty command would
  // otherwise wrap round to a huge index.
  if (command.size() < kShortest || command.size() > kLongest) return nullptr;
  const Table& t = dp_table();
  const std::size_t at = command.size() - kShortest;
  // Walks the names of the same length and no others. "host_add" has 8 characters, so at is 1, the
  // run is rows 1 to 4, and it matches at row 3. A length that no name has, such as 32, gives two
  // equal entries and the loop body does not run.
  for (std::size_t i = t.first[at]; i < t.first[at + 1]; ++i) {
    if (t.rows[i].name == command) return &t.rows[i];
  }
  return nullptr;
}

// Returns whether the name is a command of the table, not whether the command succeeded. A handler
// that answers with an error still gives true, and an async one may not have finished by then.
bool dispatch(api::App& app, api::Invocation& invocation) {
  const CommandRow* row = find_command(invocation.command);
  // The invocation is neither moved nor answered here, so the caller still holds it and has to
  // deal with the unknown name.
  if (!row) return false;
  if (row->arm == ArmKind::async) {
    // The invocation is handed over, because the work may go on after this function returns. The
    // caller must not use it once true comes back. The row stays usable, since it belongs to the
    // table and not to the invocation.
    spawn_async(app, std::move(invocation), row->async ? row->async : &dp_not_built_async);
  } else {
    (row->sync ? row->sync : &dp_not_built)(app, invocation);
  }
  return true;
}

}  // namespace gui
