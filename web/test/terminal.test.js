import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  ClipboardWriter, TerminalLink, backpressureTries, exitText, osc52Text, probeText, ptyEvents, reconnectSpacingMs,
  showsTerminal, sizeOf,
} from '../terminal.js';
import { projectsOf } from '../workspace.js';

// A recording `run`: every call is logged as [name, args]; `answers` maps a
// command to what it answers (a function of the args, or a value), ok with
// null when it has none. A `hold` command waits until released.
function recorder(answers = {}) {
  const calls = [];
  const held = new Map();
  const run = async (name, args) => {
    calls.push([name, args]);
    if (held.has(name)) await new Promise((resolve) => held.get(name).push(resolve));
    const answer = answers[name];
    const got = typeof answer === 'function' ? answer(args) : answer;
    return got === undefined ? { ok: true, value: null } : got;
  };
  return {
    run,
    calls,
    names: () => calls.map(([name]) => name),
    hold: (name) => held.set(name, []),
    release: (name) => {
      const waiting = held.get(name) || [];
      held.delete(name);
      for (const resolve of waiting) resolve();
    },
  };
}

const refused = (error) => ({ ok: false, error });
const tick = () => new Promise((resolve) => { setImmediate(resolve); });

function link(answers, sleep) {
  const r = recorder(answers);
  const written = [];
  const t = new TerminalLink('a1', r.run, { write: (text) => written.push(text) }, () => {}, sleep);
  return { r, t, written };
}

describe('the terminal view', () => {
  // Subscribed before the attach: a session attached again repaints its
  // screen at once, and only a subscribed view is sent that.
  test('opening focuses the agent, subscribes, then attaches it at the screen size; output shows', async () => {
    const { r, t, written } = link();
    await t.open({ rows: 30, cols: 100 });
    assert.deepEqual(r.calls, [
      ['agent_focus', { agentId: 'a1' }],
      ['subscribe_pty', { agentId: 'a1' }],
      ['agent_attach', { agentId: 'a1', rows: 30, cols: 100 }],
    ]);
    assert.equal(t.state, 'attached');
    t.data({ chunk: 'hi\r\n' });
    t.data({ nothing: true });
    assert.deepEqual(written, ['hi\r\n']);
  });

  test('a refused attach shows its text, gives its subscription up, and its close detaches nothing', async () => {
    for (const text of ['agentOwnedElsewhere:other window', 'tmux is not installed (install it via your package manager)']) {
      const { r, t } = link({ agent_attach: refused(text) });
      await t.open({ rows: 24, cols: 80 });
      assert.equal(t.state, 'refused');
      assert.equal(t.error, text);
      t.input('ls\r');
      await t.close();
      assert.deepEqual(r.names(), ['agent_focus', 'subscribe_pty', 'agent_attach', 'unsubscribe_pty', 'agent_focus']);
      assert.deepEqual(r.calls.at(-1), ['agent_focus', { agentId: null }]);
    }
  });

  test('an attach refused for a program the host lacks names it in words; other codes show as they came', async () => {
    for (const [text, shown] of [
      ['providerProgramMissing:claude', 'The provider program "claude" was not found on the agent\'s host.'],
      ['providerProgramMissing:/opt/tools/codex', 'The provider program "/opt/tools/codex" was not found on the agent\'s host.'],
      ['providerProgramMissing:', 'providerProgramMissing:'],
      ['agentOwnedElsewhere', 'agentOwnedElsewhere'],
    ]) {
      const { t } = link({ agent_attach: refused(text) });
      await t.open({ rows: 24, cols: 80 });
      assert.equal(t.state, 'refused');
      assert.equal(t.error, shown);
    }
  });

  test('keys go out in the order typed, one write at a time; keys typed while attaching wait for it', async () => {
    const { r, t } = link();
    r.hold('agent_attach');
    const opened = t.open({ rows: 24, cols: 80 });
    await tick();
    t.input('ec');
    r.hold('write_to_pty');
    r.release('agent_attach');
    await opened;
    t.input('ho');
    await tick();
    t.input(' hi');
    t.input('\r');
    t.input('');
    r.release('write_to_pty');
    await tick();
    await tick();
    const writes = r.calls.filter(([name]) => name === 'write_to_pty').map(([, args]) => args);
    assert.deepEqual(writes, [{ agentId: 'a1', data: 'ec' }, { agentId: 'a1', data: 'ho hi\r' }]);
  });

  test('a write refused for backpressure is tried again, then dropped with the text; other refusals show at once', async () => {
    let pressed = 2;
    const { r, t } = link({ write_to_pty: () => (pressed-- > 0 ? refused('ptyBackpressure') : { ok: true, value: null }) }, async () => {});
    await t.open({ rows: 24, cols: 80 });
    t.input('x');
    await tick();
    await tick();
    await tick();
    await tick();
    assert.deepEqual(r.calls.filter(([n]) => n === 'write_to_pty').map(([, a]) => a.data), ['x', 'x', 'x']);
    assert.equal(t.error, null);

    const stuck = link({ write_to_pty: refused('ptyBackpressure') }, async () => {});
    await stuck.t.open({ rows: 24, cols: 80 });
    stuck.t.input('y');
    for (let i = 0; i < backpressureTries * 3; i += 1) await tick();
    assert.equal(stuck.r.names().filter((n) => n === 'write_to_pty').length, backpressureTries + 1);
    assert.equal(stuck.t.error, 'ptyBackpressure');

    const failed = link({ write_to_pty: refused('write to pty: Input/output error') });
    await failed.t.open({ rows: 24, cols: 80 });
    failed.t.input('z');
    await tick();
    assert.equal(failed.t.error, 'write to pty: Input/output error');
  });

  test('every new size reaches the session once it is attached; the same size is not sent again', async () => {
    const { r, t } = link();
    r.hold('agent_attach');
    const opened = t.open({ rows: 24, cols: 80 });
    await tick();
    t.resized({ rows: 40, cols: 120 });
    r.release('agent_attach');
    await opened;
    t.resized({ rows: 40, cols: 120 });
    t.resized({ rows: 50, cols: 0 });
    t.resized({ rows: 10.7, cols: 33 });
    await tick();
    const sizes = r.calls.filter(([n]) => ['agent_attach', 'resize_pty'].includes(n)).map(([n, a]) => [n, a.rows, a.cols]);
    assert.deepEqual(sizes, [['agent_attach', 24, 80], ['resize_pty', 40, 120], ['resize_pty', 10, 33]]);
  });

  test('closing unsubscribes, keeps the split, detaches and clears the focus; output after it is not shown', async () => {
    const { r, t, written } = link();
    await t.open({ rows: 24, cols: 80 });
    await t.close();
    t.data({ chunk: 'late' });
    t.input('x');
    assert.deepEqual(r.names().slice(3), ['unsubscribe_pty', 'capture_split_ratio', 'agent_detach', 'agent_focus']);
    assert.deepEqual(r.calls[4], ['capture_split_ratio', { agentId: 'a1' }]);
    assert.deepEqual(r.calls.at(-1)[1], { agentId: null });
    assert.deepEqual(written, []);
  });

  test('closed while the subscribe or the attach is out: the subscription is given up, an attached session detached', async () => {
    for (const step of ['subscribe_pty', 'agent_attach']) {
      const { r, t } = link();
      r.hold(step);
      const opened = t.open({ rows: 24, cols: 80 });
      await tick();
      const closed = t.close();
      r.release(step);
      await Promise.all([opened, closed]);
      const names = r.names();
      assert.equal(names.filter((n) => n === 'agent_detach').length, step === 'agent_attach' ? 1 : 0, `${step}: ${names}`);
      assert.equal(names.includes('agent_attach'), step === 'agent_attach', `${step}: ${names}`);
      assert.equal(names.filter((n) => n === 'subscribe_pty').length, names.filter((n) => n === 'unsubscribe_pty').length,
        `${step}: ${names}`);
    }
  });

  test('the end of the child is told; a mosh fallback attaches again without a second subscription', async () => {
    const { r, t } = link();
    await t.open({ rows: 24, cols: 80 });
    t.resized({ rows: 30, cols: 90 });
    await tick();
    await t.fellBack();
    assert.equal(t.state, 'attached');
    assert.deepEqual(r.names().filter((n) => n === 'agent_attach' || n === 'subscribe_pty'),
      ['subscribe_pty', 'agent_attach', 'agent_attach']);
    assert.deepEqual(r.calls.at(-1), ['agent_attach', { agentId: 'a1', rows: 30, cols: 90 }]);
    t.exited({ code: 0 });
    assert.equal(t.status, 'The terminal ended (exit code 0).');
    assert.equal(exitText({ code: null }), 'The terminal ended.');
  });

  test('names, sizes and the agents shown as terminals', () => {
    assert.deepEqual(ptyEvents('a1'), { data: 'pty:data:a1', exit: 'pty:exit:a1', fallback: 'pty:mosh-fallback:a1' });
    assert.deepEqual(sizeOf({ rows: 0, cols: 80 }), null);
    assert.deepEqual(sizeOf({ rows: 70000, cols: 80 }), { rows: 65535, cols: 80 });
    assert.deepEqual(sizeOf(undefined), null);
    const agents = projectsOf({
      projects: [{
        id: 'p1',
        agents: [{ id: 'a1', uiMode: 'terminal' }, { id: 'a2', uiMode: 'gui' }, { id: 'a3', uiMode: 'unknown' }, { id: 'a4' }],
      }],
    })[0].agents;
    assert.deepEqual(agents.map(showsTerminal), [true, false, false, false]);
  });

  test('a restart throws the session away, then subscribes and attaches again; the old end is not shown', async () => {
    const { r, t } = link();
    await t.open({ rows: 24, cols: 80 });
    r.hold('agent_restart');
    const restarted = t.restart();
    await tick();
    assert.equal(t.status, 'Restarting…');
    t.exited({ code: 1 });
    r.release('agent_restart');
    await restarted;
    assert.equal(t.state, 'attached');
    assert.equal(t.status, '');
    assert.deepEqual(r.names().slice(3), ['agent_restart', 'subscribe_pty', 'agent_attach']);
    // the close gives up the one subscription the restart left
    await t.close();
    assert.equal(r.names().filter((n) => n === 'unsubscribe_pty').length, 1);
  });

  test('a refused restart shows its text and leaves the view as ended', async () => {
    const { r, t } = link({ agent_restart: refused('agent not found') });
    await t.open({ rows: 24, cols: 80 });
    await t.restart();
    assert.equal(t.state, 'ended');
    assert.equal(t.error, 'agent not found');
    assert.equal(r.names().filter((n) => n === 'agent_attach').length, 1);
  });

  test('split, copy and a remote paste send the agent and type the saved path', async () => {
    const { r, t } = link({
      capture_pane: { ok: true, value: 'pane text\n' },
      save_remote_clipboard_image: { ok: true, value: '/home/u/.vantory/paste/p1.png' },
    });
    await t.open({ rows: 24, cols: 80 });
    await t.split('right');
    assert.equal(await t.captureScreen(), 'pane text\n');
    await t.pasteRemoteImage();
    await tick();
    assert.deepEqual(r.calls.slice(3), [
      ['split_terminal', { agentId: 'a1', direction: 'right' }],
      ['capture_pane', { agentId: 'a1' }],
      ['save_remote_clipboard_image', { agentId: 'a1' }],
      ['write_to_pty', { agentId: 'a1', data: '/home/u/.vantory/paste/p1.png' }],
    ]);
    const bad = link({ split_terminal: refused('tmux split-window failed'), save_remote_clipboard_image: refused('no image on the clipboard') });
    await bad.t.open({ rows: 24, cols: 80 });
    await bad.t.split('down');
    assert.equal(bad.t.error, 'tmux split-window failed');
    await bad.t.pasteRemoteImage();
    assert.equal(bad.t.error, 'no image on the clipboard');
    assert.ok(!bad.r.names().includes('write_to_pty'));
  });

  test('a remote terminal that ended is probed: alive attaches again, the other outcomes are told', async () => {
    for (const [outcome, state, status] of [
      ['alive', 'attached', ''],
      ['gone', 'ended', probeText('gone')],
      ['unreachable', 'ended', probeText('unreachable')],
    ]) {
      const { r, t } = link({ agent_probe_session: { ok: true, value: outcome } });
      t.remote = true;
      await t.open({ rows: 24, cols: 80 });
      t.exited({ code: 255 });
      for (let i = 0; i < 5; i += 1) await tick();
      assert.equal(t.state, state, outcome);
      assert.equal(t.status, status, outcome);
      assert.deepEqual(r.names().filter((n) => n === 'agent_probe_session' || n === 'agent_attach'),
        outcome === 'alive' ? ['agent_attach', 'agent_probe_session', 'agent_attach'] : ['agent_attach', 'agent_probe_session'], outcome);
    }
  });

  test('a remote terminal that keeps ending is probed again only after a spacing; a local one never', async () => {
    let now = 0;
    const { r, t } = link({ agent_probe_session: { ok: true, value: 'alive' } });
    t.remote = true;
    t.now = () => now;
    now = reconnectSpacingMs;
    await t.open({ rows: 24, cols: 80 });
    t.exited({ code: 255 });
    for (let i = 0; i < 5; i += 1) await tick();
    t.exited({ code: 255 });
    for (let i = 0; i < 5; i += 1) await tick();
    assert.equal(r.names().filter((n) => n === 'agent_probe_session').length, 1);
    assert.equal(t.state, 'ended');
    now += reconnectSpacingMs;
    t.exited({ code: 255 });
    for (let i = 0; i < 5; i += 1) await tick();
    assert.equal(r.names().filter((n) => n === 'agent_probe_session').length, 2);
    const local = link();
    await local.t.open({ rows: 24, cols: 80 });
    local.t.exited({ code: 0 });
    await tick();
    assert.ok(!local.r.names().includes('agent_probe_session'));
  });

  test('a clipboard escape gives its text; queries, empty and bad ones give none', () => {
    const b64 = (text) => Buffer.from(text, 'utf8').toString('base64');
    for (const [data, want] of [
      [`c;${b64('hello')}`, 'hello'],
      [`;${b64('h\u00e9llo w\u00f6rld \u2502')}`, 'h\u00e9llo w\u00f6rld \u2502'],
      [`pc;${b64('two\nlines')}`, 'two\nlines'],
      ['c;?', null],
      ['c;', null],
      [b64('no selector'), null],
      ['c;not base64!', null],
      [`c;${Buffer.from([0xff, 0xfe]).toString('base64')}`, null],
      [undefined, null],
    ]) {
      assert.equal(osc52Text(data), want, String(data));
    }
  });

  test('the clipboard writer writes one text at a time and the last of those given meanwhile', async () => {
    const r = recorder();
    r.hold('clipboard_write_text');
    const w = new ClipboardWriter(r.run);
    const first = w.put('a');
    w.put('ab');
    w.put('abc');
    w.put('');
    await tick();
    assert.deepEqual(r.calls, [['clipboard_write_text', { text: 'a' }]]);
    r.release('clipboard_write_text');
    await first;
    assert.deepEqual(r.calls.map(([, a]) => a.text), ['a', 'abc']);
  });
});
