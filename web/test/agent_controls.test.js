import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  applyRun, modeOptions, modelChange, modelOptions, runArgs, runStoppable, runWord, shownRun,
} from '../agent_controls.js';
import { AgentSettingsPart, AgentSettingsPresses } from '../agent_settings.js';
import { findAll } from '../render.js';

const claudeList = {
  rows: [
    { value: 'opus', label: 'Opus', sublabel: null, efforts: ['low', 'high', 'max'], defaultEffort: 'high' },
    { value: 'sonnet', label: 'Sonnet', sublabel: null, efforts: ['low', 'high', 'max'], defaultEffort: 'high' },
  ],
  source: 'static',
  version: null,
};

describe('model menu', () => {
  test('one option per model and effort, the agent\'s selected', () => {
    const options = modelOptions(claudeList, { id: 'a1', model: 'opus', effort: 'high' });
    assert.equal(options.length, 8);
    assert.deepEqual(options.filter((o) => o.selected).map((o) => o.value), ['opus|high']);
    assert.equal(options[0].value, 'opus|default');
  });

  test('a choice the list does not name stays shown, and an empty list still shows it', () => {
    const options = modelOptions(claudeList, { id: 'a1', model: 'fable', effort: 'xhigh' });
    assert.deepEqual(options[0], { value: 'fable|xhigh', label: 'fable · xhigh', selected: true });
    assert.deepEqual(modelOptions({ rows: [] }, { id: 'a1', model: 'opus', effort: '' }).map((o) => o.value),
      ['opus|default']);
    assert.deepEqual(modelOptions(null, null), []);
  });

  test('only what changed is sent', () => {
    const agent = { id: 'a1', model: 'opus', effort: 'high' };
    const cases = [
      ['opus|max', { projectId: 'p1', agentId: 'a1', effort: 'max' }],
      ['opus|default', { projectId: 'p1', agentId: 'a1', effort: 'default' }],
      ['sonnet|high', { projectId: 'p1', agentId: 'a1', model: 'sonnet' }],
      ['sonnet|low', { projectId: 'p1', agentId: 'a1', model: 'sonnet', effort: 'low' }],
      ['opus|high', null],
      ['|high', null],
      ['garbage', null],
    ];
    for (const [value, want] of cases) assert.deepEqual(modelChange(agent, value, 'p1'), want, value);
  });
});

describe('permission menu', () => {
  test('the harness\'s modes, the agent\'s selected, an unknown one kept', () => {
    assert.deepEqual(modeOptions('codex', 'ask').filter((o) => o.selected).map((o) => o.value), ['ask']);
    assert.equal(modeOptions('muse', 'askMe').length, 4);
    const odd = modeOptions('claude', 'plan');
    assert.deepEqual(odd[0], { value: 'plan', label: 'plan', selected: true });
    assert.equal(odd.length, 5);
  });
});

describe('run field', () => {
  test('events fold into the run they name and the field shows its own', () => {
    const runs = new Map();
    assert.equal(applyRun(runs, { state: 'running' }), false);
    applyRun(runs, { runId: 'r1', state: 'starting' });
    applyRun(runs, { runId: 'r2', state: 'running' });
    applyRun(runs, { runId: 'r1', state: 'running' });
    assert.equal(shownRun(runs, 'r1').state, 'running');
    assert.equal(shownRun(runs, null), null);
    assert.equal(shownRun(runs, 'gone'), null);
  });

  test('state words and when Stop is offered', () => {
    const cases = [
      [{ state: 'starting' }, 'starting', true],
      [{ state: 'running' }, 'running', true],
      [{ state: 'needsInput' }, 'waiting for input', true],
      [{ state: 'finished', cancelled: true, exitCode: 130 }, 'cancelled', false],
      [{ state: 'finished', cancelled: false, exitCode: 0 }, 'exit 0', false],
      [{ state: 'finished', cancelled: false, exitCode: null, note: 'Lost connection to h1' }, 'Lost connection to h1', false],
      [{ state: 'startFailed', note: 'runCancelled' }, 'failed: runCancelled', false],
    ];
    for (const [record, word, stoppable] of cases) {
      assert.equal(runWord(record), word, JSON.stringify(record));
      assert.equal(runStoppable(record), stoppable, JSON.stringify(record));
    }
    assert.equal(runWord(null), '');
  });

  test('a blank script starts nothing', () => {
    assert.equal(runArgs('p1', 'a1', '   '), null);
    assert.deepEqual(runArgs('p1', 'a1', 'sleep 5'),
      { projectId: 'p1', agentId: 'a1', script: 'sleep 5', shell: 'bash', anchor: 'run-field' });
  });
});

describe('provider, place and surface', async () => {
  const {
    effortDefaults, expiryText, harnessChange, museValue, offersTerminal, providerOptions, refusalCode, refusalText, signInBegin,
    signInCancel, signInSubmit, takeText, targetChange, targetOptions, withEffortDefaults, withMuseReview,
  } = await import('../agent_controls.js');
  const caps = {
    terminalSurface: false,
    harnesses: [
      { kind: 'claude', installed: true, daemonReady: true },
      { kind: 'muse', installed: false, daemonReady: false },
      { kind: 'codex', installed: true, daemonReady: true },
    ],
  };

  test('the providers offered are those installed and ready, the agent\'s own always', () => {
    assert.deepEqual(providerOptions(caps, 'claude').map((o) => [o.value, o.selected]), [['claude', true], ['codex', false]]);
    assert.deepEqual(providerOptions(caps, 'muse').map((o) => o.value), ['claude', 'codex', 'muse']);
    assert.deepEqual(providerOptions(null, undefined).map((o) => o.value), ['claude']);
    assert.deepEqual(harnessChange({ id: 'a1', kind: 'claude' }, 'codex'), { agentId: 'a1', kind: 'codex' });
    assert.equal(harnessChange({ id: 'a1' }, 'claude'), null);
  });

  test('Runs on: this computer and the hosts; a move sends the host or none', () => {
    const hosts = [{ id: 'h1', label: 'box' }];
    assert.deepEqual(targetOptions(hosts, null).map((o) => [o.value, o.label, o.selected]),
      [['', 'this computer', true], ['h1', 'box', false]]);
    assert.deepEqual(targetOptions([], 'gone').map((o) => [o.value, o.selected]), [['', false], ['gone', true]]);
    const here = { id: 'a1' };
    const there = { id: 'a1', hostId: 'h1' };
    assert.deepEqual(targetChange(here, 'p1', 'h1'), { projectId: 'p1', agentId: 'a1', hostId: 'h1' });
    assert.deepEqual(targetChange(there, 'p1', ''), { projectId: 'p1', agentId: 'a1' });
    assert.equal(targetChange(there, 'p1', 'h1'), null);
    assert.equal(targetChange(here, 'p1', ''), null);
  });

  test('Show as terminal only where the surface is, for a conversation agent', () => {
    assert.equal(offersTerminal(caps, { uiMode: 'gui' }), false);
    assert.equal(offersTerminal({ ...caps, terminalSurface: true }, { uiMode: 'gui' }), true);
    assert.equal(offersTerminal({ ...caps, terminalSurface: true }, { uiMode: 'terminal' }), false);
  });

  test('refusals and take-over outcomes in words', () => {
    for (const code of ['notAGuiAgent', 'bareIsLocalOnly', 'bareIsGuiOnly', 'threadTargetLocked', 'remoteHostNotReady',
      'tuiStillRunning', 'noChild', 'museSettingsRemote', 'agentOwnedElsewhere']) {
      const text = refusalText(code);
      assert.ok(text && text !== code && !/[A-Z][a-z]+[A-Z]/.test(text), code);
    }
    assert.equal(refusalText('workspace mutex poisoned'), 'workspace mutex poisoned');
    assert.equal(refusalText(null), null);
    // the plug-in names the holder its owner file names after the code
    assert.equal(refusalCode('agentOwnedElsewhere:Vantory'), 'agentOwnedElsewhere');
    assert.equal(refusalCode('agentOwnedElsewhere'), 'agentOwnedElsewhere');
    assert.equal(refusalCode('harnessLoginRequired'), 'harnessLoginRequired');
    assert.equal(refusalText('agentOwnedElsewhere:other window'), 'Another Vantory runs this agent (held by other window).');
    // a launch refused for the provider's program comes in words, its code last
    const worded = 'Muse is not signed in on this computer. (harnessLoginRequired)';
    assert.equal(refusalCode(worded), 'harnessLoginRequired');
    assert.equal(refusalText(worded), worded);
    assert.equal(refusalCode('Codex is not installed here: no `codex` was found. (harnessNotInstalled)'),
      'harnessNotInstalled');
    assert.equal(refusalCode('the words (harnessLoginRequired) then more'), 'the words (harnessLoginRequired) then more');
    const words = ['taken', 'peerBusy', 'peerUnreachable', 'timeout', 'sharedEngine']
      .map((outcome) => takeText({ outcome, reason: outcome === 'peerBusy' ? 'busy' : undefined, peerTitle: 'Vantory Nightly' }));
    assert.equal(new Set(words).size, 5);
    assert.match(words[1], /Vantory Nightly is busy with it \(busy\)/);
    assert.match(words[4], /share the engine/);
  });

  test('the effort defaults\' flat table names the recommended level on a model\'s default', () => {
    const table = effortDefaults({ opus: 'max', bad: 3 });
    assert.deepEqual([...table], [['opus', 'max']]);
    assert.equal(effortDefaults({ models: { opus: 'max' } }).size, 0);
    assert.equal(effortDefaults(null).size, 0);
    const options = withEffortDefaults(modelOptions(claudeList, { id: 'a1', model: 'opus', effort: 'high' }), table);
    assert.equal(options[0].label, 'Opus · default (max)');
    assert.equal(options[4].label, 'Sonnet · default');
  });

  test('a Muse that cannot review for the person offers no auto mode', () => {
    const options = withMuseReview(modeOptions('muse', 'askMe'), 'muse', { autoReview: false });
    assert.deepEqual(options.filter((o) => o.disabled).map((o) => o.value), ['auto']);
    assert.equal(withMuseReview(modeOptions('muse', 'auto'), 'muse', { autoReview: false }).some((o) => o.disabled), false);
    assert.equal(withMuseReview(modeOptions('muse', 'askMe'), 'muse', { autoReview: true }).some((o) => o.disabled), false);
  });

  test('sign-in where the agent runs goes through its provider\'s own commands', () => {
    assert.deepEqual(signInBegin('codex', 'p1', 'a1'), { command: 'codex_login_begin', args: { projectId: 'p1', agentId: 'a1' } });
    assert.equal(signInBegin(undefined, 'p1', 'a1').command, 'claude_login_begin');
    assert.deepEqual(signInSubmit('muse', 'a1', ' 12 '), { command: 'muse_login_submit', args: { agentId: 'a1', code: '12' } });
    assert.equal(signInSubmit('claude', 'a1', 'x#y').command, 'claude_login_submit');
    assert.equal(signInSubmit('codex', 'a1', 'x'), null);
    assert.equal(signInSubmit('claude', 'a1', '  '), null);
    assert.equal(signInCancel('muse', 'a1').command, 'muse_login_cancel');
    assert.equal(expiryText({ daysLeft: 1, expiresAtMs: 5 }), 'Claude Code\'s sign-in expires in 1 day.');
    assert.equal(expiryText(null), null);
  });

  test('a Muse value typed', () => {
    assert.deepEqual(['', 'true', 'false', '3', 'o3-mini', ' x '].map(museValue), [null, true, false, 3, 'o3-mini', 'x']);
  });
});

describe('the agent settings part', () => {
  // a Calls stand-in holding refusals by key
  const callsWith = (errors) => ({
    isWaiting: () => false, error: (k) => errors[k] || null, clearError() {},
  });
  const part = (errors, signIns = new Map()) => new AgentSettingsPart({
    calls: callsWith(errors), providers: { agents: signIns }, hosts: () => [],
  });
  const open = { projectId: 'p1', agentId: 'a1' };
  const agent = { id: 'a1', kind: 'muse', uiMode: 'gui' };
  const ids = (tree) => findAll(tree, (n) => n.attrs && n.attrs.id).map((n) => n.attrs.id);

  test('a spawn refused for a sign-in in words offers Sign in, and the sign-in\'s steps once begun', () => {
    const refused = { 'spawn:a1': 'Muse is not signed in on this computer. (harnessLoginRequired)' };
    assert.ok(ids(part(refused).tree(open, agent)).includes('agent-sign-in-begin'));
    assert.ok(!ids(part({ 'spawn:a1': 'agent not found' }).tree(open, agent)).includes('agent-sign-in'));
    const began = new Map([['a1', { kind: 'muse', url: 'https://muse.example/x', checking: false, rejected: false }]]);
    const shown = ids(part(refused, began).tree(open, agent));
    for (const id of ['agent-sign-in-url', 'agent-sign-in-code', 'agent-sign-in-submit', 'agent-sign-in-cancel']) {
      assert.ok(shown.includes(id), id);
    }
    assert.ok(!shown.includes('agent-sign-in-begin'));
    // Codex takes no code back
    const codex = ids(part(refused, began).tree(open, { ...agent, kind: 'codex' }));
    assert.ok(!codex.includes('agent-sign-in-code') && codex.includes('agent-sign-in-cancel'));
  });

  test('a move ends the view on the engine it leaves and subscribes again where the agent runs now', async () => {
    for (const refused of [false, true]) {
      const calls = [];
      const restarts = [];
      const settings = new AgentSettingsPresses(new AgentSettingsPart({
        calls: {
          isWaiting: () => false, error: () => null, clearError() {},
          run: async (k, name, args) => {
            calls.push([name, args]);
            if (name === 'gui_set_target' && refused) return { ok: false, error: 'remoteHostNotReady' };
            return { ok: true, value: name === 'gui_set_target' ? { id: 'a1', hostId: 'h1' } : null };
          },
        },
        providers: { agents: new Map() }, hosts: () => [{ id: 'h1', label: 'box' }],
        stored() {}, redraw() {},
      }), { restart: async (o) => restarts.push(o.subscribed) });
      const moving = { projectId: 'p1', agentId: 'a1', subscribed: true };
      await settings.setTarget(moving, { id: 'a1', kind: 'claude' }, 'h1');
      assert.deepEqual(calls.map(([name]) => name), ['gui_unsubscribe', 'gui_set_target'], String(refused));
      assert.deepEqual(calls[1][1], { projectId: 'p1', agentId: 'a1', hostId: 'h1' });
      // started again, and subscribed again by that start, whether moved or not
      assert.deepEqual(restarts, [false], String(refused));
    }
  });
});

