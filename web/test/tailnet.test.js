// Each host's tailnet state on its line: what host_tailnet_status and
// agents:tailnet do to it, and nothing when tailscale is not installed.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { HostsState, renderHosts } from '../hosts.js';
import { findAll, textOf } from '../render.js';
import { TailnetState, startTailnet, tailnetAction, tailnetViewOf } from '../tailnet.js';

const idle = { waiting: () => false, error: () => null };
const byId = (tree, id) => findAll(tree, (n) => n.attrs.id === id)[0] || null;

const view = (hosts, readAtMs = 1000, state = 'running') => ({
  self: { state, keyExpiresInDays: null, keyExpired: false }, hosts, readAtMs,
});
const facts = {
  a1: { kind: 'online', path: 'direct' },
  b2: { kind: 'offline', lastSeenMs: 5 },
  c3: { kind: 'notOnTailnet' },
  d4: { kind: 'unknown' },
};

// A page as startTailnet sees it: the command's answer is `answer`, events
// are handed to `emit`.
function fakePage(answer) {
  const listeners = new Map();
  const page = {
    redraws: 0,
    asked: [],
    redraw() { page.redraws += 1; },
    listen: async (event, fn) => { listeners.set(event, fn); return true; },
    emit: (event, payload) => listeners.get(event)(payload),
    calls: {
      run: async (key, name, args) => {
        page.asked.push([key, name, args]);
        return answer;
      },
    },
  };
  return page;
}

function hostsOf(...ids) {
  const s = new HostsState();
  s.setHosts(ids.map((id) => ({ id, alias: id, label: id })));
  return s;
}

test('each host line shows its state from host_tailnet_status and follows agents:tailnet', async () => {
  const state = new TailnetState();
  const page = fakePage({ ok: true, value: view(facts) });
  const hosts = hostsOf('a1', 'b2', 'c3', 'd4', 'e5');
  assert.equal(byId(renderHosts(hosts, idle, [tailnetAction(state)]), 'host-a1-tailnet'), null, 'nothing before the answer');

  await startTailnet(page, state);
  assert.deepEqual(page.asked, [['host-tailnet', 'host_tailnet_status', {}]]);
  assert.equal(page.redraws, 1);
  let tree = renderHosts(hosts, idle, [tailnetAction(state)]);
  assert.equal(textOf(byId(tree, 'host-a1-tailnet')), 'Tailnet: online');
  assert.equal(textOf(byId(tree, 'host-b2-tailnet')), 'Tailnet: offline');
  assert.equal(textOf(byId(tree, 'host-c3-tailnet')), 'Tailnet: not on tailnet');
  assert.equal(byId(tree, 'host-d4-tailnet'), null, 'an unknown fact shows nothing');
  assert.equal(byId(tree, 'host-e5-tailnet'), null, 'a host the view does not name shows nothing');

  // an event with a change draws again; the same facts read later do not
  page.emit('agents:tailnet', view({ ...facts, b2: { kind: 'online', path: 'relay' } }, 2000));
  assert.equal(page.redraws, 2);
  tree = renderHosts(hosts, idle, [tailnetAction(state)]);
  assert.equal(textOf(byId(tree, 'host-b2-tailnet')), 'Tailnet: online');
  page.emit('agents:tailnet', view({ ...facts, b2: { kind: 'online', path: 'relay' } }, 3000));
  assert.equal(page.redraws, 2);

  // tailscale gone: every line loses its part
  page.emit('agents:tailnet', JSON.stringify(view(facts, 4000, 'notInstalled')));
  assert.equal(page.redraws, 3);
  tree = renderHosts(hosts, idle, [tailnetAction(state)]);
  assert.deepEqual(findAll(tree, (n) => n.attrs.class === 'host-fact host-tailnet'), []);
});

test('no tailscale, a refused call or an unreadable view show nothing', async () => {
  for (const answer of [
    { ok: true, value: view(facts, 1000, 'notInstalled') },
    { ok: false, error: 'host_tailnet_status task failed to join: gone' },
    { ok: true, value: 'not json' },
    { ok: true, value: { self: {}, hosts: [] } },
  ]) {
    const state = new TailnetState();
    const page = fakePage(answer);
    await startTailnet(page, state);
    assert.equal(page.redraws, 0, JSON.stringify(answer));
    assert.equal(state.wordOf('a1'), null, JSON.stringify(answer));
  }
});

test('an answer older than the event already taken is dropped', () => {
  const state = new TailnetState();
  assert.ok(state.take(view({ a1: { kind: 'online', path: 'idle' } }, 2000)));
  assert.equal(state.take(view({ a1: { kind: 'offline', lastSeenMs: null } }, 1500)), false);
  assert.equal(state.wordOf('a1'), 'online');
  assert.equal(tailnetViewOf(null), null);
  assert.equal(tailnetViewOf(view({ a1: 'online', b2: { kind: 'offline' } })).hosts.size, 1);
});
