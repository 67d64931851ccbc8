// The window's memory across restarts and what it shows as it changes: the
// agent that was open and each agent's unsent composer text, kept in
// ui-state.json through `ui_state_load` (once, at start) and `ui_state_patch`
// (the changes, gathered for a moment and sent as one patch); and the
// terminal agents' states, read with `state_poll` while the window is open,
// a finished or asking agent acknowledged (`state_ack`) when it is opened.
//
// The first half is DOM-free; the page wires UiState and StatePoll with its
// calls and timers.
import { msFromQuery } from './query.js';

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// ---- the remembered state ---------------------------------------------------------------

// What `ui_state_load` (or a patch) answered, as the page uses it:
// {activeAgentId: text or null, drafts: Map agent id -> text}.
export function rememberedOf(answer) {
  const a = isObject(answer) ? answer : {};
  const drafts = new Map();
  if (isObject(a.composerDrafts)) {
    for (const [id, text] of Object.entries(a.composerDrafts)) {
      if (typeof text === 'string' && text !== '') drafts.set(id, text);
    }
  }
  const active = typeof a.activeAgentId === 'string' && a.activeAgentId !== '' ? a.activeAgentId : null;
  return { activeAgentId: active, drafts };
}

// How long changes are gathered before they go out as one patch.
export const patchDelayMs = 400;

// The changes not yet sent, and the patch they make: `opened(id)` (null: no
// agent open), `typed(id, text)`; `take()` answers the patch ({activeAgentId?,
// composerDrafts?}) and forgets the changes, or null when there are none.
export class PendingPatch {
  constructor() {
    this.active = undefined;  // undefined: unchanged
    this.drafts = new Map();  // agent id -> text ('' removes it)
  }

  opened(agentId) {
    this.active = agentId || null;
  }

  typed(agentId, text) {
    if (typeof agentId === 'string' && agentId !== '') this.drafts.set(agentId, typeof text === 'string' ? text : '');
  }

  get empty() {
    return this.active === undefined && this.drafts.size === 0;
  }

  take() {
    if (this.empty) return null;
    const patch = {};
    if (this.active !== undefined) patch.activeAgentId = this.active;
    if (this.drafts.size > 0) {
      // an empty text is sent as null: the stored draft is removed
      patch.composerDrafts = Object.fromEntries([...this.drafts].map(([id, text]) => [id, text === '' ? null : text]));
    }
    this.active = undefined;
    this.drafts = new Map();
    return patch;
  }
}

// The remembered state and its patches. `run(key, name, args)` is the page's
// call; `timers` ({set, clear}) the page's timers (a test's own in Node).
export class UiState {
  constructor(run, timers = { set: (fn, ms) => setTimeout(fn, ms), clear: (t) => clearTimeout(t) }) {
    this.run = run;
    this.timers = timers;
    this.remembered = { activeAgentId: null, drafts: new Map() };
    this.pending = new PendingPatch();
    this.timer = null;
    this.sending = null;  // the patch out, while it is
  }

  async load() {
    const got = await this.run('ui-state', 'ui_state_load', {});
    if (got.ok) this.remembered = rememberedOf(got.value);
    return this.remembered;
  }

  // The draft kept for the agent ('' when none).
  draft(agentId) {
    return this.remembered.drafts.get(agentId) || '';
  }

  opened(agentId) {
    this.remembered.activeAgentId = agentId || null;
    this.pending.opened(agentId);
    this.soon();
  }

  typed(agentId, text) {
    if (typeof agentId !== 'string' || agentId === '') return;
    if (this.draft(agentId) === (text || '')) return;
    if (text) this.remembered.drafts.set(agentId, text);
    else this.remembered.drafts.delete(agentId);
    this.pending.typed(agentId, text);
    this.soon();
  }

  // A send of `text` from the agent's composer, which is empty now: the text
  // is stored as the agent's draft before the message goes, and `gui_send`
  // drops the draft it finds once the message went. A quit at any moment so
  // keeps the unsent text or the sent message, never neither nor both.
  // Answers once that draft is stored (or refused).
  sent(agentId, text) {
    if (typeof agentId !== 'string' || agentId === '') return Promise.resolve();
    this.remembered.drafts.delete(agentId);
    this.pending.typed(agentId, text);
    return this.flush();
  }

  soon() {
    if (this.timer !== null) return;
    this.timer = this.timers.set(() => {
      this.timer = null;
      this.flush();
    }, patchDelayMs);
  }

  // Sends what is pending now; patches go out one at a time, in order.
  async flush() {
    if (this.timer !== null) {
      this.timers.clear(this.timer);
      this.timer = null;
    }
    while (this.sending) await this.sending;
    const patch = this.pending.take();
    if (!patch) return;
    this.sending = this.run('ui-state', 'ui_state_patch', { patch });
    try {
      await this.sending;
    } finally {
      this.sending = null;
    }
  }
}

// ---- terminal agents' states ----------------------------------------------------------------

// How often the page reads the terminal sessions' states while it is open
// (the background bridge leaves the polling to the page while it polls
// within 10 s).
export const statePollMs = 2000;

// The poll interval for a page loaded with `search` as its query: a harness
// that loads it as "index.html?state-poll-ms=<n>" (1 to 60000) changes it.
export function statePollFrom(search) {
  return msFromQuery(search, 'state-poll-ms', 60_000, statePollMs);
}

// The status word a terminal session's state shows as, or null when it
// says nothing ("" or a word this page does not know).
export function sessionWord(row) {
  if (!isObject(row)) return null;
  switch (row.state) {
    case 'busy': return 'busy';
    case 'done': return 'finished';
    case 'attention': return 'attention';
    default: return null;
  }
}

// The words of the terminal agents of `projects` from one `state_poll`
// answer: Map agent id -> word ('idle' for a session that says nothing now),
// for each terminal agent whose session the answer lists.
export function terminalWords(projects, rows, isTerminal) {
  const byName = new Map();
  for (const row of Array.isArray(rows) ? rows : []) {
    if (isObject(row) && typeof row.name === 'string') byName.set(row.name, row);
  }
  const words = new Map();
  for (const p of Array.isArray(projects) ? projects : []) {
    for (const a of Array.isArray(p.agents) ? p.agents : []) {
      if (!isTerminal(a)) continue;
      const row = byName.get(sessionName(p.id, a.id));
      if (row) words.set(a.id, sessionWord(row) || 'idle');
    }
  }
  return words;
}

// The terminal session of an agent: "vantory-<project>-<agent>".
export function sessionName(projectId, agentId) {
  return `vantory-${projectId}-${agentId}`;
}

// Whether an agent shown with `word` is acknowledged once opened: a
// finished turn or a question the person has now seen.
export function wantsAck(word) {
  return word === 'finished' || word === 'attention';
}
