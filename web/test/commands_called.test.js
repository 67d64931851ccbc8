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
  // conversation_tools.js
  conversationTools: [
    'gui_paths_exist', 'gui_reveal_path', 'gui_open_html', 'gui_serve_html', 'gui_allow_media', 'gui_read_attachment',
    'gui_branch', 'gui_session_title', 'gui_mod_statuses',
  ],
  // composer_tools.js
  droppedFiles: ['stat_dropped_file', 'attach_dropped_image', 'read_dropped_image', 'upload_remote_paste_file'],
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
