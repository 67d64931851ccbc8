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
// id -> {text, seen}, loaded: Map agent id -> {text, seen}}. The draft of a
// send (tied to its message in `draftSends`) may have gone as that message
// before the program last ended: it is held until the agent's history says
// whether it went, and the composer shows what was typed meanwhile
// (`typedDrafts`, kept apart from it). Any other draft is shown; `loaded`
// keeps those with a count, which a history may still prove sent (the
// program ended before its send was stored). `seen` (`draftsSeen`) is how
// many of the person's messages of the draft's text the conversation showed
// when it was stored, null when not known.
export function rememberedOf(answer) {
  const a = isObject(answer) ? answer : {};
  const drafts = new Map();
  const held = new Map();
  const loaded = new Map();
  const sends = isObject(a.draftSends) ? a.draftSends : {};
  const seenOf = isObject(a.draftsSeen) ? a.draftsSeen : {};
  const texts = (of) => Object.entries(isObject(of) ? of : {})
    .filter(([, text]) => typeof text === 'string' && text !== '');
  const typed = new Map(texts(a.typedDrafts));
  for (const [id, text] of texts(a.composerDrafts)) {
    const seen = Number.isSafeInteger(seenOf[id]) && seenOf[id] >= 0 ? seenOf[id] : null;
    if (typeof sends[id] === 'string' && sends[id] !== '') {
      held.set(id, { text, seen });
      continue;
    }
    // typed apart beside a draft that has lost its tie since: both, in order
    drafts.set(id, typed.has(id) ? withHeld(text, typed.get(id)) : text);
    if (seen !== null && !typed.has(id)) loaded.set(id, { text, seen });
  }
  for (const [id, text] of typed) if (!drafts.has(id)) drafts.set(id, text);
  const active = typeof a.activeAgentId === 'string' && a.activeAgentId !== '' ? a.activeAgentId : null;
  return { activeAgentId: active, drafts, held, loaded };
}

// Whether the message `sent` (the text of a message from the person) is the
// composer's text `draft`, with the files it attached named after it.
export function draftWasSent(draft, sent) {
  if (typeof draft !== 'string' || typeof sent !== 'string' || draft === '') return false;
  return sent === draft || sent.startsWith(`${draft}\n\nAttached file: `);
}

// How many of `texts` (the person's messages a conversation shows) are the
// message `draft` went as.
export function timesSent(draft, texts) {
  let n = 0;
  for (const text of Array.isArray(texts) ? texts : []) if (draftWasSent(draft, text)) n += 1;
  return n;
}

// Whether a stored draft ({text, seen}) went: the history read shows more of
// the person's messages of its text than there were when it was stored. The
// text alone proves nothing: the person may send the same words again.
export function heldWent(held, texts) {
  return held.seen !== null && timesSent(held.text, texts) > held.seen;
}

// How long changes are gathered before they go out as one patch.
export const patchDelayMs = 400;

// The changes not yet sent, and the patch they make: `opened(id)` (null: no
// agent open), `typed(id, text, seen)`; `take()` answers the patch
// ({activeAgentId?, composerDrafts?, draftSends?, draftsSeen?, typedDrafts?})
// and forgets the changes, or null when there are none. `sending(id, text,
// messageId, seen)` sets the draft of a send, tied to its message (a draft
// set without one is tied to none). `seen`: how many of the person's
// messages of the text the conversation shows (not a count: none known).
// `typedApart(id, text)` stores what is typed while the agent's draft is
// held, leaving that draft as it is stored (tied, with its count); a draft
// set after it ends the hold (the store then drops the text typed apart).
export class PendingPatch {
  constructor() {
    this.active = undefined;  // undefined: unchanged
    this.drafts = new Map();  // agent id -> text ('' removes it)
    this.sends = new Map();   // agent id -> the message id its draft went as
    this.seen = new Map();    // agent id -> the person's messages of its text shown then
    this.apart = new Map();   // agent id -> the text typed while its draft is held ('' removes it)
  }

  opened(agentId) {
    this.active = agentId || null;
  }

  typed(agentId, text, seen) {
    if (typeof agentId !== 'string' || agentId === '') return;
    this.drafts.set(agentId, typeof text === 'string' ? text : '');
    this.sends.delete(agentId);
    this.apart.delete(agentId);
    if (text && Number.isSafeInteger(seen) && seen >= 0) this.seen.set(agentId, seen);
    else this.seen.delete(agentId);
  }

  sending(agentId, text, messageId, seen) {
    this.typed(agentId, text, seen);
    if (text && typeof messageId === 'string' && messageId !== '') this.sends.set(agentId, messageId);
  }

  typedApart(agentId, text) {
    if (typeof agentId !== 'string' || agentId === '') return;
    this.apart.set(agentId, typeof text === 'string' ? text : '');
  }

  get empty() {
    return this.active === undefined && this.drafts.size === 0 && this.apart.size === 0;
  }

  take() {
    if (this.empty) return null;
    const patch = {};
    if (this.active !== undefined) patch.activeAgentId = this.active;
    if (this.drafts.size > 0) {
      patch.composerDrafts = nullWhenEmpty(this.drafts);
    }
    if (this.sends.size > 0) patch.draftSends = Object.fromEntries(this.sends);
    if (this.seen.size > 0) patch.draftsSeen = Object.fromEntries(this.seen);
    if (this.apart.size > 0) patch.typedDrafts = nullWhenEmpty(this.apart);
    this.active = undefined;
    this.drafts = new Map();
    this.sends = new Map();
    this.seen = new Map();
    this.apart = new Map();
    return patch;
  }
}

// The remembered state and its patches. `run(key, name, args)` is the page's
// call; `timers` ({set, clear}) the page's timers (a test's own in Node);
// `ids()` makes message ids; `shownTexts(id)` answers the texts of the
// person's messages the agent's conversation shows (null unless it shows its
// whole history now: no count is taken then).
//
// What is typed is stored as the agent's draft, tied to nothing; a send
// stores its text tied to the id of the message it goes as, so that whenever
// the program ends, a draft the engine may have taken as that message is
// known for it at the next start.
export class UiState {
  constructor(run, timers = { set: (fn, ms) => setTimeout(fn, ms), clear: (t) => clearTimeout(t) },
    ids = () => newMessageId(), shownTexts = () => null) {
    this.run = run;
    this.timers = timers;
    this.ids = ids;
    this.shownTexts = shownTexts;
    this.nextIds = new Map();  // agent id -> the message id its composer's text goes as
    this.remembered = { activeAgentId: null, drafts: new Map(), held: new Map(), loaded: new Map() };
    this.counted = new Map();  // agent id -> {text, seen} of the untied draft this page last stored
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
    this.remembered.loaded.delete(agentId);
    if (this.remembered.held.has(agentId)) {
      // a draft held back stays stored as it is, tied to its send
      this.pending.typedApart(agentId, text || '');
    } else {
      const shown = this.shownTexts(agentId);
      this.store(agentId, text || '', Array.isArray(shown) ? timesSent(text, shown) : null);
    }
    this.soon();
  }

  // The agent's draft stored tied to nothing, with its count (null: none).
  store(agentId, text, seen) {
    this.pending.typed(agentId, text, seen);
    if (text) this.counted.set(agentId, { text, seen });
    else this.counted.delete(agentId);
  }

  // The id of the message the agent's composer text goes as when sent.
  messageIdFor(agentId) {
    if (!this.nextIds.has(agentId)) this.nextIds.set(agentId, this.ids());
    return this.nextIds.get(agentId);
  }

  // A send of `text` as message `messageId` (messageIdFor's) from the agent's
  // composer, which is empty now; `shown` the texts of the person's messages the
  // conversation showed before it (null: its whole history was not read). The
  // text is stored as the agent's draft tied to that message, written at once
  // but not waited for (the message goes meanwhile). `gui_send` drops that draft
  // under the file's lock once the engine took the message (and the store
  // refuses this write when it comes after that drop), `delivered` once its
  // answer came, and a restart that finds it still tied drops it when the
  // history proves the message went (`settleHeld`): a quit at any moment keeps
  // the unsent text or the sent message. Answers once that draft is stored (or
  // refused).
  sent(agentId, text, messageId, shown = null) {
    if (typeof agentId !== 'string' || agentId === '') return Promise.resolve();
    this.remembered.drafts.delete(agentId);
    this.remembered.loaded.delete(agentId);
    this.counted.delete(agentId);
    this.pending.sending(agentId, text, messageId, Array.isArray(shown) ? timesSent(text, shown) : null);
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

  // The agent's history read (only a history read settles a draft; one that
  // could not be read leaves it held), `sentTexts` the texts of its messages
  // from the person, `shown` the composer's text, `whole` whether that
  // history is the whole conversation (counts are taken only then): a held
  // draft the history proves went goes (heldWent); any other is the agent's
  // draft again, tied to nothing, before what the composer got meanwhile (a
  // task's text). A draft shown at load that the history proves went (its
  // send never stored) goes as well, while the composer still shows just
  // it. A draft stored in this run is counted again against this history
  // (the one it was counted against came before it, or was another one).
  // Answers the composer's text.
  settleHeld(agentId, sentTexts, shown = '', whole = true) {
    const count = (text) => (whole ? timesSent(text, sentTexts) : null);
    const loaded = this.remembered.loaded.get(agentId);
    this.remembered.loaded.delete(agentId);
    if (loaded && shown === loaded.text && heldWent(loaded, sentTexts)) {
      this.remembered.drafts.delete(agentId);
      this.pending.typed(agentId, '');
      this.soon();
      return '';
    }
    const held = this.remembered.held.get(agentId);
    if (held === undefined) {
      const counted = this.counted.get(agentId);
      if (counted && counted.text === shown && counted.seen !== count(shown)) {
        this.store(agentId, shown, count(shown));
        this.soon();
      }
      return shown;
    }
    this.remembered.held.delete(agentId);
    const kept = heldWent(held, sentTexts) ? shown : withHeld(held.text, shown);
    if (kept) this.remembered.drafts.set(agentId, kept);
    else this.remembered.drafts.delete(agentId);
    this.store(agentId, kept, count(kept));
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

// Texts by agent as a patch sends them: an empty one as null, which removes
// the stored one.
function nullWhenEmpty(texts) {
  return Object.fromEntries([...texts].map(([id, text]) => [id, text === '' ? null : text]));
}

// A held draft's text with what the composer got after it.
function withHeld(text, shown) {
  return shown === '' ? text : `${text}\n\n${shown}`;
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
