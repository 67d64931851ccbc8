import assert from 'node:assert/strict';
import { test } from 'node:test';
import { RestartGate, restartQuestion, restartReplyArgs } from '../restart_gate.js';

test('the question names what is at work', () => {
  const cases = [
    [{ busyAgent: true, backgroundProcess: false }, 'An agent is still working. Quitting now stops it.'],
    [{ busyAgent: false, backgroundProcess: true }, 'A background process of an agent is running. Quitting now stops it.'],
    [{ busyAgent: true, backgroundProcess: true },
      'An agent is still working and a background process is running. Quitting now stops it.'],
    [null, 'An agent is still working. Quitting now stops it.'],
  ];
  for (const [payload, detail] of cases) assert.equal(restartQuestion(payload).detail, detail, JSON.stringify(payload));
});

test('"Wait" keeps the application, the other choice lets the quit go on', () => {
  assert.deepEqual(restartReplyArgs('wait'), { allow: false });
  assert.deepEqual(restartReplyArgs('quit'), { allow: true });
  assert.deepEqual(restartReplyArgs(undefined), { allow: false }, 'anything unclear keeps the application');
});

test('one answer per question', () => {
  const gate = new RestartGate();
  assert.equal(gate.answer('quit'), null, 'no question: no reply');
  gate.requested({ busyAgent: true });
  gate.requested({ busyAgent: true, backgroundProcess: true });
  assert.deepEqual(gate.answer('wait'), { allow: false });
  assert.equal(gate.answer('quit'), null, 'a second click answers nothing');
});
