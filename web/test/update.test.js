import assert from 'node:assert/strict';
import { test } from 'node:test';
import { UpdateState, updateLine } from '../update.js';

test('the update line for each status', () => {
  const cases = [
    [{ state: 'idle', current: '0.11.0' }, null],
    [{ state: 'upToDate', current: '0.11.0', checkedAt: '2026-01-01T00:00:00Z' }, null],
    [{ state: 'disabled', current: '0.11.0' }, null],
    [null, null],
    [{ state: 'someday' }, null],
    [{ state: 'checking', current: '0.11.0' }, { kind: 'checking', text: 'Checking for updates…', restart: false }],
    [{ state: 'downloading', current: '0.11.0', version: '0.12.0', downloaded: 42, total: 100 },
      { kind: 'downloading', text: 'Downloading 0.12.0 · 42%', restart: false }],
    [{ state: 'downloading', current: '0.11.0', version: '0.12.0', downloaded: 99999, total: 100000 },
      { kind: 'downloading', text: 'Downloading 0.12.0 · 99%', restart: false }],
    [{ state: 'downloading', current: '0.11.0', version: '0.12.0', downloaded: 3 * 1024 * 1024, total: null },
      { kind: 'downloading', text: 'Downloading 0.12.0 · 3.0 MB', restart: false }],
    [{ state: 'ready', current: '0.11.0', version: '0.12.0', notes: '', pubDate: null },
      { kind: 'ready', text: 'Update 0.12.0 ready', restart: true }],
    [{ state: 'installing', current: '0.11.0', version: '0.12.0' },
      { kind: 'installing', text: 'Installing 0.12.0…', restart: false }],
    [{ state: 'failed', current: '0.11.0', stage: 'download', message: 'signature verification failed: x', checkedAt: 't', reason: null },
      { kind: 'failed', text: 'Update failed: signature verification failed: x', restart: false }],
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
