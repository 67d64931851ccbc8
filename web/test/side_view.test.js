// The side column's Add project and Add agent pressed on the stand-in
// document: a path that names no one place is refused in words before any
// call, a folder that is no repository becomes one only when the question
// is confirmed, and an agent added on a host opens at once while one added
// here waits to be opened.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { standInCalls } from './stand_in_calls.js';
import { HostsState } from '../hosts.js';
import { page } from '../page.js';
import { FakeDocument } from './fake_dom.js';
import { recordingPart } from './recorded_parts.js';

import { askPart } from '../ask_view.js';
import { sidePart } from '../side_view.js';

const appCalls = [];
const dialog = askPart();
const side = sidePart({
  workspace: recordingPart(appCalls, ['loadWorkspace']),
  agentOpen: recordingPart(appCalls, ['openAgent', 'openInConversation']),
  ask: dialog,
});

// The column's fields and the ask dialog; every call answers `answer(name, args)`.
function sidePage(answer) {
  const doc = new FakeDocument().withIds('form#project-form', 'p#project-add-error', 'div#projects', 'dialog#ask-dialog',
    'details#disk', 'div#disk-list');
  doc.getElementById('project-form').appendChild(doc.createElement('input')).setAttribute('id', 'project-path');
  const form = doc.getElementById('ask-dialog').appendChild(doc.createElement('form'));
  form.setAttribute('id', 'ask-form');
  for (const id of ['ask-title', 'ask-body', 'ask-label', 'ask-input', 'ask-cancel', 'ask-confirm']) {
    form.appendChild(doc.createElement(id === 'ask-input' ? 'input' : 'button')).setAttribute('id', id);
  }
  const add = doc.getElementById('projects').appendChild(doc.createElement('button'));
  add.setAttribute('data-action', 'add-agent');
  add.setAttribute('data-project', 'p1');
  add.setAttribute('id', 'add-agent-p1');
  const label = doc.getElementById('projects').appendChild(doc.createElement('input'));
  label.setAttribute('id', 'agent-label-of-p1');
  globalThis.document = doc;
  globalThis.requestAnimationFrame = () => {};
  const made = [];
  page.calls = standInCalls(made, async (name, args) => {
    return answer(name, args);
  });
  page.asking = null;
  page.projects = [{ id: 'p1', name: 'web', path: '/web', agents: [] }];
  page.hosts = new HostsState();
  page.hosts.setHosts([{ id: 'h1', alias: 'box' }]);
  page.addHosts.clear();
  page.addKinds.clear();
  appCalls.length = 0;
  side.wire();
  dialog.wire();
  const el = (id) => doc.getElementById(id);
  const submit = (path) => {
    el('project-path').value = path;
    el('project-form').dispatch('submit');
  };
  return { doc, made, el, submit };
}

const settle = async () => {
  for (let i = 0; i < 5; i += 1) await new Promise((resolve) => setImmediate(resolve));
};

test('a path that names no one place is refused under the field before any call, and typing clears the refusal', async () => {
  const s = sidePage(() => null);
  for (const [path, words] of [['   ', 'Type the path of a folder.'], ['code/web', 'Type the whole path of the folder, from / or ~/.']]) {
    s.submit(path);
    await settle();
    assert.equal(page.calls.error('project-add'), words, JSON.stringify(path));
    assert.equal(s.doc.activeElement, s.el('project-path'));
  }
  assert.deepEqual(s.made, []);
  s.el('project-path').dispatch('input');
  assert.equal(page.calls.error('project-add'), null);
});

test('a folder that is no repository becomes one only once the question is confirmed', async () => {
  const answers = { path_is_git_repo: false, git_init: null, project_add: { id: 'p2', name: 'notes', path: '/notes', agents: [] } };
  const s = sidePage((name) => answers[name]);
  s.submit('/notes');
  await settle();
  assert.equal(s.el('ask-dialog').open, true);
  assert.equal(s.el('ask-title').textContent, '/notes is not a git repository');
  s.el('ask-cancel').click();
  await settle();
  assert.deepEqual(s.made.map((c) => c.name), ['path_is_git_repo']);
  assert.equal(s.el('project-path').value, '/notes', 'the path stays typed');

  s.made.length = 0;
  s.submit('/notes');
  await settle();
  s.el('ask-form').dispatch('submit');
  await settle();
  assert.deepEqual(s.made.map((c) => c.name), ['path_is_git_repo', 'git_init', 'project_add']);
  assert.deepEqual(s.made[2].args, { path: '/notes' });
  assert.equal(s.el('project-path').value, '');
  assert.ok(page.projects.some((p) => p.id === 'p2'));
  assert.deepEqual(appCalls.map((c) => c.name), ['loadWorkspace']);
});

test('an agent added on a host opens at once; one added here, or for a host no longer listed, does not', async () => {
  const cases = [
    { host: 'h1', command: 'agent_add_remote', args: { projectId: 'p1', hostId: 'h1', label: 'far' }, opens: true },
    { host: '', command: 'agent_add', args: { projectId: 'p1', kind: 'claude', uiMode: 'gui', label: 'far' }, opens: false },
    { host: 'gone', command: 'agent_add', args: { projectId: 'p1', kind: 'claude', uiMode: 'gui', label: 'far' }, opens: false },
  ];
  for (const c of cases) {
    const s = sidePage(() => ({ id: 'a7', label: 'far' }));
    page.addHosts.set('p1', c.host);
    s.el('agent-label-of-p1').value = ' far ';
    s.el('add-agent-p1').click();
    await settle();
    assert.deepEqual(s.made, [{ name: c.command, args: c.args }], c.host);
    assert.equal(s.el('agent-label-of-p1').value, '');
    const opened = appCalls.filter((x) => x.name === 'openInConversation').map((x) => x.args);
    assert.deepEqual(opened, c.opens ? [['p1', 'a7']] : [], c.host);
    assert.equal(appCalls.at(-1).name, 'loadWorkspace');
  }
});
