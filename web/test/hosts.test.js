// The Hosts part: what host_list, host_add, host_probe and host_ssh_aliases
// answer does to it, what it draws, and the actions other parts add.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  HostsState, hostActionButton, hostAddArgs, hostCallKey, hostOf, renderAliasOptions, renderHosts,
} from '../hosts.js';
import { findAll, h, textOf } from '../render.js';

const idle = { waiting: () => false, error: () => null };
const byId = (tree, id) => findAll(tree, (n) => n.attrs.id === id)[0] || null;

const record = (id, alias, extra = {}) => ({ id, alias, label: alias, provisioned: false, ...extra });

test('the list follows host_list and host_add, the field offers the aliases not registered', () => {
  const s = new HostsState();
  assert.equal(textOf(renderHosts(s, idle)), 'Loading hosts…');
  assert.ok(s.setHosts([record('a1', 'web'), { alias: 'no id' }, null]));
  assert.equal(s.setHosts({}), false);
  assert.ok(s.setAliases(['web', 'db', 7, '']));
  assert.deepEqual(s.offered(), ['db']);
  const offers = findAll(renderAliasOptions(s), (n) => n.attrs['data-action'] === 'host-offer');
  assert.deepEqual(offers.map((o) => o.attrs['data-alias']), ['db']);
  assert.ok(s.added(record('b2', 'db', { label: 'Database' })));
  assert.deepEqual(s.hosts.map((x) => x.id), ['a1', 'b2']);
  assert.deepEqual(s.offered(), []);
  assert.equal(renderAliasOptions(s), null);
  const tree = renderHosts(s, idle);
  assert.equal(textOf(byId(tree, 'host-b2-state')), 'db · not provisioned');
  assert.equal(textOf(byId(tree, 'host-a1-state')), 'not provisioned');
  assert.ok(byId(tree, 'host-a1-probe'));
  assert.ok(byId(tree, 'host-a1-remove'));
  s.removed('a1');
  assert.deepEqual(s.hosts.map((x) => x.id), ['b2']);
  s.setHosts([]);
  assert.equal(textOf(renderHosts(s, idle)), 'No hosts yet.');
  assert.equal(hostOf({ id: '', alias: 'x' }), null);
});

test('a probe report shows what was found and a refusal shows under the host', () => {
  const s = new HostsState();
  s.setHosts([record('a1', 'web')]);
  s.probed('a1', {
    reachable: true, os: 'Linux', arch: 'x86_64', gitPath: '/usr/bin/git', nodePath: null, tmuxPath: '/usr/bin/tmux',
    tmuxVersion: 'tmux 3.2a', tmuxBelowFloor: true, githubReachable: false, codexAuthed: false,
  });
  let tree = renderHosts(s, idle);
  assert.equal(textOf(byId(tree, 'host-a1-probe-reach')), 'Reachable · Linux x86_64');
  assert.equal(textOf(byId(tree, 'host-a1-probe-tmuxPath')), 'tmux: /usr/bin/tmux (tmux 3.2a)');
  assert.equal(textOf(byId(tree, 'host-a1-probe-nodePath')), 'Node: not found');
  assert.match(textOf(byId(tree, 'host-a1-probe-notes')), /tmux is older than 3\.3/);
  s.probed('a1', { reachable: false });
  tree = renderHosts(s, idle);
  assert.equal(textOf(byId(tree, 'host-a1-probe-reach')), 'Not reachable over SSH');

  const refused = 'host has agents attached to it; remove or reassign them first';
  const view = {
    waiting: (k) => k === hostCallKey('probe', 'a1'),
    error: (k) => (k === hostCallKey('remove', 'a1') ? refused : null),
  };
  tree = renderHosts(s, view);
  assert.equal(textOf(byId(tree, 'host-a1-error')), refused);
  assert.equal(byId(tree, 'host-a1-probe').attrs['aria-busy'], 'true');
  assert.equal(textOf(byId(tree, 'host-a1-probe')), 'Probing…');
  // the probe of a host gone from the list goes with it
  s.setHosts([]);
  assert.equal(s.probes.size, 0);
});

test('the actions the list is handed draw into each host line', () => {
  const actions = [{
    name: 'test-provision',
    render: (host) => h('div', { id: `host-${host.id}-test` },
      hostActionButton('test-provision', host, `host-${host.id}-test-go`, 'Go', false)),
    run: () => {},
  }];
  const s = new HostsState();
  s.setHosts([record('a1', 'web')]);
  assert.equal(byId(renderHosts(s, idle), 'host-a1-test-go'), null, 'an action not handed is not drawn');
  const go = byId(renderHosts(s, idle, actions), 'host-a1-test-go');
  assert.equal(go.attrs['data-action'], 'host-action');
  assert.equal(go.attrs['data-host-action'], 'test-provision');
  assert.equal(go.attrs['data-host'], 'a1');
});

test('host_add\'s arguments carry a label only when one is typed', () => {
  assert.deepEqual(hostAddArgs(' web ', '  '), { alias: ' web ' });
  assert.deepEqual(hostAddArgs('web', ' Office '), { alias: 'web', label: 'Office' });
});

test('a host\'s engine link shows on its line and its agents\' as it changes, its reason in words', () => {
  const s = new HostsState();
  s.setHosts([record('h1', 'box', { provisioned: true })]);
  const state = () => textOf(byId(renderHosts(s, idle), 'host-h1-state'));
  assert.equal(state(), 'provisioned');
  assert.deepEqual(s.agentHost('h1'), { label: 'box', link: null });
  assert.equal(s.agentHost(undefined), null);
  assert.equal(s.linked({ kind: 'ready' }), false, 'no host id');
  const steps = [
    [{ hostId: 'h1', kind: 'connecting' }, 'provisioned · connecting…'],
    [{ hostId: 'h1', kind: 'ready', daemonVersion: '0.3.0' }, 'provisioned · connected'],
    [{ hostId: 'h1', kind: 'unavailable', reason: 'launchFailed' },
      'provisioned · unavailable: the host cannot be reached, or its engine did not start'],
    [{ hostId: 'h1', kind: 'unavailable', reason: 'somethingNew' },
      'provisioned · unavailable: the host\'s engine is not connected'],
    [{ hostId: 'h1', kind: 'idle' }, 'provisioned'],
  ];
  for (const [payload, text] of steps) {
    assert.equal(s.linked(payload), true, JSON.stringify(payload));
    assert.equal(state(), text);
    assert.equal(s.agentHost('h1').link, text === 'provisioned' ? null : text.slice('provisioned · '.length));
    assert.doesNotMatch(state(), /corrald/);
  }
  assert.equal(s.linked({ hostId: 'h1', kind: 'idle' }), false, 'unchanged');
  // down, then trying again: still shown down with its reason until it links
  s.linked({ hostId: 'h1', kind: 'unavailable', reason: 'launchFailed' });
  assert.equal(s.linked({ hostId: 'h1', kind: 'connecting' }), false);
  assert.match(state(), /unavailable: the host cannot be reached/);
  assert.equal(s.linked({ hostId: 'h1', kind: 'ready' }), true);
  assert.equal(state(), 'provisioned · connected');
  s.linked({ hostId: 'h1', kind: 'unavailable', reason: 'connectFailed' });
  assert.equal(byId(renderHosts(s, idle), 'host-h1').attrs['data-link'], 'unavailable');
});

test('whether a host\'s past sessions are searchable', () => {
  const s = new HostsState();
  s.setHosts([record('h1', 'box'), record('h2', 'db'), record('h3', 'old')]);
  assert.equal(s.setHistory([]), false);
  assert.ok(s.setHistory({
    h1: { historyRetention: 'enforced', historyDaemon: 'supported' },
    h2: { historyRetention: 'unparseable', historyDaemon: 'unknown' },
    h3: { historyRetention: 'unknown', historyDaemon: 'tooOld' },
  }));
  const tree = renderHosts(s, idle);
  assert.equal(textOf(byId(tree, 'host-h1-history')), 'past sessions searchable');
  assert.match(textOf(byId(tree, 'host-h2-history')), /^past sessions searchable once the host's engine is connected \(its Claude Code settings/);
  assert.equal(textOf(byId(tree, 'host-h3-history')), 'past sessions not searchable: the host\'s engine is too old');
});

test('an agent refused because its host is not ready waits for that host', async () => {
  const { awaitedHost } = await import('../hosts.js');
  const cases = [
    [{ hostId: 'h1' }, 'remoteHostNotReady', 'h1'],
    [{ hostId: 'h1' }, 'The agent could not start (remoteHostNotReady)', 'h1'],
    [{ hostId: 'h1' }, 'harnessLoginRequired', null],
    [{ hostId: 'h1' }, 'not remoteHostNotReady yet', null],
    [{}, 'remoteHostNotReady', null],
    [{ hostId: '' }, 'remoteHostNotReady', null],
    [null, 'remoteHostNotReady', null],
    [{ hostId: 'h1' }, undefined, null],
  ];
  for (const [agent, error, want] of cases) assert.equal(awaitedHost(agent, error), want, `${JSON.stringify(agent)} ${error}`);
});
