import assert from 'node:assert/strict';
import { test } from 'node:test';
import { quotaArgs, quotaBar, quotaPollFrom, quotaPollMs, quotaStaleMs } from '../quota.js';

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
