// The ask dialog and the Disk part drawn and pressed on the stand-in
// document: Cancel and Escape answer null, the form its typed text, a second
// question declines the first; the Disk part is built again only when what
// it shows changed, and an orphan clone goes only once its question is
// confirmed.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { standInCalls } from './stand_in_calls.js';
import { DiskState } from '../disk.js';
import { page } from '../page.js';
import { FakeDocument } from './fake_dom.js';

import { askPart } from '../ask_view.js';
import { diskViewPart } from '../disk_view.js';

const askDialog = askPart();
const diskPart = diskViewPart({ ask: askDialog });

// The dialog and the Disk part; every call answers `answers[name]`.
function upkeepPage(answers = {}) {
  const doc = new FakeDocument().withIds('dialog#ask-dialog', 'details#disk');
  const form = doc.getElementById('ask-dialog').appendChild(doc.createElement('form'));
  form.setAttribute('id', 'ask-form');
  for (const [tag, id] of [['h2', 'ask-title'], ['div', 'ask-body'], ['label', 'ask-label'], ['input', 'ask-input'],
    ['button', 'ask-cancel'], ['button', 'ask-confirm']]) {
    form.appendChild(doc.createElement(tag)).setAttribute('id', id);
  }
  const disk = doc.getElementById('disk');
  disk.appendChild(doc.createElement('summary')).setAttribute('id', 'disk-title');
  disk.appendChild(doc.createElement('div')).setAttribute('id', 'disk-list');
  globalThis.document = doc;
  globalThis.requestAnimationFrame = () => {};
  const made = [];
  page.calls = standInCalls(made, async (name, args) => {
    return answers[name];
  });
  page.asking = null;
  page.disk = new DiskState();
  page.projects = [{ id: 'p1', name: 'web', path: '/web', agents: [{ id: 'a1', label: 'one' }, { id: 'a2', label: 'two' }] }];
  askDialog.wire();
  diskPart.wire();
  doc.take();
  return { doc, made, el: (id) => doc.getElementById(id) };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test('the ask dialog answers null on Cancel and Escape, the typed text on OK, and declines a question asked over it', async () => {
  const s = upkeepPage();
  const dialog = s.el('ask-dialog');
  const question = { title: 'Rename the agent', lines: ['Its folder keeps its name.'], input: 'one', confirm: 'Rename' };

  let asked = askDialog.ask(question);
  assert.equal(dialog.open, true);
  assert.equal(s.el('ask-title').textContent, 'Rename the agent');
  assert.equal(s.el('ask-confirm').textContent, 'Rename');
  assert.equal(s.el('ask-input').value, 'one');
  assert.equal(s.doc.activeElement, s.el('ask-input'));
  s.el('ask-cancel').click();
  assert.equal(await asked, null);
  assert.equal(dialog.open, false);

  asked = askDialog.ask(question);
  assert.ok(dialog.dispatch('cancel'), 'Escape is taken by the dialog');
  assert.equal(await asked, null);

  asked = askDialog.ask(question);
  s.el('ask-input').value = 'renamed';
  assert.ok(s.el('ask-form').dispatch('submit'));
  assert.deepEqual(await asked, { value: 'renamed' });
  assert.equal(dialog.open, false);

  // a question without a field puts the focus on Cancel, never on OK
  const first = askDialog.ask({ title: 'Remove it?', lines: ['Its work is lost.'], lossy: true });
  assert.equal(s.el('ask-input').hidden, true);
  assert.equal(s.doc.activeElement, s.el('ask-cancel'));
  const second = askDialog.ask({ title: 'Sync it?', lines: [] });
  assert.equal(await first, null, 'the question asked over it declines the first');
  assert.equal(dialog.open, true);
  s.el('ask-form').dispatch('submit');
  assert.deepEqual(await second, { value: '' });
});

test('the Disk part is built again only when what it shows changed, and not while it is closed', () => {
  const s = upkeepPage();
  page.disk.setUsage([{ agentId: 'a1', divergedBytes: 2048, cacheBytes: 0 }]);
  page.disk.setOrphans([]);
  diskPart.drawDisk();
  assert.equal(s.doc.take().made, 0, 'closed: nothing drawn');
  s.el('disk').open = true;
  diskPart.drawDisk();
  const list = s.el('disk-list');
  const body = list.firstChild;
  assert.match(body.textContent, /one · web/);
  s.doc.take();
  diskPart.drawDisk();
  assert.deepEqual(s.doc.take(), { changes: [], made: 0 });
  assert.equal(list.firstChild, body);
  page.disk.setUsage([{ agentId: 'a1', divergedBytes: 2048, cacheBytes: 0 }]);  // the same figures again
  diskPart.drawDisk();
  assert.equal(list.firstChild, body);
  page.disk.setUsage([{ agentId: 'a1', divergedBytes: 2048, cacheBytes: 4096 }]);
  diskPart.drawDisk();
  assert.notEqual(list.firstChild, body);
  assert.ok(list.querySelector('button[data-action="agent-reclaim"]'), 'caches to reclaim offer Reclaim');
});

test('an orphan clone is removed only once its question is confirmed, and the list is asked again after', async () => {
  const s = upkeepPage({ orphan_close_assessment: { dirty: [] }, orphan_clone_remove: null, orphan_clones_list: [] });
  s.el('disk').open = true;
  page.disk.setUsage([]);
  page.disk.setOrphans([{ path: '/clones/old', name: 'old' }]);
  diskPart.drawDisk();
  const remove = () => s.el('disk-list').querySelector('button[data-action="orphan-remove"]');
  remove().click();
  await settle();
  assert.equal(s.el('ask-dialog').open, true);
  s.el('ask-cancel').click();
  await settle();
  assert.deepEqual(s.made.map((c) => c.name), ['orphan_close_assessment', 'orphan_clones_list']);
  assert.equal(page.disk.orphans.length, 0, 'the list asked again is what shows');

  page.disk.setOrphans([{ path: '/clones/old', name: 'old' }]);
  diskPart.drawDisk();
  s.made.length = 0;
  remove().click();
  await settle();
  s.el('ask-form').dispatch('submit');
  await settle();
  assert.deepEqual(s.made.map((c) => c.name), ['orphan_close_assessment', 'orphan_clone_remove', 'orphan_clones_list']);
  assert.deepEqual(s.made[1].args, { path: '/clones/old', assessedNoLoss: true, processes: [] });
});
