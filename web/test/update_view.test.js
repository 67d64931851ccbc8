// The update line drawn and pressed on the stand-in document: Check now and
// Restart to update say so while their call is out, a press meanwhile sends
// nothing more, and a refusal shows under the line.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Calls } from '../calls.js';
import { page } from '../page.js';
import { UpdateState } from '../update.js';
import { FakeDocument } from './fake_dom.js';

import { updatePart } from '../update_view.js';

// The line's document; each call waits until the test answers it.
const update = updatePart();

function updatePage(status) {
  const doc = new FakeDocument().withIds('update-line', 'span#update-text', 'button#update-restart', 'button#update-check',
    'p#update-error', 'dialog#restart-dialog', 'button#restart-wait', 'button#restart-quit');
  globalThis.document = doc;
  globalThis.requestAnimationFrame = () => {};
  const made = [];
  page.calls = new Calls((command, args) => new Promise((resolve, reject) => {
    made.push({ name: command.replace(/^plugin:[a-z]+\|/, ''), args, resolve, reject });
  }));
  page.update = new UpdateState();
  page.update.event(status);
  update.wire();
  update.drawUpdate();
  const el = (id) => doc.getElementById(id);
  return { made, el };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test('each button says its call is out and takes no second press until it answers', async () => {
  const cases = [
    {
      status: { state: 'upToDate', current: '1.2.0' }, button: 'update-check', idle: 'Check now', busy: 'Checking…',
      command: 'shell_update_check', answer: { state: 'checking' },
    },
    {
      status: { state: 'ready', version: '1.3.0' }, button: 'update-restart', idle: 'Restart to update', busy: 'Restarting…',
      command: 'shell_update_restart', answer: null,
    },
  ];
  for (const c of cases) {
    const s = updatePage(c.status);
    const button = s.el(c.button);
    assert.equal(button.hidden, false, c.button);
    assert.equal(button.textContent, c.idle);
    button.click();
    update.drawUpdate();
    assert.equal(button.textContent, c.busy);
    assert.equal(button.getAttribute('aria-disabled'), 'true');
    button.click();
    assert.deepEqual(s.made.map((m) => m.name), [c.command], `${c.button}: one call while it is out`);
    s.made[0].resolve(c.answer);
    await settle();
    update.drawUpdate();
    assert.equal(button.getAttribute('aria-disabled'), 'false', c.button);
    if (c.button === 'update-check') assert.equal(s.el('update-text').textContent, 'Checking for updates…');
    else assert.equal(button.textContent, c.idle);
  }
});

test('a refused check shows its text under the line and a later check clears it', async () => {
  const s = updatePage({ state: 'failed', message: 'feed unreachable' });
  s.el('update-check').click();
  s.made[0].reject('the feed answered 503');
  await settle();
  update.drawUpdate();
  assert.equal(s.el('update-error').hidden, false);
  assert.match(s.el('update-error').textContent, /503/);
  assert.equal(s.el('update-check').textContent, 'Check now');
  s.el('update-check').click();
  update.drawUpdate();
  assert.equal(s.el('update-error').hidden, true);
});

test('a status an event brought while a check was out is not put back by its answer', async () => {
  const s = updatePage({ state: 'idle' });
  s.el('update-check').click();
  page.update.event({ state: 'downloading', version: '2.0.0', downloaded: 1, total: 4 });
  s.made[0].resolve({ state: 'upToDate' });
  await settle();
  update.drawUpdate();
  assert.equal(s.el('update-text').textContent, 'Downloading 2.0.0 · 25%');
});
