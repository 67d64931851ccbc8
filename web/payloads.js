// The arguments of every command the page calls, built in one place so that
// their shapes can be checked without a window. Nothing here touches the DOM.

// The shell's own commands; every other name belongs to the agents plug-in.
const shellCommands = new Set([
  'log_event', 'shell_reveal_window', 'shell_app_info', 'shell_update_state', 'shell_update_check', 'shell_update_restart',
]);

// The commands of the shell's own plug-ins the page calls, by their short names.
const shellPluginCommands = new Map([
  ['open_url', 'plugin:opener|open_url'],
  // the desktop clipboard's image (a resource), its RGBA bytes, and its end
  ['clipboard_read_image', 'plugin:clipboard-manager|read_image'],
  ['clipboard_write_text', 'plugin:clipboard-manager|write_text'],
  ['image_rgba', 'plugin:image|rgba'],
  ['resource_close', 'plugin:resources|close'],
]);

export function commandName(name) {
  if (shellCommands.has(name)) return name;
  return shellPluginCommands.get(name) || `plugin:agents|${name}`;
}

// open_url's arguments: the shell opens the address outside the page, with
// the desktop's handler for its scheme.
export function openUrlArgs(url) {
  return { url: String(url) };
}

let counter = 0;

// A message id the send command keeps: letters, digits, '-' and '_', at most
// 64. The counter alone keeps ids apart within a page; the time keeps them
// apart from those of the page before a reload.
export function newMessageId(now = Date.now()) {
  counter += 1;
  return `m-${Math.max(0, Math.floor(now)).toString(36)}-${counter.toString(36)}`;
}

export function isBlank(text) {
  return typeof text !== 'string' || text.trim() === '';
}

// gui_send's arguments, or null for a message that must not be sent. Images
// pasted into the composer ({ mediaType, data: base64 }) go with the text as
// content blocks: the text first (when there is any), then each image.
export function sendArgs(agentId, text, messageId, images = []) {
  if (isBlank(text) && images.length === 0) return null;
  if (images.length === 0) return { agentId, content: text, messageId };
  const blocks = isBlank(text) ? [] : [{ type: 'text', text }];
  for (const image of images) {
    blocks.push({ type: 'image', source: { type: 'base64', media_type: image.mediaType, data: image.data } });
  }
  return { agentId, content: blocks, messageId };
}

// The image kinds a pasted image may have to go with a message.
export const pastableImageTypes = ['image/png', 'image/jpeg', 'image/gif', 'image/webp'];

export function projectAddArgs(path) {
  if (isBlank(path)) return null;
  return { path: path.trim() };
}

// Whether a typed folder path names one place whatever the program's working
// folder: absolute, or "~" and "~/…" for the home folder.
export function isWholeFolderPath(path) {
  return path.startsWith('/') || path === '~' || path.startsWith('~/');
}

// The providers, the one list of them the page holds: an agent's provider
// as agent_add's "kind" and the agent record's "kind" spell it (and the
// provider commands' "provider", and the first part of its sign-in events'
// names), the name it shows under, the member of a host's probe that holds
// its program's path, and whether its sign-in asks over "<kind>:login:prompt";
// in the order the page offers them.
export const agentKinds = [
  { kind: 'claude', name: 'Claude Code', path: 'claudePath', prompts: false },
  { kind: 'codex', name: 'Codex', path: 'codexPath', prompts: true },
  { kind: 'muse', name: 'Muse', path: 'musePath', prompts: true },
];

function knownKind(kind) {
  return agentKinds.some((k) => k.kind === kind);
}

// The name a provider shows under; a record without a kind is Claude Code's,
// a kind this page does not know shows as it is spelt.
export function agentKindName(kind) {
  const known = agentKinds.find((k) => k.kind === (kind ?? 'claude'));
  return known ? known.name : String(kind);
}

// The provider a new agent is offered with: the workspace's default harness
// (its "settings"), else Claude Code.
export function defaultAgentKind(workspace) {
  const settings = workspace && typeof workspace === 'object' ? workspace.settings : null;
  const harness = settings && typeof settings === 'object' ? settings.harness : null;
  return knownKind(harness) ? harness : 'claude';
}

// agent_add's arguments; a kind the command would refuse is sent as 'claude'.
// The surface is the conversation, the only one this build offers a new agent
// (the defaults' "Opens as" is not shown), so older defaults that say
// terminal do not open one; a label typed and a bare agent asked for go with it.
export function agentAddArgs(projectId, kind = 'claude', { label = '', bare = false } = {}) {
  const args = { projectId, kind: knownKind(kind) ? kind : 'claude', uiMode: 'gui' };
  if (!isBlank(label)) args.label = label.trim();
  if (bare) args.bare = true;
  return args;
}

// agent_add_remote's arguments: a new agent of the project on the host,
// with the label typed.
export function agentAddRemoteArgs(projectId, hostId, label = '') {
  return isBlank(label) ? { projectId, hostId } : { projectId, hostId, label: label.trim() };
}

export const denyText = 'The user denied this tool use.';

// Claude Code's answer to a "can_use_tool" request: allowed with the input it
// asked for, unchanged.
export function allowResponse(prompt) {
  const input = prompt.input && typeof prompt.input === 'object' ? prompt.input : {};
  return {
    type: 'control_response',
    response: {
      subtype: 'success',
      request_id: prompt.requestId,
      response: { behavior: 'allow', updatedInput: input },
    },
  };
}

export function denyResponse(prompt, message = denyText) {
  return {
    type: 'control_response',
    response: {
      subtype: 'success',
      request_id: prompt.requestId,
      response: { behavior: 'deny', message },
    },
  };
}

export function controlResponseArgs(agentId, payload) {
  return { agentId, payload };
}

const detailLimit = 4000;

export function logEventArgs(level, event, detail) {
  let text = typeof detail === 'string' ? detail : errorText(detail);
  if (text.length > detailLimit) text = `${text.slice(0, detailLimit)}…`;
  return { level: String(level), event: String(event), detail: text };
}

// A refusal that names the engine's inner program, in the page's words:
// "corrald not connected" (the agent's engine, this computer's or its
// host's, has no link) and any other text that names it.
export function refusalWords(text) {
  if (text === 'corrald not connected') return 'the agent\'s engine is not connected';
  if (text === 'workspaceReadOnly') return 'Not done: the workspace is open read-only, so nothing is saved.';
  if (text === 'workspaceNewerSchema') return 'Not done: the workspace file is newer than this build reads, so nothing is saved.';
  return text.replace(/\bcorrald\b/g, 'engine');
}

// The text of a refusal as the bridge hands it over (a string), or of any
// other thrown value.
export function errorText(error) {
  if (typeof error === 'string') return error ? refusalWords(error) : 'The command failed.';
  if (error && typeof error.message === 'string' && error.message) return error.message;
  if (error === undefined || error === null) return 'The command failed.';
  try {
    const text = String(error);
    return text && text !== '[object Object]' ? text : JSON.stringify(error);
  } catch {
    return 'The command failed.';
  }
}
