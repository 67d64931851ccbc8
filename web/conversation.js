// One agent's conversation as the page shows it, built from the frames of
// "gui:event:<agent>" (the engine's messages, Claude Code's records inside
// "event" frames, the transcript inside "hydrated" frames) and from the page's
// own sends. Stream deltas are assembled into the entry they belong to, which
// the final assistant record then completes in place.
//
// Every change bumps the entry's `rev`, so that a view redraws only what
// changed. Nothing here touches the DOM.

import { isWireDelta, isWireRecord, wireRecords } from './wire.js';

// The calls that open an agent in the conversation view, in their order:
// the key each waits and is refused under (followed by ":<agent>"), its
// command and its arguments.
export function openCalls(projectId, agentId) {
  return [
    ['spawn', 'gui_spawn', { projectId, agentId }],
    ['settle', 'gui_await_settled', { agentId }],
    ['subscribe', 'gui_subscribe', { agentId }],
    ['hydrate', 'gui_hydrate', { projectId, agentId }],
  ];
}

// Why the agent's open was refused: the first refusal among its calls'
// (`error(key)` the page's Calls' refusal under a key), or undefined.
export function openRefusalOf(error, agentId) {
  return openCalls(null, agentId).map(([key]) => error(`${key}:${agentId}`)).find(Boolean);
}

export function createConversation(agentId) {
  return {
    agentId,
    entries: [],           // in order of arrival
    tools: new Map(),      // tool_use id -> the entry holding it
    results: new Map(),    // tool_use id -> {text, isError}
    prompts: new Map(),    // request id -> prompt entry
    sends: new Map(),      // message id -> the page's user entry
    live: null,            // the assistant entry stream deltas go to
    turnRunning: false,
    stopping: false,       // Stop was pressed and the stopped turn has not ended yet
    sessionId: null,
    historyNote: null,     // what the hydrated window left out, when anything
    wholeHistory: false,   // the last history read holds the whole conversation
    provider: null,        // the name of the agent's provider, as the page shows it
    openRefusal: null,     // why the agent's open was refused, when it was
    nextKey: 1,
  };
}

function touch(entry) {
  entry.rev = (entry.rev || 0) + 1;
}

// Marks `entries` changed for a view, when what it shows beside them (the
// paths found to exist) changed.
export function retouch(entries) {
  for (const entry of entries) touch(entry);
}

function addEntry(conv, entry) {
  entry.key = `e${conv.nextKey++}`;
  entry.rev = 0;
  conv.entries.push(entry);
  touch(entry);
  return entry;
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// The text of a user message's or a tool result's content: a string or a list
// of blocks.
export function contentText(content) {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  const parts = [];
  for (const block of content) {
    if (typeof block === 'string') parts.push(block);
    else if (isObject(block) && block.type === 'text' && typeof block.text === 'string') parts.push(block.text);
    else if (isObject(block) && block.type === 'image') parts.push('[image]');
  }
  return parts.join('\n');
}

function assistantBlock(block) {
  if (!isObject(block)) return null;
  switch (block.type) {
    case 'text':
      return { type: 'text', text: typeof block.text === 'string' ? block.text : '' };
    case 'thinking':
      return { type: 'thinking', text: typeof block.thinking === 'string' ? block.thinking : '' };
    case 'tool_use':
      return {
        type: 'tool_use',
        id: typeof block.id === 'string' ? block.id : '',
        name: typeof block.name === 'string' ? block.name : 'tool',
        input: isObject(block.input) ? block.input : {},
      };
    default:
      return null;
  }
}

function noteTool(conv, entry, block) {
  if (block && block.type === 'tool_use' && block.id) conv.tools.set(block.id, entry);
}

function endLive(conv) {
  if (!conv.live) return;
  const entry = conv.live;
  conv.live = null;
  entry.live = false;
  for (const block of entry.blocks) {
    if (block && block.type === 'tool_use' && typeof block.inputJson === 'string') {
      try {
        const input = JSON.parse(block.inputJson);
        if (isObject(input)) block.input = input;
      } catch {
        // A partial input stays as it was streamed.
      }
      delete block.inputJson;
    }
  }
  touch(entry);
}

// A message's start. The engine's replay of an agent opened while it streams
// starts the reply again from its start: what the page holds of it (the
// deltas that came before the replay, or the whole reply when the link's
// subscription is taken again) is the same reply, built anew in its place.
function startLive(conv, messageId) {
  const live = conv.live;
  if (live && ((live.partial && live.finals === 0) || (messageId && live.messageId === messageId))) {
    live.messageId = messageId || live.messageId;
    live.blocks = [];
    live.finals = 0;
    live.partial = false;
    touch(live);
    return live;
  }
  endLive(conv);
  conv.live = addEntry(conv, { kind: 'assistant', messageId: messageId || null, blocks: [], finals: 0, live: true });
  return conv.live;
}

// A delta with no message started: the reply began before the page saw it,
// and the row says that its start is missing.
function joinLive(conv) {
  if (conv.live) return conv.live;
  const entry = startLive(conv, null);
  entry.partial = true;
  return entry;
}

function applyStreamEvent(conv, ev) {
  if (!isObject(ev)) return false;
  switch (ev.type) {
    case 'message_start': {
      startLive(conv, isObject(ev.message) && typeof ev.message.id === 'string' ? ev.message.id : null);
      return true;
    }
    case 'content_block_start': {
      const entry = joinLive(conv);
      const index = Number.isInteger(ev.index) ? ev.index : entry.blocks.length;
      const block = assistantBlock(ev.content_block) || { type: 'text', text: '' };
      if (block.type === 'tool_use') block.inputJson = '';
      entry.blocks[index] = block;
      noteTool(conv, entry, block);
      touch(entry);
      return true;
    }
    case 'content_block_delta': {
      const delta = ev.delta;
      if (!isObject(delta)) return false;
      const entry = joinLive(conv);
      const index = Number.isInteger(ev.index) ? ev.index : 0;
      let block = entry.blocks[index];
      if (delta.type === 'text_delta' && typeof delta.text === 'string') {
        if (!block || block.type !== 'text') block = entry.blocks[index] = { type: 'text', text: '' };
        block.text += delta.text;
      } else if (delta.type === 'thinking_delta' && typeof delta.thinking === 'string') {
        if (!block || block.type !== 'thinking') block = entry.blocks[index] = { type: 'thinking', text: '' };
        block.text += delta.thinking;
      } else if (delta.type === 'input_json_delta' && typeof delta.partial_json === 'string') {
        if (!block || block.type !== 'tool_use') return false;
        block.inputJson = (block.inputJson || '') + delta.partial_json;
      } else {
        return false;
      }
      touch(entry);
      return true;
    }
    case 'message_stop':
      // The final records may still follow; the entry stays open for them
      // until the next message or the end of the turn.
      return false;
    default:
      return false;
  }
}

function applyAssistant(conv, record) {
  const message = isObject(record.message) ? record.message : {};
  const id = typeof message.id === 'string' ? message.id : null;
  const blocks = (Array.isArray(message.content) ? message.content : []).map(assistantBlock).filter(Boolean);
  const error = typeof record.error === 'string' ? record.error : null;
  let entry = conv.live;
  if (entry && entry.messageId && id && entry.messageId !== id) {
    endLive(conv);
    entry = null;
  }
  if (entry) {
    // The streamed blocks are replaced by the final ones, in order.
    if (id) entry.messageId = id;
    for (const block of blocks) {
      entry.blocks[entry.finals++] = block;
      noteTool(conv, entry, block);
    }
    if (error) entry.error = error;
    touch(entry);
    return true;
  }
  const last = conv.entries[conv.entries.length - 1];
  if (last && last.kind === 'assistant' && id && last.messageId === id && !error && !last.error) {
    // Claude Code writes one record a content block of a message.
    for (const block of blocks) {
      last.blocks.push(block);
      noteTool(conv, last, block);
    }
    last.finals = last.blocks.length;
    touch(last);
    return true;
  }
  if (blocks.length === 0 && !error) return false;
  entry = addEntry(conv, { kind: 'assistant', messageId: id, blocks, finals: blocks.length, live: false, error });
  for (const block of blocks) noteTool(conv, entry, block);
  return true;
}

function applyToolResults(conv, content) {
  let changed = false;
  for (const block of content) {
    if (!isObject(block) || block.type !== 'tool_result' || typeof block.tool_use_id !== 'string') continue;
    conv.results.set(block.tool_use_id, { text: contentText(block.content), isError: block.is_error === true });
    const entry = conv.tools.get(block.tool_use_id);
    if (entry) touch(entry);
    changed = true;
  }
  return changed;
}

// The lines Claude Code writes in a user message's place when a turn is stopped.
const interruptMarkers = new Set(['[Request interrupted by user]', '[Request interrupted by user for tool use]']);

function applyUser(conv, record, fromHistory) {
  const message = isObject(record.message) ? record.message : {};
  const content = message.content;
  if (Array.isArray(content) && content.some((b) => isObject(b) && b.type === 'tool_result')) {
    return applyToolResults(conv, content);
  }
  const text = contentText(content);
  if (record.isReplay === true && !fromHistory) {
    // The child's echo of a message: the page's own entry stands for it when
    // it sent it; a message sent from elsewhere is shown once here. The echo
    // shows the child has the message, so a send still waiting for its
    // outcome is settled by it as an acceptance would: an outcome that never
    // reaches the page must not leave the message "Sending…" beside its
    // reply. Such a send is the one echoed before an earlier one of the same
    // text that was refused.
    const unechoed = [...conv.sends.values()].filter((e) => !e.echoed && e.text === text);
    const waiting = unechoed.find((e) => e.state === 'pending' || e.unconfirmed);
    if (waiting) {
      waiting.echoed = true;
      waiting.state = 'sent';
      waiting.error = null;
      waiting.unconfirmed = false;
      touch(waiting);
      return true;
    }
    if (unechoed.length > 0) {
      unechoed[0].echoed = true;
      return false;
    }
  }
  if (record.isMeta === true || text === '') return false;
  if (interruptMarkers.has(text.trim())) {
    // Claude Code's own note that a turn was stopped, written as a user
    // message: the stopped turn's result says so live, a transcript only here.
    return fromHistory ? addNotice(conv, 'info', 'The turn was stopped.') : false;
  }
  addEntry(conv, { kind: 'user', text });
  return true;
}

function applyControlRequest(conv, record) {
  const request = isObject(record.request) ? record.request : null;
  const requestId = typeof record.request_id === 'string' ? record.request_id : null;
  if (!request || !requestId || request.subtype !== 'can_use_tool') return false;
  if (conv.prompts.has(requestId)) return false;  // a replay of the open prompt
  const prompt = addEntry(conv, {
    kind: 'prompt',
    requestId,
    toolName: typeof request.tool_name === 'string' ? request.tool_name : 'tool',
    input: isObject(request.input) ? request.input : {},
    toolUseId: typeof request.tool_use_id === 'string' ? request.tool_use_id : null,
    state: 'open',
    error: null,
  });
  conv.prompts.set(requestId, prompt);
  return true;
}

// The turn's end closes what is still asked. An answer already on its way
// keeps its state until its call answers: the reply it let through may end
// the turn first.
function closePrompts(conv, state) {
  let changed = false;
  for (const prompt of conv.prompts.values()) {
    if (prompt.state === 'open') {
      prompt.state = state;
      touch(prompt);
      changed = true;
    } else if (prompt.state === 'answering') {
      prompt.turnOver = true;
    }
  }
  return changed;
}

function endTurn(conv) {
  const was = conv.turnRunning || conv.live !== null || conv.stopping;
  endLive(conv);
  conv.turnRunning = false;
  conv.stopping = false;
  closePrompts(conv, 'cancelled');
  return was;
}

function addNotice(conv, level, text) {
  addEntry(conv, { kind: 'notice', level, text });
  return true;
}

// One of Claude Code's records; `fromHistory` for a transcript's.
export function applyRecord(conv, record, fromHistory = false) {
  if (!isObject(record)) return false;
  if (isWireRecord(record)) {
    let changed = false;
    for (const r of wireRecords(record, fromHistory)) {
      const shown = r.type === 'notice' ? addNotice(conv, r.level, r.text) : applyRecord(conv, r, fromHistory);
      changed = shown || changed;
    }
    return changed;
  }
  switch (record.type) {
    case 'assistant':
      return applyAssistant(conv, record);
    case 'user':
      return applyUser(conv, record, fromHistory);
    case 'stream_event':
      return applyStreamEvent(conv, record.event);
    case 'control_request':
      return fromHistory ? false : applyControlRequest(conv, record);
    case 'control_cancel_request': {
      const prompt = conv.prompts.get(record.request_id);
      if (!prompt || (prompt.state !== 'open' && prompt.state !== 'answering')) return false;
      prompt.state = 'cancelled';
      touch(prompt);
      return true;
    }
    case 'result': {
      if (fromHistory) return false;
      const ended = endTurn(conv);
      if (record.subtype === 'error_during_execution') return addNotice(conv, 'info', 'The turn was stopped.');
      return ended;
    }
    case 'system':
      if (typeof record.session_id === 'string') conv.sessionId = record.session_id;
      return false;
    case 'vantory_auto_continue':
      return fromHistory ? false : deferRoute(conv, record);
    case 'vantory_send_route':
      return fromHistory ? false : rerouted(conv, record);
    default:
      return false;
  }
}

function applyHydrated(conv, frame) {
  const keep = [];
  for (const entry of conv.entries) {
    // What the page sent and the transcript cannot hold yet, and the reply
    // still streaming, stay after the history.
    if ((entry.kind === 'user' && entry.state && entry.state !== 'sent') || entry === conv.live) keep.push(entry);
    else if (entry.kind === 'prompt' && (entry.state === 'open' || entry.state === 'answering')) keep.push(entry);
  }
  const live = conv.live;
  conv.entries = [];
  conv.tools = new Map();
  conv.results = new Map();
  conv.live = null;
  conv.prompts = new Map([...conv.prompts].filter(([, p]) => keep.includes(p)));
  conv.sends = new Map([...conv.sends].filter(([, e]) => keep.includes(e)));
  const records = Array.isArray(frame.records) ? frame.records : [];
  for (const record of records) applyRecord(conv, record, true);
  if (live && live.messageId) {
    // The transcript may hold the blocks of the streaming message already
    // written; the live row shows that message whole.
    conv.entries = conv.entries.filter((e) => e.kind !== 'assistant' || e.messageId !== live.messageId);
  }
  for (const entry of keep) {
    conv.entries.push(entry);
    touch(entry);
    if (entry.kind === 'assistant') for (const block of entry.blocks) noteTool(conv, entry, block);
  }
  conv.live = live;
  if (typeof frame.sessionId === 'string') conv.sessionId = frame.sessionId;
  const left = (Number(frame.skipped) || 0) + (Number(frame.elided) || 0);
  conv.historyNote = left > 0 || Number(frame.windowStart) > 0 ? 'Earlier messages are not shown.' : null;
  // A session named with nothing read: its transcript was not there (set
  // aside, or on a host out of reach), which is not an empty conversation.
  conv.wholeHistory = conv.historyNote === null && (records.length > 0 || typeof frame.sessionId !== 'string');
  return true;
}

// Whether a payload of "gui:event:<agent>" is a stream delta: more of the
// reply's text (or a tool's input) than the last one, nothing else. Claude
// Code's content_block_delta, or a Codex or Muse agent message's delta.
export function isStreamDelta(frame) {
  if (!isObject(frame) || frame.type !== 'event' || !isObject(frame.payload)) return false;
  const payload = frame.payload;
  if (payload.type === 'stream_event') return isObject(payload.event) && payload.event.type === 'content_block_delta';
  return isWireDelta(payload);
}

const exitNoteCodes = new Set(['noChild']);

// One payload of "gui:event:<agent>". Answers whether anything shown changed.
export function applyFrame(conv, frame) {
  if (!isObject(frame)) return false;
  switch (frame.type) {
    case 'event':
      return applyRecord(conv, frame.payload, false);
    case 'hydrated':
      return applyHydrated(conv, frame);
    case 'turnStarted':
      if (conv.turnRunning) return false;
      conv.turnRunning = true;
      return true;
    case 'turnIdle':
      return endTurn(conv);
    case 'session':
      if (typeof frame.sessionId === 'string') conv.sessionId = frame.sessionId;
      return false;
    case 'procExit': {
      endTurn(conv);
      failPendingSends(conv, 'The agent\'s process ended before the message was taken.');
      if (frame.expected === true) return true;
      const how = Number.isInteger(frame.signal) ? `signal ${frame.signal}` : `code ${frame.code ?? '?'}`;
      return addNotice(conv, 'error', `The agent's process ended (${how}).`);
    }
    case 'error': {
      const text = typeof frame.message === 'string' && frame.message ? frame.message : String(frame.code || 'error');
      if (typeof frame.messageId === 'string' && conv.sends.has(frame.messageId)) {
        return sendFailed(conv, frame.messageId, frame.code === 'noChild' ? notRunningWords(conv, text) : text);
      }
      if (exitNoteCodes.has(frame.code)) endTurn(conv);
      return addNotice(conv, 'error', text);
    }
    default:
      return false;
  }
}

// The agent's status word ("gui:status") says the turn is over: a stopped turn
// is idle at once, while its last records may still come. The entry still
// streaming stays open for them, and the stop lasts until the turn's end;
// "done" is said for that end (its result) only.
export function statusChanged(conv, word) {
  if (word === 'done' && conv.stopping) {
    conv.stopping = false;
    conv.turnRunning = false;
    return true;
  }
  if (word !== 'idle' && word !== 'done') return false;
  if (!conv.turnRunning) return false;
  conv.turnRunning = false;
  return true;
}

// ---- the page's own sends -----------------------------------------------------

// What the page knows of the agent beside its frames: its provider's name
// and why its open was refused (null when it was not).
export function setAgentFacts(conv, provider, openRefusal) {
  conv.provider = provider || null;
  conv.openRefusal = openRefusal || null;
}

// A message refused for want of the agent's process is said in the words of
// the agent's own provider: the engine cannot tell which one the agent uses
// now (it may have been switched since its last process), and when the
// provider refused to start, that refusal is why.
function notRunningWords(conv, text) {
  if (conv.openRefusal) return conv.openRefusal;
  if (conv.provider) return `${conv.provider} is not running for this agent; open the agent again to start it.`;
  return text;
}

// `route`: sendRoute's answer when the message was sent.
export function addSend(conv, text, messageId, route = null) {
  const entry = addEntry(conv, { kind: 'user', text, messageId, state: 'pending', error: null, echoed: false, route });
  conv.sends.set(messageId, entry);
  return entry;
}

export function sendFailed(conv, messageId, text) {
  const entry = conv.sends.get(messageId);
  if (!entry) return false;
  entry.state = 'failed';
  entry.error = text;
  touch(entry);
  return true;
}

const refusedText = 'The agent was busy; the message was not sent.';

// The engine's word for where a message went, as the row's route: into the
// running turn, the start of a new one (no route), held for the next turn.
const engineRoutes = new Map([['turn', 'turn'], ['newTurn', null], ['queued', 'queued']]);

// A "gui:send-outcome" payload for this conversation's agent. Its "sendRoute"
// says where the message went; without it (an older engine) the route the
// page guessed as it sent stays.
export function sendOutcome(conv, payload) {
  if (!isObject(payload) || typeof payload.messageId !== 'string') return false;
  const entry = conv.sends.get(payload.messageId);
  if (!entry) return false;
  if (payload.outcome === 'accepted') {
    if (entry.state !== 'pending' && !entry.unconfirmed) return false;
    entry.state = 'sent';
    entry.error = null;
    entry.unconfirmed = false;
    if (engineRoutes.has(payload.sendRoute) && !entry.routeLater) entry.route = engineRoutes.get(payload.sendRoute);
    touch(entry);
    return true;
  }
  return sendFailed(conv, payload.messageId, refusedText);
}

// The engine's later word on where a message went (a Codex steer that found
// the turn over opened a new one): it stands over what the acceptance said,
// whichever of the two came first.
function rerouted(conv, record) {
  const entry = typeof record.messageId === 'string' ? conv.sends.get(record.messageId) : null;
  if (!entry || !engineRoutes.has(record.sendRoute)) return false;
  entry.routeLater = true;
  const route = engineRoutes.get(record.sendRoute);
  if (entry.route === route) return false;
  entry.route = route;
  touch(entry);
  return true;
}

// Sends still waiting for their outcome when what would answer them is gone
// (the engine's link, the agent's process): they would wait for ever.
export function failPendingSends(conv, text) {
  let changed = false;
  for (const entry of conv.sends.values()) {
    if (entry.state !== 'pending') continue;
    entry.state = 'failed';
    entry.error = text;
    entry.unconfirmed = true;  // its acceptance may still come, after all
    touch(entry);
    changed = true;
  }
  return changed;
}

// The texts of the person's messages the conversation shows, a refused send's
// none of them.
export function userTexts(conv) {
  return conv.entries.filter((e) => e.kind === 'user' && e.state !== 'failed' && typeof e.text === 'string')
    .map((e) => e.text);
}

// The person's messages a count of them is taken from (userTexts), or null
// until the conversation's whole history was read: a count of fewer (no
// history yet, a missing transcript, a window that left earlier messages
// out) would let a later history "prove" a draft sent by the messages it
// did not see.
export function countedTexts(conv) {
  return conv.wholeHistory ? userTexts(conv) : null;
}

export function hasPendingSend(conv) {
  for (const entry of conv.sends.values()) if (entry.state === 'pending') return true;
  return false;
}

// ---- prompts ------------------------------------------------------------------

export function promptAnswering(conv, requestId) {
  const prompt = conv.prompts.get(requestId);
  if (!prompt || prompt.state !== 'open') return null;
  prompt.state = 'answering';
  prompt.error = null;
  touch(prompt);
  return prompt;
}

export function promptAnswered(conv, requestId, behavior) {
  const prompt = conv.prompts.get(requestId);
  if (!prompt || prompt.state !== 'answering') return false;
  prompt.state = behavior === 'allow' ? 'allowed' : 'denied';
  touch(prompt);
  return true;
}

export function promptRefused(conv, requestId, text) {
  const prompt = conv.prompts.get(requestId);
  if (!prompt || prompt.state !== 'answering') return false;
  // once the turn is over there is nothing left to answer again
  prompt.state = prompt.turnOver ? 'cancelled' : 'open';
  prompt.error = text;
  touch(prompt);
  return true;
}

export function hasOpenPrompt(conv) {
  for (const prompt of conv.prompts.values()) if (prompt.state === 'open' || prompt.state === 'answering') return true;
  return false;
}

// ---- the composer ------------------------------------------------------------------

function working(conv, word) {
  return hasOpenPrompt(conv) || conv.turnRunning || conv.live !== null || word === 'busy' || word === 'attention';
}

// Stop was pressed (the interrupt about to go out). A running turn is
// stopping until its end comes (its result, turnIdle, the process's exit):
// the records already on their way land in it meanwhile, and the composer
// stays locked for them rather than opening at the interrupt's "idle" and
// locking again at each late record's "busy". Answers whether a turn stops.
export function stopRequested(conv, word) {
  if (conv.stopping) return true;
  if (!working(conv, word)) return false;
  conv.stopping = true;
  return true;
}

// The stop is over without its turn's end: the interrupt was refused, or the
// end was waited for long enough. Answers whether it changed.
export function stopEnded(conv) {
  if (!conv.stopping) return false;
  conv.stopping = false;
  return true;
}

// What the composer of the open agent may do: `word` is the agent's status
// word, `sendWaiting` whether a gui_send call is still out. It is locked
// only while a send waits for its outcome; during a turn it stays open (a
// message then goes to the agent as it takes one mid-turn, see sendRoute),
// and Stop works.
export function composerState(conv, word, sendWaiting = false) {
  const pending = sendWaiting || hasPendingSend(conv);
  const asking = hasOpenPrompt(conv);
  const stopping = conv.stopping;
  const running = stopping || asking || conv.turnRunning || word === 'busy' || word === 'attention';
  let text = '';
  if (pending) text = 'Sending…';
  else if (stopping) text = 'Stopping…';
  else if (asking) text = 'Waiting for your answer.';
  else if (running) text = 'Working…';
  return { locked: pending, canStop: pending || running, text };
}

// Where a message sent now goes, as the page guesses it: 'turn' while the
// agent is in a turn (each provider takes a message mid-turn: Claude Code
// reads it from its input as the turn runs, Codex steers the running turn,
// Muse's turn start steers a busy session), else null (it starts a turn). The
// engine's acceptance says where it went (sendOutcome), and the guess stays
// only when an older engine does not; a steer Codex refuses is not sent at
// all (an error naming the message); a message the engine holds back instead
// is marked 'queued' when the engine says so (deferRoute).
export function sendRoute(conv, word) {
  const running = conv.stopping || hasOpenPrompt(conv) || conv.turnRunning || conv.live !== null ||
    word === 'busy' || word === 'attention';
  return running ? 'turn' : null;
}

// The engine's auto-continue state of a Claude Code agent: while it waits out
// a usage limit it holds the messages sent meanwhile ("deferred") for the
// turn it resumes with.
function deferRoute(conv, record) {
  if (record.state !== 'armed' || !Array.isArray(record.deferred)) return false;
  let changed = false;
  for (const held of record.deferred) {
    const entry = isObject(held) && typeof held.messageId === 'string' ? conv.sends.get(held.messageId) : null;
    if (!entry || entry.route === 'queued') continue;
    entry.route = 'queued';
    touch(entry);
    changed = true;
  }
  return changed;
}

// ---- the view's own marks -----------------------------------------------------

// Whether a tool use shows its result: as the user last left it, else only
// when the result is a failure (a refusal is read without asking for it).
export function toolOpen(conv, entry, toolUseId) {
  if (entry.openTools && entry.openTools.has(toolUseId)) return entry.openTools.get(toolUseId);
  const result = conv.results.get(toolUseId);
  return Boolean(result && result.isError);
}

// The user opened or folded a tool use. The row on screen shows that already
// and is not built again for it; a row built later reads it from openTools.
export function setToolOpen(conv, toolUseId, open) {
  const entry = conv.tools.get(toolUseId);
  if (!entry) return false;
  if (toolOpen(conv, entry, toolUseId) === open) return false;
  entry.openTools = entry.openTools || new Map();
  entry.openTools.set(toolUseId, open);
  return true;
}
