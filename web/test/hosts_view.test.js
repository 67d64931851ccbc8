// The Hosts part drawn and pressed through hosts_view.js on the stand-in
// document (hosts_drawn.test.js draws its rows alone): the list is marked
// busy until its hosts' facts have come, an offered alias is picked into the
// field, and Add host says so while its call is out and empties the fields
// once the host is added.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { standInCalls } from './stand_in_calls.js';
import { HostsState } from '../hosts.js';
import { page } from '../page.js';
import { FakeDocument } from './fake_dom.js';

import { HostSetupState } from '../host_setup.js';
import { hostsPart } from '../hosts_view.js';
import { TailnetState } from '../tailnet.js';

const hosts = hostsPart({ agentOpen: {}, terminal: {}, setup: new HostSetupState(), tailnet: new TailnetState(), actions: [] });

const record = (id, alias) => ({ id, alias, label: alias, provisioned: false });

// The part's document; each call answers `answer(name, args)` (a promise
// holds it back).
function hostsPage(answer) {
  const doc = new FakeDocument().withIds('form#host-form', 'button#host-add', 'p#host-add-error', 'ul#host-list', 'div#host-aliases');
  const form = doc.getElementById('host-form');
  for (const id of ['host-alias', 'host-label']) form.appendChild(doc.createElement('input')).setAttribute('id', id);
  globalThis.document = doc;
  globalThis.requestAnimationFrame = () => {};
  const made = [];
  page.calls = standInCalls(made, async (name, args) => {
    return answer(name, args);
  });
  page.hosts = new HostsState();
  hosts.wire();
  hosts.drawHosts();
  return { doc, made, el: (id) => doc.getElementById(id) };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test('the list is busy from the ask until its hosts\' facts have come', async () => {
  let facts;
  const s = hostsPage((name) => {
    if (name === 'host_list') return [record('h1', 'box')];
    if (name === 'host_history_status') return new Promise((resolve) => { facts = resolve; });
    return null;
  });
  const loaded = hosts.loadHosts();
  hosts.drawHosts();
  assert.equal(s.el('host-list').getAttribute('aria-busy'), 'true');
  await settle();
  hosts.drawHosts();
  assert.ok(s.el('host-h1'), 'the host\'s line shows while its facts are asked');
  assert.equal(s.el('host-list').getAttribute('aria-busy'), 'true');
  facts([]);
  await loaded;
  hosts.drawHosts();
  assert.equal(s.el('host-list').getAttribute('aria-busy'), 'false');
  assert.deepEqual(s.made.map((c) => c.name).sort(), ['gui_corrald_status', 'host_history_status', 'host_list']);
});

test('an offered alias goes into the field; Add host waits, then empties the fields and lists the host', async () => {
  let added;
  const s = hostsPage((name) => (name === 'host_add' ? new Promise((resolve) => { added = resolve; }) : null));
  page.hosts.setHosts([]);
  page.hosts.setAliases(['box', 'db']);
  hosts.drawHosts();
  s.el('host-offer-db').click();
  assert.equal(s.el('host-alias').value, 'db');
  assert.equal(s.doc.activeElement, s.el('host-alias'));
  s.el('host-label').value = ' database ';
  s.el('host-form').dispatch('submit');
  hosts.drawHosts();
  assert.equal(s.el('host-add').textContent, 'Adding…');
  assert.equal(s.el('host-add').getAttribute('aria-disabled'), 'true');
  assert.deepEqual(s.made, [{ name: 'host_add', args: { alias: 'db', label: 'database' } }]);
  added(record('h2', 'db'));
  await settle();
  hosts.drawHosts();
  assert.equal(s.el('host-add').textContent, 'Add host');
  assert.equal(s.el('host-alias').value, '');
  assert.equal(s.el('host-label').value, '');
  assert.ok(s.el('host-h2'));
  assert.equal(s.el('host-offer-db'), null, 'a host added is no longer offered');
});
