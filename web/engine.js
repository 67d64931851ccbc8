// The engine's details, opened from its badge: how it runs and who keeps it
// alive (`gui_engine_status`: state, keeper, build), and while an update of it
// waits (`gui_corrald_update`, the event `corrald:update`) what blocks it, with
// Update now (`gui_corrald_update_now`).
//
// The first half is DOM-free; EnginePart below draws it and wires it.
import { RebuiltPart, inactive } from './dom.js';
import { h } from './render.js';

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

const stateWords = { running: 'running', starting: 'starting', down: 'not running' };
const keeperWords = {
  launchd: 'kept by launchd', tmux: 'kept by its tmux keeper', app: 'kept by the application',
  task: 'kept by a scheduled task', unsupported: 'no keeper on this system',
};
const workWords = { turn: 'a turn', workflow: 'a workflow', subagent: 'a subagent', shell: 'a shell command' };
const unknownWords = {
  connecting: 'the engine is connecting', unavailable: 'the engine is unavailable',
  foreignDaemon: 'another program answers on the engine\'s port', cannotVerify: 'the engine\'s build cannot be verified',
};
const manualWords = {
  legacyDaemon: 'the running engine is too old to be updated in place',
  versionSkew: 'the running engine speaks another protocol',
  gaveUp: 'the update gave up',
};

export const updateNowKey = 'engine-update-now';

// The lines of `gui_engine_status`'s answer.
export function engineLines(status) {
  if (!isObject(status)) return [];
  const lines = [`Engine ${stateWords[status.state] || String(status.state ?? '')}, ${keeperWords[status.keeper] || String(status.keeper ?? '')}`];
  if (typeof status.keeperMode === 'string') lines.push(`Keeper mode: ${status.keeperMode}`);
  if (typeof status.fallbackReason === 'string') lines.push(`Fell back to this keeper: ${status.fallbackReason}`);
  if (status.build !== undefined && status.build !== null) lines.push(`Build ${status.build}`);
  if (typeof status.engineIdShort === 'string') lines.push(`Engine ${status.engineIdShort}`);
  return lines;
}

function blockerText(b, label) {
  return `${label(b.agentId)}: ${workWords[b.work] || String(b.work ?? '')}`;
}

// An update's state as shown: {text, blockers: [text], canUpdate} or null
// when there is nothing to say (up to date). `label(id)` names an agent.
export function updateView(update, label = (id) => id) {
  if (!isObject(update)) return null;
  const blockers = (Array.isArray(update.blockers) ? update.blockers : []).filter(isObject).map((b) => blockerText(b, label));
  switch (update.kind) {
    case 'waiting': {
      const progress = Number.isInteger(update.moved) && Number.isInteger(update.total) ? ` (${update.moved} of ${update.total})` : '';
      return { text: `An engine update waits for the agents' work${progress}`, blockers, canUpdate: true };
    }
    case 'stopping':
      return { text: `Updating: waiting for ${update.remaining} agent${update.remaining === 1 ? '' : 's'} to stop`, blockers, canUpdate: false };
    case 'updated':
      return { text: update.commit ? `The engine was updated to ${update.commit}` : 'The engine was updated', blockers, canUpdate: false };
    case 'manual':
      return { text: `The engine needs a manual update: ${manualWords[update.reason] || String(update.reason ?? '')}`, blockers, canUpdate: false };
    case 'unknown':
      return { text: `Whether the engine is up to date is not known: ${unknownWords[update.reason] || String(update.reason ?? '')}`, blockers, canUpdate: false };
    default:
      return null;
  }
}

// The details' tree. `view`: {waiting(key), error(key), label(id)}.
export function renderEngine(status, update, view) {
  const shown = updateView(update, view.label);
  const waiting = view.waiting(updateNowKey);
  const error = view.error(updateNowKey) || view.error('engine-status');
  return h('div', { id: 'engine-details-body' },
    h('ul', { id: 'engine-lines', class: 'engine-lines' }, engineLines(status).map((l) => h('li', {}, l))),
    shown ? h('p', { id: 'engine-update', role: 'status' }, shown.text) : null,
    shown && shown.blockers.length > 0
      ? h('ul', { id: 'engine-blockers', 'aria-label': 'What the update waits for' }, shown.blockers.map((b) => h('li', {}, b)))
      : null,
    shown && shown.canUpdate
      ? h('button', { type: 'button', id: 'engine-update-now', 'data-action': 'engine-update-now', 'aria-disabled': waiting ? 'true' : 'false' },
        waiting ? 'Updating…' : 'Update now')
      : null,
    h('p', { id: 'engine-details-error', class: 'error', role: 'alert', hidden: !error }, error || ''));
}

// `deps`: {calls, label(id)}; `within`: the details' element (hidden until
// the badge is clicked).
export class EnginePart {
  constructor(within, deps) {
    this.el = within;
    this.deps = deps;
    this.status = null;
    this.update = null;
    this.part = new RebuiltPart(within);
    within.addEventListener('click', (e) => {
      const button = e.target.closest && e.target.closest('button[data-action="engine-update-now"]');
      if (button && !inactive(button)) this.updateNow();
    });
  }

  get shown() {
    return !this.el.hidden;
  }

  async toggle() {
    this.el.hidden = !this.el.hidden;
    if (this.shown) await this.load();
  }

  async load() {
    const calls = this.deps.calls;
    const [status, update] = await Promise.all([
      calls.run('engine-status', 'gui_engine_status', {}),
      calls.run('engine-update', 'gui_corrald_update', {}),
    ]);
    if (status.ok) this.status = status.value;
    if (update.ok) this.update = update.value;
    this.draw();
  }

  updateEvent(payload) {
    this.update = payload;
    this.draw();
  }

  async updateNow() {
    await this.deps.calls.run(updateNowKey, 'gui_corrald_update_now', {});
    await this.load();
  }

  draw() {
    if (!this.shown) return;
    const calls = this.deps.calls;
    const tree = renderEngine(this.status, this.update,
      { waiting: (k) => calls.isWaiting(k), error: (k) => calls.error(k), label: this.deps.label });
    this.part.draw(tree);
  }
}
