// The removal dialog drawn on the stand-in document: a move that kept files
// goes on at once and stays open to say where they went; a move that kept
// none closes as it goes.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { Calls } from '../calls.js';
import { RemovalDialog } from '../removal_dialog.js';
import { FakeDocument } from './fake_dom.js';

const project = { id: 'p1', name: 'app', path: '/home/u/app', agents: [] };
const agent = { id: 'a1', label: 'agent 1', baselinePending: false };
const lossy = { case: 'noWork', hasRemote: true, ahead: false, dirty: false, nestedUnsafe: [], couldNotVerify: false,
  localFiles: [{ file: 'notes/todo.md', kind: 'added', collision: false, changedKeys: [], size: 5 }] };

// Waits until `done()` holds, turning the event loop between looks.
async function until(done, what) {
  for (let i = 0; i < 200 && !done(); i += 1) await new Promise((resolve) => setImmediate(resolve));
  assert.ok(done(), what);
}

describe('a move from the removal dialog', () => {
  for (const tick of [true, false]) {
    test(tick ? 'with a ticked file goes on at once, and the dialog says where the file went until closed'
      : 'with nothing kept closes the dialog as it goes', async () => {
      const doc = new FakeDocument().withIds('dialog#removal-dialog');
      globalThis.document = doc;
      globalThis.CSS ??= { escape: (text) => text };  // ids here need no escaping
      const el = doc.getElementById('removal-dialog');
      let dialog = null;
      const calls = new Calls(async (name) => (name.endsWith('agent_close_assessment') ? lossy : null), () => dialog?.draw());
      dialog = new RemovalDialog(el, calls);
      const sent = [];
      const move = { from: 'this computer', to: 'build box', send: async (run, consent) => {
        sent.push(consent);
        return { ok: true, value: { id: 'a1' } };
      } };
      let outcome;
      dialog.open(project, agent, move).then((o) => { outcome = o; });
      const confirm = () => doc.getElementById('removal-confirm');
      await until(() => confirm() && confirm().getAttribute('aria-disabled') !== 'true', 'Move offered');
      if (tick) {
        const box = el.querySelector('input[data-action="removal-tick"]');
        // as the browser gives a ticked box (the stand-in keeps no input's type)
        box.type = 'checkbox';
        box.checked = true;
        box.dispatch('change');
      }
      confirm().click();
      await until(() => outcome !== undefined, 'the move answered');
      assert.equal(outcome, 'moved');
      assert.deepEqual(sent, [{ promoteFiles: tick ? ['notes/todo.md'] : [], lossAccepted: !tick }]);
      assert.equal(el.open, tick);
      if (!tick) return;
      assert.equal(doc.getElementById('removal-done').textContent,
        'Moved.1 file went into the project folder /home/u/app: notes/todo.md.');
      doc.getElementById('removal-cancel').click();
      assert.equal(el.open, false);
    });
  }
});
