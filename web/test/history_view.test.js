// The past-session search drawn and pressed on the stand-in document: the
// arrow keys move the focus through the results and back to the field,
// Enter or a click chooses (an open session's agent opens, another is
// reopened as a new agent first), and an answer to an older query never
// replaces a newer one's.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { standInCalls } from './stand_in_calls.js';
import { page } from '../page.js';
import { FakeDocument } from './fake_dom.js';
import { recordingPart } from './recorded_parts.js';

import { historyPart } from '../history_view.js';

const appCalls = [];
const history = historyPart({ agentOpen: recordingPart(appCalls, ['openAgent']), workspace: recordingPart(appCalls, ['loadWorkspace']) });

const rows = [
  { sessionId: 's1', projectId: 'p1', displayTitle: 'fix the parser', state: 'open', openAgentId: 'a1', hostId: null },
  { sessionId: 's2', projectId: 'p1', displayTitle: 'parser tests', state: 'closed', hostId: 'h1', hostName: 'box' },
];

// The part's document; `answer(name, args)` answers each call (a promise
// holds it back).
function historyPage(answer) {
  const doc = new FakeDocument().withIds('history');
  const part = doc.getElementById('history');
  for (const [tag, id] of [['input', 'history-query'], ['ul', 'history-results'], ['p', 'history-hosts'], ['p', 'history-error']]) {
    part.appendChild(doc.createElement(tag)).setAttribute('id', id);
  }
  globalThis.document = doc;
  globalThis.requestAnimationFrame = () => {};
  const made = [];
  page.calls = standInCalls(made, async (name, args) => {
    return answer(name, args);
  });
  page.history = { result: null, asked: 0, timer: null };
  page.projects = [{ id: 'p1', name: 'p1', path: '/p1', agents: [] }];
  page.open = null;
  appCalls.length = 0;
  history.wire();
  const el = (id) => doc.getElementById(id);
  const items = () => el('history-results').querySelectorAll('li.history-result');
  const key = (at, name) => at.dispatch('keydown', { key: name });
  return { doc, made, el, items, key };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test('the arrow keys move through the results and back to the field, and Enter chooses the focused one', async () => {
  const s = historyPage((name) => (name === 'history_query' ? { rows } : { id: 'a9', label: 'parser tests' }));
  s.el('history-query').value = 'parser';
  await history.search();
  assert.deepEqual(s.items().map((i) => i.textContent), ['fix the parserp1This computeropen', 'parser testsp1box']);
  const query = s.el('history-query');
  query.focus();
  assert.ok(s.key(query, 'ArrowDown'));
  assert.equal(s.doc.activeElement, s.items()[0]);
  s.key(s.doc.activeElement, 'ArrowDown');
  assert.equal(s.doc.activeElement, s.items()[1]);
  s.key(s.doc.activeElement, 'ArrowDown');
  assert.equal(s.doc.activeElement, s.items()[1], 'the last stays focused');
  s.key(s.doc.activeElement, 'ArrowUp');
  s.key(s.doc.activeElement, 'ArrowUp');
  assert.equal(s.doc.activeElement, query, 'up from the first goes back to the field');
  assert.equal(s.key(query, 'Enter'), false, 'Enter in the field chooses nothing');
  assert.deepEqual(appCalls, []);

  // an open session: its agent opens, nothing is reopened
  s.key(query, 'ArrowDown');
  s.key(s.doc.activeElement, 'Enter');
  await settle();
  assert.deepEqual(appCalls, [{ name: 'openAgent', args: ['p1', 'a1'] }]);

  // another: reopened as a new agent of its project, which then opens
  appCalls.length = 0;
  s.key(s.doc.activeElement, 'ArrowDown');
  s.key(s.doc.activeElement, 'Enter');
  await settle();
  await settle();
  assert.deepEqual(s.made.at(-1), { name: 'history_reopen', args: { sessionId: 's2', projectId: 'p1', hostId: 'h1' } });
  assert.deepEqual(appCalls.map((c) => c.name), ['loadWorkspace', 'openAgent']);
  assert.deepEqual(appCalls[1].args, ['p1', 'a9']);
  assert.ok(page.projects[0].agents.some((a) => a.id === 'a9'));
});

test('a click on a result chooses it; a refused reopen shows its text and opens nothing', async () => {
  const s = historyPage((name) => {
    if (name === 'history_query') return { rows };
    throw 'the session file is gone';
  });
  s.el('history-query').value = 'parser';
  await history.search();
  s.items()[1].querySelector('span').click();
  await settle();
  await settle();
  assert.equal(s.made.at(-1).name, 'history_reopen');
  assert.deepEqual(appCalls, []);
  assert.equal(s.el('history-error').hidden, false);
  assert.match(s.el('history-error').textContent, /session file is gone/);
});

test('an answer to an older query is dropped, and an empty query lists nothing', async () => {
  const held = [];
  const s = historyPage((name, args) => new Promise((resolve) => held.push({ query: args.query, resolve })));
  s.el('history-query').value = 'pars';
  const first = history.search();
  s.el('history-query').value = 'parser';
  const second = history.search();
  held[1].resolve({ rows: [rows[1]] });
  await second;
  held[0].resolve({ rows });
  await first;
  assert.deepEqual(s.items().map((i) => i.dataset.index), ['0']);
  assert.match(s.items()[0].textContent, /^parser tests/);
  s.el('history-query').value = '   ';
  await history.search();
  assert.equal(s.items().length, 0);
  assert.equal(held.length, 2, 'an empty query asks nothing');
});
