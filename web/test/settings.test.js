// The Settings part's logic: what each change of the defaults sends, the
// form as it shows a refusal at its field, the provider programs' lines, and
// the engine's details.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { engineLines, renderEngine, updateView } from '../engine.js';
import { findAll, textOf } from '../render.js';
import {
  defaultsChange, defaultsOf, effortOf, fieldKey, modelOf, renderDefaults, renderPrograms, syncNote,
} from '../settings.js';

const byId = (tree, id) => findAll(tree, (n) => n.attrs.id === id)[0] || null;
const selected = (tree, id) => findAll(byId(tree, id), (n) => n.tag === 'option' && n.attrs.selected).map((o) => o.attrs.value);

const stored = defaultsOf({ model: 'sonnet', effort: 'high', uiMode: 'gui', defaultModels: { codex: 'gpt-5' }, defaultEfforts: { 'gpt-5': 'low' } });

describe('the defaults of new agents', () => {
  test('a record without the optional members reads as the stored defaults do', () => {
    const d = defaultsOf({ model: 'opus', effort: 'default', uiMode: 'gui' });
    assert.equal(d.harness, 'claude');
    assert.equal(d.museEffort, 'default');
    assert.equal(d.autoResumeAtUsageLimit, false);
    assert.equal(modelOf(d, 'claude'), 'opus');
    assert.equal(modelOf(d, 'muse'), null);
    assert.equal(effortOf(stored, 'claude'), 'high');
    assert.equal(effortOf(stored, 'codex'), 'low');
  });

  test('each change sends the whole record with that one value changed; no change sends nothing', () => {
    const cases = [
      ['harness', 'muse', (n) => n.harness === 'muse'],
      ['uiMode', 'terminal', (n) => n.uiMode === 'terminal'],
      ['autoResume', true, (n) => n.autoResumeAtUsageLimit === true],
      ['model:claude', 'opus', (n) => n.model === 'opus' && n.defaultModels.claude === 'opus'],
      ['model:muse', 'muse-spark-1.3', (n) => n.defaultModels.muse === 'muse-spark-1.3' && n.model === 'sonnet'],
      ['effort:claude', 'max', (n) => n.effort === 'max' && n.defaultEfforts.sonnet === 'max'],
      ['effort:codex', 'high', (n) => n.defaultEfforts['gpt-5'] === 'high' && n.effort === 'high' && n.defaultEfforts.sonnet === undefined],
      ['effort:muse', 'xhigh', (n) => n.museEffort === 'xhigh'],
    ];
    for (const [field, value, holds] of cases) {
      const next = defaultsChange(stored, field, value);
      assert.ok(next && holds(next), `${field} = ${value}: ${JSON.stringify(next)}`);
      assert.deepEqual(stored.defaultModels, { codex: 'gpt-5' }, 'the shown record is not changed');
    }
    const none = [['harness', 'claude'], ['harness', 'gemini'], ['uiMode', 'tv'], ['autoResume', false],
      ['model:claude', 'sonnet'], ['model:codex', ''], ['effort:claude', 'high'], ['effort:muse', 'default'], ['other', 'x']];
    for (const [field, value] of none) assert.equal(defaultsChange(stored, field, value), null, `${field} = ${value}`);
    // a provider without a model of its own takes no effort
    assert.equal(defaultsChange(defaultsOf({ model: 'opus', effort: 'default' }), 'effort:codex', 'high'), null);
  });

  test('the form selects what is stored and shows a refusal in words at the field it came from', () => {
    const models = { rows: [{ value: 'opus', label: 'Opus', efforts: ['low', 'high', 'max'] }, { value: 'sonnet', label: 'Sonnet', efforts: ['low', 'high'] }] };
    const errors = new Map([[fieldKey('model:codex'), 'harnessInvalidValue']]);
    const view = { waiting: () => false, error: (k) => errors.get(k) || null, models: (kind) => (kind === 'claude' ? models : undefined) };
    const tree = renderDefaults(defaultsOf({ ...stored, harness: 'muse' }), view);
    assert.deepEqual(selected(tree, 'defaults-harness'), ['muse']);
    assert.deepEqual(selected(tree, 'defaults-model-claude'), ['sonnet']);
    assert.deepEqual(selected(tree, 'defaults-effort-claude'), ['high']);
    assert.deepEqual(findAll(byId(tree, 'defaults-effort-claude'), (n) => n.tag === 'option').map((o) => o.attrs.value),
      ['default', 'low', 'high']);
    // a stored model the list does not have is still shown
    assert.deepEqual(selected(tree, 'defaults-model-codex'), ['gpt-5']);
    assert.equal(textOf(byId(tree, 'defaults-model-codex-error')), 'Not a value this provider takes.');
    assert.equal(byId(tree, 'defaults-model-codex-error').attrs.hidden, false);
    assert.equal(byId(tree, 'defaults-harness-error').attrs.hidden, true);
    assert.deepEqual(selected(tree, 'defaults-effort-muse'), ['default']);
    assert.equal(textOf(renderDefaults(null, view)), 'Reading the defaults…');
    // "Opens as" only where the build has a terminal surface: Add agent opens a conversation
    assert.equal(byId(tree, 'defaults-surface'), null);
    const withTerminal = renderDefaults(defaultsOf({ ...stored, uiMode: 'terminal' }), { ...view, terminalSurface: true });
    assert.deepEqual(selected(withTerminal, 'defaults-surface'), ['terminal']);
  });
});

describe('the provider programs', () => {
  test('each machine\'s version and state, the sync buttons and their notes', () => {
    const status = {
      target: '2.1.3', targetSource: 'latest', syncing: true, checkedAtMs: 1,
      devices: [
        { id: 'local', label: 'This computer', version: '2.1.3', state: 'current', error: null },
        { id: 'h1', label: 'build box', version: null, state: 'unreachable', error: 'ssh: timed out' },
      ],
    };
    const tree = renderPrograms(status, 'installTriggered', { waiting: () => false, error: () => null, note: syncNote(false) });
    assert.equal(textOf(byId(tree, 'cli-target')), 'Claude Code 2.1.3 on every machine');
    assert.deepEqual(findAll(tree, (n) => n.attrs.class === 'cli-device').map(textOf),
      ['This computer 2.1.3 up to date', 'build box – unreachable ssh: timed out']);
    assert.ok(byId(tree, 'cli-setup'));
    assert.equal(textOf(byId(tree, 'cli-sync')), 'Syncing…', 'a run under way');
    assert.equal(byId(tree, 'cli-sync').attrs['aria-disabled'], 'true');
    assert.equal(textOf(byId(tree, 'cli-sync-all')), 'Sync all');
    assert.equal(textOf(byId(tree, 'cli-sync-note')), 'A sync is already running.');
    assert.equal(syncNote(true), 'Sync started.');
    assert.equal(textOf(byId(renderPrograms(null, 'alreadyInstalled', { waiting: () => false, error: () => null }), 'cli-target')),
      'Claude Code: no version chosen yet');
  });
});

describe('the engine\'s details', () => {
  test('its state, keeper and build', () => {
    assert.deepEqual(engineLines({ state: 'running', keeper: 'tmux', build: 42, engineIdShort: 'ab12' }),
      ['Engine running, kept by its tmux keeper', 'Build 42', 'Engine ab12']);
    assert.deepEqual(engineLines({ state: 'down', keeper: 'task', keeperMode: 'logon', fallbackReason: 'no launchd' }),
      ['Engine not running, kept by a scheduled task', 'Keeper mode: logon', 'Fell back to this keeper: no launchd']);
    assert.deepEqual(engineLines(null), []);
  });

  test('a waiting update names its blockers by the agents\' labels and offers Update now; others do not', () => {
    const waiting = { kind: 'waiting', blockers: [{ agentId: 'a1', work: 'turn' }, { agentId: 'a2', work: 'shell' }], moved: null, total: null, canStop: true };
    const label = (id) => ({ a1: 'agent 1' }[id] || id);
    assert.deepEqual(updateView(waiting, label), {
      text: 'An engine update waits for the agents\' work', blockers: ['agent 1: a turn', 'a2: a shell command'], canUpdate: true,
    });
    const view = { waiting: () => false, error: () => null, label };
    const tree = renderEngine({ state: 'running', keeper: 'tmux' }, waiting, view);
    assert.equal(textOf(byId(tree, 'engine-update-now')), 'Update now');
    assert.deepEqual(findAll(byId(tree, 'engine-blockers'), (n) => n.tag === 'li').map(textOf), ['agent 1: a turn', 'a2: a shell command']);
    assert.equal(updateView({ kind: 'current', commit: null }), null);
    assert.equal(updateView({ kind: 'stopping', remaining: 1 }).text, 'Updating: waiting for 1 agent to stop');
    assert.equal(updateView({ kind: 'manual', reason: 'versionSkew', blockers: [] }).canUpdate, false);
    assert.equal(byId(renderEngine(null, { kind: 'updated', commit: 'c0ffee' }, view), 'engine-update-now'), null);
  });
});
