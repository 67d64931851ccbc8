// The composer's helpers beyond typing: the slash commands of the agent's
// `.claude` folders offered while the message starts with "/", and files
// attached through the engine's upload, named in the message that goes with
// them. Nothing here touches the DOM.

// The name typed after a leading "/", or null when the message is not a
// slash command being typed (it does not start with "/", or has a space).
export function slashQuery(text) {
  if (typeof text !== 'string' || !text.startsWith('/')) return null;
  const rest = text.slice(1);
  return /\s/.test(rest) ? null : rest;
}

// The commands whose name starts with `query` (case ignored), in their order.
export function slashMatches(commands, query, limit = 50) {
  if (query === null || !Array.isArray(commands)) return [];
  const q = query.toLowerCase();
  return commands.filter((c) => c && typeof c.name === 'string' && c.name.toLowerCase().startsWith(q)).slice(0, limit);
}

// The composer's text once `name` is picked.
export function slashPick(name) {
  return `/${name} `;
}

// What a key does while the list is open: 'down', 'up', 'pick' (Enter or
// Tab), 'close' (Escape), or null (the key types as usual).
export function slashKey(event) {
  if (!event || event.isComposing || event.keyCode === 229 || event.altKey || event.ctrlKey || event.metaKey) return null;
  switch (event.key) {
    case 'ArrowDown': return 'down';
    case 'ArrowUp': return 'up';
    case 'Enter': return event.shiftKey ? null : 'pick';
    case 'Tab': return event.shiftKey ? null : 'pick';
    case 'Escape': return 'close';
    default: return null;
  }
}

// The next highlighted row after `action` in a list of `count` rows.
export function slashMove(index, action, count) {
  if (count === 0) return 0;
  if (action === 'down') return (index + 1) % count;
  if (action === 'up') return (index - 1 + count) % count;
  return Math.min(Math.max(index, 0), count - 1);
}

// A row's text: the name, then its description when it has one.
export function slashLabel(command) {
  return command.description ? `/${command.name} — ${command.description}` : `/${command.name}`;
}

const idLetters = 'abcdefghijklmnopqrstuvwxyz0123456789';

// An upload id as the engine takes it: ASCII letters, digits, "-" (at most 64).
export function newUploadId(random = Math.random) {
  let out = 'up-';
  for (let i = 0; i < 20; i++) out += idLetters[Math.floor(random() * idLetters.length) % idLetters.length];
  return out;
}

// The headers of `gui_upload` for one file.
export function uploadHeaders(agentId, fileName, uploadId) {
  return { 'x-vantory-agent-id': agentId, 'x-vantory-filename': fileName, 'x-vantory-upload-id': uploadId };
}

// The stored path of an upload an agent's frame settles, or null.
export function uploadedPath(frame, uploadId) {
  if (!frame || frame.type !== 'uploaded' || frame.uploadId !== uploadId || typeof frame.path !== 'string') return null;
  return frame.path;
}

// The engine's refusal of an upload, or null.
export function uploadRefusal(frame, uploadId) {
  if (!frame || frame.type !== 'error' || frame.uploadId !== uploadId) return null;
  return String(frame.message || frame.code || 'upload failed');
}

// The message with a line naming each attached file: its stored path once
// the engine told it, else the file's name.
export function withAttachments(text, attachments) {
  const names = (attachments ?? []).map((a) => a.path || a.name).filter(Boolean);
  if (names.length === 0) return text;
  const lines = names.map((n) => `Attached file: ${n}`).join('\n');
  return typeof text === 'string' && text.trim() !== '' ? `${text}\n\n${lines}` : lines;
}

// ---- files named with "@" ------------------------------------------------------------

// The path typed after an "@" that starts a word and ends at the caret, or
// null when the caret is not in such a word.
export function mentionQuery(text, caret) {
  if (typeof text !== 'string') return null;
  const end = Number.isInteger(caret) ? Math.min(Math.max(caret, 0), text.length) : text.length;
  const before = text.slice(0, end);
  const at = before.lastIndexOf('@');
  if (at < 0 || (at > 0 && !/\s/.test(before[at - 1]))) return null;
  const query = before.slice(at + 1);
  return /\s/.test(query) ? null : query;
}

// The text and caret once `path` is picked for the "@" word at the caret.
export function mentionPick(text, caret, path) {
  const end = Number.isInteger(caret) ? Math.min(Math.max(caret, 0), text.length) : text.length;
  const at = text.slice(0, end).lastIndexOf('@');
  const head = `${text.slice(0, at)}@${path} `;
  const tail = text.slice(end).replace(/^\S*/, '').replace(/^ /, '');
  return { text: head + tail, caret: head.length };
}

// A listed file's row text: folders end in "/".
export function mentionLabel(entry) {
  return entry.isDir ? `${entry.path}/` : entry.path;
}
