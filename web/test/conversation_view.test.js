// The open agent's conversation drawn and pressed on the stand-in document,
// from recorded frames: a reply streaming in keeps its row while its deltas
// come, a tool's request is answered once however often it is pressed, and a
// link in a reply opens outside the page.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import markdownit from '../node_modules/markdown-it/dist/browser/markdown-it.esm.min.mjs';
import { standInCalls } from './stand_in_calls.js';
import { applyFrame, createConversation } from '../conversation.js';
import { conversationPart } from '../conversation_view.js';
import { page } from '../page.js';
import { FakeDocument } from './fake_dom.js';
import { feed, frames } from './frames.js';

// the part the last conversationPage made
let conversation = null;
const settle = () => new Promise((resolve) => setImmediate(resolve));

// The conversation's document (as index.html nests it), an open Claude Code
// agent "a1", and the calls made: `answers[name]` answers each ('held': a
// call that waits for `held`).
function conversationPage(answers = {}) {
  const doc = new FakeDocument().withIds('p#no-agent', 'section#conversation');
  doc.withIdsIn('conversation', 'h2#conversation-title', 'span#conversation-kind', 'span#conversation-status',
    'span#conversation-opening', 'span#conversation-branch', 'span#conversation-session', 'span#conversation-mods',
    'select#agent-model', 'select#agent-mode', 'p#conversation-error', 'p#agent-controls-error', 'p#conversation-tools-error',
    'div#conversation-media', 'div#agent-settings', 'div#session-tools', 'details#claude-settings', 'p#history-note',
    'div#conversation-scroll', 'span#run-state', 'button#run-start', 'button#run-stop', 'pre#run-output');
  doc.withIdsIn('claude-settings', 'ul#claude-settings-rows', 'p#claude-settings-note');
  doc.withIdsIn('conversation-scroll', 'div#conversation-rows');
  doc.withIdsIn('conversation-rows', 'div#rows-before', 'div#rows-after');
  globalThis.document = doc;
  globalThis.window = { addEventListener: () => {} };
  globalThis.requestAnimationFrame = () => {};
  const made = [];
  const held = [];
  page.calls = standInCalls(made, async (name, args) => {
    if (answers[name] === 'held') return new Promise((resolve) => held.push(resolve));
    return answers[name] ?? null;
  });
  page.statuses = new Map();
  page.effortDefaults = new Map();
  page.projects = [{ id: 'p1', name: 'app', path: '/w/app', agents: [{ id: 'a1', kind: 'claude', label: 'agent 1' }] }];
  const open = { projectId: 'p1', agentId: 'a1', conv: createConversation('a1'), runs: new Map(), runId: null, models: null };
  page.open = open;
  const opened = [];
  conversation = conversationPart({
    markdownit, browser: { openInPane: (url) => opened.push(url) }, agentSettings: { draw: () => {} },
    sessionTools: { draw: () => {}, frame: () => false }, composer: { settleUpload: () => false, settleHeldDraft: () => {} },
  });
  conversation.wire();
  const list = doc.getElementById('conversation-rows');
  return { doc, made, held, open, opened, list, rows: () => list.querySelectorAll('article') };
}

test('a reply streaming in keeps its row and its text node while its deltas come', () => {
  const s = conversationPage();
  const list = frames('stream_cli.jsonl');
  const delta = list.findIndex(([, f]) => f.payload?.event?.delta?.type === 'text_delta');
  feed(s.open.conv, list.slice(0, delta + 1));
  conversation.drawConversation();
  const [row] = s.rows();
  assert.match(row.textContent, /^Let me\s*$/);
  const text = row.querySelector('.text');
  s.doc.take();
  for (const frame of list.slice(delta + 1, delta + 3)) {
    applyFrame(s.open.conv, frame[1]);
    conversation.drawConversation();
    assert.equal(s.rows()[0], row, 'the same row element');
  }
  assert.match(row.textContent, /Let me look at the files\./);
  assert.equal(row.querySelector('.text'), text, 'the streaming text is patched, not built anew');
  assert.equal(s.doc.take().changes.filter((c) => c.what === 'replaceChildren' && c.target === s.list).length, 0);
});

test('Allow answers a tool\'s request once, however often it is pressed', async () => {
  const s = conversationPage({ gui_control_response: 'held' });
  const list = frames('turn_permission.jsonl');
  feed(s.open.conv, list.slice(0, list.findIndex(([, f]) => f.payload?.type === 'control_request') + 1));
  conversation.drawConversation();
  const allow = () => s.list.querySelector('button[data-action="allow"]');
  assert.ok(allow(), 'the request offers Allow');
  allow().click();
  conversation.drawConversation();
  allow().click();
  s.list.querySelector('button[data-action="deny"]').click();
  await settle();
  const answers = s.made.filter((c) => c.name === 'gui_control_response');
  assert.equal(answers.length, 1);
  assert.equal(answers[0].args.agentId, 'a1');
  assert.equal(answers[0].args.payload.response.request_id, '78509c09-8741-442a-ac1a-f2bfaec686f8');
  assert.equal(answers[0].args.payload.response.response.behavior, 'allow');
  s.held[0](null);
  await settle();
  conversation.drawConversation();
  allow()?.click();
  await settle();
  assert.equal(s.made.filter((c) => c.name === 'gui_control_response').length, 1, 'an answered request takes no more answers');
});

test('a link in a reply opens outside the page; a middle click opens nothing', async () => {
  const s = conversationPage();
  applyFrame(s.open.conv, { type: 'event', payload: {
    type: 'assistant', session_id: 's1', uuid: 'u-9',
    message: { id: 'msg_9', role: 'assistant', content: [{ type: 'text', text: 'See [the docs](https://example.com/docs).' }] },
  } });
  conversation.drawConversation();
  const link = s.list.querySelector('a[href]');
  assert.ok(link, 'the reply shows its link');
  assert.equal(link.dispatch('auxclick'), true, 'a middle click is kept from the page');
  assert.equal(link.click(), true, 'the page does not follow the link');
  await settle();
  assert.deepEqual(s.made.filter((c) => c.name === 'open_url').map((c) => c.args), [{ url: 'https://example.com/docs' }]);
});
