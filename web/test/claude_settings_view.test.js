// The Claude Code settings part drawn and edited on the stand-in document:
// each row shows the file its value comes from, the schema is asked for once
// a page, and an edited field applies only what changed and shows the
// settings read again.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { standInCalls } from './stand_in_calls.js';
import { claudeSettingsPart } from '../claude_settings_view.js';
import { page } from '../page.js';
import { FakeDocument } from './fake_dom.js';

const settings = claudeSettingsPart();
const settle = () => new Promise((resolve) => setImmediate(resolve));

// The part's document and the calls it made; `answers[name]` answers each
// (a function of the call's arguments, or a value).
function settingsPage(answers) {
  const doc = new FakeDocument().withIds('details#claude-settings', 'ul#claude-settings-rows', 'p#claude-settings-note');
  globalThis.document = doc;
  globalThis.requestAnimationFrame = () => {};
  const made = [];
  page.calls = standInCalls(made, async (name, args) => {
    const answer = answers[name];
    return typeof answer === 'function' ? answer(args) : answer;
  });
  page.claudeSchema = undefined;
  const open = { projectId: 'p1', agentId: 'a1' };
  page.open = open;
  return { doc, made, open, el: (id) => doc.getElementById(id) };
}

const rowsOf = (s) => s.el('claude-settings-rows').querySelectorAll('li').map((li) => ({
  label: li.querySelector('label').childNodes[0].textContent,
  value: li.querySelector('input').value,
  source: li.querySelector('.setting-source').textContent,
}));

test('opening the part reads the settings once a schema and draws each with its source', async () => {
  const stored = [
    { key: 'model', value: 'opus', source: 'projectLocal' },
    { key: 'tips', value: false, source: 'user' },
  ];
  const s = settingsPage({
    gui_claude_config_schema: [{ key: 'model', label: 'Model', storage: ['model'] }],
    gui_claude_config: () => stored,
  });
  settings.wire();
  const part = s.el('claude-settings');
  part.open = true;
  part.dispatch('toggle');
  await settle();
  assert.deepEqual(rowsOf(s), [
    { label: 'Model', value: 'opus', source: 'project (local)' },
    { label: 'outputStyle', value: '', source: 'not set' },
    { label: 'tips', value: 'false', source: 'user' },
    { label: 'reduceMotion', value: '', source: 'not set' },
    { label: 'autoContinueAtUsageLimit', value: '', source: 'not set' },
  ]);
  const read = s.made.find((c) => c.name === 'gui_claude_config');
  assert.deepEqual(read.args.storage, { model: ['model'] });
  // closed and opened again: read again, the schema not asked for again
  part.open = false;
  part.dispatch('toggle');
  part.open = true;
  part.dispatch('toggle');
  await settle();
  assert.deepEqual(s.made.map((c) => c.name), ['gui_claude_config_schema', 'gui_claude_config', 'gui_claude_config']);
});

test('an edited field applies its change alone and shows the outcome and the settings read again', async () => {
  let model = 'opus';
  const s = settingsPage({
    gui_claude_config_schema: [{ key: 'model', label: 'Model' }],
    gui_claude_config: () => [{ key: 'model', value: model, source: model === 'opus' ? 'user' : 'project' }],
    gui_claude_config_apply: (args) => {
      model = args.changes[0][1];
      return { persisted: true, forCli: [] };
    },
  });
  settings.wire();
  s.el('claude-settings').open = true;
  s.el('claude-settings').dispatch('toggle');
  await settle();
  const field = s.el('claude-settings-rows').querySelector('input');
  // the same text again: nothing to apply
  field.dispatch('change');
  await settle();
  assert.equal(s.made.filter((c) => c.name === 'gui_claude_config_apply').length, 0);
  field.value = 'sonnet';
  field.dispatch('change');
  await settle();
  await settle();
  const applied = s.made.filter((c) => c.name === 'gui_claude_config_apply');
  assert.deepEqual(applied.map((c) => c.args), [{ projectId: 'p1', agentId: 'a1', changes: [['model', 'sonnet']] }]);
  assert.deepEqual(rowsOf(s)[0], { label: 'Model', value: 'sonnet', source: 'project' });
  assert.equal(s.el('claude-settings-note').textContent, 'Saved');
  assert.equal(s.el('claude-settings-note').hidden, false);
});

test('a refused read says why in the note; with no agent open the part is empty', async () => {
  const s = settingsPage({ gui_claude_config_schema: [], gui_claude_config: () => { throw new Error('no clone'); } });
  settings.wire();
  s.el('claude-settings').open = true;
  s.el('claude-settings').dispatch('toggle');
  await settle();
  assert.match(s.el('claude-settings-note').textContent, /no clone/);
  settings.drawClaudeSettings(null);
  assert.equal(s.el('claude-settings-rows').childNodes.length, 0);
  assert.equal(s.el('claude-settings-note').hidden, true);
});
