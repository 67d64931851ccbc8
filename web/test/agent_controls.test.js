import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  applyRun, modeOptions, modelChange, modelOptions, runArgs, runStoppable, runWord, shownRun,
} from '../agent_controls.js';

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
