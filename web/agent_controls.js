// The open agent's controls in its header and below its composer: the model
// menu (each model with its effort levels, from gui_harness_models), the
// permission-mode menu, and the run field whose runs are told by the
// `gui:command:<agent>` events. Nothing here touches the DOM.
import { agentKinds } from './payloads.js';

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

// ---- provider, place and surface ------------------------------------------------

// The words a refusal of these controls shows, by its code; any other text
// shows as it came.
const REFUSALS = {
  notAGuiAgent: 'Only an agent shown as a conversation can do that.',
  bareIsLocalOnly: 'A bare agent runs on this computer only.',
  bareIsGuiOnly: 'A bare agent is shown as a conversation only.',
  threadTargetLocked: 'This agent stays where it runs.',
  moveLosesWork: 'Not moved: its clone holds work that moving it would lose.',
  remoteHostNotReady: 'The host is not ready yet.',
  tuiStillRunning: 'The agent\'s terminal session still runs: end it first.',
  agentOwnedElsewhere: 'Another Vantory runs this agent.',
  ownershipUnavailable: 'Who runs this agent cannot be told right now.',
  harnessLoginRequired: 'Sign in to the provider where this agent runs.',
  harnessNotInstalled: 'The provider is not installed where this agent runs.',
  noChild: 'The agent is not running: open it first.',
  museSettingsRemote: 'The Muse settings of an agent on a host are not shown here.',
  codexConfigUnsupported: 'This Codex has no settings to show.',
  harnessInvalidValue: 'That value is not taken.',
};

// The code of a refusal: "agentOwnedElsewhere:<holder>" names the holder
// after the code (the text of its owner file); a launch refused for the
// provider's program says so in words with the code at the end ("Muse is
// not signed in on this computer. (harnessLoginRequired)").
const owned = 'agentOwnedElsewhere:';
const wordedCode = / \((harnessLoginRequired|harnessNotInstalled)\)$/;

export function refusalCode(error) {
  if (typeof error !== 'string') return null;
  if (error.startsWith(owned)) return 'agentOwnedElsewhere';
  const worded = wordedCode.exec(error);
  return worded ? worded[1] : error;
}

export function refusalText(error) {
  if (typeof error !== 'string' || error === '') return null;
  if (error.startsWith(owned)) {
    const holder = error.slice(owned.length).trim();
    const words = REFUSALS.agentOwnedElsewhere;
    return holder ? `${words.replace(/\.$/, '')} (held by ${holder}).` : words;
  }
  // a worded refusal is shown in its own words
  return REFUSALS[error] || error;
}


// The Provider menu: the agent's own provider, and each other one that
// gui_capabilities reports installed and ready.
export function providerOptions(capabilities, kind) {
  const current = kind || 'claude';
  const harnesses = capabilities && Array.isArray(capabilities.harnesses) ? capabilities.harnesses : [];
  const ready = (k) => harnesses.some((h) => h && h.kind === k && h.installed === true && h.daemonReady === true);
  return agentKinds.filter((k) => k.kind === current || ready(k.kind))
    .map((k) => ({ value: k.kind, label: k.name, selected: k.kind === current }));
}

// gui_set_harness's arguments for a pick; null when it is the agent's own.
export function harnessChange(agent, kind) {
  if (!agent || !kind || kind === (agent.kind || 'claude')) return null;
  return { agentId: agent.id, kind };
}

// The Runs on menu: this computer, then the workspace's hosts; a host the
// list no longer holds stays shown while the agent is there.
export function targetOptions(hosts, hostId) {
  const list = Array.isArray(hosts) ? hosts : [];
  const options = [{ value: '', label: 'this computer', selected: !hostId }];
  for (const x of list) options.push({ value: x.id, label: x.label || x.id, selected: x.id === hostId });
  if (hostId && !list.some((x) => x.id === hostId)) options.push({ value: hostId, label: hostId, selected: true });
  return options;
}

// gui_set_target's arguments for a pick ('' is this computer); null when
// the agent is there already.
export function targetChange(agent, projectId, value) {
  if (!agent) return null;
  const to = value || null;
  if (to === (agent.hostId || null)) return null;
  return to ? { projectId, agentId: agent.id, hostId: to } : { projectId, agentId: agent.id };
}

// The name of a place in the Runs on menu (null: this computer).
export function placeName(hosts, hostId) {
  if (!hostId) return 'this computer';
  const host = (Array.isArray(hosts) ? hosts : []).find((x) => x && x.id === hostId);
  return host && host.label ? host.label : hostId;
}

// Show as terminal is offered where the surface exists, for a conversation agent.
export function offersTerminal(capabilities, agent) {
  return Boolean(capabilities && capabilities.terminalSurface === true && agent && agent.uiMode !== 'terminal');
}

// What a take-over ended in, in words.
export function takeText(answer) {
  const outcome = answer && typeof answer.outcome === 'string' ? answer.outcome : null;
  const peer = answer && typeof answer.peerTitle === 'string' ? answer.peerTitle : 'the other Vantory';
  switch (outcome) {
    case 'taken': return 'Taken over: the agent runs here now.';
    case 'peerBusy': return `${peer} is busy with it${answer.reason ? ` (${answer.reason})` : ''}: try again once it is idle.`;
    case 'peerUnreachable': return `${peer} could not be reached.`;
    case 'timeout': return `${peer} did not answer in time.`;
    case 'sharedEngine': return `${peer} and this one share the engine: there is nothing to take over.`;
    default: return outcome ? String(outcome) : 'The take-over gave no answer.';
  }
}

// ---- effort defaults and the Muse permission state -----------------------------

// The effort defaults' flat table ({"<model>":"<level>"}) as a Map; anything
// else is empty.
export function effortDefaults(payload) {
  const out = new Map();
  if (!payload || typeof payload !== 'object' || Array.isArray(payload)) return out;
  for (const [model, level] of Object.entries(payload)) if (typeof level === 'string') out.set(model, level);
  return out;
}

// The model menu with each model's recommended effort named on its default.
export function withEffortDefaults(options, defaults) {
  if (!defaults || defaults.size === 0) return options;
  return options.map((o) => {
    const bar = o.value.indexOf('|');
    const level = defaults.get(o.value.slice(0, bar));
    return level && o.value.slice(bar + 1) === 'default' ? { ...o, label: `${o.label} (${level})` } : o;
  });
}

// The permission menu of a Muse agent where its Muse can review for it or
// not: without review, "auto" is shown but not offered.
export function withMuseReview(options, kind, state) {
  if (kind !== 'muse' || !state || state.autoReview !== false) return options;
  return options.map((o) => (o.value === 'auto' && !o.selected ? { ...o, disabled: true, label: `${o.label} (no review here)` } : o));
}

// ---- sign-in where the agent runs ---------------------------------------------

// The commands of an agent's own sign-in, by its provider: begin (with the
// project), the code typed (Claude Code and Muse), cancel.
const SIGN_IN = {
  claude: { begin: 'claude_login_begin', submit: 'claude_login_submit', cancel: 'claude_login_cancel' },
  codex: { begin: 'codex_login_begin', submit: null, cancel: 'codex_login_cancel' },
  muse: { begin: 'muse_login_begin', submit: 'muse_login_submit', cancel: 'muse_login_cancel' },
};
const signInOf = (kind) => SIGN_IN[kind] || SIGN_IN.claude;

export function signInBegin(kind, projectId, agentId) {
  return { command: signInOf(kind).begin, args: { projectId, agentId } };
}
export function signInSubmit(kind, agentId, code) {
  const text = String(code || '').trim();
  const command = signInOf(kind).submit;
  if (!text || !command) return null;
  return { command, args: { agentId, code: text } };
}
export function signInCancel(kind, agentId) {
  return { command: signInOf(kind).cancel, args: { agentId } };
}

// "sign-in expires in …" from gui_login_expiry's answer; null for none.
export function expiryText(answer) {
  if (!answer || typeof answer !== 'object' || typeof answer.daysLeft !== 'number') return null;
  const days = answer.daysLeft;
  return `Claude Code's sign-in expires in ${days} ${days === 1 ? 'day' : 'days'}.`;
}

// ---- the Codex and Muse settings ----------------------------------------------

// The Muse keys the panel shows.
export const museKeys = ['model', 'reasoning_effort', 'tools.web_search.mode', 'tools.web_fetch.enabled'];

// A Muse value typed in a field: blank unsets it, true/false and numbers are
// themselves, anything else a text.
export function museValue(text) {
  const t = String(text ?? '').trim();
  if (t === '') return null;
  if (t === 'true') return true;
  if (t === 'false') return false;
  if (/^-?\d+(\.\d+)?$/.test(t)) return Number(t);
  return t;
}

// The settings panel an agent gets: its provider's.
export function settingsPanel(kind) {
  if (kind === 'codex') return 'codex';
  if (kind === 'muse') return 'muse';
  return 'claude';
}
