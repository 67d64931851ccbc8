// The open agent's controls in its header and below its composer: the model
// menu (each model with its effort levels, from gui_harness_models), the
// permission-mode menu, and the run field whose runs are told by the
// `gui:command:<agent>` events. Nothing here touches the DOM.

// The permission modes each harness offers, as the page names them.
const MODES = {
  claude: [['auto', 'Auto'], ['default', 'Manual'], ['acceptEdits', 'Accept edits'], ['bypassPermissions', 'Bypass permissions']],
  codex: [['ask', 'Ask for approval'], ['autoReview', 'Approve for me'], ['fullAccess', 'Full Access'], ['autonomous', 'Autonomous']],
  muse: [['readOnly', 'Read only'], ['askMe', 'Ask me'], ['auto', 'Auto'], ['unrestricted', 'Unrestricted']],
};

// The menu's value of a model and effort: "<model>|<effort>".
export function modelValue(model, effort) {
  return `${model}|${effort}`;
}

// The model menu: one option per model and effort level (the model's own
// "default" first), and the agent's current choice selected. A choice the
// list does not name is kept as an option of its own, so the menu never
// shows what the agent does not run.
export function modelOptions(list, agent) {
  const rows = list && Array.isArray(list.rows) ? list.rows : [];
  const options = [];
  for (const row of rows) {
    if (!row || typeof row.value !== 'string') continue;
    const label = row.label || row.value;
    options.push({ value: modelValue(row.value, 'default'), label: `${label} · default` });
    for (const effort of Array.isArray(row.efforts) ? row.efforts : []) {
      options.push({ value: modelValue(row.value, effort), label: `${label} · ${effort}` });
    }
  }
  const current = agent ? modelValue(agent.model || '', agent.effort || 'default') : null;
  if (current && !options.some((o) => o.value === current)) {
    options.unshift({ value: current, label: `${agent.model || '?'} · ${agent.effort || 'default'}` });
  }
  return options.map((o) => ({ ...o, selected: o.value === current }));
}

// The gui_set_model arguments of a menu value: only what changed is sent.
export function modelChange(agent, value, projectId) {
  const bar = typeof value === 'string' ? value.indexOf('|') : -1;
  if (bar <= 0) return null;
  const model = value.slice(0, bar);
  const effort = value.slice(bar + 1);
  const args = { projectId, agentId: agent.id };
  if (model !== agent.model) args.model = model;
  if (effort !== (agent.effort || 'default')) args.effort = effort;
  return 'model' in args || 'effort' in args ? args : null;
}

// The permission menu of an agent's harness, its mode selected.
export function modeOptions(kind, mode) {
  const rows = MODES[kind] || MODES.claude;
  const options = rows.map(([value, label]) => ({ value, label, selected: value === mode }));
  if (mode && !options.some((o) => o.selected)) options.unshift({ value: mode, label: mode, selected: true });
  return options;
}

// ---- runs ------------------------------------------------------------------------

// The runs of one agent by run id, with an event's record folded in: a newer
// record of the same run replaces the older one.
export function applyRun(runs, record) {
  if (!record || typeof record.runId !== 'string') return false;
  runs.set(record.runId, record);
  return true;
}

// The run the field shows: the newest one started from it (`runId`), else none.
export function shownRun(runs, runId) {
  return runId ? runs.get(runId) || null : null;
}

// The run's state word: "starting", "running", "waiting for input",
// "cancelled", "exit <code>", "failed: <note>".
export function runWord(record) {
  if (!record) return '';
  switch (record.state) {
    case 'starting': return 'starting';
    case 'running': return 'running';
    case 'needsInput': return 'waiting for input';
    case 'startFailed': return `failed: ${record.note || 'the run did not start'}`;
    case 'finished':
      if (record.cancelled) return 'cancelled';
      if (record.exitCode === null || record.exitCode === undefined) return record.note || 'ended';
      return `exit ${record.exitCode}`;
    default: return String(record.state);
  }
}

// Stop is offered while the run has not finished.
export function runStoppable(record) {
  return Boolean(record) && ['starting', 'running', 'needsInput'].includes(record.state);
}

// The gui_run_command arguments of a script typed in the field; null when blank.
export function runArgs(projectId, agentId, script, anchor = 'run-field') {
  if (typeof script !== 'string' || script.trim() === '') return null;
  return { projectId, agentId, script, shell: 'bash', anchor };
}
