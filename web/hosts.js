// The Hosts part of the side column: the SSH hosts of the workspace
// (`host_list`), each with Probe and Remove and what its last probe found,
// and the field that adds one by its SSH alias (the aliases of the user's
// SSH configuration, `host_ssh_aliases`, offered as suggestions). What the
// commands answer changes `HostsState`; `renderHosts` draws it as render.js's
// plain trees, each host's row keyed by its id. Nothing here touches the DOM.
//
// Other controls of a host's line (a provisioning or a sign-in, for
// instance) are actions the page's root hands the list (`renderHosts`'s
// `actions`): each draws its part of the line and is run when one of its
// buttons is clicked.
import { agentKinds } from './payloads.js';
import { h, keyed } from './render.js';

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// A host record as `host_list` and `host_add` answer it, or null.
export function hostOf(record) {
  if (!isObject(record) || typeof record.id !== 'string' || record.id === '') return null;
  const alias = typeof record.alias === 'string' ? record.alias : '';
  return {
    id: record.id,
    alias,
    label: typeof record.label === 'string' && record.label ? record.label : alias,
    os: typeof record.os === 'string' ? record.os : null,
    arch: typeof record.arch === 'string' ? record.arch : null,
    provisioned: record.provisioned === true,
    claudeAuthed: record.claudeAuthed === true,
    record,
  };
}

// The call keys of a host's buttons (no ":" in them, so the side column
// shows their waiting and refusals).
export function hostCallKey(action, hostId) {
  return `host-${action}-${hostId}`;
}
export const addCallKey = 'host-add';

// ---- actions added to a host's line --------------------------------------------

// An action of a host's line: {name, render(host, view) -> tree or null,
// run(host, button, page)}. `render` gets the host and the part's view
// (waiting(key), error(key)); `run` is called with the host, the clicked
// element's dataset and what the page hands every action (calls, redraw,
// reload). Buttons that run the action carry data-action="host-action" and
// data-host-action=<name>. The action named `name` among `actions`, or null.
export function findHostAction(actions, name) {
  return actions.find((a) => a.name === name) || null;
}

// The attributes of a button that runs a registered action.
export function hostActionButton(name, host, id, text, waiting) {
  return h('button', {
    id, type: 'button', 'data-action': 'host-action', 'data-host-action': name, 'data-host': host.id,
    'aria-disabled': waiting ? 'true' : 'false', 'aria-busy': waiting ? 'true' : 'false',
  }, text);
}

// ---- state ------------------------------------------------------------------

export class HostsState {
  constructor() {
    this.hosts = [];          // in workspace order
    this.loaded = false;
    this.aliases = [];        // the SSH configuration's host names
    this.probes = new Map();  // host id -> the last probe's answer
    this.links = new Map();   // host id -> its engine link's status ("corrald:host-status")
    this.history = new Map(); // host id -> {historyRetention, historyDaemon}
    // host_list asks whose hosts' facts have not all come: the list shows
    // busy (aria-busy) until then, as their lines still move its buttons
    this.loading = 0;
    this.readyAsked = new Set();  // ids of the hosts whose sign-in was checked this page
  }

  // A host link's status (the event's payload or `gui_corrald_status` with
  // the host's id); true when it changed what is shown. A link that is
  // down stays shown down, with its reason, while it tries again.
  linked(payload) {
    if (!isObject(payload) || typeof payload.hostId !== 'string' || typeof payload.kind !== 'string') return false;
    const before = this.links.get(payload.hostId);
    const retrying = payload.kind === 'connecting' && before && before.kind === 'unavailable';
    const next = retrying ? before
      : { kind: payload.kind, reason: typeof payload.reason === 'string' ? payload.reason : null };
    this.links.set(payload.hostId, next);
    return !before || before.kind !== next.kind || before.reason !== next.reason;
  }

  // `host_history_status`'s answer: one member per host id.
  setHistory(map) {
    if (!isObject(map)) return false;
    this.history = new Map(Object.entries(map).filter(([, v]) => isObject(v)));
    return true;
  }

  // What the agent's line says of its host: {label, link} or null for an
  // agent of this computer.
  agentHost(hostId) {
    if (typeof hostId !== 'string' || hostId === '') return null;
    const host = this.hosts.find((x) => x.id === hostId);
    return { label: host ? host.label : hostId, link: linkText(this.links.get(hostId)) };
  }

  // `host_list`'s answer; false when it is not a list.
  setHosts(list) {
    if (!Array.isArray(list)) return false;
    this.hosts = list.map(hostOf).filter(Boolean);
    this.loaded = true;
    for (const id of [...this.probes.keys()]) {
      if (!this.hosts.some((host) => host.id === id)) this.probes.delete(id);
    }
    return true;
  }

  // `host_add`'s answer: the new record, appended where the workspace keeps it.
  added(record) {
    const host = hostOf(record);
    if (!host) return false;
    const at = this.hosts.findIndex((x) => x.id === host.id);
    if (at < 0) this.hosts = [...this.hosts, host];
    else this.hosts = this.hosts.map((x, i) => (i === at ? host : x));
    return true;
  }

  removed(hostId) {
    this.hosts = this.hosts.filter((x) => x.id !== hostId);
    this.probes.delete(hostId);
  }

  setAliases(list) {
    if (!Array.isArray(list)) return false;
    this.aliases = list.filter((a) => typeof a === 'string' && a !== '');
    return true;
  }

  // The aliases not registered yet, for the field's suggestions.
  offered() {
    const taken = new Set(this.hosts.map((x) => x.alias));
    return this.aliases.filter((a) => !taken.has(a));
  }

  probed(hostId, report) {
    if (!isObject(report)) return false;
    this.probes.set(hostId, report);
    return true;
  }
}

// ---- the host's engine link ------------------------------------------------------

// Why a host's engine link is down, in words: the reasons of a failed link
// attempt; the link's inner names never reach the page.
const linkReasons = {
  launchFailed: 'the host cannot be reached, or its engine did not start',
  forwardFailed: 'the connection to the host\'s engine could not be set up',
  connectFailed: 'the host\'s engine does not answer',
  noToken: 'the host\'s engine gave no key',
  remoteBaseRootMissing: 'the host is not provisioned',
};

// The words of a link status; null while the host has no link (idle or
// never heard of).
// The host an agent's start waits for: its host's id when the start was
// refused because that host's engine link is not up yet ("remoteHostNotReady",
// as right after a move there), else null. The page starts it again once the
// link is ready.
export function awaitedHost(agent, error) {
  if (!isObject(agent) || typeof agent.hostId !== 'string' || agent.hostId === '') return null;
  if (typeof error !== 'string' || !/(^|\()remoteHostNotReady\)?$/.test(error.trim())) return null;
  return agent.hostId;
}

export function linkText(status) {
  if (!isObject(status)) return null;
  switch (status.kind) {
    case 'connecting': return 'connecting…';
    case 'ready': return 'connected';
    case 'unavailable':
      return `unavailable: ${linkReasons[status.reason] || 'the host\'s engine is not connected'}`;
    case 'versionSkew': return 'unavailable: the host\'s engine is of another version';
    case 'staleBinary': return 'the host\'s engine is being updated';
    default: return null;
  }
}

// Whether past sessions on the host can be searched, in words.
export function historyText(entry) {
  if (!isObject(entry)) return null;
  let text;
  if (entry.historyDaemon === 'supported') text = 'past sessions searchable';
  else if (entry.historyDaemon === 'tooOld') text = 'past sessions not searchable: the host\'s engine is too old';
  else text = 'past sessions searchable once the host\'s engine is connected';
  if (entry.historyRetention === 'unparseable') text += ' (its Claude Code settings could not be read to keep transcripts)';
  return text;
}

// ---- drawing ------------------------------------------------------------------

// The programs a host's probe looks for, in the order its lines show them: by
// name and the member of the probe that holds the path found. The providers'
// programs among them are `providerPaths`, which a provisioning reports.
const providerPath = (path) => [agentKinds.find((k) => k.path === path).name, path];
export const programPaths = [
  ['git', 'gitPath'], ['Node', 'nodePath'], ['tmux', 'tmuxPath'], ['mosh', 'moshPath'],
  ...['claudePath', 'musePath', 'codexPath'].map(providerPath),
];
export const providerPaths = programPaths.filter(([, path]) => agentKinds.some((k) => k.path === path));

function probeLines(host, report) {
  const id = (part) => `host-${host.id}-probe-${part}`;
  if (report.reachable !== true) {
    return [h('p', { id: id('reach'), class: 'error', role: 'status' }, 'Not reachable over SSH')];
  }
  const system = [report.os, report.arch].filter((x) => typeof x === 'string').join(' ');
  const lines = [h('p', { id: id('reach'), class: 'host-fact' }, system ? `Reachable · ${system}` : 'Reachable')];
  for (const [name, key] of programPaths) {
    const path = typeof report[key] === 'string' ? report[key] : null;
    let text = path ? `${name}: ${path}` : `${name}: not found`;
    if (key === 'tmuxPath' && path && typeof report.tmuxVersion === 'string') text += ` (${report.tmuxVersion})`;
    lines.push(h('li', { id: id(key), 'data-found': path ? 'true' : 'false' }, text));
  }
  const notes = [];
  if (report.tmuxBelowFloor === true) notes.push('tmux is older than 3.3');
  if (report.codexAuthed === true) notes.push('Codex signed in');
  notes.push(report.githubReachable === true ? 'reaches the git host' : 'does not reach the git host');
  return [
    lines[0],
    h('ul', { id: id('facts'), class: 'host-facts' }, lines.slice(1)),
    h('p', { id: id('notes'), class: 'host-fact' }, notes.join(' · ')),
  ];
}

function ownButton(id, action, host, text, waiting) {
  return h('button', {
    id, type: 'button', 'data-action': action, 'data-host': host.id,
    'aria-disabled': waiting ? 'true' : 'false', 'aria-busy': waiting ? 'true' : 'false',
  }, text);
}

function hostLine(host, state, view, added) {
  const waiting = (action) => view.waiting(hostCallKey(action, host.id));
  const id = (part) => `host-${host.id}-${part}`;
  const actions = [
    ownButton(id('probe'), 'host-probe', host, waiting('probe') ? 'Probing…' : 'Probe', waiting('probe')),
    ownButton(id('remove'), 'host-remove', host, waiting('remove') ? 'Removing…' : 'Remove', waiting('remove')),
  ];
  const extra = [];
  for (const action of added) {
    const part = action.render(host, view);
    if (part) extra.push(keyed(`action ${action.name}`, part));
  }
  const report = state.probes.get(host.id) || null;
  const error = view.error(hostCallKey('probe', host.id)) || view.error(hostCallKey('remove', host.id));
  const link = state.links.get(host.id) || null;
  const linkWords = linkText(link);
  const parts = [host.provisioned ? 'provisioned' : 'not provisioned'];
  if (linkWords) parts.push(linkWords);
  if (host.label !== host.alias) parts.unshift(host.alias);
  const history = historyText(state.history.get(host.id));
  return keyed(host.id, h('li', {
    id: `host-${host.id}`, class: 'host', 'data-host': host.id, 'data-alias': host.alias,
    'data-provisioned': String(host.provisioned), 'data-link': link && linkWords ? link.kind : '',
  },
  h('span', { class: 'host-name' }, host.label),
  h('span', { id: id('state'), class: link && link.kind === 'unavailable' ? 'host-state error' : 'host-state',
    role: 'status' }, parts.join(' · ')),
  history ? h('p', { id: id('history'), class: 'host-fact' }, history) : null,
  h('div', { id: id('actions'), class: 'host-actions' }, actions),
  ...extra,
  report ? h('div', { id: id('probe-report'), class: 'host-probe' }, probeLines(host, report)) : null,
  error ? h('p', { id: id('error'), class: 'error', role: 'alert' }, error) : null));
}

// The list's tree, a row per host keyed by its id: drawn by dom.js's
// PatchedPart, a host's row and its buttons stay the same elements while
// its status, its probe or another host changes. `view` holds waiting(key) and error(key).
// `actions`: the actions each host's line shows after its own buttons.
export function renderHosts(state, view, actions = []) {
  if (!state.loaded) return h('p', { class: 'empty' }, 'Loading hosts…');
  if (state.hosts.length === 0) return h('p', { id: 'hosts-empty', class: 'empty' }, 'No hosts yet.');
  return h('ul', { class: 'hosts', 'aria-label': 'Hosts' }, state.hosts.map((host) => hostLine(host, state, view, actions)));
}

// The aliases offered under the field, one button per alias not registered
// yet; a click puts the alias into the field.
export function renderAliasOptions(state) {
  const offered = state.offered();
  if (offered.length === 0) return null;
  return h('div', { id: 'host-alias-offers', class: 'host-offers', 'aria-label': 'Aliases of the SSH configuration' },
    h('span', { class: 'host-offers-title' }, 'From the SSH configuration:'),
    offered.map((alias) => h('button', {
      id: `host-offer-${alias}`, type: 'button', class: 'host-offer', 'data-action': 'host-offer', 'data-alias': alias,
    }, alias)));
}

export function hostAddArgs(alias, label) {
  const args = { alias: String(alias) };
  const text = typeof label === 'string' ? label.trim() : '';
  if (text) args.label = text;
  return args;
}
