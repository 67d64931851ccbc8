import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  QuotaPart, bareHomeKey, bareHomeOf, quotaArgs, quotaBar, quotaConfigs, quotaPollFrom, quotaPollMs, quotaStaleMs, quotaTrees,
} from '../quota.js';
import { findAll, textOf } from '../render.js';

test('the bar from the quota answer', () => {
  assert.equal(quotaBar(null), null, 'no reading yet');
  assert.equal(quotaBar({ fiveHour: null, sevenDay: null, scoped: null, ageMs: 0 }), null);
  const bar = quotaBar({
    fiveHour: { percent: 12.5, resetsAt: '2026-12-19T18:00:00Z', label: null },
    sevenDay: { percent: 140, resetsAt: null, label: null },
    scoped: { percent: null, resetsAt: null, label: 'Opus' },
    ageMs: 30_000,
  });
  assert.deepEqual(bar.segments.map((s) => [s.text, s.percent, s.resetsAt]), [
    ['5h 13%', 12.5, '2026-12-19T18:00:00Z'],
    ['7d 140%', 100, null],
    ['Opus –', null, null],
  ]);
  assert.equal(bar.stale, false);
  const old = quotaBar({ fiveHour: { percent: 1 }, ageMs: quotaStaleMs + 5 * 60_000 });
  assert.equal(old.stale, true);
  assert.equal(old.title, 'Usage quota, read 20 min ago');
});

test('the default folder sends no configDir', () => {
  assert.deepEqual(quotaArgs(undefined), {});
  assert.deepEqual(quotaArgs(''), {});
  assert.deepEqual(quotaArgs('/home/u/.claude-work'), { configDir: '/home/u/.claude-work' });
});

test('the poll is half a minute unless the page is loaded with quota-poll-ms', () => {
  assert.equal(quotaPollMs, 30_000);
  assert.equal(quotaPollFrom(''), quotaPollMs);
  assert.equal(quotaPollFrom('?report-applied'), quotaPollMs);
  assert.equal(quotaPollFrom('?quota-poll-ms=400'), 400);
  assert.equal(quotaPollFrom('?report-applied&quota-poll-ms=3600000'), 3_600_000);
  for (const bad of ['?quota-poll-ms=0', '?quota-poll-ms=-5', '?quota-poll-ms=1e3', '?quota-poll-ms=',
    '?quota-poll-ms=3600001', '?quota-poll-ms=400ms']) {
    assert.equal(quotaPollFrom(bad), quotaPollMs, bad);
  }
  assert.equal(quotaPollFrom(undefined), quotaPollMs);
});

const bareHome = '/home/u/.local/share/vantory/apps/agents/bare-claude';
const spawnOf = (bare, dir) => ({ cwd: '/w', resuming: false, bare, ...(dir ? { bareConfigDir: dir } : {}),
  heldByPeer: false, settling: false, peerTitle: null });

test('only a local bare Claude Code agent\'s launch names the bare agents\' home', () => {
  const claude = { id: 'a1', kind: 'claude', bare: true };
  for (const [agent, answer, want] of [
    [claude, spawnOf(true, bareHome), bareHome],
    [{ ...claude, kind: undefined }, spawnOf(true, bareHome), bareHome],
    [{ ...claude, kind: 'codex' }, spawnOf(true, '/h/bare-codex'), null],
    [{ ...claude, kind: 'muse' }, spawnOf(true, bareHome), null],
    [{ ...claude, bare: false }, spawnOf(false, bareHome), null],
    [claude, spawnOf(false, bareHome), null],
    [claude, spawnOf(true, ''), null],
    [claude, spawnOf(true), null],
    [{ ...claude, hostId: 'h1' }, spawnOf(true, bareHome), null],
    [claude, null, null],
    [null, spawnOf(true, bareHome), null],
  ]) assert.equal(bareHomeOf(agent, answer), want, JSON.stringify([agent, answer]));
});

const projects = (agents) => [{ id: 'p1', agents }];

test('a bar for the default configuration, and one for the bare agents\' home while a bare Claude Code agent is listed', () => {
  assert.deepEqual(quotaConfigs(null, projects([{ id: 'a1', bare: true }])).map((c) => c.key), ['default']);
  assert.deepEqual(quotaConfigs(bareHome, projects([{ id: 'a1', kind: 'claude' }])).map((c) => c.key), ['default']);
  assert.deepEqual(quotaConfigs(bareHome, projects([{ id: 'a1', kind: 'codex', bare: true }])).map((c) => c.key), ['default']);
  const both = quotaConfigs(bareHome, projects([{ id: 'a1' }, { id: 'a2', bare: true }]));
  assert.deepEqual(both.map((c) => [c.key, c.configDir]), [['default', null], ['bare', bareHome]]);
  assert.deepEqual(both.map((c) => quotaArgs(c.configDir)), [{}, { configDir: bareHome }]);

  const reading = (percent) => ({ fiveHour: { percent, resetsAt: null, label: null }, sevenDay: null, scoped: null, ageMs: 0 });
  const trees = quotaTrees(both, new Map([['default', reading(12)], ['bare', reading(70)]]));
  assert.deepEqual(trees.map((t) => [t.attrs.id, t.key]), [['quota-bar', 'default'], ['quota-bar-bare', 'bare']]);
  assert.deepEqual(trees.map(textOf), ['Usage5h 12%', 'Bare agents5h 70%']);
  assert.equal(findAll(trees[1], (n) => n.tag === 'ul')[0].attrs.id, 'quota-segments-bare');
  assert.match(trees[1].attrs.title, /bare-claude\)$/);
  // a configuration with no reading yet has no bar
  assert.deepEqual(quotaTrees(both, new Map([['bare', reading(70)]])).map((t) => t.attrs.id), ['quota-bar-bare']);
});

test('the part learns the bare home from a launch, keeps it, and asks for each configuration', async () => {
  const stored = new Map();
  const storage = { getItem: (k) => stored.get(k) ?? null, setItem: (k, v) => stored.set(k, v) };
  const asked = [];
  const calls = { run: async (key, name, args) => { asked.push([key, name, args]); return { ok: true, value: null }; } };
  let listed = projects([{ id: 'a1', kind: 'claude', bare: true }]);
  const part = new QuotaPart({ calls, projects: () => listed, storage });
  await part.load();
  assert.deepEqual(asked, [['quota', 'gui_quota', {}]]);

  assert.equal(part.spawned({ id: 'a1', kind: 'claude', bare: true }, spawnOf(true, bareHome)), true);
  assert.equal(part.spawned({ id: 'a1', kind: 'claude', bare: true }, spawnOf(true, bareHome)), false, 'no news');
  assert.equal(stored.get(bareHomeKey), bareHome);
  asked.length = 0;
  await part.load();
  assert.deepEqual(asked, [['quota', 'gui_quota', {}], ['quota-bare', 'gui_quota', { configDir: bareHome }]]);

  // a new page knows it from the storage; with no bare agent left it asks for the default only
  const again = new QuotaPart({ calls, projects: () => listed, storage });
  assert.deepEqual(again.configs().map((c) => c.configDir), [null, bareHome]);
  listed = projects([{ id: 'a2', kind: 'claude' }]);
  assert.deepEqual(again.configs().map((c) => c.key), ['default']);
  assert.equal(new QuotaPart({ calls, projects: () => listed, storage: null }).bareHome, null);
});

