// The open agent's controls under the conversation's head: its model and
// permission mode menus, and the run field with the state and output of the
// command it runs (agent_controls.js decides what each shows and sends).
import {
  applyRun, modeOptions, modelChange, modelOptions, runArgs, runStoppable, runWord, shownRun, withEffortDefaults,
  withMuseReview,
} from './agent_controls.js';
import { setText, showText } from './dom.js';
import { $, page, putProjects, redraw } from './page.js';
import { findAgent, withAgent } from './workspace.js';

// The parts this one calls, by name (agentSettings): app.js makes the part
// with them (controlsPart).
export function controlsPart(uses) {
  // Fills a select with `options` ({value, label, selected}) when they changed.
  function fillSelect(select, options) {
    const key = JSON.stringify(options);
    if (select.dataset.options === key) return;
    select.dataset.options = key;
    select.replaceChildren(...options.map((o) => {
      const el = document.createElement('option');
      el.value = o.value;
      el.textContent = o.label;
      el.selected = o.selected;
      el.disabled = Boolean(o.disabled);
      return el;
    }));
  }

  // The controls of the open agent, drawn with the conversation.
  function drawControlsPart() {
    const open = page.open;
    if (open) drawAgentControls(open, findAgent(page.projects, open.agentId));
  }

  function drawAgentControls(open, found) {
    const agent = found && found.agent;
    const id = open.agentId;
    const model = $('agent-model');
    const mode = $('agent-mode');
    fillSelect(model, agent ? withEffortDefaults(modelOptions(open.models, agent), page.effortDefaults) : []);
    fillSelect(mode, agent ? withMuseReview(modeOptions(agent.kind, agent.permissionMode), agent.kind, open.museReview) : []);
    model.disabled = !agent || page.calls.isWaiting(`model:${id}`);
    mode.disabled = !agent || page.calls.isWaiting(`mode:${id}`);
    const error = ['model', 'mode', 'models', 'run', 'run-stop'].map((k) => page.calls.error(`${k}:${id}`)).find(Boolean);
    showText($('agent-controls-error'), error || '');
    const run = shownRun(open.runs, open.runId);
    setText($('run-state'), page.calls.isWaiting(`run:${id}`) && !run ? 'starting' : runWord(run));
    $('run-stop').disabled = !runStoppable(run);
    $('run-start').disabled = page.calls.isWaiting(`run:${id}`) || runStoppable(run);
    showText($('run-output'), run && typeof run.output === 'string' ? run.output : '');
  }

  async function loadModels(open, kind) {
    const found = findAgent(page.projects, open.agentId);
    const hostId = found && found.agent.hostId;
    const got = await page.calls.run(`models:${open.agentId}`, 'gui_harness_models', hostId ? { kind, hostId } : { kind });
    if (got.ok && page.open === open) {
      open.models = got.value;
      redraw({ conversation: true });
    }
  }

  // A switch's answer is the agent's record as stored: the menus follow it.
  async function changeAgent(key, name, args) {
    const open = page.open;
    if (!open || !args) return;
    redraw({ conversation: true });
    const got = await page.calls.run(`${key}:${open.agentId}`, name, args);
    if (got.ok) putProjects(withAgent(page.projects, open.projectId, got.value), { drawn: null });
    if (!got.ok) $('agent-model').dataset.options = $('agent-mode').dataset.options = '';
    redraw({ conversation: true });
  }

  // The settings part's loads of an open agent, and the Muse permission state
  // its permission menu follows (a posture Muse committed is adopted first).
  async function openSettings(open, agent) {
    // what the engine announces may have changed since the last open
    uses.agentSettings.loadCapabilities().then(() => redraw({ conversation: true }));
    uses.agentSettings.opened(open, agent).then(() => redraw({ conversation: true }));
    if (!agent || agent.kind !== 'muse') return;
    const got = await page.calls.run(`muse-permission:${open.agentId}`, 'gui_muse_permission_state',
      { projectId: open.projectId, agentId: open.agentId });
    if (!got.ok || page.open !== open || !got.value) return;
    open.museReview = got.value;
    if (got.value.agent) putProjects(withAgent(page.projects, open.projectId, got.value.agent), { drawn: null });
    redraw({ conversation: true });
  }

  function onRunEvent(agentId, record) {
    const open = page.open;
    if (!open || open.agentId !== agentId) return;
    if (applyRun(open.runs, record)) redraw({ conversation: true });
  }

  async function startRun() {
    const open = page.open;
    if (!open) return;
    const args = runArgs(open.projectId, open.agentId, $('run-input').value);
    if (!args) return;
    open.runId = null;
    const got = await page.calls.run(`run:${open.agentId}`, 'gui_run_command', args);
    if (got.ok && got.value && typeof got.value.runId === 'string' && page.open === open) open.runId = got.value.runId;
    redraw({ conversation: true });
  }

  async function stopRun() {
    const open = page.open;
    if (!open || !open.runId) return;
    await page.calls.run(`run-stop:${open.agentId}`, 'gui_cancel_command', { agentId: open.agentId, runId: open.runId });
    redraw({ conversation: true });
  }

  function wireAgentControls() {
    $('agent-model').addEventListener('change', (e) => {
      const open = page.open;
      const found = open && findAgent(page.projects, open.agentId);
      if (!found) return;
      changeAgent('model', 'gui_set_model', modelChange(found.agent, e.target.value, open.projectId));
    });
    $('agent-mode').addEventListener('change', (e) => {
      const open = page.open;
      if (!open) return;
      changeAgent('mode', 'gui_set_permission_mode', { projectId: open.projectId, agentId: open.agentId, mode: e.target.value });
    });
    $('run-form').addEventListener('submit', (e) => {
      e.preventDefault();
      startRun();
    });
    $('run-stop').addEventListener('click', () => stopRun());
  }

  return { drawControlsPart, loadModels, onRunEvent, openSettings, wire: wireAgentControls };
}
