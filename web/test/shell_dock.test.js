import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { Attach, Runs, ShellLink, runRows, shellKey, shellRefusal } from '../shell_dock.js';
import { textOf, findAll } from '../render.js';

// A recording `run`: [name, args] a call; `answers` maps a command to its
// answer (a function of the args, or a value), ok with null when it has none.
function recorder(answers = {}) {
  const calls = [];
  const run = async (name, args) => {
    calls.push([name, args]);
    const answer = answers[name];
    const got = typeof answer === 'function' ? answer(args) : answer;
    return got === undefined ? { ok: true, value: null } : got;
  };
  return { run, calls, names: () => calls.map(([name]) => name) };
}

const ok = (value) => ({ ok: true, value });
const refused = (error) => ({ ok: false, error });

function shell(answers) {
  const r = recorder({ gui_open_shell: ok(shellKey('a1')), gui_reattach_shell: ok(shellKey('a1')), ...answers });
  const written = [];
  const l = new ShellLink('p1', 'a1', r.run, { write: (text) => written.push(text) });
  return { r, l, written };
}

describe('the shell dock', () => {
  // A raw session holds its output until it is subscribed: the open comes first.
  test('opening opens the shell in the agent\'s project, then subscribes its session; keys go to the session', async () => {
    const { r, l, written } = shell();
    await l.open({ rows: 12, cols: 90 });
    l.input('pwd\r');
    l.data({ chunk: '/clone\r\n' });
    await new Promise((resolve) => { setImmediate(resolve); });
    assert.deepEqual(r.calls, [
      ['gui_open_shell', { projectId: 'p1', agentId: 'a1', rows: 12, cols: 90 }],
      ['subscribe_pty', { agentId: 'gui-shell:a1' }],
      ['write_to_pty', { agentId: 'gui-shell:a1', data: 'pwd\r' }],
    ]);
    assert.equal(l.state, 'attached');
    assert.deepEqual(written, ['/clone\r\n']);
  });

  test('hidden and shown again: a live session is checked and subscribed again, a dead one opened anew', async () => {
    for (const [alive, want] of [
      [true, ['pty_is_alive', 'subscribe_pty']],
      [false, ['pty_is_alive', 'gui_open_shell', 'subscribe_pty']],
    ]) {
      const { r, l } = shell({ pty_is_alive: ok(alive) });
      await l.open({ rows: 24, cols: 80 });
      await l.hide();
      assert.equal(l.state, 'hidden');
      const before = r.calls.length;
      await l.open({ rows: 24, cols: 80 });
      assert.deepEqual(r.names().slice(before), want, String(alive));
      assert.deepEqual(r.calls[before], ['pty_is_alive', { sessionKey: 'gui-shell:a1' }]);
      assert.equal(l.state, 'attached');
      // one subscription out at a time: the hide gave the first one up
      assert.equal(r.names().filter((n) => n === 'subscribe_pty').length - r.names().filter((n) => n === 'unsubscribe_pty').length, 1);
    }
  });

  test('after a restart the shell is reattached, never built; a refusal is told in words', async () => {
    const { r, l } = shell();
    await l.open({ rows: 24, cols: 80 }, Attach.reattach);
    assert.deepEqual(r.names(), ['gui_reattach_shell', 'subscribe_pty']);
    for (const [error, words] of [
      ['shellEnded', 'The shell has ended.'],
      ['agentOwnedElsewhere:other window', 'Another window has this agent (other window).'],
      ['agentOwnedElsewhere', 'Another window has this agent.'],
      ['ownershipUnavailable', shellRefusal('ownershipUnavailable')],
      ['remoteHostNotReady', 'The agent\'s host is not ready yet.'],
      ['tmux new-session -d for x failed: boom', 'tmux new-session -d for x failed: boom'],
    ]) {
      const bad = shell({ gui_reattach_shell: refused(error) });
      await bad.l.open({ rows: 24, cols: 80 }, Attach.reattach);
      assert.equal(bad.l.state, 'refused', error);
      assert.equal(bad.l.error, words, error);
      assert.deepEqual(bad.r.names(), ['gui_reattach_shell'], error);
    }
    assert.notEqual(shellRefusal('ownershipUnavailable'), 'ownershipUnavailable');
    assert.equal(shellRefusal('runNotFound'), 'That run is no longer known.');
  });

  test('Show opens the shell on the run\'s window; with the shell showing, only the window is selected', async () => {
    const { r, l } = shell({ gui_show_command: ok(shellKey('a1')) });
    await l.show('r1');
    assert.deepEqual(r.calls.slice(0, 2), [
      ['gui_show_command', { projectId: 'p1', agentId: 'a1', runId: 'r1', rows: 24, cols: 80 }],
      ['subscribe_pty', { agentId: 'gui-shell:a1' }],
    ]);
    await l.show('r2');
    assert.deepEqual(r.names(), ['gui_show_command', 'subscribe_pty', 'gui_show_command']);
    assert.equal(r.calls[2][1].runId, 'r2');
    const gone = shell({ gui_show_command: refused('runFinished') });
    await gone.l.open({ rows: 24, cols: 80 });
    await gone.l.show('r1');
    assert.equal(gone.l.error, 'That run has finished.');
    assert.equal(gone.l.state, 'attached');
  });

  test('closed while the open is out: nothing is subscribed', async () => {
    let release;
    const r = recorder();
    const run = async (name, args) => {
      if (name === 'gui_open_shell') await new Promise((resolve) => { release = resolve; });
      return r.run(name, args);
    };
    const l = new ShellLink('p1', 'a1', run, { write() {} });
    const opened = l.open({ rows: 24, cols: 80 });
    await new Promise((resolve) => { setImmediate(resolve); });
    await l.close();
    release();
    await opened;
    assert.ok(!r.names().includes('subscribe_pty'), r.names().join());
  });

  test('runs: newest first, a newer record replaces its run, a failed start is not listed, the list replaces them', () => {
    const runs = new Runs();
    runs.apply({ runId: 'r1', script: 'make', state: 'running' });
    runs.apply({ runId: 'r2', script: 'read x', state: 'needsInput' });
    runs.apply({ runId: 'r1', script: 'make', state: 'finished', exitCode: 0 });
    runs.apply({ runId: 'r3', script: 'nope', state: 'starting' });
    runs.apply({ runId: 'r3', script: 'nope', state: 'startFailed', note: 'runCancelled' });
    assert.equal(runs.apply({ state: 'running' }), false);
    assert.deepEqual(runs.list().map((r) => [r.runId, r.state]), [['r2', 'needsInput'], ['r1', 'finished']]);
    runs.replace([{ runId: 'r1', script: 'make', state: 'finished', exitCode: 0 }, { runId: 'r4', script: 'x', state: 'running' }]);
    assert.deepEqual(runs.list().map((r) => r.runId), ['r4', 'r1']);
    assert.ok(runs.drop('r1'));
    assert.deepEqual(runs.list().map((r) => r.runId), ['r4']);
  });

  test('rows: Show only for a run waiting for input, Dismiss only for a finished one; a row waits and refuses', () => {
    const waiting = new Set(['shell-run:r3']);
    const calls = { isWaiting: (k) => waiting.has(k), error: (k) => (k === 'shell-run:r2' ? 'runNotFound' : null) };
    const rows = runRows([
      { runId: 'r1', script: '\nread -p "name? " x\necho $x', state: 'needsInput' },
      { runId: 'r2', script: 'make', state: 'finished', exitCode: 2 },
      { runId: 'r3', script: 'sleep 9', state: 'running' },
      { runId: 'r4', script: 'true', state: 'finished', exitCode: 0 },
    ], calls);
    const actions = rows.map((row) => findAll(row, (n) => n.tag === 'button').map((b) => b.attrs['data-action']));
    assert.deepEqual(actions, [['shell-show'], ['shell-dismiss'], [], ['shell-dismiss']]);
    assert.equal(textOf(findAll(rows[0], (n) => n.tag === 'code')[0]), 'read -p "name? " x');
    assert.match(textOf(rows[0]), /waiting for input/);
    assert.match(textOf(rows[1]), /exit 2.*That run is no longer known\./);
    assert.deepEqual(rows.map((row) => row.attrs.id), ['shell-run-r1', 'shell-run-r2', 'shell-run-r3', 'shell-run-r4']);
    const busy = runRows([{ runId: 'r1', script: 'x', state: 'needsInput' }], { isWaiting: (k) => k === 'shell:a1', error: () => null }, 'shell:a1');
    assert.equal(findAll(busy[0], (n) => n.tag === 'button')[0].attrs['aria-disabled'], 'true');
  });
});
