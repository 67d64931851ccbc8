// What an agent leaves in the page once it is closed or removed: the blob
// addresses of the images it was sent are let go at its close (and one read
// after it makes none), and a removed agent's events are no longer heard nor
// its Browser pane's tabs kept.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { ConversationTools, releaseSentImages } from '../conversation_tools.js';
import { forgetAgent, listen, page } from '../page.js';
import { FakeDocument } from './fake_dom.js';

const settle = () => new Promise((resolve) => setImmediate(resolve));

test('the images an open was sent are let go at its close, one read after the close included', async () => {
  const doc = new FakeDocument().withIds('div#rows');
  globalThis.document = doc;
  const made = [];
  const revoked = [];
  const realCreate = URL.createObjectURL;
  const realRevoke = URL.revokeObjectURL;
  URL.createObjectURL = () => {
    made.push(`blob:${made.length + 1}`);
    return made.at(-1);
  };
  URL.revokeObjectURL = (address) => revoked.push(address);
  try {
    const answers = [];
    const stub = { calls: { run: () => new Promise((resolve) => answers.push(resolve)) }, open: null };
    const tools = new ConversationTools(stub, { redraw() {}, element: (id) => doc.getElementById(id) });
    const rows = doc.getElementById('rows');
    const row = (text) => {
      const article = doc.createElement('article');
      article.className = 'user';
      article.setAttribute('data-key', text);
      const body = doc.createElement('div');
      body.className = 'text';
      body.textContent = text;
      article.appendChild(body);
      rows.appendChild(article);
    };
    const open = { projectId: 'p1', agentId: 'a1' };
    row('Attached file: /w/.git/vantory-pasted-images/one.png');
    row('Attached file: /w/.git/vantory-pasted-images/two.png');
    await tools.showSentImages(open, rows);
    assert.equal(answers.length, 2);
    answers[0]({ ok: true, value: [1, 2, 3] });
    await settle();
    assert.deepEqual(made, ['blob:1']);
    releaseSentImages(open);
    assert.deepEqual(revoked, ['blob:1']);
    answers[1]({ ok: true, value: [4, 5] });
    await settle();
    assert.deepEqual(made, ['blob:1'], 'a read answered after the close makes no address');
  } finally {
    URL.createObjectURL = realCreate;
    URL.revokeObjectURL = realRevoke;
  }
});

test('a removed agent\'s events are let go and its Browser pane\'s tabs forgotten; another agent\'s stay', async () => {
  const unlistened = [];
  page.bridge = { listen: async (event) => () => unlistened.push(event) };
  page.listened = new Set();
  page.unlistens = new Map();
  page.browsers = new Map([['a1', {}], ['a11', {}]]);
  await listen('gui:event:a1', () => {});
  await listen('gui:command:a1', () => {}, 'shell dock');
  await listen('gui:event:a11', () => {});
  await listen('corrald:status', () => {});
  forgetAgent('a1');
  await settle();
  assert.deepEqual(unlistened.sort(), ['gui:command:a1', 'gui:event:a1']);
  assert.deepEqual([...page.listened].sort(), ['corrald:status', 'gui:event:a11']);
  assert.deepEqual([...page.browsers.keys()], ['a11']);
  // heard again should the agent come back
  assert.equal(await listen('gui:event:a1', () => {}), true);
  assert.ok(page.listened.has('gui:event:a1'));
});
