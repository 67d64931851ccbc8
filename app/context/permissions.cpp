/*
 * Turns one constant table of command names into a permission manifest. Each name yields an allow
 * and a deny permission, stored in a map under identifiers derived from the name, while the allow
 * identifiers are also gathered, in table order, into the default set. Nothing here changes after
 * start-up, and every manifest is built anew for its caller.
 */
#include "app/context/permissions.hpp"

#include <algorithm>
#include <array>

namespace app_context {

namespace {

// The agents plug-in's commands, in the order its default set lists them.
constexpr std::array<std::string_view, 196> kAgentsCommands = {
    "workspace_load",
    "project_add",
    "project_heal",
    "project_relocate",
    "project_rename",
    "project_merge_into",
    "path_is_git_repo",
    "git_init",
    "project_remove",
    "project_reorder",
    "project_add_promote_ignore",
    "project_remove_promote_ignore",
    "project_sync_to_origin",
    "agent_add",
    "agent_add_remote",
    "orphan_clones_list",
    "orphan_close_assessment",
    "orphan_clone_remove",
    "disk_usage_list",
    "agent_reclaim_caches",
    "agent_rename",
    "agent_set_important",
    "agent_defaults_get",
    "agent_defaults_set",
    "workspace_compat",
    "agent_reorder",
    "task_add",
    "task_update",
    "task_start",
    "task_remove",
    "task_reorder",
    "task_assign_project",
    "agent_remove",
    "agent_close_assessment",
    "agent_folder_holders",
    "agent_stop_folder_holders",
    "project_close_assessment",
    "agent_resolve_baseline",
    "agent_attach",
    "agent_detach",
    "agent_restart",
    "agent_probe_session",
    "split_terminal",
    "write_to_pty",
    "capture_pane",
    "save_remote_clipboard_image",
    "upload_remote_paste_file",
    "read_dropped_image",
    "stat_dropped_file",
    "attach_dropped_image",
    "read_attachment_thumbnail",
    "subscribe_pty",
    "unsubscribe_pty",
    "pty_is_alive",
    "resize_pty",
    "capture_split_ratio",
    "agent_focus",
    "state_poll",
    "state_ack",
    "state_interrupt",
    "restart_gate_reply",
    "titlebar_caption_rect",
    "claude_set_theme",
    "save_task_image",
    "read_task_image",
    "attachment_paths_existing",
    "delete_task_images",
    "host_add",
    "host_list",
    "host_ssh_aliases",
    "host_tailnet_status",
    "host_remove",
    "host_probe",
    "host_distro_key",
    "ssh_import_windows_scan",
    "ssh_import_windows",
    "host_history_status",
    "host_provision",
    "host_claude_ready",
    "host_login_begin",
    "host_login_submit",
    "host_login_cancel",
    "host_connect",
    "host_login",
    "host_login_verify",
    "local_claude_setup_status",
    "claude_login_begin",
    "claude_login_submit",
    "claude_login_cancel",
    "muse_login_begin",
    "muse_login_submit",
    "muse_login_cancel",
    "codex_login_begin",
    "codex_login_cancel",
    "provider_status",
    "provider_install",
    "provider_login_begin",
    "provider_login_submit",
    "provider_login_cancel",
    "provider_sign_out",
    "gui_spawn",
    "gui_await_settled",
    "gui_send",
    "gui_interrupt",
    "gui_control_response",
    "gui_mcp",
    "gui_workflow_cancel",
    "gui_subscribe",
    "gui_local_commands",
    "gui_claude_config",
    "gui_claude_config_apply",
    "gui_claude_config_schema",
    "gui_muse_config",
    "gui_muse_config_set",
    "gui_codex_config",
    "gui_codex_config_set",
    "gui_muse_permission_state",
    "gui_session_title",
    "gui_workflow_script",
    "gui_unsubscribe",
    "gui_observe",
    "gui_hydrate",
    "gui_upload",
    "gui_read_attachment",
    "gui_list_files",
    "gui_branch",
    "gui_open_html",
    "gui_paths_exist",
    "gui_reveal_path",
    "gui_serve_html",
    "gui_allow_media",
    "gui_quota",
    "gui_login_expiry",
    "gui_set_model",
    "gui_set_permission_mode",
    "gui_set_target",
    "gui_set_harness",
    "gui_harness_models",
    "gui_switch_to_terminal",
    "gui_take_thread",
    "gui_open_shell",
    "gui_reattach_shell",
    "gui_prewarm_shell",
    "gui_run_command",
    "gui_list_commands",
    "gui_ack_command",
    "gui_cancel_command",
    "gui_show_command",
    "gui_reopen_as_gui",
    "gui_capabilities",
    "gui_corrald_status",
    "gui_corrald_update",
    "gui_corrald_update_now",
    "gui_engine_status",
    "gui_engine_keeper_stop",
    "browser_open",
    "browser_set_bounds",
    "browser_history",
    "browser_reload",
    "browser_stop",
    "browser_load_state",
    "browser_unload",
    "browser_close_all",
    "browser_download_unblock",
    "browser_tabs_sync",
    "browser_tabs_snapshot",
    "browser_download_progress",
    "browser_unload_orphan",
    "browser_fullscreen_flag",
    "browser_profiles_list",
    "browser_profile_add",
    "browser_profile_rename",
    "browser_profile_remove",
    "gui_set_browser_profile",
    "project_set_default_browser_profile",
    "ui_state_load",
    "effort_defaults_get",
    "claude_cli_status",
    "claude_cli_sync",
    "harness_cli_sync",
    "ui_state_patch",
    "gui_mod_statuses",
    "history_query",
    "history_reopen",
    "distro_status",
    "distro_create",
    "distro_remove",
    "distro_presence",
    "claude_subset_sync",
    "distro_git_setup",
    "distro_claude_login_begin",
    "distro_claude_login_status",
    "wsl_enable_begin",
    "firstrun_arm_runonce",
    "firstrun_restart_now",
    "firstrun_log",
};

// Copies the prefix, appends the command and rewrites only the appended part. With "deny-" and
// "gui_mcp" the id is first "deny-gui_mcp", then "deny-gui-mcp".
std::string identifier_with(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  id += command;
  // The iterators are taken after the append, which may reallocate the string. Starting at the
  // prefix's length leaves the prefix as given; the cast is there because iterator offsets are
  // signed.
  std::replace(id.begin() + static_cast<std::ptrdiff_t>(prefix.size()), id.end(), '_', '-');
  return id;
}

}  // namespace

// The span views an array with static storage, so it and the names in it stay valid for the whole
// run. The array's length is written out by hand: an extra name without a higher count does not
// compile, but a removed name without a lower one leaves an empty last entry, which would become
// permissions named "allow-" and "deny-".
std::span<const std::string_view> agents_commands() { return kAgentsCommands; }

// The mapping cannot be reversed, as "a_b" and "a-b" give the same identifier. Command names must
// therefore differ in more than that, or their permissions would collide in the manifest.
std::string allow_identifier(std::string_view command) { return identifier_with("allow-", command); }
std::string deny_identifier(std::string_view command) { return identifier_with("deny-", command); }

// Makes one pass over the table, so the default set keeps the table's order while the permission
// map sorts itself by identifier. The named sets and the scope flag keep their defaults.
Manifest agents_manifest() {
  Manifest manifest;
  PermissionSet defaults;
  defaults.identifier = "default";
  defaults.permissions.reserve(kAgentsCommands.size());
  for (std::string_view command : kAgentsCommands) {
    Permission allow;
    allow.identifier = allow_identifier(command);
    // The list holds the command's own name with its underscores; only the identifier has dashes.
    // "agent_add" is thus allowed by "allow-agent-add".
    allow.allow.emplace_back(command);
    Permission deny;
    deny.identifier = deny_identifier(command);
    // Deny permissions go into the map alone and are never added to the default set.
    deny.deny.emplace_back(command);
    // Copied here because the permission, with its identifier, is moved into the map further down.
    defaults.permissions.push_back(allow.identifier);
    // The text is needed twice, as the map key and inside the stored permission. Moving the
    // identifier itself into the key would leave the permission's own field without a dependable
    // value.
    std::string allow_key = allow.identifier;
    std::string deny_key = deny.identifier;
    // Emplacing under a key already present keeps the earlier entry and drops the new one without
    // an error, so a command listed twice would still appear twice in the default set but once
    // here.
    manifest.permissions.emplace(std::move(allow_key), std::move(allow));
    manifest.permissions.emplace(std::move(deny_key), std::move(deny));
  }
  // The optional is set even if the table were empty; its description stays the empty string.
  manifest.default_set = std::move(defaults);
  return manifest;
}

}  // namespace app_context
