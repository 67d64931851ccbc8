// The open agent's model and permission menus and its run field drawn and
// used on the stand-in document: a menu is built again only when its options
// change, a refused switch shows the agent's stored choice again, and the
// run field starts, shows and stops its run.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { controlsPart } from '../agent_controls_view.js';
import { standInCalls } from './stand_in_calls.js';
import { page } from '../page.js';
import { FakeDocument } from './fake_dom.js';

const controls = controlsPart({ agentSettings: {} });
const settle = () => new Promise((resolve) => setImmediate(resolve));
const models = { rows: [{ value: 'opus', label: 'Opus', efforts: ['high'] }, { value: 'sonnet', label: 'Sonnet', efforts: [] }] };

// The controls' document, an open Claude Code agent on opus/high, and the
// calls made: `answers[name]` answers each (a function of its arguments, or
// a value; a function may throw to refuse).
function controlsPage(answers = {}) {
  const doc = new FakeDocument().withIds('select#agent-model', 'select#agent-mode', 'p#agent-controls-error',
    'form#run-form', 'input#run-input', 'button#run-start', 'button#run-stop', 'span#run-state', 'pre#run-output');
  globalThis.document = doc;
  globalThis.requestAnimationFrame = () => {};
  const made = [];
  const held = [];
  page.calls = standInCalls(made, async (name, args) => {
    const answer = answers[name];
    if (answer === 'held') return new Promise((resolve) => held.push(resolve));
    return typeof answer === 'function' ? answer(args) : answer;
  });
  page.effortDefaults = new Map();
  page.projects = [{
    id: 'p1', name: 'app', path: '/w/app',
    agents: [{ id: 'a1', kind: 'claude', label: 'agent 1', model: 'opus', effort: 'high', permissionMode: 'default' }],
  }];
  const open = { projectId: 'p1', agentId: 'a1', models, runs: new Map(), runId: null };
  page.open = open;
  const draw = () => controls.drawControlsPart();
  return { doc, made, held, open, draw, el: (id) => doc.getElementById(id) };
}

const picked = (select) => select.childNodes.filter((o) => o.selected).map((o) => o.value);

// A person's pick in a menu, as a browser makes it.
function pick(select, value) {
  for (const option of select.childNodes) option.selected = option.value === value;
  select.value = value;
  select.dispatch('change');
}

test('a menu is built again only when its options change', () => {
  const s = controlsPage();
  s.draw();
  const model = s.el('agent-model');
  assert.deepEqual(model.childNodes.map((o) => o.value), ['opus|default', 'opus|high', 'sonnet|default']);
  assert.deepEqual(picked(model), ['opus|high']);
  assert.deepEqual(picked(s.el('agent-mode')), ['default']);
  const options = [...model.childNodes];
  s.doc.take();
  s.draw();
  const menusBuilt = () => s.doc.take().changes.filter((c) => c.what === 'replaceChildren' && c.target.tagName === 'SELECT')
    .map((c) => c.target.id);
  assert.deepEqual(menusBuilt(), [], 'nothing changed: no menu is built again');
  assert.deepEqual(model.childNodes, options);
  // the agent's stored model changes: the model menu follows, the mode menu stays
  page.projects[0].agents[0] = { ...page.projects[0].agents[0], model: 'sonnet', effort: 'default' };
  s.draw();
  assert.deepEqual(menusBuilt(), ['agent-model']);
  assert.deepEqual(picked(model), ['sonnet|default']);
});

test('a switch refused shows the stored choice again; one taken shows the answer', async () => {
  let refuse = true;
  const s = controlsPage({
    gui_set_model: (args) => {
      if (refuse) throw new Error('the agent is busy');
      return { ...page.projects[0].agents[0], model: args.model, effort: 'default' };
    },
  });
  controls.wire();
  s.draw();
  const model = s.el('agent-model');
  pick(model, 'sonnet|default');
  await settle();
  assert.deepEqual(s.made.map((c) => c.args), [{ projectId: 'p1', agentId: 'a1', model: 'sonnet', effort: 'default' }]);
  s.draw();
  assert.deepEqual(picked(model), ['opus|high'], 'the menu shows what the agent runs');
  assert.equal(s.el('agent-controls-error').textContent, 'the agent is busy');
  refuse = false;
  pick(model, 'sonnet|default');
  await settle();
  s.draw();
  assert.deepEqual(picked(model), ['sonnet|default']);
  assert.equal(s.el('agent-controls-error').hidden, true);
});

test('the run field starts its command, shows its state and output, and Stop cancels it', async () => {
  const s = controlsPage({ gui_run_command: 'held', gui_cancel_command: null });
  controls.wire();
  s.draw();
  assert.equal(s.el('run-stop').disabled, true);
  // a blank command starts nothing
  s.el('run-input').value = '  ';
  assert.ok(s.el('run-form').dispatch('submit'), 'the form is never sent as a page load');
  s.el('run-input').value = 'make test';
  s.el('run-form').dispatch('submit');
  s.draw();
  assert.equal(s.el('run-state').textContent, 'starting');
  assert.equal(s.el('run-start').disabled, true);
  assert.deepEqual(s.made, [{
    name: 'gui_run_command',
    args: { projectId: 'p1', agentId: 'a1', script: 'make test', shell: 'bash', anchor: 'run-field' },
  }]);
  s.held[0]({ runId: 'r1' });
  await settle();
  // another agent's run, and a run not started here, change nothing
  controls.onRunEvent('a2', { runId: 'r1', state: 'running', output: 'not this one' });
  controls.onRunEvent('a1', { runId: 'r0', state: 'running', output: 'nor this' });
  controls.onRunEvent('a1', { runId: 'r1', state: 'running', output: 'ok 1\n' });
  s.draw();
  assert.equal(s.el('run-state').textContent, 'running');
  assert.equal(s.el('run-output').textContent, 'ok 1\n');
  assert.equal(s.el('run-stop').disabled, false);
  s.el('run-stop').click();
  await settle();
  assert.deepEqual(s.made.at(-1), { name: 'gui_cancel_command', args: { agentId: 'a1', runId: 'r1' } });
  controls.onRunEvent('a1', { runId: 'r1', state: 'finished', cancelled: true, output: 'ok 1\n' });
  s.draw();
  assert.equal(s.el('run-state').textContent, 'cancelled');
  assert.equal(s.el('run-stop').disabled, true);
  assert.equal(s.el('run-start').disabled, false);
});
