/*
 * Finds the handler for a command name sent by the page and runs it. The table is built once, on
 * the first lookup: the fixed name list gives each row its name and arm, the modules then add
 * their handlers, and an index by name length keeps lookups short. dispatch() runs sync and inline
 * handlers before it returns and gives async ones to spawn_async. A known name without a handler
 * is answered with kNotBuilt, and an unknown one is left to the caller.
 */
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "agents-plugin/agents/state/session_services/services.hpp"
#include "agents-plugin/page_commands/dispatch/gui/modules.hpp"

namespace gui {

namespace {

// The fixed half of a row. Keeping it apart from the handlers lets a command exist, and be
// answered, before any module implements it.
struct NameArm {
  std::string_view name;
  ArmKind arm;
};

// The 196 names and their arms, by length, then by name.
constexpr std::array<NameArm, 196> kNames{{
    {"gui_mcp", ArmKind::inline_arm},
    {"git_init", ArmKind::async},
    {"gui_send", ArmKind::async},
    {"host_add", ArmKind::sync},
    {"task_add", ArmKind::sync},
    {"agent_add", ArmKind::inline_arm},
    {"gui_quota", ArmKind::sync},
    {"gui_spawn", ArmKind::async},
    {"host_list", ArmKind::sync},
    {"state_ack", ArmKind::async},
    {"gui_branch", ArmKind::sync},
    {"gui_upload", ArmKind::sync},
    {"host_login", ArmKind::async},
    {"host_probe", ArmKind::async},
    {"resize_pty", ArmKind::sync},
    {"state_poll", ArmKind::async},
    {"task_start", ArmKind::inline_arm},
    {"agent_focus", ArmKind::sync},
    {"gui_hydrate", ArmKind::async},
    {"gui_observe", ArmKind::sync},
    {"host_remove", ArmKind::sync},
    {"project_add", ArmKind::async},
    {"task_remove", ArmKind::sync},
    {"task_update", ArmKind::sync},
    {"agent_attach", ArmKind::async},
    {"agent_detach", ArmKind::sync},
    {"agent_remove", ArmKind::async},
    {"agent_rename", ArmKind::async},
    {"browser_open", ArmKind::async},
    {"browser_stop", ArmKind::sync},
    {"capture_pane", ArmKind::async},
    {"firstrun_log", ArmKind::async},
    {"host_connect", ArmKind::async},
    {"project_heal", ArmKind::async},
    {"pty_is_alive", ArmKind::sync},
    {"task_reorder", ArmKind::sync},
    {"write_to_pty", ArmKind::sync},
    {"agent_reorder", ArmKind::inline_arm},
    {"agent_restart", ArmKind::async},
    {"distro_create", ArmKind::async},
    {"distro_remove", ArmKind::async},
    {"distro_status", ArmKind::async},
    {"gui_interrupt", ArmKind::sync},
    {"gui_open_html", ArmKind::sync},
    {"gui_set_model", ArmKind::async},
    {"gui_subscribe", ArmKind::sync},
    {"history_query", ArmKind::async},
    {"subscribe_pty", ArmKind::sync},
    {"ui_state_load", ArmKind::async},
    {"browser_reload", ArmKind::sync},
    {"browser_unload", ArmKind::async},
    {"gui_list_files", ArmKind::async},
    {"gui_open_shell", ArmKind::async},
    {"gui_serve_html", ArmKind::async},
    {"gui_set_target", ArmKind::async},
    {"history_reopen", ArmKind::async},
    {"host_provision", ArmKind::async},
    {"project_remove", ArmKind::async},
    {"project_rename", ArmKind::async},
    {"split_terminal", ArmKind::async},
    {"ui_state_patch", ArmKind::async},
    {"workspace_load", ArmKind::async},
    {"browser_history", ArmKind::sync},
    {"claude_cli_sync", ArmKind::sync},
    {"disk_usage_list", ArmKind::sync},
    {"distro_presence", ArmKind::async},
    {"gui_ack_command", ArmKind::sync},
    {"gui_allow_media", ArmKind::async},
    {"gui_muse_config", ArmKind::sync},
    {"gui_paths_exist", ArmKind::async},
    {"gui_reveal_path", ArmKind::async},
    {"gui_run_command", ArmKind::async},
    {"gui_set_harness", ArmKind::async},
    {"gui_take_thread", ArmKind::async},
    {"gui_unsubscribe", ArmKind::sync},
    {"host_distro_key", ArmKind::async},
    {"project_reorder", ArmKind::sync},
    {"provider_status", ArmKind::async},
    {"read_task_image", ArmKind::sync},
    {"save_task_image", ArmKind::sync},
    {"state_interrupt", ArmKind::async},
    {"unsubscribe_pty", ArmKind::sync},
    {"agent_add_remote", ArmKind::sync},
    {"claude_set_theme", ArmKind::sync},
    {"distro_git_setup", ArmKind::async},
    {"gui_capabilities", ArmKind::sync},
    {"gui_codex_config", ArmKind::async},
    {"gui_login_expiry", ArmKind::async},
    {"gui_mod_statuses", ArmKind::async},
    {"gui_show_command", ArmKind::async},
    {"harness_cli_sync", ArmKind::sync},
    {"host_login_begin", ArmKind::async},
    {"host_ssh_aliases", ArmKind::async},
    {"muse_login_begin", ArmKind::async},
    {"path_is_git_repo", ArmKind::sync},
    {"project_relocate", ArmKind::async},
    {"provider_install", ArmKind::async},
    {"workspace_compat", ArmKind::sync},
    {"wsl_enable_begin", ArmKind::async},
    {"browser_close_all", ArmKind::async},
    {"browser_tabs_sync", ArmKind::sync},
    {"claude_cli_status", ArmKind::sync},
    {"codex_login_begin", ArmKind::async},
    {"gui_await_settled", ArmKind::async},
    {"gui_claude_config", ArmKind::async},
    {"gui_engine_status", ArmKind::async},
    {"gui_list_commands", ArmKind::sync},
    {"gui_prewarm_shell", ArmKind::async},
    {"gui_reopen_as_gui", ArmKind::sync},
    {"gui_session_title", ArmKind::sync},
    {"host_claude_ready", ArmKind::async},
    {"host_login_cancel", ArmKind::async},
    {"host_login_submit", ArmKind::async},
    {"host_login_verify", ArmKind::async},
    {"muse_login_cancel", ArmKind::async},
    {"muse_login_submit", ArmKind::async},
    {"provider_sign_out", ArmKind::async},
    {"stat_dropped_file", ArmKind::async},
    {"agent_defaults_get", ArmKind::sync},
    {"agent_defaults_set", ArmKind::sync},
    {"browser_load_state", ArmKind::sync},
    {"browser_set_bounds", ArmKind::sync},
    {"claude_login_begin", ArmKind::async},
    {"claude_subset_sync", ArmKind::async},
    {"codex_login_cancel", ArmKind::async},
    {"delete_task_images", ArmKind::sync},
    {"gui_cancel_command", ArmKind::sync},
    {"gui_corrald_status", ArmKind::sync},
    {"gui_corrald_update", ArmKind::sync},
    {"gui_harness_models", ArmKind::sync},
    {"gui_local_commands", ArmKind::sync},
    {"gui_reattach_shell", ArmKind::async},
    {"orphan_clones_list", ArmKind::sync},
    {"project_merge_into", ArmKind::async},
    {"read_dropped_image", ArmKind::async},
    {"restart_gate_reply", ArmKind::async},
    {"ssh_import_windows", ArmKind::async},
    {"agent_probe_session", ArmKind::async},
    {"agent_set_important", ArmKind::sync},
    {"browser_profile_add", ArmKind::sync},
    {"capture_split_ratio", ArmKind::sync},
    {"claude_login_cancel", ArmKind::async},
    {"claude_login_submit", ArmKind::async},
    {"effort_defaults_get", ArmKind::sync},
    {"gui_muse_config_set", ArmKind::sync},
    {"gui_read_attachment", ArmKind::async},
    {"gui_workflow_cancel", ArmKind::async},
    {"gui_workflow_script", ArmKind::sync},
    {"host_history_status", ArmKind::async},
    {"host_tailnet_status", ArmKind::async},
    {"orphan_clone_remove", ArmKind::async},
    {"task_assign_project", ArmKind::sync},
    {"agent_folder_holders", ArmKind::async},
    {"agent_reclaim_caches", ArmKind::async},
    {"attach_dropped_image", ArmKind::async},
    {"firstrun_arm_runonce", ArmKind::async},
    {"firstrun_restart_now", ArmKind::async},
    {"gui_codex_config_set", ArmKind::async},
    {"gui_control_response", ArmKind::sync},
    {"provider_login_begin", ArmKind::async},
    {"browser_profiles_list", ArmKind::sync},
    {"browser_tabs_snapshot", ArmKind::sync},
    {"browser_unload_orphan", ArmKind::async},
    {"provider_login_cancel", ArmKind::async},
    {"provider_login_submit", ArmKind::async},
    {"titlebar_caption_rect", ArmKind::async},
    {"agent_close_assessment", ArmKind::async},
    {"agent_resolve_baseline", ArmKind::async},
    {"browser_profile_remove", ArmKind::async},
    {"browser_profile_rename", ArmKind::sync},
    {"gui_corrald_update_now", ArmKind::async},
    {"gui_engine_keeper_stop", ArmKind::async},
    {"gui_switch_to_terminal", ArmKind::sync},
    {"project_sync_to_origin", ArmKind::async},
    {"browser_fullscreen_flag", ArmKind::sync},
    {"gui_claude_config_apply", ArmKind::async},
    {"gui_set_browser_profile", ArmKind::sync},
    {"gui_set_permission_mode", ArmKind::async},
    {"orphan_close_assessment", ArmKind::async},
    {"ssh_import_windows_scan", ArmKind::async},
    {"browser_download_unblock", ArmKind::sync},
    {"gui_claude_config_schema", ArmKind::async},
    {"project_close_assessment", ArmKind::async},
    {"upload_remote_paste_file", ArmKind::async},
    {"agent_stop_folder_holders", ArmKind::async},
    {"attachment_paths_existing", ArmKind::sync},
    {"browser_download_progress", ArmKind::async},
    {"distro_claude_login_begin", ArmKind::async},
    {"gui_muse_permission_state", ArmKind::async},
    {"local_claude_setup_status", ArmKind::sync},
    {"read_attachment_thumbnail", ArmKind::async},
    {"distro_claude_login_status", ArmKind::async},
    {"project_add_promote_ignore", ArmKind::async},
    {"save_remote_clipboard_image", ArmKind::async},
    {"project_remove_promote_ignore", ArmKind::async},
    {"project_set_default_browser_profile", ArmKind::inline_arm},
}};

// Both bounds must follow kNames: 7 is the length of "gui_mcp", 35 that of
// "project_set_default_browser_profile". A name outside them would be turned away by
// find_command() before the table is looked at.
constexpr std::size_t kShortest = 7;
constexpr std::size_t kLongest = 35;

// `first` has one entry for each length from 7 to 35 and one more as the end of the last range, 35
// - 7 + 2 = 30 in all. The extra entry lets a lookup read first[at + 1] for the longest names too.
struct Table {
  std::array<CommandRow, kNames.size()> rows;
  // rows of length n start at first[n - kShortest] and end at first[n - kShortest + 1]
  std::array<std::uint16_t, kLongest - kShortest + 2> first{};
};

// Puts each module's handlers in its rows. A module row that names no
// command of the table or gives another arm is a fault of this build: the
// table's own test finds it; at run time that row is left out.
void dp_fill(Table& t, std::span<const CommandRow> rows) {
  // Works on a table whose names and arms are already set. Each module row is compared with all
  // slots, which is affordable because it happens once per process.
  for (const CommandRow& r : rows) {
    for (CommandRow& slot : t.rows) {
      // Name and arm must both agree, so a handler cannot end up on a row that dispatch() would
      // run in another way.
      if (slot.name != r.name || slot.arm != r.arm) continue;
      // Only a handler that is present is copied, so a row without one does not erase what an
      // earlier module supplied. If two modules give the same command a handler of the same kind,
      // the later one stays.
      if (r.sync) slot.sync = r.sync;
      // dispatch() reads this field only for the async arm; sync and inline commands need theirs
      // in `sync`.
      if (r.async) slot.async = r.async;
    }
  }
}

// Returns the one shared table, which is not changed after it has been built, so spans and row
// pointers into it stay valid while the program runs.
const Table& dp_table() {
  // The language makes sure that a local static is initialised once even when several threads
  // arrive together; the others wait until the table is complete.
  static const Table table = [] {
    Table t;
    // Rows keep the positions of kNames. The index below is computed from kNames but used on
    // `rows`, so the two orders must stay the same.
    for (std::size_t i = 0; i < kNames.size(); ++i) t.rows[i] = CommandRow{kNames[i].name, kNames[i].arm};
    for (const auto& module : module_rows()) dp_fill(t, module);
    // Carries on from one length to the next and is never reset, which works only while kNames is
    // sorted by length. A name placed among longer or shorter ones would fall in the wrong range
    // and not be found; the order within one length does not matter to the lookup.
    std::size_t i = 0;
    // Runs one past the longest length to fill the end entry. Length 7 gives first[0] = 0; the
    // single 7-letter name makes first[1] = 1; the four names of 8 letters make first[2] = 5; the
    // last entry is 196. Lengths with no names, such as 30 to 34, start and end at the same index
    // and so form empty ranges.
    for (std::size_t n = kShortest; n <= kLongest + 1; ++n) {
      while (i < kNames.size() && kNames[i].name.size() < n) ++i;
      // The index is at most 196, the number of names, so the narrowing loses nothing.
      t.first[n - kShortest] = static_cast<std::uint16_t>(i);
    }
    return t;
  }();
  return table;
}

// Answers with an error so that a command with no handler still gets a reply.
void dp_not_built(api::App&, api::Invocation& invocation) { invocation.resolver.error(std::string(kNotBuilt)); }

// The coroutine form of the same reply, with the signature that spawn_async takes. It holds the
// invocation by reference, so that object has to outlive the coroutine.
boost::asio::awaitable<void> dp_not_built_async(api::App&, api::Invocation& invocation) {
  invocation.resolver.error(std::string(kNotBuilt));
  // Without a co_ keyword this would be an ordinary function that returns no awaitable.
  co_return;
}

}  // namespace

// The rows come in the order of kNames, including those that have no handler.
std::span<const CommandRow> command_table() { return dp_table().rows; }

// Returns null for an unknown name. A row that is found may still lack its handler, which the
// caller has to check.
const CommandRow* find_command(std::string_view command) {
  // Needed before the subtraction and the index below: a name of 3 letters would make 3 - 7 wrap
  // around to a huge unsigned number, and one of 36 would read past the end of `first`.
  if (command.size() < kShortest || command.size() > kLongest) return nullptr;
  const Table& t = dp_table();
  // "gui_send" has 8 letters, so `at` is 1 and the loop looks at rows 1 to 4 only.
  const std::size_t at = command.size() - kShortest;
  for (std::size_t i = t.first[at]; i < t.first[at + 1]; ++i) {
    // The whole name must match, including case.
    if (t.rows[i].name == command) return &t.rows[i];
  }
  return nullptr;
}

// True means that the invocation was taken over, even if the reply is just the kNotBuilt error.
// False means that the name is unknown and the invocation is untouched, so the caller can still
// answer it.
bool dispatch(api::App& app, api::Invocation& invocation) {
  // The lookup reads the command name from the invocation and so has to come before the move
  // below; the row itself belongs to the table and is not affected by it.
  const CommandRow* row = find_command(invocation.command);
  if (!row) return false;
  // Inline commands take the other branch together with the sync ones, so their handlers finish on
  // the caller's thread before dispatch() returns.
  if (row->arm == ArmKind::async) {
    // The invocation is moved out because the handler may still run after this function has
    // returned; the caller must not use it afterwards.
    spawn_async(app, std::move(invocation), row->async ? row->async : &dp_not_built_async);
  } else {
    (row->sync ? row->sync : &dp_not_built)(app, invocation);
  }
  return true;
}

}  // namespace gui
