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

// ---- files dropped on the window ------------------------------------------------------

// The image kinds a dropped file may be, by its extension (case ignored), as
// the image commands take them.
const droppedImageKinds = ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'tiff', 'heic', 'heif'];

export function isDroppedImage(path) {
  const ext = /\.([A-Za-z0-9]+)$/.exec(String(path ?? ''))?.[1]?.toLowerCase();
  return droppedImageKinds.includes(ext);
}

// The local paths of the shell's drop event ("vantory://drag-drop"), or [].
export function droppedPaths(payload) {
  const paths = payload && Array.isArray(payload.paths) ? payload.paths : [];
  return paths.filter((p) => typeof p === 'string' && p.startsWith('/'));
}

// What becomes of one dropped path, from its stat (`stat_dropped_file`) and
// where the agent runs: 'attach' (an image stored beside the agent and sent
// with the message), 'upload' (an image copied to the agent's host), 'name'
// (the path itself named in the message: the agent reads it on this
// computer), or {refused} in words.
export function droppedAction(path, facts, remote) {
  const image = !facts.isDir && isDroppedImage(path);
  if (remote) return image ? 'upload' : { refused: 'Only images can be sent to an agent on a host.' };
  return image ? 'attach' : 'name';
}

// The first attached file a message would name before it is ready (still
// being read, converted or stored), or null: such a message is not sent yet.
export function unreadyAttachment(files) {
  return (files ?? []).find((f) => !f.gone && !f.path && (f.state === 'uploading' || f.uploadId)) ?? null;
}

// The words for a dropped HEIC or HEIF photo that could not be converted to
// JPEG (the name it is stored under keeps its own kind: it goes as it came),
// or null.
export function unconvertedPhoto(dropped, stored) {
  const photo = /\.hei[cf]$/i;
  return photo.test(String(dropped ?? '')) && photo.test(String(stored ?? ''))
    ? `${dropped}: this photo could not be converted to JPEG; it goes as it came.`
    : null;
}

// Takes the files dropped while `open` is the open agent. `deps`: run(key,
// name, args) (page.calls.run), remote (the agent runs on a host),
// addFile(entry) (a chip in the composer; an entry with `path` is named
// as it is, one with `uploadId` waits for the engine's upload frame),
// fail(text).
export async function takeDroppedFiles(open, payload, deps) {
  // Every file dropped has its chip at once, waiting: a message sent before
  // a file is ready waits for it (unreadyAttachment) instead of going without it.
  const taken = droppedPaths(payload).map((path) => {
    const entry = { name: path.slice(path.lastIndexOf('/') + 1), state: 'uploading', path: null };
    deps.addFile(entry);
    return [path, entry];
  });
  for (const [path, entry] of taken) await takeDropped(open, path, entry, deps);
}

async function takeDropped(open, path, entry, deps) {
  const { name } = entry;
  const key = `upload:${open.agentId}`;
  const facts = await deps.run(key, 'stat_dropped_file', { localPath: path });
  const action = facts.ok ? droppedAction(path, facts.value, deps.remote) : { refused: facts.error };
  if (action.refused) {
    entry.gone = true;
    deps.fail(`${name}: ${action.refused}`);
  } else if (action === 'name') {
    entry.path = path;
    entry.state = 'stored';
  } else if (action === 'upload') {
    const got = await deps.run(key, 'upload_remote_paste_file', { agentId: open.agentId, localPath: path });
    if (got.ok && typeof got.value === 'string') {
      entry.path = got.value;
      entry.state = 'stored';
      const unconverted = unconvertedPhoto(name, got.value);
      if (unconverted) deps.fail(unconverted);
    } else {
      entry.gone = true;
    }
  } else {
    // The image is prepared (a photo converted) once and goes once: as the
    // file the engine stores in the agent's clone.
    entry.uploadId = newUploadId();
    const stored = await deps.run(key, 'attach_dropped_image',
      { agentId: open.agentId, localPath: path, uploadId: entry.uploadId });
    if (stored.ok) {
      entry.name = stored.value.filename || name;
      entry.thumbnail = stored.value.thumbnail;
      if (entry.state === 'uploading') entry.state = 'sent';
      const unconverted = unconvertedPhoto(name, stored.value.filename);
      if (unconverted) deps.fail(unconverted);
    } else {
      entry.gone = true;
      deps.fail(`${name}: ${stored.error}`);
    }
  }
  deps.changed();
}
