// The Terminal view drawn and pressed on the stand-in document: its tools
// are offered only while the session can take them (Restart session also
// once it ended), a host's own terminal offers none, and Restart session
// asks first: Cancel leaves the session as it is.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { standInCalls } from './stand_in_calls.js';
import { page } from '../page.js';
import { FakeDocument } from './fake_dom.js';

import { askPart } from '../ask_view.js';
import { terminalPart } from '../terminal_view.js';

const dialog = askPart();
const terminal = terminalPart({ ask: dialog, agentSettings: { drawTerminal: () => {} }, conversation: { hide: () => {} } });

const tools = [['terminal-split-right', 'split-right'], ['terminal-split-down', 'split-down'], ['terminal-copy', 'copy'],
  ['terminal-restart', 'restart']];

// The view showing agent a1's terminal, its link a stand-in that records
// what it was asked; every call of the page answers `answers[name]`.
function terminalPage(link, answers = {}) {
  const doc = new FakeDocument().withIds('section#terminal', 'dialog#ask-dialog', 'div#terminal-screen', 'details#disk', 'div#disk-list');
  const view = doc.getElementById('terminal');
  for (const id of ['terminal-title', 'terminal-kind', 'terminal-status', 'terminal-error', 'terminal-settings', 'close-terminal']) {
    view.appendChild(doc.createElement('span')).setAttribute('id', id);
  }
  const bar = view.appendChild(doc.createElement('div'));
  bar.setAttribute('class', 'terminal-tools');
  for (const [id, tool] of tools) {
    const button = bar.appendChild(doc.createElement('button'));
    button.setAttribute('id', id);
    button.setAttribute('data-tool', tool);
  }
  const form = doc.getElementById('ask-dialog').appendChild(doc.createElement('form'));
  form.setAttribute('id', 'ask-form');
  for (const id of ['ask-title', 'ask-body', 'ask-label', 'ask-input', 'ask-cancel', 'ask-confirm']) {
    form.appendChild(doc.createElement(id === 'ask-input' ? 'input' : 'button')).setAttribute('id', id);
  }
  globalThis.document = doc;
  globalThis.ResizeObserver = class { observe() {} };
  globalThis.requestAnimationFrame = () => {};
  const made = [];
  page.calls = standInCalls(made, async (name, args) => {
    return answers[name];
  });
  page.asking = null;
  page.projects = [{ id: 'p1', name: 'web', path: '/web', agents: [{ id: 'a1', label: 'one', kind: 'claude-tmux' }] }];
  const asked = [];
  link.restart = async () => asked.push('restart');
  link.split = async (where) => asked.push(`split ${where}`);
  page.term = { projectId: 'p1', agentId: 'a1', link };
  const el = (id) => doc.getElementById(id);
  const offered = () => tools.filter(([id]) => el(id).getAttribute('aria-disabled') === 'false').map(([, tool]) => tool);
  return { doc, made, asked, el, offered };
}

test('the tools are offered only while the session can take them', () => {
  const cases = [
    { state: 'attaching', offered: [] },
    { state: 'attached', offered: ['split-right', 'split-down', 'copy', 'restart'] },
    { state: 'ended', offered: ['restart'] },
    { state: 'refused', offered: [] },
  ];
  for (const c of cases) {
    const s = terminalPage({ state: c.state, status: c.state, error: null });
    terminal.drawTerminal();
    assert.deepEqual(s.offered(), c.offered, c.state);
    assert.equal(s.el('terminal').hidden, false);
    assert.equal(s.el('terminal-title').textContent, 'one · web');
  }
  // a split whose call is out is not offered again until it answers
  const s = terminalPage({ state: 'attached', status: 'attached', error: 'the pane is gone' });
  page.calls.waiting.set('terminal:split_terminal:a1', 1);
  terminal.drawTerminal();
  assert.deepEqual(s.offered(), ['copy', 'restart']);
  assert.equal(s.el('terminal-error').textContent, 'the pane is gone');
  // a host's own terminal: its title, none of an agent's tools
  page.term = { projectId: null, agentId: 'host-1', host: { id: 'h1', title: 'box' }, link: { state: 'attached', status: 'attached' } };
  terminal.drawTerminal();
  assert.deepEqual(s.offered(), []);
  assert.equal(s.el('terminal-title').textContent, 'box');
  page.term = null;
  terminal.drawTerminal();
  assert.equal(s.el('terminal').hidden, true);
});

test('Restart session asks first, and only its confirmation restarts; a split goes at once', async () => {
  const s = terminalPage({ state: 'attached', status: 'attached', error: null });
  terminal.wire();
  dialog.wire();
  terminal.drawTerminal();
  s.el('terminal-restart').click();
  assert.equal(s.el('ask-dialog').open, true);
  assert.match(s.el('ask-body').textContent, /one's terminal session ends/);
  s.el('ask-cancel').click();
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(s.el('ask-dialog').open, false);
  assert.deepEqual(s.asked, []);
  s.el('terminal-restart').click();
  s.el('ask-form').dispatch('submit');
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(s.asked, ['restart']);
  s.el('terminal-split-down').click();
  assert.deepEqual(s.asked, ['restart', 'split down']);
});
