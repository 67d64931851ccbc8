// What the page shows, as plain trees ({tag, attrs, children}; a child is a
// tree or a string) that the DOM layer turns into elements with text nodes
// only, never markup. Buttons carry their action in "data-action" and its
// subject in "data-*"; the DOM layer dispatches on them.
import { toolOpen } from './conversation.js';

export function h(tag, attrs = {}, ...children) {
  return { tag, attrs, children: children.flat().filter((c) => c !== null && c !== undefined && c !== false) };
}

// `node` known by `key` among its siblings from one draw to the next
// (dom.js's patchChildren keeps its element while the key stays).
export function keyed(key, node) {
  node.key = String(key);
  return node;
}

// The text a tree shows, for tests and labels.
export function textOf(node) {
  if (typeof node === 'string') return node;
  if (!node) return '';
  return node.children.map(textOf).join('');
}

// Every node of a tree that `match` accepts, in document order.
export function findAll(node, match, out = []) {
  if (!node || typeof node === 'string') return out;
  if (match(node)) out.push(node);
  for (const child of node.children) findAll(child, match, out);
  return out;
}

const summaryLimit = 120;

function clip(text, limit = summaryLimit) {
  const line = String(text).replace(/\s+/g, ' ').trim();
  return line.length > limit ? `${line.slice(0, limit - 1)}…` : line;
}

// The one line a tool use folds to: its name and what it was asked.
export function toolSummary(name, input) {
  const i = input && typeof input === 'object' ? input : {};
  let what = '';
  for (const key of ['command', 'file_path', 'path', 'pattern', 'url', 'query', 'description', 'prompt']) {
    if (typeof i[key] === 'string' && i[key]) {
      what = i[key];
      break;
    }
  }
  if (!what) {
    const keys = Object.keys(i);
    if (keys.length > 0) {
      try {
        what = JSON.stringify(i);
      } catch {
        what = '';
      }
    }
  }
  return what ? `${name}: ${clip(what)}` : name;
}

// ---- what a permission prompt shows ----------------------------------------------

// A prompt shows the whole of what the tool was asked, never a summary: what
// the user allows is what they read. Past these sizes it folds to its first
// lines, with the rest one click away.
const foldLines = 12;
const foldChars = 1500;

// A field's value as text: a string as it is, anything else as indented JSON.
function valueText(value) {
  if (typeof value === 'string') return value;
  try {
    const text = JSON.stringify(value, null, 2);
    return text === undefined ? String(value) : text;
  } catch {
    return String(value);
  }
}

// The input's parts as trees, and the same as plain text for its size and
// its folded first lines. A shell command is shown as it will run, its
// description on a line of its own; any other member as a named field.
function inputParts(input) {
  const i = input && typeof input === 'object' ? input : {};
  const shell = typeof i.command === 'string';
  const parts = [];
  const texts = [];
  if (shell) {
    parts.push(h('pre', { class: 'prompt-command' }, i.command));
    texts.push(i.command);
    if (typeof i.description === 'string' && i.description !== '') {
      parts.push(h('p', { class: 'prompt-description' }, i.description));
      texts.push(i.description);
    }
  }
  const fields = [];
  for (const [name, value] of Object.entries(i)) {
    if (shell && (name === 'command' || (name === 'description' && typeof value === 'string'))) continue;
    const text = valueText(value);
    fields.push(h('dt', {}, name), h('dd', {}, h('pre', { class: 'prompt-value' }, text)));
    texts.push(`${name}: ${text}`);
  }
  if (fields.length > 0) parts.push(h('dl', { class: 'prompt-fields' }, fields));
  return { parts, text: texts.join('\n') };
}

// The first lines of a long input, as the folded prompt shows them.
function firstLines(text) {
  const lines = text.split('\n');
  let head = lines.slice(0, foldLines).join('\n');
  if (head.length > foldChars) head = head.slice(0, foldChars);
  return `${head}…`;
}

function promptInput(input) {
  const { parts, text } = inputParts(input);
  if (parts.length === 0) return null;
  const lineCount = text.split('\n').length;
  if (lineCount <= foldLines && text.length <= foldChars) return h('div', { class: 'prompt-input' }, parts);
  const size = `${lineCount} ${lineCount === 1 ? 'line' : 'lines'}, ${text.length} characters`;
  return h(
    'details',
    { class: 'prompt-input prompt-fold' },
    h('summary', { class: 'prompt-fold-summary' },
      h('span', { class: 'prompt-preview' }, firstLines(text)),
      h('span', { class: 'prompt-fold-label' }, `The whole input: ${size}`)),
    h('div', { class: 'prompt-fold-body' }, parts),
  );
}

function toolBlock(conv, entry, block) {
  const result = block.id ? conv.results.get(block.id) : undefined;
  const open = toolOpen(conv, entry, block.id);
  let state = 'running';
  if (result) state = result.isError ? 'failed' : 'done';
  const summaryAttrs = { class: 'tool-summary' };
  const details = { class: `tool tool-${state}`, 'data-tool': block.id };
  if (open) details.open = '';
  const stateWord = { running: 'running', done: 'done', failed: 'failed' }[state];
  return h(
    'details',
    details,
    h('summary', summaryAttrs, h('span', { class: 'tool-name' }, toolSummary(block.name, block.input)),
      h('span', { class: 'tool-state' }, stateWord)),
    result
      ? h('pre', { class: 'tool-result' }, result.text === '' ? '(no output)' : result.text)
      : h('p', { class: 'tool-result pending' }, 'No result yet.'),
  );
}

// `view.markdown(block, live)`, when given, answers a text block's trees as
// Markdown (markdown.js's markdownView; `live` while the reply streams in);
// without it the text is shown as it is.
function assistantEntry(conv, entry, view) {
  const parts = [];
  for (const block of entry.blocks) {
    if (!block) continue;
    if (block.type === 'text') {
      if (block.text === '' && !entry.live) continue;
      parts.push(view.markdown
        ? h('div', { class: 'text markdown' }, view.markdown(block, Boolean(entry.live)))
        : h('div', { class: 'text' }, block.text));
    } else if (block.type === 'thinking') {
      if (block.text !== '') parts.push(h('div', { class: 'thinking' }, block.text));
    } else if (block.type === 'tool_use') {
      parts.push(toolBlock(conv, entry, block));
    }
  }
  if (entry.partial && entry.finals === 0) {
    // the reply began before the page saw it, and its start did not come
    parts.unshift(h('p', { class: 'reply-gap' }, 'The start of this reply is not shown.'));
  }
  const cls = ['entry', 'assistant'];
  if (entry.live) cls.push('live');
  if (entry.error) cls.push('error');
  return h('article', { class: cls.join(' '), 'data-key': entry.key, 'aria-label': 'Assistant' }, parts);
}

const sendStateText = { pending: 'Sending…', sent: 'Sent', failed: 'Not sent' };

// Where a message sent during a turn went, once it was taken.
const routeText = { turn: 'Sent during the turn', queued: 'Queued for the next turn' };

function sendStateWords(entry) {
  if (entry.state === 'sent' && routeText[entry.route]) return routeText[entry.route];
  if (entry.state === 'pending' && entry.route === 'queued') return routeText.queued;
  return sendStateText[entry.state] || '';
}

function userEntry(entry) {
  const cls = ['entry', 'user'];
  if (entry.state) cls.push(entry.state);
  const attrs = { class: cls.join(' '), 'data-key': entry.key, 'aria-label': 'You' };
  if (entry.messageId) attrs['data-message'] = entry.messageId;
  if (entry.route) attrs['data-route'] = entry.route;
  return h(
    'article',
    attrs,
    h('div', { class: 'text' }, entry.text),
    entry.state ? h('p', { class: 'send-state', role: entry.state === 'failed' ? 'alert' : null },
      sendStateWords(entry), entry.error ? `: ${entry.error}` : '') : null,
  );
}

const promptStateText = {
  answering: 'Answering…',
  allowed: 'Allowed',
  denied: 'Denied',
  cancelled: 'No longer asked',
};

function promptEntry(entry) {
  const asking = entry.state === 'open' || entry.state === 'answering';
  // Waiting buttons stay focusable, so the keyboard's place is kept.
  const disabled = entry.state === 'answering' ? { 'aria-disabled': 'true' } : {};
  const attrs = {
    class: `entry prompt prompt-${entry.state}`,
    'data-key': entry.key,
    'data-request': entry.requestId,
    role: 'group',
    'aria-label': `Permission for ${entry.toolName}`,
  };
  return h(
    'section',
    attrs,
    h('p', { class: 'prompt-question' }, `Allow ${entry.toolName}?`),
    promptInput(entry.input),
    asking
      ? h(
          'div',
          { class: 'prompt-actions' },
          h('button', { type: 'button', class: 'allow', 'data-action': 'allow', 'data-request': entry.requestId, ...disabled },
            'Allow'),
          h('button', { type: 'button', class: 'deny', 'data-action': 'deny', 'data-request': entry.requestId, ...disabled },
            'Deny'),
        )
      : null,
    entry.state !== 'open' ? h('p', { class: 'prompt-state' }, promptStateText[entry.state] || '') : null,
    entry.error ? h('p', { class: 'prompt-error', role: 'alert' }, entry.error) : null,
  );
}

function noticeEntry(entry) {
  return h('p', { class: `entry notice ${entry.level}`, 'data-key': entry.key, role: entry.level === 'error' ? 'alert' : null },
    entry.text);
}

// One row of the conversation; `view` as assistantEntry takes it.
export function renderEntry(conv, entry, view = {}) {
  switch (entry.kind) {
    case 'assistant':
      return assistantEntry(conv, entry, view);
    case 'user':
      return userEntry(entry);
    case 'prompt':
      return promptEntry(entry);
    default:
      return noticeEntry(entry);
  }
}

// ---- which part shows what --------------------------------------------------------

// The parts of the page (app.js draws them apart) that show a call's waiting
// and refusal, by the call's key: the left column those of the workspace and
// its projects ("workspace", "project-add", "agent-add:<project>"), the
// conversation and its composer those of the open agent ("<verb>:<agent>",
// "prompt:<request>"), the Terminal view those of its terminal
// ("terminal:<command>:<agent>").
export function partsShowing(key) {
  const colon = key.indexOf(':');
  if (colon < 0 || key.slice(0, colon) === 'agent-add') return { side: true };
  if (key.slice(0, colon) === 'terminal') return { terminal: true };
  return { conversation: true, composer: true };
}

// ---- the left column ------------------------------------------------------------

// The engine's badge above the side list (side_list.js draws the list).
export function engineBadge(status) {
  if (typeof status === 'string') return { kind: 'error', text: status };
  const s = status && typeof status === 'object' ? status : { kind: 'idle' };
  switch (s.kind) {
    case 'ready':
      return { kind: 'ready', text: s.daemonVersion ? `Engine ready · ${s.daemonVersion}` : 'Engine ready' };
    case 'connecting':
      return { kind: 'connecting', text: 'Engine connecting…' };
    case 'unavailable':
      return { kind: 'unavailable', text: s.reason ? `Engine unavailable: ${s.reason}` : 'Engine unavailable' };
    case 'versionSkew':
      return { kind: 'unavailable', text: `Engine speaks protocol ${s.daemonProtocol}, the application ${s.appProtocol}` };
    case 'staleBinary':
      return { kind: 'connecting', text: 'Engine is being replaced by a newer build…' };
    default:
      return { kind: 'idle', text: 'Engine not started' };
  }
}
