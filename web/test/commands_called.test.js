// The plug-in's commands that parts of the page give a person: each is one
// the plug-in's dispatcher answers, and each is called from a module of the
// page (its name in code, not only in a comment), so a part left half wired
// or a misspelt name fails here. A part that calls more commands adds them.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { test } from 'node:test';

const called = {
  // hosts.js, host_setup.js, host_terminal.js: each host's line and its terminals
  hosts: [
    'host_connect', 'host_login', 'host_login_verify', 'host_login_begin', 'host_login_submit', 'host_login_cancel',
    'host_claude_ready', 'host_history_status', 'host_probe', 'gui_corrald_status', 'gui_harness_models',
    'subscribe_pty', 'write_to_pty', 'resize_pty', 'unsubscribe_pty',
  ],
  // tasks.js
  tasks: [
    'workspace_load', 'task_add', 'task_update', 'task_remove', 'task_reorder', 'task_assign_project', 'task_start',
    'save_task_image', 'read_task_image', 'delete_task_images', 'attachment_paths_existing', 'read_attachment_thumbnail',
  ],
  // maintenance.js: the removal dialog; side_list.js's patterns through app.js
  removal: [
    'agent_close_assessment', 'project_close_assessment', 'agent_remove', 'project_remove', 'agent_resolve_baseline',
    'agent_folder_holders', 'agent_stop_folder_holders', 'project_add_promote_ignore', 'project_remove_promote_ignore',
  ],
  // settings.js
  settings: [
    'agent_defaults_get', 'agent_defaults_set', 'claude_cli_status', 'local_claude_setup_status', 'claude_cli_sync',
    'harness_cli_sync', 'gui_quota',
  ],
  // engine.js, opened from the badge
  engine: ['gui_engine_status', 'gui_corrald_update', 'gui_corrald_update_now'],
  // ui_state.js and its wiring in app.js
  uiState: [
    'ui_state_load', 'ui_state_patch', 'workspace_compat', 'claude_set_theme', 'path_is_git_repo', 'git_init',
    'state_poll', 'state_ack', 'state_interrupt',
  ],
  // side_list.js, maintenance.js, workspace.js: the project and agent rows
  rows: [
    'project_heal', 'project_relocate', 'project_merge_into', 'project_reorder', 'agent_reorder', 'agent_set_important',
    'agent_reclaim_caches', 'disk_usage_list', 'orphan_clones_list',
  ],
  // conversation_tools.js
  conversationTools: [
    'gui_paths_exist', 'gui_reveal_path', 'gui_open_html', 'gui_serve_html', 'gui_allow_media', 'gui_read_attachment',
    'gui_branch', 'gui_session_title', 'gui_mod_statuses',
    // session_tools.js: a Muse workflow's Cancel and Script, the MCP servers
    'gui_workflow_cancel', 'gui_workflow_script', 'gui_mcp',
  ],
  // composer_tools.js
  // (a dropped image goes once, as the file attach_dropped_image stores)
  droppedFiles: ['stat_dropped_file', 'attach_dropped_image', 'upload_remote_paste_file'],
  // terminal.js and the Terminal view
  'terminal tools': [
    'agent_restart', 'split_terminal', 'capture_pane', 'capture_split_ratio', 'agent_probe_session', 'pty_is_alive',
    'save_remote_clipboard_image',
  ],
  // shell_dock.js
  'shell dock': [
    'gui_open_shell', 'gui_reattach_shell', 'gui_prewarm_shell', 'gui_list_commands', 'gui_show_command', 'gui_ack_command',
  ],
  // agent_settings.js, agent_controls.js, providers.js: the agent's settings and its sign-in where it runs
  agentSettings: [
    'gui_capabilities', 'gui_set_harness', 'gui_set_target', 'gui_switch_to_terminal', 'gui_reopen_as_gui',
    'gui_take_thread', 'gui_muse_permission_state', 'effort_defaults_get', 'gui_harness_models', 'gui_codex_config',
    'gui_codex_config_set', 'gui_muse_config', 'gui_muse_config_set', 'gui_login_expiry', 'agent_add',
    'agent_add_remote', 'claude_login_begin', 'claude_login_submit', 'claude_login_cancel', 'codex_login_begin',
    'codex_login_cancel', 'muse_login_begin', 'muse_login_submit', 'muse_login_cancel',
  ],
  // browser.js, browser_downloads.js: the Browser pane
  browser: [
    'browser_open', 'browser_unload', 'browser_set_bounds', 'browser_history', 'browser_reload', 'browser_stop',
    'browser_tabs_sync', 'browser_tabs_snapshot', 'browser_load_state', 'browser_fullscreen_flag',
    'browser_profiles_list', 'browser_profile_add', 'browser_profile_rename', 'browser_profile_remove',
    'gui_set_browser_profile', 'project_set_default_browser_profile', 'browser_close_all',
    'browser_download_progress', 'browser_download_unblock',
  ],
};

const web = new URL('../', import.meta.url);
// The modules' code without its comments.
const code = readdirSync(web).filter((f) => f.endsWith('.js')).map((f) => readFileSync(new URL(f, web), 'utf8')
  .replace(/\/\*[\s\S]*?\*\//g, '')
  .replace(/(^|[^:'"`\\])\/\/.*$/gm, '$1'))
  .join('\n');
const dispatcher = readFileSync(new URL('../agents-plugin/page_commands/dispatch/gui/dispatch.cpp', web), 'utf8');

test('every command a part of the page offers is the dispatcher\'s and is called from the page', () => {
  for (const [part, names] of Object.entries(called)) {
    for (const name of names) {
      assert.match(dispatcher, new RegExp(`\\{"${name}", ArmKind::`), `${part}: ${name} is no command of the dispatcher`);
      assert.match(code, new RegExp(`['"]${name}['"]`), `${part}: nothing in web/ calls ${name}`);
    }
  }
});
