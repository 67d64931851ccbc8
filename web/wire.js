// The messages of the JSON-RPC providers (Codex's app-server, Muse's serve) as
// the engine relays them, read as the Claude Code records the conversation is
// built from. A live notification is told by its "method"; a history record by
// its shape: a Codex turn carries its "items", a Muse item its "kind".
//
// Nothing here touches the DOM.

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function str(v) {
  return typeof v === 'string' ? v : '';
}

// Whether `record` is one of those providers' messages rather than Claude
// Code's own (which always carry a "type").
export function isWireRecord(record) {
  if (!isObject(record) || typeof record.type === 'string') return false;
  return typeof record.method === 'string' || Array.isArray(record.items) || typeof record.kind === 'string';
}

// The methods of an agent message's deltas: Codex's and Muse's.
const deltaMethods = new Set(['item/agentMessage/delta', 'item/delta']);

// Whether `record` is a delta of the agent message being written: more of the
// reply's text, nothing else.
export function isWireDelta(record) {
  return isWireRecord(record) && deltaMethods.has(record.method) && isObject(record.params) &&
    typeof record.params.delta === 'string';
}

// A notice the conversation shows as it is: { type: 'notice', level, text }.
function notice(level, text) {
  return { type: 'notice', level, text };
}

function assistant(id, text) {
  return { type: 'assistant', message: { id: id || null, content: [{ type: 'text', text }] } };
}

function user(text, live) {
  return { type: 'user', isReplay: live, message: { role: 'user', content: text } };
}

// The text of a user message item: Muse's "displayText" or "text", Codex's
// content blocks.
function userText(item) {
  if (typeof item.displayText === 'string') return item.displayText;
  if (typeof item.text === 'string') return item.text;
  if (!Array.isArray(item.content)) return '';
  return item.content
    .filter((b) => isObject(b) && b.type === 'text' && typeof b.text === 'string')
    .map((b) => b.text)
    .join('\n');
}

// One item, finished: a user's message or the agent's.
function itemRecords(item, live) {
  if (!isObject(item)) return [];
  const kind = str(item.type) || str(item.kind);
  const id = str(item.id) || str(item.itemId);
  if (kind === 'agentMessage') return typeof item.text === 'string' && item.text !== '' ? [assistant(id, item.text)] : [];
  if (kind === 'userMessage') {
    const text = userText(item);
    return text ? [user(text, live)] : [];
  }
  return [];
}

// The words a provider gave for a failed turn: its error's message, else its
// reason.
function errorText(where) {
  if (!isObject(where)) return '';
  if (isObject(where.error) && typeof where.error.message === 'string') return where.error.message;
  if (typeof where.error === 'string') return where.error;
  if (typeof where.message === 'string') return where.message;
  if (typeof where.reason === 'string') return where.reason;
  return '';
}

// A turn's end: "failed" shows the provider's words, "interrupted" the stop.
function turnEnd(status, where) {
  const out = [];
  if (status === 'interrupted') out.push({ type: 'result', subtype: 'error_during_execution' });
  else out.push({ type: 'result', subtype: 'success' });
  if (status === 'failed' || status === 'error') {
    out.push(notice('error', errorText(where) || 'The turn failed.'));
  }
  return out;
}

function liveRecords(message) {
  const p = isObject(message.params) ? message.params : {};
  if (deltaMethods.has(message.method)) {
    if (typeof p.delta !== 'string') return [];
    return [{ type: 'stream_event', event: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: p.delta } } }];
  }
  switch (message.method) {
    case 'item/started': {
      const item = isObject(p.item) ? p.item : {};
      if ((str(item.type) || str(item.kind)) !== 'agentMessage') return [];
      return [
        { type: 'stream_event', event: { type: 'message_start', message: { id: str(item.id) || null } } },
        { type: 'stream_event', event: { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } } },
      ];
    }
    case 'item/completed':
      return itemRecords(p.item, true);
    case 'turn/completed': {
      // Codex names the turn's status and error; Muse its terminal
      const turn = isObject(p.turn) ? p.turn : null;
      if (turn) return turnEnd(str(turn.status), turn);
      return turnEnd(str(p.terminal), p);
    }
    case 'vantory/sendRoute':
      // the engine's later word on where a message went
      return typeof p.messageId === 'string' && typeof p.sendRoute === 'string'
        ? [{ type: 'vantory_send_route', messageId: p.messageId, sendRoute: p.sendRoute }] : [];
    case 'error': {
      // Codex's word on a failed request to its model; one it retries is a
      // passing note
      const text = errorText(p);
      if (!text) return [];
      return [notice(p.willRetry === true ? 'info' : 'error', text)];
    }
    default:
      return [];
  }
}

// The Claude Code records (and notices) that stand for one message or
// history record of a JSON-RPC provider.
export function wireRecords(record, fromHistory) {
  if (!isWireRecord(record)) return [];
  if (typeof record.method === 'string') return fromHistory ? [] : liveRecords(record);
  if (Array.isArray(record.items)) {
    // a Codex turn of thread/read
    const out = record.items.flatMap((item) => itemRecords(item, false));
    const status = str(record.status);
    if (status === 'failed') out.push(notice('error', errorText(record) || 'The turn failed.'));
    return out;
  }
  // a Muse item of session/read or of the journal
  const out = itemRecords(record, false);
  const end = record.vantory_turn_end;
  if (isObject(end) && str(end.terminal) !== 'completed' && str(end.terminal) !== 'interrupted') {
    out.push(notice('error', errorText(end) || 'The turn failed.'));
  }
  return out;
}
