// The Browser pane drawn and pressed on the stand-in document: its tab
// strip is built again only when its tabs changed (a click that lands
// during a draw still reaches its tab), a press on a tab shows it, and the
// pane gives its room back once closed.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { AgentBrowser } from '../browser.js';
import { page } from '../page.js';
import { FakeDocument } from './fake_dom.js';

import { browserPart } from '../browser_view.js';

const browser = browserPart({ agentSettings: { capabilities: null } });

const ids = [
  'button#browser-toggle', 'section#browser-pane', 'div#browser-tabs', 'button#browser-new-tab', 'button#browser-fullscreen',
  'button#browser-close', 'form#browser-bar', 'button#browser-back', 'button#browser-forward', 'button#browser-reload',
  'button#browser-stop', 'input#browser-address', 'select#browser-profile', 'form#browser-profile-form',
  'input#browser-profile-name', 'button#browser-profile-rename', 'button#browser-profile-remove',
  'button#browser-profile-project-default', 'div#browser-profile-confirm', 'span#browser-profile-confirm-text',
  'button#browser-profile-remove-confirm', 'button#browser-profile-remove-cancel', 'div#browser-notes',
  'ul#browser-downloads', 'p#browser-error', 'div#browser-view',
];

// The pane open on an agent with two tabs; its calls answer at once.
function browserPage() {
  const doc = new FakeDocument().withIds(...ids);
  globalThis.document = doc;
  globalThis.window = { addEventListener() {} };
  globalThis.ResizeObserver = class { observe() {} };
  globalThis.requestAnimationFrame = () => {};
  const made = [];
  const b = new AgentBrowser('p1', 'a1', async (name, args) => {
    made.push({ name, args });
    return { ok: true, value: null };
  });
  b.tabs = [
    { id: 't1', url: 'http://127.0.0.1:8080/', title: 'Local', opened: true },
    { id: 't2', url: 'http://127.0.0.1:8081/', title: '', opened: true },
  ];
  b.active = 't1';
  b.next = 3;
  b.paneOpen = true;
  page.browser = b;
  page.projects = [{ id: 'p1', name: 'p1', path: '/p1', agents: [{ id: 'a1', label: 'one' }] }];
  browser.wire();
  browser.drawBrowser();
  const el = (id) => doc.getElementById(id);
  const tabs = () => el('browser-tabs').childNodes;
  return { doc, b, made, el, tabs };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test('the tab strip keeps its buttons while its tabs are unchanged and is built again when one changes', () => {
  const s = browserPage();
  assert.deepEqual(s.tabs().map((t) => t.textContent), ['Local', 'http://127.0.0.1:8081/']);
  assert.deepEqual(s.tabs().map((t) => t.getAttribute('aria-selected')), ['true', 'false']);
  const before = [...s.tabs()];
  s.doc.take();
  s.b.tab('t1').loading = true;  // the address bar's state changes, the strip's does not
  browser.drawBrowser();
  assert.deepEqual(s.tabs(), before);
  assert.ok(!s.doc.take().changes.some((c) => c.target === s.el('browser-tabs')), 'the strip is not touched');
  assert.equal(s.el('browser-stop').disabled, false);

  s.b.tab('t2').title = 'Docs';
  s.b.held.add('t2');
  browser.drawBrowser();
  assert.notEqual(s.tabs()[1], before[1]);
  assert.equal(s.tabs()[1].textContent, 'Docs');
  assert.equal(s.tabs()[1].dataset.held, 'true');
});

test('a press on a tab shows it, and closing the pane hides it and gives its room back', async () => {
  const s = browserPage();
  s.tabs()[1].click();
  await settle();
  assert.equal(s.b.active, 't2');
  await settle();
  browser.drawBrowser();
  assert.deepEqual(s.tabs().map((t) => t.getAttribute('aria-selected')), ['false', 'true']);
  assert.equal(s.el('browser-address').value, 'http://127.0.0.1:8081/');
  assert.equal(s.el('browser-toggle').getAttribute('aria-pressed'), 'true');

  s.el('browser-close').click();
  await settle();
  browser.drawBrowser();
  assert.equal(s.b.paneOpen, false);
  assert.equal(s.el('browser-pane').hidden, true);
  assert.equal(s.el('browser-toggle').getAttribute('aria-pressed'), 'false');
  // the live view is parked
  assert.deepEqual(s.made.at(-1), { name: 'browser_unload', args: { agentId: 'a1', reason: 'paneInactive' } });
});
