// The plug-in's commands that parts of the page give a person: each is one
// the plug-in's dispatcher answers, and each is called from a module of the
// page (its name in code, not only in a comment), so a part left half wired
// or a misspelt name fails here. A part that calls more commands adds them.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { test } from 'node:test';

const called = {
  // tasks.js
  tasks: [
    'workspace_load', 'task_add', 'task_update', 'task_remove', 'task_reorder', 'task_assign_project', 'task_start',
    'save_task_image', 'read_task_image', 'delete_task_images', 'attachment_paths_existing', 'read_attachment_thumbnail',
  ],
  // agent_settings.js, agent_controls.js, providers.js: the agent's settings and its sign-in where it runs
  agentSettings: [
    'gui_capabilities', 'gui_set_harness', 'gui_set_target', 'gui_switch_to_terminal', 'gui_reopen_as_gui',
    'gui_take_thread', 'gui_muse_permission_state', 'effort_defaults_get', 'gui_harness_models', 'gui_codex_config',
    'gui_codex_config_set', 'gui_muse_config', 'gui_muse_config_set', 'gui_login_expiry', 'agent_add',
    'agent_add_remote', 'claude_login_begin', 'claude_login_submit', 'claude_login_cancel', 'codex_login_begin',
    'codex_login_cancel', 'muse_login_begin', 'muse_login_submit', 'muse_login_cancel',
  ],
};

const web = new URL('../', import.meta.url);
// The modules' code without its comments.
const code = readdirSync(web).filter((f) => f.endsWith('.js')).map((f) => readFileSync(new URL(f, web), 'utf8')
  .replace(/\/\*[\s\S]*?\*\//g, '')
  .replace(/(^|[^:'"`\\])\/\/.*$/gm, '$1'))
  .join('\n');
const dispatcher = readFileSync(new URL('../agents-plugin/page_commands/gui/dispatch.cpp', web), 'utf8');

test('every command a part of the page offers is the dispatcher\'s and is called from the page', () => {
  for (const [part, names] of Object.entries(called)) {
    for (const name of names) {
      assert.match(dispatcher, new RegExp(`\\{"${name}", ArmKind::`), `${part}: ${name} is no command of the dispatcher`);
      assert.match(code, new RegExp(`['"]${name}['"]`), `${part}: nothing in web/ calls ${name}`);
    }
  }
});
