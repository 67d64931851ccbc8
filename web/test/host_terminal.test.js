// A host's own terminal in the Terminal view: the command starts the
// session and names its key, the view listens to that key before it
// subscribes, types and resizes on it, and closing only unsubscribes.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { HostSessionLink } from '../host_terminal.js';

function recorder(answers = {}) {
  const calls = [];
  const run = async (name, args) => {
    calls.push([name, args]);
    const answer = answers[name];
    const got = typeof answer === 'function' ? answer(args) : answer;
    return got === undefined ? { ok: true, value: null } : got;
  };
  return { run, calls };
}

test('the shell opens on the key host_connect answers, in order, and closing leaves it running', async () => {
  const r = recorder({ host_connect: { ok: true, value: 'host-connect:h1' } });
  const heard = [];
  const written = [];
  const link = new HostSessionLink('h1', 'host_connect', r.run, { write: (t) => written.push(t) }, () => {},
    async (key) => { heard.push([key, r.calls.length]); });
  await link.open({ rows: 30, cols: 100 });
  assert.equal(link.state, 'attached');
  assert.equal(link.key, 'host-connect:h1');
  // listened before the subscription, so the replayed output is heard
  assert.deepEqual(heard, [['host-connect:h1', 1]]);
  assert.deepEqual(r.calls.slice(0, 3), [
    ['host_connect', { hostId: 'h1', rows: 30, cols: 100 }],
    ['subscribe_pty', { agentId: 'host-connect:h1' }],
    ['resize_pty', { agentId: 'host-connect:h1', rows: 30, cols: 100 }],
  ]);
  link.data({ chunk: 'box\r\n' });
  assert.deepEqual(written, ['box\r\n']);
  link.input('hostname\r');
  await new Promise((resolve) => { setImmediate(resolve); });
  assert.deepEqual(r.calls.at(-1), ['write_to_pty', { agentId: 'host-connect:h1', data: 'hostname\r' }]);
  link.exited({ code: 0 });
  assert.equal(link.state, 'ended');
  assert.equal(link.status, 'The terminal ended (exit code 0).');
  const before = r.calls.length;
  await link.close();
  assert.deepEqual(r.calls.slice(before), [['unsubscribe_pty', { agentId: 'host-connect:h1' }]]);
});

test('a refused start is the view\'s error and subscribes to nothing', async () => {
  const r = recorder({ host_login: { ok: false, error: 'host not found' } });
  const link = new HostSessionLink('h9', 'host_login', r.run, { write: () => {} });
  await link.open({ rows: 24, cols: 80 });
  assert.equal(link.state, 'refused');
  assert.equal(link.error, 'host not found');
  assert.deepEqual(r.calls.map(([n]) => n), ['host_login']);
});
