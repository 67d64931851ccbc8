// The Hosts part drawn again on the stand-in document, as app.js draws it
// (a PatchedPart over renderHosts, with the host actions of host_setup.js):
// a host's row and its buttons stay the same elements while its status,
// facts, probe or the other hosts change, so a click that lands during a
// draw still reaches the button it was aimed at.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { PatchedPart } from '../dom.js';
import { HostSetupState, hostSetupActions } from '../host_setup.js';
import { HostsState, hostCallKey, renderAliasOptions, renderHosts } from '../hosts.js';
import { FakeDocument } from './fake_dom.js';

const setup = new HostSetupState();
const actions = hostSetupActions(setup);

const record = (id, alias, extra = {}) => ({ id, alias, label: alias, provisioned: false, ...extra });

// The part with two hosts and the state it is drawn from.
function hostsPart() {
  const doc = new FakeDocument();
  const container = doc.createElement('div');
  const part = new PatchedPart(container);
  const hosts = new HostsState();
  hosts.setHosts([record('h1', 'box'), record('h2', 'other', { provisioned: true })]);
  hosts.setAliases(['box', 'other', 'db', 'web']);
  const waiting = new Set();
  const errors = new Map();
  const draw = () => part.draw(renderHosts(hosts, {
    waiting: (k) => waiting.has(k), error: (k) => errors.get(k) || null,
  }, actions));
  draw();
  doc.take();
  const el = (id) => container.find('id', id);
  const buttons = (hostId) => el(`host-${hostId}`).descendants().filter((e) => e.tagName === 'BUTTON');
  return { doc, container, hosts, waiting, errors, draw, el, buttons };
}

// The ids of the rows shown, in order.
const rowIds = (s) => s.container.descendants().filter((e) => e.getAttribute('class') === 'host')
  .map((e) => e.getAttribute('data-host'));

describe('the Hosts part drawn again', () => {
  test('a change of one host keeps every row and button element and touches only that host\'s row', () => {
    const cases = [
      { what: 'nothing changed (a redraw for another part)', change: () => {}, touched: [] },
      {
        what: 'a link status event',
        change: (s) => s.hosts.linked({ hostId: 'h1', kind: 'connecting' }),
        touched: ['h1'],
        check: (s) => assert.equal(s.el('host-h1-state').textContent, 'not provisioned · connecting…'),
      },
      {
        what: 'the link lost, with its reason',
        before: (s) => s.hosts.linked({ hostId: 'h2', kind: 'ready' }),
        change: (s) => s.hosts.linked({ hostId: 'h2', kind: 'unavailable', reason: 'connectFailed' }),
        touched: ['h2'],
        check: (s) => assert.equal(s.el('host-h2-state').getAttribute('class'), 'host-state error'),
      },
      {
        what: 'the past sessions\' answer adds a line above the buttons',
        change: (s) => s.hosts.setHistory({ h1: { historyDaemon: 'supported' } }),
        touched: ['h1'],
        check: (s) => assert.equal(s.el('host-h1-history').textContent, 'past sessions searchable'),
      },
      {
        what: 'a probe is out',
        change: (s) => s.waiting.add(hostCallKey('probe', 'h2')),
        touched: ['h2'],
        check: (s) => {
          assert.equal(s.el('host-h2-probe').getAttribute('aria-busy'), 'true');
          assert.equal(s.el('host-h2-probe').textContent, 'Probing…');
          assert.equal(s.el('host-h2-remove').getAttribute('aria-busy'), 'false');
        },
      },
      {
        what: 'a probe\'s report',
        change: (s) => s.hosts.probed('h1', { reachable: true, os: 'Linux', gitPath: '/usr/bin/git' }),
        touched: ['h1'],
        check: (s) => assert.equal(s.el('host-h1-probe-reach').textContent, 'Reachable · Linux'),
      },
      {
        what: 'a removal refused',
        change: (s) => s.errors.set(hostCallKey('remove', 'h1'), 'host has agents attached to it'),
        touched: ['h1'],
        check: (s) => assert.equal(s.el('host-h1-error').textContent, 'host has agents attached to it'),
      },
      {
        what: 'a provisioning\'s first step line',
        change: (s) => {
          setup.provisionStarted('h1');
          setup.step({ hostId: 'h1', step: 'installing tmux' });
        },
        touched: ['h1'],
        check: (s) => assert.equal(s.el('host-h1-provision-steps').textContent, 'installing tmux'),
      },
      {
        what: 'host_list answered again with the same hosts (new records)',
        change: (s) => s.hosts.setHosts([record('h1', 'box'), record('h2', 'other', { provisioned: true })]),
        touched: [],
      },
    ];
    for (const c of cases) {
      setup.provisions.clear();
      const s = hostsPart();
      if (c.before) {
        c.before(s);
        s.draw();
        s.doc.take();
      }
      const elements = s.container.descendants();
      const buttons = { h1: s.buttons('h1'), h2: s.buttons('h2') };
      c.change(s);
      s.draw();
      const { changes } = s.doc.take();
      assert.equal(changes.length > 0, c.touched.length > 0, `${c.what}: ${changes.length} changes`);
      for (const change of changes) {
        assert.ok(c.touched.some((id) => s.el(`host-${id}`).contains(change.target)),
          `${c.what}: ${change.what} ${change.detail || ''} outside its row`);
      }
      for (const el of elements) assert.ok(s.container.contains(el), `${c.what}: an element replaced`);
      for (const id of ['h1', 'h2']) {
        assert.deepEqual(s.buttons(id), buttons[id], `${c.what}: the buttons of ${id} are other elements`);
      }
      if (c.check) c.check(s);
    }
    setup.provisions.clear();
  });

  test('a sign-in\'s code field keeps its element, and so what was typed, while the host\'s status changes', () => {
    const s = hostsPart();
    setup.signInBegun('h2', 'https://claude.ai/oauth?state=s');
    s.draw();
    const field = s.el('host-h2-signin-code');
    const submit = s.el('host-h2-signin-submit');
    field.value = 'code#s';
    s.hosts.linked({ hostId: 'h2', kind: 'ready' });
    s.hosts.setHistory({ h2: { historyDaemon: 'supported' } });
    s.draw();
    assert.equal(s.el('host-h2-signin-code'), field);
    assert.equal(field.value, 'code#s');
    assert.equal(s.el('host-h2-signin-submit'), submit);
    setup.signInEnded('h2');
  });

  test('a host added is built alone; one removed takes its row and the other rows stay', () => {
    const s = hostsPart();
    const kept = { row: s.el('host-h2'), buttons: s.buttons('h2') };
    const gone = s.el('host-h1');
    s.hosts.added(record('h3', 'db'));
    s.draw();
    assert.deepEqual(rowIds(s), ['h1', 'h2', 'h3']);
    // the new row's building and its insertion, nothing else
    const added = s.el('host-h3');
    const { changes } = s.doc.take();
    for (const c of changes) {
      assert.ok(added.contains(c.target) || c.detail === added, `${c.what} ${c.detail || ''} outside the new row`);
    }
    s.hosts.removed('h1');
    s.draw();
    assert.deepEqual(rowIds(s), ['h2', 'h3']);
    assert.equal(gone.parentNode, null);
    assert.equal(s.el('host-h2'), kept.row);
    assert.deepEqual(s.buttons('h2'), kept.buttons);
    assert.equal(s.doc.take().made, 0);
    // the last one removed: the list says there are none
    s.hosts.removed('h2');
    s.hosts.removed('h3');
    s.draw();
    assert.equal(s.el('hosts-empty').textContent, 'No hosts yet.');
  });

  test('the aliases offered keep their buttons when one is registered', () => {
    const doc = new FakeDocument();
    const container = doc.createElement('div');
    const part = new PatchedPart(container);
    const hosts = new HostsState();
    hosts.setHosts([record('h1', 'box')]);
    hosts.setAliases(['box', 'db', 'web']);
    part.draw(renderAliasOptions(hosts));
    const web = container.find('id', 'host-offer-web');
    hosts.added(record('h2', 'db'));
    part.draw(renderAliasOptions(hosts));
    assert.equal(container.find('id', 'host-offer-db'), null);
    assert.equal(container.find('id', 'host-offer-web'), web);
    hosts.removed('h1');
    hosts.removed('h2');
    hosts.setAliases([]);
    part.draw(renderAliasOptions(hosts));
    assert.equal(container.childNodes.length, 0);
  });
});
