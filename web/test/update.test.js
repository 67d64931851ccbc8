import assert from 'node:assert/strict';
import { test } from 'node:test';
import { UpdateState, updateLine } from '../update.js';

test('the update line for each status', () => {
  const line = (kind, text, more = {}) => ({ kind, text, restart: false, check: false, ...more });
  const cases = [
    [{ state: 'idle', current: '0.11.0' }, line('idle', 'Version 0.11.0 · not checked for updates yet', { check: true })],
    [{ state: 'upToDate', current: '0.11.0', checkedAt: '2026-01-01T00:00:00Z' },
      line('upToDate', 'Version 0.11.0 is up to date', { check: true })],
    // no feed: the line says so and offers no check
    [{ state: 'disabled', current: '0.11.0' }, line('disabled', 'Updates are off in this build.')],
    [null, null],
    [{ state: 'someday' }, null],
    [{ current: '0.11.0' }, null],
    [{ state: 'checking', current: '0.11.0' }, line('checking', 'Checking for updates…')],
    [{ state: 'downloading', current: '0.11.0', version: '0.12.0', downloaded: 42, total: 100 },
      line('downloading', 'Downloading 0.12.0 · 42%')],
    [{ state: 'downloading', current: '0.11.0', version: '0.12.0', downloaded: 99999, total: 100000 },
      line('downloading', 'Downloading 0.12.0 · 99%')],
    [{ state: 'downloading', current: '0.11.0', version: '0.12.0', downloaded: 3 * 1024 * 1024, total: null },
      line('downloading', 'Downloading 0.12.0 · 3.0 MB')],
    [{ state: 'ready', current: '0.11.0', version: '0.12.0', notes: '', pubDate: null },
      line('ready', 'Update 0.12.0 ready', { restart: true })],
    [{ state: 'installing', current: '0.11.0', version: '0.12.0' }, line('installing', 'Installing 0.12.0…')],
    // a failed check can be tried again
    [{ state: 'failed', current: '0.11.0', stage: 'download', message: 'signature verification failed: x', checkedAt: 't', reason: null },
      line('failed', 'Update failed: signature verification failed: x', { check: true })],
  ];
  for (const [status, want] of cases) assert.deepEqual(updateLine(status), want, JSON.stringify(status));
});

test('an answer asked before an event does not replace the event', () => {
  const state = new UpdateState();
  const token = state.ask();
  state.event({ state: 'checking' });
  assert.equal(state.answered(token, { state: 'idle' }), false);
  assert.deepEqual(state.status, { state: 'checking' });
  const later = state.ask();
  assert.equal(state.answered(later, { state: 'ready', version: '0.12.0' }), true);
  assert.equal(state.status.state, 'ready');
});
