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
  // terminal.js and the Terminal view
  'terminal tools': [
    'agent_restart', 'split_terminal', 'capture_pane', 'capture_split_ratio', 'agent_probe_session', 'pty_is_alive',
    'save_remote_clipboard_image',
  ],
  // shell_dock.js
  'shell dock': [
    'gui_open_shell', 'gui_reattach_shell', 'gui_prewarm_shell', 'gui_list_commands', 'gui_show_command', 'gui_ack_command',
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
