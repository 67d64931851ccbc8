// The shell dock under an agent's view: a shell in the agent's clone, on the
// machine where the agent runs (gui_open_shell), warmed when the agent opens
// (gui_prewarm_shell) and brought back after the application restarted
// (gui_reattach_shell); and the agent's command runs, a run waiting for input
// shown in the shell (gui_show_command), a finished one dismissed
// (gui_ack_command). The shell is the raw terminal session
// "gui-shell:<agent>", typed into and subscribed like the agent's terminal.
// The logic (ShellLink, the run rows, the words of a refusal) is DOM-free;
// ShellDock draws it.
import { patchChildren, setText } from './dom.js';
import { h, keyed } from './render.js';
import { runWord } from './agent_controls.js';
import { ClipboardWriter, TerminalLink, copiesToClipboard, ptyEvents, sizeOf } from './terminal.js';

// The key of an agent's shell session, its events' suffix.
export function shellKey(agentId) {
  return `gui-shell:${agentId}`;
}

// What the dock says of a refusal of its commands.
export function shellRefusal(error) {
  const text = typeof error === 'string' ? error : String(error ?? '');
  const [code, ...rest] = text.split(':');
  const detail = rest.join(':').trim();
  switch (code) {
    case 'agentOwnedElsewhere':
      return detail ? `Another window has this agent (${detail}).` : 'Another window has this agent.';
    case 'ownershipUnavailable': return 'Whether this window may use the agent cannot be checked now; try again.';
    case 'remoteHostNotReady': return 'The agent\'s host is not ready yet.';
    case 'runNotFound': return 'That run is no longer known.';
    case 'runFinished': return 'That run has finished.';
    case 'runStarting': return 'That run is still starting.';
    case 'shellEnded': return 'The shell has ended.';
    case 'hostUnreachable': return 'The agent\'s host cannot be reached.';
    default: return text || 'The command failed.';
  }
}

// How a ShellLink attaches: a new or live shell, one that must exist (after
// a restart), or a run's window brought into view.
export const Attach = Object.freeze({ open: 'open', reattach: 'reattach', show: 'show' });

// The agent's shell session. Its pty commands take the session key where the
// agent's terminal takes the agent id; closing unsubscribes only (the shell
// keeps running, its output held for the next subscriber).
export class ShellLink extends TerminalLink {
  constructor(projectId, agentId, run, screen, changed = () => {}, sleep = undefined) {
    super(shellKey(agentId), run, screen, changed, sleep);
    this.projectId = projectId;
    this.owner = agentId;
    this.known = false;  // a session was attached through this link before
  }

  // Attaches (`how`, with the run's id for Attach.show), then subscribes; a
  // session attached before and still alive is only subscribed again.
  async open(size, how = Attach.open, runId = null) {
    if (!['idle', 'hidden', 'ended', 'refused'].includes(this.state)) return;
    this.size = sizeOf(size) || this.size || { rows: 24, cols: 80 };
    this.set({ state: 'attaching', status: 'Opening the shell…', error: null });
    const live = this.known && how !== Attach.show && (await this.alive());
    if (!live && !(await this.attachBy(how, runId))) return;
    if (this.state === 'closed' || this.state === 'hidden') return;
    const got = await this.run('subscribe_pty', { agentId: this.agentId });
    if (got.ok) this.subscribed = true;
    if (this.state === 'closed' || this.state === 'hidden') {
      await this.unsubscribe();
      return;
    }
    if (!got.ok) this.set({ error: got.error });
    this.afterAttach();
  }

  async alive() {
    const got = await this.run('pty_is_alive', { sessionKey: this.agentId });
    return got.ok && got.value === true;
  }

  async attachBy(how, runId) {
    const { rows, cols } = this.size;
    const ids = { projectId: this.projectId, agentId: this.owner };
    this.attaching = true;
    const got = how === Attach.show
      ? await this.run('gui_show_command', { ...ids, runId, rows, cols })
      : await this.run(how === Attach.reattach ? 'gui_reattach_shell' : 'gui_open_shell', { ...ids, rows, cols });
    this.attaching = false;
    if (this.state === 'closed' || this.state === 'hidden') return false;
    if (!got.ok) {
      this.set({ state: 'refused', status: '', error: shellRefusal(got.error) });
      return false;
    }
    this.known = true;
    this.sent = { rows, cols };
    return true;
  }

  // A run brought into view in the shell that shows already: only its
  // window is selected (and the shell opened, should it have ended).
  async show(runId) {
    if (this.state !== 'attached') return this.open(this.size, Attach.show, runId);
    const { rows, cols } = this.size;
    const got = await this.run('gui_show_command', { projectId: this.projectId, agentId: this.owner, runId, rows, cols });
    if (!got.ok) this.set({ error: shellRefusal(got.error) });
    return undefined;
  }

  // The dock is hidden: output unsubscribed, the shell left running.
  async hide() {
    if (!['attached', 'attaching', 'ended'].includes(this.state)) return;
    this.pending = '';
    this.set({ state: 'hidden', status: '' });
    await this.unsubscribe();
  }

  async close() {
    if (this.closed) return;
    this.pending = '';
    this.set({ state: 'closed', status: '' });
    await this.unsubscribe();
  }
}

// An agent's runs as the dock lists them: newest first where the records
// tell (none carries a time, so the order they were first heard in, newest
// first); a failed start is not listed.
export class Runs {
  constructor() {
    this.byId = new Map();
    this.seen = 0;
  }

  apply(record) {
    if (!record || typeof record.runId !== 'string') return false;
    if (record.state === 'startFailed') return this.byId.delete(record.runId);
    const was = this.byId.get(record.runId);
    this.byId.set(record.runId, { record, order: was ? was.order : (this.seen += 1) });
    return true;
  }

  // gui_list_commands' answer: the registry's runs replace those known.
  replace(records) {
    if (!Array.isArray(records)) return;
    const kept = new Map();
    for (const record of records) {
      if (!record || typeof record.runId !== 'string' || record.state === 'startFailed') continue;
      const was = this.byId.get(record.runId);
      kept.set(record.runId, { record, order: was ? was.order : (this.seen += 1) });
    }
    this.byId = kept;
  }

  drop(runId) {
    return this.byId.delete(runId);
  }

  list() {
    return [...this.byId.values()].sort((a, b) => b.order - a.order).map((e) => e.record);
  }
}

function firstLine(script) {
  const line = String(script ?? '').split('\n').find((l) => l.trim() !== '') || '';
  return line.length > 80 ? `${line.slice(0, 79)}…` : line;
}

// The rows of the runs: the script's first line, its state word, Show for a
// run that waits for input, Dismiss for a finished one; `calls` gives each
// row's waiting and refusal (key "shell-run:<runId>"); a Show waits while
// the dock's own call is out (`dockKey`).
export function runRows(records, calls, dockKey = null) {
  return records.map((r) => {
    const key = `shell-run:${r.runId}`;
    const waiting = calls.isWaiting(key) || (dockKey !== null && calls.isWaiting(dockKey));
    const error = calls.error(key);
    const button = (action, label) => h('button', {
      type: 'button', class: action, 'data-action': `shell-${action}`, 'data-run': r.runId,
      'aria-disabled': waiting ? 'true' : null,
    }, label);
    return keyed(r.runId, h('li', { id: `shell-run-${r.runId}`, class: 'shell-run', 'data-state': r.state },
      h('code', { class: 'shell-run-script' }, firstLine(r.script)),
      h('span', { class: 'shell-run-state' }, runWord(r)),
      r.state === 'needsInput' ? button('show', 'Show') : null,
      r.state === 'finished' ? button('dismiss', 'Dismiss') : null,
      error ? h('span', { class: 'error', role: 'alert' }, shellRefusal(error)) : null));
  });
}

// The agents whose shell was showing, kept across the application's
// restarts (localStorage), so that opening such an agent brings its shell
// back.
const shownKey = 'vantory.shell-docks';

function readShown(storage) {
  try {
    const got = JSON.parse(storage?.getItem(shownKey) || '[]');
    return new Set(Array.isArray(got) ? got.filter((x) => typeof x === 'string') : []);
  } catch {
    return new Set();
  }
}

// ---- drawing -------------------------------------------------------------------

// The dock of the open agent: its Shell button, its runs and its screen.
// `deps`: calls (web/calls.js), listen(event, fn), makeScreen() ({screen,
// fit}: an xterm.js screen and its fit add-on), redraw(), storage.
export class ShellDock {
  constructor(root, deps) {
    this.root = root;
    this.deps = deps;
    this.current = null;        // {projectId, agentId}
    this.docks = new Map();     // agentId -> {link, screen, fit, host, open}
    this.listened = new Set();  // agents whose events are listened to
    this.runsByAgent = new Map();  // agentId -> Runs
    this.drawnRuns = [];
    this.shown = readShown(deps.storage);
    this.els = {
      toggle: root.querySelector('#shell-toggle'),
      status: root.querySelector('#shell-status'),
      error: root.querySelector('#shell-error'),
      runs: root.querySelector('#shell-runs'),
      screens: root.querySelector('#shell-screens'),
    };
    this.els.toggle.addEventListener('click', () => this.toggle());
    this.els.runs.addEventListener('click', (e) => {
      const button = e.target.closest?.('button[data-run]');
      if (!button || button.getAttribute('aria-disabled') === 'true') return;
      if (button.dataset.action === 'shell-show') this.showRun(button.dataset.run);
      if (button.dataset.action === 'shell-dismiss') this.dismissRun(button.dataset.run);
    });
    new ResizeObserver(() => this.fit()).observe(this.els.screens);
  }

  dock(agentId) {
    return this.current && this.current.agentId === agentId ? this.docks.get(agentId) : null;
  }

  run(agentId) {
    return (name, args) => this.deps.calls.run(`shell:${agentId}`, name, args);
  }

  remember(agentId, open) {
    if (open) this.shown.add(agentId);
    else this.shown.delete(agentId);
    try {
      this.deps.storage?.setItem(shownKey, JSON.stringify([...this.shown]));
    } catch {
      // a page without storage forgets the docks at its end
    }
  }

  // The agent's view opened: its shell warmed, its runs listed, and its dock
  // brought back when it was showing before the application restarted.
  async agentOpened(projectId, agentId) {
    this.current = { projectId, agentId };
    this.deps.calls.run(`shell-prewarm:${agentId}`, 'gui_prewarm_shell', { projectId, agentId });
    await this.listenTo(agentId);
    this.loadRuns(agentId);
    const d = this.docks.get(agentId);
    if (d && d.open) this.attach(d, Attach.open);
    else if (!d && this.shown.has(agentId)) this.openDock(Attach.reattach);
    this.deps.redraw();
  }

  // The agent's view closed: its dock's output unsubscribed, the shell kept.
  async agentClosed(agentId) {
    if (!this.current || this.current.agentId !== agentId) return;
    this.current = null;
    const d = this.docks.get(agentId);
    if (d) await d.link.hide();
    this.deps.redraw();
  }

  // The agent was removed: its dock goes with it.
  async forget(agentId) {
    const d = this.docks.get(agentId);
    if (this.current && this.current.agentId === agentId) this.current = null;
    this.docks.delete(agentId);
    this.remember(agentId, false);
    if (!d) return;
    d.screen.dispose();
    d.host.remove();
    await d.link.close();
  }

  async listenTo(agentId) {
    if (this.listened.has(agentId)) return;
    this.listened.add(agentId);
    const events = ptyEvents(shellKey(agentId));
    const to = (fn) => (payload) => {
      const d = this.docks.get(agentId);
      if (d) fn(d.link, payload);
    };
    await Promise.all([
      this.deps.listen(`gui:command:${agentId}`, (record) => this.runEvent(agentId, record)),
      this.deps.listen(events.data, to((link, payload) => link.data(payload))),
      this.deps.listen(events.exit, to((link, payload) => link.exited(payload))),
    ]);
  }

  runsOf(agentId) {
    if (!this.runsByAgent.has(agentId)) this.runsByAgent.set(agentId, new Runs());
    return this.runsByAgent.get(agentId);
  }

  runEvent(agentId, record) {
    if (this.runsOf(agentId).apply(record) && this.current && this.current.agentId === agentId) this.deps.redraw();
  }

  async loadRuns(agentId) {
    const got = await this.deps.calls.run(`shell-runs:${agentId}`, 'gui_list_commands', { agentId });
    if (got.ok) this.runsOf(agentId).replace(got.value);
    this.deps.redraw();
  }

  // The dock's screen for the open agent, made once and kept while the page
  // lives, so that a dock shown again keeps what it showed.
  make(projectId, agentId) {
    let d = this.docks.get(agentId);
    if (d) return d;
    const host = document.createElement('div');
    host.className = 'shell-screen';
    host.dataset.agent = agentId;
    this.els.screens.appendChild(host);
    const { screen, fit } = this.deps.makeScreen();
    const link = new ShellLink(projectId, agentId, this.run(agentId), screen, () => this.deps.redraw());
    d = { link, screen, fit, host, open: false };
    this.docks.set(agentId, d);
    screen.open(host);
    screen.onData((data) => link.input(data));
    screen.onResize((size) => link.resized(size));
    // the same copy road as the agent's terminal
    d.clipboard = new ClipboardWriter((name, args) => this.deps.calls.run(`shell:clipboard:${agentId}`, name, args));
    copiesToClipboard(screen, d.clipboard);
    return d;
  }

  fit() {
    const d = this.current && this.docks.get(this.current.agentId);
    if (!d || !d.open) return;
    try {
      d.fit.fit();
    } catch {
      // a hidden box has no size to fit
    }
  }

  async attach(d, how, runId = null) {
    d.open = true;
    this.deps.redraw();
    d.host.hidden = false;
    this.fit();
    await d.link.open(sizeOf({ rows: d.screen.rows, cols: d.screen.cols }), how, runId);
    if (d.link.state === 'attached') d.screen.focus();
  }

  async openDock(how = Attach.open) {
    const cur = this.current;
    if (!cur) return;
    const d = this.make(cur.projectId, cur.agentId);
    this.remember(cur.agentId, true);
    await this.attach(d, how);
    // a shell that ended while the application was away is not built anew unasked
    if (how === Attach.reattach && d.link.state === 'refused') {
      d.open = false;
      this.remember(cur.agentId, false);
      this.deps.redraw();
    }
  }

  async toggle() {
    const cur = this.current;
    if (!cur) return;
    const d = this.docks.get(cur.agentId);
    if (d && d.open) {
      d.open = false;
      this.remember(cur.agentId, false);
      this.deps.redraw();
      await d.link.hide();
      return;
    }
    await this.openDock(Attach.open);
  }

  async showRun(runId) {
    const cur = this.current;
    if (!cur) return;
    const d = this.make(cur.projectId, cur.agentId);
    if (d.link.state === 'attached') {
      await d.link.show(runId);
    } else {
      this.remember(cur.agentId, true);
      await this.attach(d, Attach.show, runId);
    }
    this.deps.redraw();
  }

  async dismissRun(runId) {
    const cur = this.current;
    if (!cur) return;
    const { agentId } = cur;
    const got = await this.deps.calls.run(`shell-run:${runId}`, 'gui_ack_command', { agentId, runId });
    if (got.ok || got.error === 'runNotFound') this.runsOf(agentId).drop(runId);
    if (got.ok) this.deps.calls.clearError(`shell-run:${runId}`);
    this.deps.redraw();
  }

  draw() {
    const cur = this.current;
    this.root.hidden = !cur;
    if (!cur) return;
    const d = this.docks.get(cur.agentId);
    const open = Boolean(d && d.open);
    for (const other of this.docks.values()) other.host.hidden = !(other === d && open);
    const waiting = this.deps.calls.isWaiting(`shell:${cur.agentId}`);
    setText(this.els.toggle, open ? 'Hide shell' : 'Shell');
    this.els.toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
    this.els.toggle.setAttribute('aria-disabled', waiting ? 'true' : 'false');
    const status = d ? d.link.status : '';
    setText(this.els.status, status);
    const error = (d && d.link.error) || this.deps.calls.error(`shell-runs:${cur.agentId}`) || '';
    this.els.error.hidden = !error;
    setText(this.els.error, error);
    const rows = runRows(this.runsOf(cur.agentId).list(), this.deps.calls, `shell:${cur.agentId}`);
    patchChildren(this.els.runs, this.drawnRuns, rows);
    this.drawnRuns = rows;
    this.els.runs.hidden = rows.length === 0;
  }
}
