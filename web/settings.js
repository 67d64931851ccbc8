// The Settings part: the defaults new agents take (`agent_defaults_get`,
// `agent_defaults_set`: the provider, each provider's model and effort, Muse's
// effort, the surface, resuming after a usage limit), and the provider
// programs' versions on this computer and each host (`claude_cli_status`,
// `local_claude_setup_status`) with Sync now (`claude_cli_sync`) and Sync all
// (`harness_cli_sync`).
//
// The first half is DOM-free (the record as shown, what a change sends, the
// trees); SettingsPart below draws it and wires it into the page.
import { RebuiltPart, inactive } from './dom.js';
import { agentKinds } from './payloads.js';
import { h } from './render.js';

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

const texts = (m) => (isObject(m) ? Object.fromEntries(Object.entries(m).filter(([, v]) => typeof v === 'string')) : {});

// Muse's effort words, as the defaults take them.
export const museEfforts = ['default', 'minimal', 'low', 'medium', 'high', 'xhigh', 'max'];

export const surfaces = [
  { value: 'gui', label: 'Conversation' },
  { value: 'terminal', label: 'Terminal' },
];

// The record `agent_defaults_get` answers, with every member the form shows.
export function defaultsOf(answer) {
  const a = isObject(answer) ? answer : {};
  return {
    ...a,
    model: typeof a.model === 'string' ? a.model : 'opus',
    effort: typeof a.effort === 'string' ? a.effort : 'default',
    uiMode: typeof a.uiMode === 'string' ? a.uiMode : 'gui',
    harness: typeof a.harness === 'string' ? a.harness : 'claude',
    museEffort: typeof a.museEffort === 'string' ? a.museEffort : 'default',
    defaultModels: texts(a.defaultModels),
    defaultEfforts: texts(a.defaultEfforts),
    autoResumeAtUsageLimit: a.autoResumeAtUsageLimit === true,
  };
}

// The provider's default model: its entry of "defaultModels", for Claude
// Code the record's "model"; null when none is set.
export function modelOf(d, kind) {
  if (d.defaultModels[kind]) return d.defaultModels[kind];
  return kind === 'claude' ? d.model : null;
}

// The provider's default effort: Muse's "museEffort", else the entry of its
// model in "defaultEfforts" (Claude Code: the record's "effort").
export function effortOf(d, kind) {
  if (kind === 'muse') return d.museEffort;
  const model = modelOf(d, kind);
  if (model && d.defaultEfforts[model]) return d.defaultEfforts[model];
  return kind === 'claude' ? d.effort : 'default';
}

// `agent_defaults_set`'s record for `field` (harness, uiMode, autoResume,
// model:<kind>, effort:<kind>) set to `value`, or null when nothing changes.
export function defaultsChange(d, field, value) {
  const next = { ...d, defaultModels: { ...d.defaultModels }, defaultEfforts: { ...d.defaultEfforts } };
  const [what, kind] = field.split(':');
  switch (what) {
    case 'harness':
      if (!agentKinds.some((k) => k.kind === value) || value === d.harness) return null;
      next.harness = value;
      break;
    case 'uiMode':
      if (!surfaces.some((s) => s.value === value) || value === d.uiMode) return null;
      next.uiMode = value;
      break;
    case 'autoResume':
      if (Boolean(value) === d.autoResumeAtUsageLimit) return null;
      next.autoResumeAtUsageLimit = Boolean(value);
      break;
    case 'model':
      if (typeof value !== 'string' || value === '' || value === modelOf(d, kind)) return null;
      next.defaultModels[kind] = value;
      if (kind === 'claude') next.model = value;
      break;
    case 'effort':
      if (typeof value !== 'string' || value === '' || value === effortOf(d, kind)) return null;
      if (kind === 'muse') {
        next.museEffort = value;
        break;
      }
      {
        const model = modelOf(d, kind);
        if (!model) return null;
        next.defaultEfforts[model] = value;
        if (kind === 'claude') next.effort = value;
      }
      break;
    default:
      return null;
  }
  return next;
}

// The call key of a field: its refusal shows beside it.
export const fieldKey = (field) => `settings-${field.replace(':', '-')}`;

// A refusal as the person reads it at the field.
export function refusalText(error) {
  return error === 'harnessInvalidValue' ? 'Not a value this provider takes.' : error;
}

function effortsOf(models, kind, model) {
  if (kind === 'muse') return museEfforts;
  const rows = models && Array.isArray(models.rows) ? models.rows : [];
  const row = rows.find((r) => isObject(r) && r.value === model);
  const listed = row && Array.isArray(row.efforts) ? row.efforts.filter((e) => typeof e === 'string') : [];
  return ['default', ...listed.filter((e) => e !== 'default')];
}

function modelChoices(models, current) {
  const rows = models && Array.isArray(models.rows) ? models.rows : [];
  const choices = rows.filter((r) => isObject(r) && typeof r.value === 'string')
    .map((r) => ({ value: r.value, label: r.label || r.value }));
  if (current && !choices.some((c) => c.value === current)) choices.unshift({ value: current, label: current });
  if (!current) choices.unshift({ value: '', label: 'the provider\'s own' });
  return choices;
}

function select(id, field, label, choices, current, view) {
  const key = fieldKey(field);
  const error = view.error(key);
  return [
    h('label', { for: id }, label),
    h('select', {
      id, 'data-field': field, 'aria-describedby': `${id}-error`, 'aria-busy': view.waiting(key) ? 'true' : 'false',
    }, choices.map((c) => h('option', { value: c.value, selected: c.value === current }, c.label))),
    h('p', { id: `${id}-error`, class: 'error', role: 'alert', hidden: !error }, error ? refusalText(error) : ''),
  ];
}

// The defaults' form. `view`: {waiting(key), error(key), models(kind)}.
export function renderDefaults(d, view) {
  if (!d) return h('p', { class: 'waiting', id: 'defaults-loading' }, 'Reading the defaults…');
  const rows = [
    h('div', { class: 'settings-row' }, ...select('defaults-harness', 'harness', 'Provider', agentKinds
      .map((k) => ({ value: k.kind, label: k.name })), d.harness, view)),
  ];
  for (const k of agentKinds) {
    const model = modelOf(d, k.kind);
    const effort = effortOf(d, k.kind);
    rows.push(h('div', { class: 'settings-row', 'data-provider': k.kind },
      ...select(`defaults-model-${k.kind}`, `model:${k.kind}`, `${k.name} model`, modelChoices(view.models(k.kind), model),
        model || '', view),
      ...select(`defaults-effort-${k.kind}`, `effort:${k.kind}`, k.kind === 'muse' ? 'Muse effort' : `${k.name} effort`,
        effortsOf(view.models(k.kind), k.kind, model).map((e) => ({ value: e, label: e })), effort, view)));
  }
  // Where this build has no terminal surface (the capabilities' terminalSurface
  // false) every new agent opens as a conversation: no choice is offered.
  if (view.terminalSurface === true) {
    rows.push(h('div', { class: 'settings-row' }, ...select('defaults-surface', 'uiMode', 'Opens as', surfaces, d.uiMode, view)));
  }
  const resumeKey = fieldKey('autoResume');
  const resumeError = view.error(resumeKey);
  rows.push(h('div', { class: 'settings-row' },
    h('label', { for: 'defaults-resume' },
      h('input', { type: 'checkbox', id: 'defaults-resume', 'data-field': 'autoResume', checked: d.autoResumeAtUsageLimit }),
      'Resume after a usage limit'),
    h('p', { id: 'defaults-resume-error', class: 'error', role: 'alert', hidden: !resumeError },
      resumeError ? refusalText(resumeError) : '')));
  return h('div', { id: 'defaults-form', class: 'defaults-form' }, rows);
}

// ---- the provider programs ---------------------------------------------------------------

const deviceWords = {
  current: 'up to date', behind: 'behind', ahead: 'ahead', updating: 'updating…', failed: 'failed',
  notInstalled: 'not installed', unreachable: 'unreachable',
};

export const syncKey = 'cli-sync';
export const syncAllKey = 'cli-sync-all';

// The answer of `claude_cli_sync`: false when a run was under way already.
export function syncNote(started) {
  return started === false ? 'A sync is already running.' : 'Sync started.';
}

// Claude Code's versions on this computer and each host. `status` is
// `claude_cli_status`'s answer (or the event's record), `setup`
// `local_claude_setup_status`'s; `view`: {waiting, error, note}.
export function renderPrograms(status, setup, view) {
  const s = isObject(status) ? status : {};
  const devices = Array.isArray(s.devices) ? s.devices.filter(isObject) : [];
  const target = typeof s.target === 'string' ? s.target : null;
  const lines = [];
  lines.push(h('p', { id: 'cli-target' }, target ? `Claude Code ${target} on every machine` : 'Claude Code: no version chosen yet'));
  if (setup === 'installTriggered') lines.push(h('p', { id: 'cli-setup', role: 'status' }, 'Claude Code is being installed on this computer.'));
  lines.push(h('ul', { id: 'cli-devices', class: 'cli-devices' }, devices.map((d) => h('li', {
    class: 'cli-device', 'data-device': String(d.id ?? ''), 'data-state': String(d.state ?? ''),
  },
  h('span', { class: 'cli-device-label' }, String(d.label || d.id || '')),
  ' ',
  h('span', { class: 'cli-device-version' }, typeof d.version === 'string' ? d.version : '–'),
  ' ',
  h('span', { class: 'cli-device-state' }, deviceWords[d.state] || String(d.state ?? '')),
  typeof d.error === 'string' && d.error ? h('span', { class: 'error' }, ` ${d.error}`) : null))));
  const syncing = s.syncing === true;
  const button = (id, key, action, label, busy) => {
    const waiting = view.waiting(key) || busy;
    return h('button', {
      type: 'button', id, 'data-action': action, 'aria-disabled': waiting ? 'true' : 'false',
    }, waiting ? 'Syncing…' : label);
  };
  lines.push(h('div', { class: 'settings-row' },
    button('cli-sync', syncKey, 'cli-sync', 'Sync now', syncing),
    button('cli-sync-all', syncAllKey, 'cli-sync-all', 'Sync all', false)));
  const error = view.error(syncKey) || view.error(syncAllKey);
  lines.push(h('p', { id: 'cli-sync-error', class: 'error', role: 'alert', hidden: !error }, error || ''));
  lines.push(h('p', { id: 'cli-sync-note', role: 'status', hidden: !view.note }, view.note || ''));
  return h('div', { id: 'cli-programs' }, lines);
}

// ---- the part in the page ---------------------------------------------------------------

// `deps`: {calls, redraw(), changed(defaults)}; `within`: the element the
// part draws into.
export class SettingsPart {
  constructor(within, deps) {
    this.el = within;
    this.deps = deps;
    this.defaults = null;
    this.models = new Map();  // provider -> gui_harness_models' answer
    this.cli = null;
    this.setup = null;
    this.note = null;
    this.part = new RebuiltPart(within);
    within.addEventListener('change', (e) => this.changed(e.target));
    within.addEventListener('click', (e) => {
      const button = e.target.closest && e.target.closest('button[data-action]');
      if (!button || inactive(button)) return;
      if (button.dataset.action === 'cli-sync') this.sync();
      else if (button.dataset.action === 'cli-sync-all') this.syncAll();
    });
  }

  async load() {
    const calls = this.deps.calls;
    const [got, cli, setup] = await Promise.all([
      calls.run('settings', 'agent_defaults_get', {}),
      calls.run('cli-status', 'claude_cli_status', {}),
      calls.run('cli-setup', 'local_claude_setup_status', {}),
      ...agentKinds.map(async (k) => {
        const models = await calls.run(`settings-models-${k.kind}`, 'gui_harness_models', { kind: k.kind });
        if (models.ok) this.models.set(k.kind, models.value);
      }),
    ]);
    if (got.ok) this.defaults = defaultsOf(got.value);
    if (cli.ok) this.cli = cli.value;
    if (setup.ok) this.setup = setup.value;
    if (got.ok) this.deps.changed(this.defaults);
    this.deps.redraw();
  }

  // The record `agents:cli-status` carries for a provider's programs.
  cliEvent(payload) {
    if (!isObject(payload) || (payload.harness && payload.harness !== 'claude')) return;
    this.cli = payload;
    this.deps.redraw();
  }

  async changed(target) {
    const field = target && target.dataset ? target.dataset.field : null;
    if (!field || !this.defaults) return;
    const value = target.type === 'checkbox' ? target.checked : target.value;
    const next = defaultsChange(this.defaults, field, value);
    if (!next) return;
    const key = fieldKey(field);
    const got = await this.deps.calls.run(key, 'agent_defaults_set', { defaults: next });
    if (got.ok) {
      this.defaults = next;
      this.deps.changed(next);
      // the stored record: the command merges what it was sent
      const again = await this.deps.calls.run('settings', 'agent_defaults_get', {});
      if (again.ok) this.defaults = defaultsOf(again.value);
    }
    this.part.forget();  // a refused pick goes back to the stored value
    this.deps.redraw();
  }

  async sync() {
    const got = await this.deps.calls.run(syncKey, 'claude_cli_sync', {});
    if (got.ok) this.note = syncNote(got.value);
    await this.reloadStatus();
  }

  async syncAll() {
    const got = await this.deps.calls.run(syncAllKey, 'harness_cli_sync', {});
    if (got.ok) this.note = 'Every provider\'s programs are being brought up to date.';
    await this.reloadStatus();
  }

  async reloadStatus() {
    const cli = await this.deps.calls.run('cli-status', 'claude_cli_status', {});
    if (cli.ok) this.cli = cli.value;
    this.deps.redraw();
  }

  draw() {
    const calls = this.deps.calls;
    const view = {
      waiting: (k) => calls.isWaiting(k), error: (k) => calls.error(k), models: (kind) => this.models.get(kind),
      note: this.note, terminalSurface: this.deps.capabilities?.()?.terminalSurface === true,
    };
    const tree = h('div', {}, renderDefaults(this.defaults, view),
      h('h3', {}, 'Provider programs'), renderPrograms(this.cli, this.setup, view));
    this.part.draw(tree);
  }
}
