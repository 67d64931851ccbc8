// The open agent's running work beside its conversation: a Muse workflow
// (its state, Cancel, its Script) and the MCP servers of the agent's provider
// (their state and their actions: sign in, reconnect, on/off, forget). Both
// are told by the agent's own "gui:event:<agent>" frames: the workflow by
// Muse's workflow items, the servers by the control responses that carry the
// request ids this part sent with gui_mcp. The pure readers come first; the
// part draws plain trees by patching.
import { refusalText } from './agent_controls.js';
import { inactive, keepFocus, patchChildren } from './dom.js';
import { h } from './render.js';

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// ---- the Muse workflow ---------------------------------------------------------

// The statuses a workflow item ends with.
const finished = new Set(['completed', 'failed', 'cancelled', 'canceled', 'interrupted']);

// The workflow one frame tells of: {runId, status, name, children, scriptPath,
// running}; null for any other frame. Muse's item notifications carry it live;
// the engine's replay to a new subscriber carries the last one the same way.
export function workflowOf(frame) {
  if (!isObject(frame) || frame.type !== 'event' || !isObject(frame.payload)) return null;
  const message = frame.payload;
  if (!['item/started', 'item/updated', 'item/completed'].includes(message.method)) return null;
  const item = isObject(message.params) && isObject(message.params.item) ? message.params.item : null;
  if (!item || item.kind !== 'workflow' || typeof item.workflowRunId !== 'string' || item.workflowRunId === '') return null;
  const status = typeof item.status === 'string' ? item.status : '';
  return {
    runId: item.workflowRunId,
    status,
    name: typeof item.entryId === 'string' && item.entryId ? item.entryId : '',
    children: Array.isArray(item.children) ? item.children.filter(isObject) : [],
    scriptPath: typeof item.scriptPath === 'string' && item.scriptPath ? item.scriptPath : null,
    running: message.method !== 'item/completed' && !finished.has(status),
  };
}

// A workflow's line: its name or run, its state, its children's labels.
export function workflowText(wf) {
  const state = wf.running ? (wf.status === 'queued' ? 'queued' : 'running') : (wf.status || 'ended');
  const children = wf.children
    .map((c) => [c.label || c.childId, c.status].filter((x) => typeof x === 'string' && x).join(' '))
    .filter(Boolean);
  const head = `Workflow ${wf.name || wf.runId}: ${state}`;
  return children.length ? `${head} · ${children.join(', ')}` : head;
}

// ---- MCP servers ---------------------------------------------------------------

// A control response of one of this part's requests: {requestId, servers
// (the list of a status answer, else null), error (text or null)}; null for
// any other frame.
export function mcpAnswer(frame) {
  if (!isObject(frame) || frame.type !== 'event' || !isObject(frame.payload)) return null;
  const record = frame.payload;
  if (record.type !== 'control_response' || !isObject(record.response)) return null;
  const r = record.response;
  if (typeof r.request_id !== 'string') return null;
  const error = typeof r.error === 'string' ? r.error : (r.subtype === 'error' ? 'The provider refused it.' : null);
  const servers = !error && isObject(r.response) && Array.isArray(r.response.mcpServers)
    ? r.response.mcpServers.filter((s) => isObject(s) && typeof s.name === 'string') : null;
  const authUrl = !error && isObject(r.response) && typeof r.response.authUrl === 'string' ? r.response.authUrl : null;
  return { requestId: r.request_id, servers, error, authUrl };
}

const STATES = {
  connected: 'connected',
  pending: 'connecting',
  failed: 'failed',
  'needs-auth': 'needs sign-in',
  disabled: 'off',
};

// The actions a server offers by its state, as [action, label]. Sign in
// where it needs one; Reconnect unless it is off; On or Off; Forget the
// sign-in it keeps.
export function mcpActions(server) {
  const out = [];
  if (server.status === 'needs-auth') out.push(['authenticate', 'Sign in']);
  if (server.status !== 'disabled') out.push(['reconnect', 'Reconnect']);
  out.push(server.status === 'disabled' ? ['enable', 'Turn on'] : ['disable', 'Turn off']);
  out.push(['clearAuth', 'Forget sign-in']);
  return out;
}

// The gui_mcp operation of an action on `server`.
export function mcpOp(action, serverName, callbackUrl = '') {
  switch (action) {
    case 'status': return { kind: 'status' };
    case 'authenticate': return { kind: 'authenticate', serverName };
    case 'submitCallback': return { kind: 'submitCallback', serverName, callbackUrl };
    case 'reconnect': return { kind: 'reconnect', serverName };
    case 'enable': return { kind: 'toggle', serverName, enabled: true };
    case 'disable': return { kind: 'toggle', serverName, enabled: false };
    case 'clearAuth': return { kind: 'clearAuth', serverName };
    default: return null;
  }
}

export function mcpServerText(server) {
  const parts = [STATES[server.status] || server.status || 'unknown'];
  if (typeof server.transport === 'string') parts.push(server.transport);
  if (typeof server.host === 'string') parts.push(server.host);
  if (Number.isInteger(server.toolCount)) parts.push(server.toolCount === 1 ? '1 tool' : `${server.toolCount} tools`);
  if (typeof server.scope === 'string') parts.push(server.scope);
  return `${server.name}: ${parts.join(' · ')}${server.error ? ` (${server.error})` : ''}`;
}

// ---- the part ------------------------------------------------------------------

function button(action, text, waiting, extra = {}) {
  return h('button', {
    type: 'button', 'data-action': action, 'aria-busy': waiting ? 'true' : 'false',
    ...(waiting ? { 'aria-disabled': 'true' } : {}), ...extra,
  }, text);
}

const key = (verb, agentId) => `${verb}:${agentId}`;

// How long an MCP request waits for the provider's answer: an answer lost
// with the child (it ended, or the engine could not hand the request on)
// would otherwise leave the list asking, and Refresh out of reach, for good.
// A reconnect may take the provider's own connection timeout (30 s).
const ANSWER_MS = 60000;
const NO_ANSWER = 'The provider did not answer.';

export class SessionToolsPart {
  // `deps`: calls (Calls), redraw(), openUrl(url); for tests setTimer(fn, ms)
  // and clearTimer(t) in place of the page's timers.
  constructor(deps) {
    this.deps = deps;
    this.setTimer = deps.setTimer || ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = deps.clearTimer || ((t) => clearTimeout(t));
    this.timers = new Map();     // MCP request id -> the deadline of its answer
    this.workflows = new Map();  // agent id -> the last workflow told
    this.cancels = new Set();    // agent ids whose workflow's cancel was sent
    this.scripts = new Map();    // agent id -> {runId, text} of the script shown
    this.mcp = new Map();        // agent id -> {servers, statusId, error, asking, actions: Map id -> {server, action}, errors: Map server -> text, signIn: server}
    this.serial = 0;
    this.shown = [];
  }

  mcpOf(agentId) {
    if (!this.mcp.has(agentId)) {
      this.mcp.set(agentId, { servers: null, statusId: null, error: null, actions: new Map(), errors: new Map(),
        signIn: null, callbacks: new Map() });
    }
    return this.mcp.get(agentId);
  }

  requestId() {
    this.serial += 1;
    return `page-mcp-${Date.now().toString(36)}-${this.serial}`;
  }

  // The answer to `requestId` is awaited until the deadline: then the wait
  // ends in words.
  awaitAnswer(agentId, requestId) {
    this.timers.set(requestId, this.setTimer(() => {
      this.timers.delete(requestId);
      const m = this.mcp.get(agentId);
      if (!m) return;
      if (m.statusId === requestId) {
        m.statusId = null;
        m.error = NO_ANSWER;
      } else if (m.actions.has(requestId)) {
        m.errors.set(m.actions.get(requestId).server, NO_ANSWER);
        m.actions.delete(requestId);
      } else {
        return;
      }
      this.deps.redraw();
    }, ANSWER_MS));
  }

  answered(requestId) {
    if (!this.timers.has(requestId)) return;
    this.clearTimer(this.timers.get(requestId));
    this.timers.delete(requestId);
  }

  // One frame of the agent's: answers whether this part changed.
  frame(agentId, frame) {
    const wf = workflowOf(frame);
    if (wf) {
      const was = this.workflows.get(agentId);
      if (!was || was.runId !== wf.runId) {
        this.cancels.delete(agentId);
        this.scripts.delete(agentId);
      }
      // a later item may carry less than the first: its script stays known
      if (was && was.runId === wf.runId && !wf.scriptPath) wf.scriptPath = was.scriptPath;
      this.workflows.set(agentId, wf);
      if (!wf.running) this.cancels.delete(agentId);
      return true;
    }
    const answer = mcpAnswer(frame);
    if (!answer || !this.mcp.has(agentId)) return false;
    const m = this.mcp.get(agentId);
    if (answer.requestId === m.statusId) {
      this.answered(answer.requestId);
      m.statusId = null;
      m.error = answer.error;
      if (answer.servers) m.servers = answer.servers;
      return true;
    }
    const action = m.actions.get(answer.requestId);
    if (!action) return false;
    this.answered(answer.requestId);
    m.actions.delete(answer.requestId);
    if (answer.error) m.errors.set(action.server, answer.error);
    else m.errors.delete(action.server);
    if (!answer.error && action.action === 'authenticate') {
      m.signIn = action.server;
      if (answer.authUrl) this.deps.openUrl(answer.authUrl);
    }
    if (!answer.error && action.action === 'submitCallback') m.signIn = null;
    // what the action changed shows in the next listing
    if (!answer.error) this.askStatus(action.open, { quiet: true });
    return true;
  }

  async askStatus(open, { quiet = false } = {}) {
    const m = this.mcpOf(open.agentId);
    const requestId = this.requestId();
    if (m.statusId) this.answered(m.statusId);  // a later listing stands for it
    m.statusId = requestId;
    if (!quiet) m.error = null;
    this.awaitAnswer(open.agentId, requestId);
    const got = await this.deps.calls.run(key('mcp', open.agentId), 'gui_mcp',
      { agentId: open.agentId, requestId, op: mcpOp('status') });
    if (!got.ok) this.answered(requestId);
    if (!got.ok && m.statusId === requestId) m.statusId = null;
    this.deps.redraw();
  }

  async act(open, serverName, action) {
    const m = this.mcpOf(open.agentId);
    const op = mcpOp(action, serverName, m.callbacks.get(serverName) || '');
    if (!op) return;
    if (op.kind === 'submitCallback' && !op.callbackUrl.trim()) return;
    const requestId = this.requestId();
    m.actions.set(requestId, { server: serverName, action, open });
    m.errors.delete(serverName);
    this.awaitAnswer(open.agentId, requestId);
    this.deps.redraw();
    const got = await this.deps.calls.run(key(`mcp-${serverName}`, open.agentId), 'gui_mcp',
      { agentId: open.agentId, requestId, op });
    if (!got.ok) {
      this.answered(requestId);
      m.actions.delete(requestId);
      m.errors.set(serverName, refusalText(got.error));
    }
    this.deps.redraw();
  }

  async cancelWorkflow(open) {
    const wf = this.workflows.get(open.agentId);
    if (!wf || !wf.running) return;
    const got = await this.deps.calls.run(key('workflow', open.agentId), 'gui_workflow_cancel',
      { agentId: open.agentId, runId: wf.runId });
    if (got.ok) this.cancels.add(open.agentId);
    this.deps.redraw();
  }

  async showScript(open) {
    const wf = this.workflows.get(open.agentId);
    if (!wf || !wf.scriptPath) return;
    const shown = this.scripts.get(open.agentId);
    if (shown && shown.runId === wf.runId) {
      this.scripts.delete(open.agentId);  // a second click hides it
      return this.deps.redraw();
    }
    const got = await this.deps.calls.run(key('workflow-script', open.agentId), 'gui_workflow_script',
      { projectId: open.projectId, agentId: open.agentId, path: wf.scriptPath });
    if (got.ok) {
      this.scripts.set(open.agentId, {
        runId: wf.runId,
        text: typeof got.value === 'string' ? got.value : null,
      });
    }
    this.deps.redraw();
  }

  workflowTree(open, agent) {
    const id = open.agentId;
    const wf = this.workflows.get(id);
    if (!wf || (agent.kind || 'claude') !== 'muse') return null;
    const calls = this.deps.calls;
    const waiting = (verb) => calls.isWaiting(key(verb, id));
    const line = [h('span', { id: 'workflow-state', role: 'status' }, workflowText(wf))];
    if (wf.running) {
      const cancelling = waiting('workflow') || this.cancels.has(id);
      line.push(button('workflow-cancel', cancelling ? 'Cancelling…' : 'Cancel', cancelling, { id: 'workflow-cancel' }));
    }
    if (wf.scriptPath) line.push(button('workflow-script', waiting('workflow-script') ? 'Reading…' : 'Script',
      waiting('workflow-script'), { id: 'workflow-script', title: wf.scriptPath }));
    const parts = [h('p', { class: 'workflow-line' }, line)];
    const script = this.scripts.get(id);
    if (script && script.runId === wf.runId) {
      parts.push(script.text === null
        ? h('p', { id: 'workflow-script-text', class: 'composer-state' }, 'The script cannot be shown here.')
        : h('pre', { id: 'workflow-script-text', class: 'workflow-script' }, script.text));
    }
    const error = calls.error(key('workflow', id)) || calls.error(key('workflow-script', id));
    if (error) parts.push(h('p', { id: 'workflow-error', class: 'error', role: 'alert' }, refusalText(error)));
    return h('div', { id: 'muse-workflow', class: 'muse-workflow', 'data-run': wf.runId }, parts);
  }

  mcpTree(open, agent) {
    const id = open.agentId;
    if ((agent.kind || 'claude') === 'muse') return null;  // Muse has no MCP operations
    const calls = this.deps.calls;
    const m = this.mcp.get(id) || null;
    const asking = calls.isWaiting(key('mcp', id)) || Boolean(m && m.statusId);
    const rows = [];
    for (const server of (m && m.servers) || []) {
      const name = server.name;
      const busy = calls.isWaiting(key(`mcp-${name}`, id)) || [...m.actions.values()].some((a) => a.server === name);
      const actions = mcpActions(server).map(([action, label]) =>
        button('mcp-action', label, busy, { 'data-server': name, 'data-op': action }));
      const row = [h('span', { class: 'mcp-state', 'data-status': server.status || '' }, mcpServerText(server)), ...actions];
      if (m.signIn === name) {
        row.push(h('input', { type: 'text', class: 'mcp-callback', 'data-server': name, 'data-action': 'mcp-callback',
          spellcheck: 'false', autocomplete: 'off', 'aria-label': `The address ${name}'s sign-in ended on`,
          placeholder: 'The address the sign-in ended on' }));
        row.push(button('mcp-action', 'Submit', busy, { 'data-server': name, 'data-op': 'submitCallback' }));
      }
      if (m.errors.has(name)) row.push(h('span', { class: 'error', role: 'alert' }, m.errors.get(name)));
      rows.push(h('li', { 'data-server': name }, row));
    }
    const body = [
      h('p', { class: 'mcp-head' }, button('mcp-refresh', asking ? 'Asking…' : 'Refresh', asking, { id: 'mcp-refresh' })),
    ];
    if (m && m.servers && m.servers.length === 0) body.push(h('p', { id: 'mcp-none' }, 'No MCP servers.'));
    if (rows.length) body.push(h('ul', { id: 'mcp-server-rows', class: 'claude-settings-rows' }, rows));
    const error = (m && m.error) || calls.error(key('mcp', id));
    if (error) body.push(h('p', { id: 'mcp-error', class: 'error', role: 'alert' }, refusalText(error)));
    return h('details', { id: 'mcp-servers', class: 'claude-settings', 'data-agent': id, open: m !== null },
      h('summary', {}, 'MCP servers'), body);
  }

  tree(open, agent) {
    if (!open || !agent) return [];
    return [this.workflowTree(open, agent), this.mcpTree(open, agent)].filter(Boolean);
  }

  draw(container, open, agent) {
    const now = this.tree(open, agent);
    keepFocus(container, () => patchChildren(container, this.shown, now));
    this.shown = now;
    // the callback fields keep what was typed across draws
    const m = open ? this.mcp.get(open.agentId) : null;
    for (const field of container.querySelectorAll('input.mcp-callback')) {
      const typed = m ? m.callbacks.get(field.dataset.server) || '' : '';
      if (field.value !== typed && document.activeElement !== field) field.value = typed;
    }
  }

  // `current()` answers {open, agent} of the conversation shown.
  wire(container, current) {
    container.addEventListener('toggle', (e) => {
      const { open, agent } = current();
      if (!open || !agent || e.target.id !== 'mcp-servers' || !e.target.open) return;
      if (!this.mcp.has(open.agentId)) this.askStatus(open);
    }, true);
    container.addEventListener('input', (e) => {
      const { open } = current();
      if (open && e.target.dataset && e.target.dataset.action === 'mcp-callback') {
        this.mcpOf(open.agentId).callbacks.set(e.target.dataset.server, e.target.value);
      }
    });
    container.addEventListener('click', (e) => {
      const el = e.target.closest('button[data-action]');
      if (!el || inactive(el)) return;
      const { open, agent } = current();
      if (!open || !agent) return;
      switch (el.dataset.action) {
        case 'workflow-cancel': this.cancelWorkflow(open); break;
        case 'workflow-script': this.showScript(open); break;
        case 'mcp-refresh': this.askStatus(open); break;
        case 'mcp-action': this.act(open, el.dataset.server, el.dataset.op); break;
        default: break;
      }
    });
  }
}
