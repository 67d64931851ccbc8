// The window's memory across restarts and what it shows as it changes: the
// agent that was open and each agent's unsent composer text, kept in
// ui-state.json through `ui_state_load` (once, at start) and `ui_state_patch`
// (the changes, gathered for a moment and sent as one patch); and the
// terminal agents' states, read with `state_poll` while the window is open,
// a finished or asking agent acknowledged (`state_ack`) when it is opened.
//
// The first half is DOM-free; the page wires UiState and StatePoll with its
// calls and timers.
import { newMessageId } from './payloads.js';
import { msFromQuery } from './query.js';

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// ---- the remembered state ---------------------------------------------------------------

// What `ui_state_load` (or a patch) answered, as the page uses it:
// {activeAgentId: text or null, drafts: Map agent id -> text, held: Map agent
// id -> text}. A draft tied to a message (`draftSends`) may have gone as that
// message before the program last ended: it is held until the agent's
// history says whether it went.
export function rememberedOf(answer) {
  const a = isObject(answer) ? answer : {};
  const drafts = new Map();
  const held = new Map();
  const sends = isObject(a.draftSends) ? a.draftSends : {};
  if (isObject(a.composerDrafts)) {
    for (const [id, text] of Object.entries(a.composerDrafts)) {
      if (typeof text !== 'string' || text === '') continue;
      if (typeof sends[id] === 'string' && sends[id] !== '') held.set(id, text);
      else drafts.set(id, text);
    }
  }
  const active = typeof a.activeAgentId === 'string' && a.activeAgentId !== '' ? a.activeAgentId : null;
  return { activeAgentId: active, drafts, held };
}

// Whether a held draft is the message `sent` (the text of the history's last
// message from the person): the composer's text, with the files it attached
// named after it.
export function draftWasSent(draft, sent) {
  if (typeof draft !== 'string' || typeof sent !== 'string' || draft === '') return false;
  return sent === draft || sent.startsWith(`${draft}\n\nAttached file: `);
}

// How long changes are gathered before they go out as one patch.
export const patchDelayMs = 400;

// The changes not yet sent, and the patch they make: `opened(id)` (null: no
// agent open), `typed(id, text)`; `take()` answers the patch ({activeAgentId?,
// composerDrafts?}) and forgets the changes, or null when there are none.
// `sending(id, text, messageId)` sets the draft tied to the message it goes as
// (a draft set without one is tied to none).
export class PendingPatch {
  constructor() {
    this.active = undefined;  // undefined: unchanged
    this.drafts = new Map();  // agent id -> text ('' removes it)
    this.sends = new Map();   // agent id -> the message id its draft goes as
  }

  opened(agentId) {
    this.active = agentId || null;
  }

  typed(agentId, text) {
    if (typeof agentId !== 'string' || agentId === '') return;
    this.drafts.set(agentId, typeof text === 'string' ? text : '');
    this.sends.delete(agentId);
  }

  sending(agentId, text, messageId) {
    this.typed(agentId, text);
    if (text && typeof messageId === 'string' && messageId !== '') this.sends.set(agentId, messageId);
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
    if (this.sends.size > 0) patch.draftSends = Object.fromEntries(this.sends);
    this.active = undefined;
    this.drafts = new Map();
    this.sends = new Map();
    return patch;
  }
}

// The remembered state and its patches. `run(key, name, args)` is the page's
// call; `timers` ({set, clear}) the page's timers (a test's own in Node);
// `ids()` makes message ids.
//
// A draft is stored tied to the id of the message it will go as, so that
// whenever the program ends, a draft the engine has already taken as that
// message is known for it at the next start.
export class UiState {
  constructor(run, timers = { set: (fn, ms) => setTimeout(fn, ms), clear: (t) => clearTimeout(t) },
    ids = () => newMessageId()) {
    this.run = run;
    this.timers = timers;
    this.ids = ids;
    this.nextIds = new Map();  // agent id -> the message id its composer's text goes as
    this.remembered = { activeAgentId: null, drafts: new Map(), held: new Map() };
    this.pending = new PendingPatch();
    this.timer = null;
    this.sending = null;  // the patch out, while it is
    this.holder = null;   // the agent whose text the composer holds
    this.clicks = 0;      // the opens begun: only the last one goes on
  }

  // An open of an agent begun (a click on it): answers its turn, which
  // `latest` tells apart from an open begun after it.
  click() {
    this.clicks += 1;
    return this.clicks;
  }

  latest(turn) {
    return turn === this.clicks;
  }

  // The composer, which shows `text`, switched to `agentId`: that text stays
  // the draft of the agent it was typed for (whichever agent is open, or was
  // last), and the answer is the text the composer shows now.
  switchComposer(agentId, text) {
    if (this.holder && this.holder !== agentId && text !== this.draft(this.holder)) this.typed(this.holder, text);
    this.holder = agentId;
    return this.draft(agentId);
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
    if (text) this.pending.sending(agentId, text, this.messageIdFor(agentId));
    else this.pending.typed(agentId, '');
    this.soon();
  }

  // The id of the message the agent's composer text goes as when sent.
  messageIdFor(agentId) {
    if (!this.nextIds.has(agentId)) this.nextIds.set(agentId, this.ids());
    return this.nextIds.get(agentId);
  }

  // A send of `text` as message `messageId` (messageIdFor's) from the agent's
  // composer, which is empty now: the text is stored as the agent's draft
  // tied to that message, written at once but not waited for (the message
  // goes meanwhile; what was typed before is stored tied to it already).
  // `gui_send` drops that draft under the file's lock once the engine took
  // the message, `delivered` once its answer came, and a restart that finds
  // it still tied drops it when the history holds the message (`settleHeld`):
  // a quit at any moment keeps the unsent text or the sent message, never
  // both. Answers once that draft is stored (or refused).
  sent(agentId, text, messageId) {
    if (typeof agentId !== 'string' || agentId === '') return Promise.resolve();
    this.remembered.drafts.delete(agentId);
    this.remembered.held.delete(agentId);
    this.pending.sending(agentId, text, messageId);
    // what is typed next goes as another message
    if (this.nextIds.get(agentId) === messageId) this.nextIds.delete(agentId);
    return this.flush();
  }

  // The engine took the message sent from the agent's composer: its draft
  // goes unless something was typed there since (which stands as the draft,
  // tied to the next message).
  delivered(agentId) {
    if (typeof agentId !== 'string' || agentId === '' || this.remembered.drafts.has(agentId)) return;
    this.pending.typed(agentId, '');
    this.flush();
  }

  // The agent's history read, `lastSent` the text of its last message from
  // the person, `shown` the composer's text: a held draft that is that
  // message goes; any other is the agent's draft again, before what the
  // composer got meanwhile (a task's text), tied now to the message it will
  // go as from here. Answers the composer's text.
  settleHeld(agentId, lastSent, shown = '') {
    const text = this.remembered.held.get(agentId);
    if (text === undefined) return shown;
    this.remembered.held.delete(agentId);
    if (draftWasSent(text, lastSent)) {
      if (shown === '') this.pending.typed(agentId, '');
      this.soon();
      return shown;
    }
    const kept = shown === '' ? text : `${text}\n\n${shown}`;
    this.remembered.drafts.set(agentId, kept);
    this.pending.sending(agentId, kept, this.messageIdFor(agentId));
    this.soon();
    return kept;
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
