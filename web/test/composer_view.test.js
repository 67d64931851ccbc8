// The composer drawn and typed into on the stand-in document: it locks while
// a send is out and gives a refused message's text back, its slash list is
// moved and picked with the keys (which then neither send nor stop), an "@"
// word shows the files of the word typed last, and Escape stops the turn once.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { standInCalls } from './stand_in_calls.js';
import { createConversation } from '../conversation.js';
import { composerPart } from '../composer_view.js';
import { page } from '../page.js';
import { FakeDocument } from './fake_dom.js';

// the part the last composerPage made
let composer = null;
const settle = () => new Promise((resolve) => setImmediate(resolve));

// The composer's document (in the conversation, as index.html nests it), an
// open agent "a1" and the calls made: `answers[name]` answers each (a
// function of its arguments, or a value; 'held': a call that waits, its
// resolve and reject kept in `held`).
function composerPage(answers = {}) {
  const doc = new FakeDocument().withIds('section#conversation');
  doc.withIdsIn('conversation', 'div#conversation-scroll', 'form#composer');
  doc.withIdsIn('composer', 'ul#slash-list', 'ul#mention-list', 'textarea#composer-input', 'button#send', 'button#stop',
    'button#attach', 'input#attach-file', 'ul#composer-images', 'ul#composer-files', 'p#composer-state');
  globalThis.document = doc;
  globalThis.requestAnimationFrame = () => {};
  const made = [];
  const held = [];
  page.calls = standInCalls(made, async (name, args) => {
    const answer = answers[name];
    if (answer === 'held') return new Promise((resolve, reject) => held.push({ name, args, resolve, reject }));
    return typeof answer === 'function' ? answer(args) : answer ?? null;
  });
  const drafts = new Map();
  composer = composerPart({ uiState: {
    typed: (id, text) => drafts.set(id, text), sent: async (id) => drafts.delete(id), delivered: () => {},
    messageIdFor: () => `m-${drafts.size}`,
  } });
  page.statuses = new Map();
  page.engineLost = false;
  page.projects = [{ id: 'p1', name: 'app', path: '/w/app', agents: [{ id: 'a1', kind: 'claude', label: 'agent 1' }] }];
  const open = { projectId: 'p1', agentId: 'a1', conv: createConversation('a1'), starting: false };
  page.open = open;
  composer.wire();
  const input = doc.getElementById('composer-input');
  const type = (text) => {
    input.value = text;
    input.dispatch('input');
  };
  const key = (name, props = {}) => input.dispatch('keydown', { key: name, ...props });
  return { doc, made, held, drafts, open, input, type, key, el: (id) => doc.getElementById(id) };
}

const sent = (s, name) => s.made.filter((c) => c.name === name);

test('the composer locks while a send is out and gives a refused message its text back', async () => {
  const s = composerPage({ gui_send: 'held' });
  composer.drawComposer();
  s.input.focus();
  s.type('hello there');
  assert.equal(s.drafts.get('a1'), 'hello there', 'what is typed is the agent\'s draft');
  assert.ok(s.key('Enter'), 'Enter sends, and breaks no line');
  await settle();
  composer.drawComposer();
  assert.equal(s.input.value, '');
  assert.equal(s.input.disabled, true);
  assert.equal(s.el('send').disabled, true);
  assert.equal(s.el('stop').disabled, false);
  assert.equal(s.doc.activeElement, s.el('stop'), 'the focus leaves the locked input for Stop');
  assert.equal(s.el('composer-state').textContent, 'Sending…');
  // the form sent again while the send is out sends nothing more
  s.el('composer').dispatch('submit');
  await settle();
  assert.equal(sent(s, 'gui_send').length, 1);
  assert.equal(sent(s, 'gui_send')[0].args.content, 'hello there');
  s.held[0].reject(new Error('the agent has no process'));
  await settle();
  composer.drawComposer();
  assert.equal(s.input.value, 'hello there', 'the refused text is back in the composer');
  assert.equal(s.drafts.get('a1'), 'hello there');
  assert.equal(s.input.disabled, false);
  assert.match(s.el('composer-state').textContent, /no process/);
  assert.ok(s.el('composer-state').classList.contains('error'));
});

test('the slash list moves and picks with the keys, which then neither send nor stop', async () => {
  const s = composerPage({
    gui_local_commands: [
      { name: 'review', description: 'Review the changes' }, { name: 'release' }, { name: 'compact' },
    ],
  });
  composer.drawComposer();
  s.type('/re');
  await settle();
  composer.drawComposer();
  const list = s.el('slash-list');
  const rows = () => list.querySelectorAll('li').map((li) => [li.textContent, li.getAttribute('aria-selected')]);
  assert.equal(list.hidden, false);
  assert.deepEqual(rows(), [['/review — Review the changes', 'true'], ['/release', 'false']]);
  s.key('ArrowDown');
  composer.drawComposer();
  assert.deepEqual(rows().map(([, on]) => on), ['false', 'true']);
  s.key('ArrowDown');
  composer.drawComposer();
  assert.deepEqual(rows().map(([, on]) => on), ['true', 'false'], 'the selection wraps round');
  s.key('ArrowUp');
  assert.ok(s.key('Enter'));
  composer.drawComposer();
  assert.equal(s.input.value, '/release ');
  assert.equal(list.hidden, true);
  // Escape closes the list for the text typed, and stops nothing
  s.type('/co');
  composer.drawComposer();
  assert.deepEqual(rows(), [['/compact', 'true']]);
  s.key('Escape');
  composer.drawComposer();
  assert.equal(list.hidden, true);
  assert.deepEqual(sent(s, 'gui_local_commands').length, 1, 'the commands are asked for once an open');
  assert.deepEqual([...sent(s, 'gui_send'), ...sent(s, 'gui_interrupt')], []);
});

test('an "@" word shows the files of the word typed last, and a pick names the file', async () => {
  const s = composerPage({ gui_list_files: 'held' });
  composer.drawComposer();
  s.type('see @re');
  s.type('see @rea');
  assert.deepEqual(s.held.map((h) => h.args.query), ['re', 'rea']);
  // the answers come in the other order: the older word's is dropped
  s.held[1].resolve([{ path: 'README.md' }]);
  await settle();
  s.held[0].resolve([{ path: 'resources', isDir: true }, { path: 'README.md' }]);
  await settle();
  composer.drawComposer();
  const list = s.el('mention-list');
  assert.deepEqual(list.querySelectorAll('li').map((li) => li.textContent), ['README.md']);
  list.querySelector('li').dispatch('mousedown');
  composer.drawComposer();
  assert.equal(s.input.value, 'see @README.md ');
  assert.equal(list.hidden, true);
});

test('Escape in the conversation stops the turn once while the stop is out; outside it stops nothing', async () => {
  const s = composerPage({ gui_interrupt: 'held' });
  page.statuses.set('a1', 'busy');
  composer.drawComposer();
  const elsewhere = s.doc.createElement('input');
  s.doc.body.appendChild(elsewhere);
  elsewhere.focus();
  elsewhere.dispatch('keydown', { key: 'Escape' });
  assert.equal(sent(s, 'gui_interrupt').length, 0, 'a field outside the conversation keeps its Escape');
  s.el('conversation-scroll').focus();
  assert.ok(s.el('conversation-scroll').dispatch('keydown', { key: 'Escape' }));
  s.el('conversation-scroll').dispatch('keydown', { key: 'Escape' });
  s.el('stop').click();
  await settle();
  assert.deepEqual(sent(s, 'gui_interrupt').map((c) => c.args), [{ agentId: 'a1' }]);
});

test('a chip\'s × stays the button it was while the composer is drawn again and again, and one press takes its chip off', () => {
  for (const [list, put] of [
    ['composer-images', (open) => { open.images = [{ mediaType: 'image/png', data: 'AAAA' }, { mediaType: 'image/png', data: 'BBBB' }]; }],
    ['composer-files', (open) => { open.files = [{ name: 'a.txt', uploadId: 'u1', state: 'uploading', path: null }, { name: 'b.txt', state: 'uploading', path: null }]; }],
  ]) {
    const s = composerPage();
    put(s.open);
    composer.drawComposer();
    const first = s.el(list).querySelectorAll('button');
    assert.equal(first.length, 2, list);
    s.doc.take();
    // a reply streaming draws the composer at every piece
    for (let i = 0; i < 5; i++) composer.drawComposer();
    const { changes } = s.doc.take();
    assert.deepEqual(changes.filter((c) => s.el(list).contains(c.target)), [], `${list}: the chips are not touched`);
    assert.equal(s.el(list).querySelectorAll('button')[0], first[0], list);
    first[0].click();
    composer.drawComposer();
    const left = s.el(list).querySelectorAll('li');
    assert.equal(left.length, 1, list);
    assert.equal(left[0].querySelector('button'), first[1], `${list}: the other chip stays the element it was`);
  }
});
