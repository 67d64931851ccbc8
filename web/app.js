// The window's page: the projects and their agents on the left with the
// engine's badge above them, the open agent's conversation beside them and
// its composer below. This file is the thin DOM layer; what the page shows and
// sends is decided in the modules it imports, which Node tests on their own.
import {
  applyRun, effortDefaults, modeOptions, settingsPanel, modelChange, modelOptions, runArgs, runStoppable, runWord, shownRun,
  withEffortDefaults, withMuseReview,
} from './agent_controls.js';
import { AgentSettingsPart } from './agent_settings.js';
import { SessionToolsPart } from './session_tools.js';
import { Calls } from './calls.js';
import {
  addSend, applyFrame, composerState, createConversation, failPendingSends, isStreamDelta, promptAnswered, promptAnswering,
  promptRefused, sendFailed, sendOutcome, sendRoute, setAgentFacts, setToolOpen, statusChanged, stopEnded, stopRequested,
} from './conversation.js';
import { build, inactive, keepFocus, patchChildren, reconcile, setText, showText } from './dom.js';
import { awaitedHost } from './hosts.js';
import { composerKey } from './keys.js';
import {
  mentionLabel, mentionPick, mentionQuery, newUploadId, slashKey, slashLabel, slashMatches, slashMove, slashPick,
  slashQuery, takeDroppedFiles, unreadyAttachment, uploadHeaders, uploadRefusal, uploadedPath, withAttachments,
} from './composer_tools.js';
import { ConversationTools } from './conversation_tools.js';
import { applyNote, settingChange, settingsKeys, settingsRows, sourceLabel } from './claude_settings.js';
import { linkTarget, markdownView } from './markdown.js';
import markdownit from './markdown-it.esm.min.mjs';
import {
  agentKindName, allowResponse, commandName, controlResponseArgs, defaultAgentKind, denyResponse,
  newMessageId, openUrlArgs, sendArgs, pastableImageTypes } from './payloads.js';
import { providers } from './providers.js';
import { EnginePart } from './engine.js';
import { loadProviderStatus, wireProviders } from './providers_view.js';
import { partsShowing, renderEntry } from './render.js';
import { RemovalDialog } from './removal_dialog.js';
import { SettingsPart } from './settings.js';
import { SideList } from './side_list.js';
import { QuotaPart } from './quota.js';
import { restartEvent } from './restart_gate.js';
import { TasksPart } from './tasks.js';
import { ShellDock } from './shell_dock.js';
import { showsTerminal } from './terminal.js';
import { UiState } from './ui_state.js';
import { atBottom, coversView, layOut } from './windowing.js';
import { agentIds, compatText, findAgent, projectsOf, withAgent } from './workspace.js';
import { FitAddon } from './addon-fit.mjs';
import { Terminal } from './xterm.mjs';
import { $, afterDraw, drawWith, listen, logError, page, parts, redraw } from './page.js';
import { browserAct, browserBounds, browserDownload, browserHold, browserKey, browserPasskey, browserPopup, browserState, drawBrowser, hideBrowser, showBrowser, wireBrowser } from './browser_view.js';
import { wireHistory } from './history_view.js';
import { loadHostHistory, loadHosts, startHosts, wireHosts } from './hosts_view.js';
import { drawSide, wireSide } from './side_view.js';
import { loadCompat, loadEffortDefaults, loadEngineStatus, loadQuota, startQuota, followTheme } from './status_view.js';
import { closeTerminal, drawTerminal, openTerminal, startStatePoll, wireTerminal } from './terminal_view.js';
import { loadUpdateState, showRestartQuestion, wireUpdate } from './update_view.js';
import { afterRemoval, ask, loadDiskUsage, loadOrphans, wireUpkeep } from './upkeep_view.js';

// ---- page errors --------------------------------------------------------------

window.addEventListener('error', (e) => {
  const where = e.filename ? ` at ${e.filename}:${e.lineno}:${e.colno}` : '';
  logError('page.error', `${e.message || e.error || 'error'}${where}`);
});
window.addEventListener('unhandledrejection', (e) => logError('page.rejection', e.reason));

// ---- the conversation, laid out only where it shows ----------------------------

// Assistant text as Markdown, each text block parsed again only when it changed.
const convTools = new ConversationTools(page, {
  redraw: (parts) => redraw(parts),
  openInBrowser: (url) => browserAct(async (b) => {
    if (!b.paneOpen) {
      b.paneOpen = true;
      redraw();
      await afterDraw();
    }
    return b.go(url, browserBounds());
  }),
  element: (id) => $(id),
});
const entryView = { markdown: convTools.markdown(markdownView(markdownit)) };

// The spacers stand for the rows above and below those laid out; `laid` is
// what layOut laid out last (null: nothing yet).
const rows = { cache: new Map(), heights: new Map(), agent: null, stick: true, before: null, after: null, laid: null };

function resetRows(agentId) {
  rows.cache.clear();
  rows.heights.clear();
  rows.agent = agentId;
  rows.stick = true;
  rows.laid = null;
}

// A reply streaming in keeps its row: what its deltas changed is patched
// into it (its settled parts stay the same elements), not built anew a draw.
function rowElement(conv, entry) {
  const cached = rows.cache.get(entry.key);
  if (cached && cached.rev === entry.rev) return cached.el;
  const tree = renderEntry(conv, entry, entryView);
  if (cached && cached.tree && entry.live && sameAttrs(cached.tree.attrs, tree.attrs)) {
    patchChildren(cached.el, cached.tree.children, tree.children);
    cached.rev = entry.rev;
    cached.tree = tree;
    return cached.el;
  }
  const el = build(tree);
  el.classList.add('row');
  rows.cache.set(entry.key, { rev: entry.rev, el, tree: entry.live ? tree : null });
  return el;
}

function sameAttrs(a, b) {
  const keys = Object.keys(a);
  return keys.length === Object.keys(b).length && keys.every((k) => a[k] === b[k]);
}

// The calls that open an agent in the conversation view (startAgent).
const openCalls = ['spawn', 'settle', 'subscribe', 'hydrate'];

function drawConversation() {
  const open = page.open;
  const pane = $('conversation');
  const list = $('conversation-rows');
  if (!rows.before) {
    rows.before = $('rows-before');
    rows.after = $('rows-after');
  }
  pane.hidden = !open;
  $('no-agent').hidden = Boolean(open || page.term);
  if (!open) {
    list.replaceChildren(rows.before, rows.after);
    resetRows(null);
    return;
  }
  const found = findAgent(page.projects, open.agentId);
  setText($('conversation-title'), found ? `${found.agent.label} · ${found.project.name || found.project.path}` : open.agentId);
  setText($('conversation-kind'), found ? agentKindName(found.agent.kind) : '');
  drawAgentControls(open, found);
  parts.agentSettings.draw($('agent-settings'), open, found && found.agent);
  parts.sessionTools.draw($('session-tools'), open, found && found.agent);
  $('claude-settings').hidden = !found || settingsPanel(found.agent.kind) !== 'claude';
  setText($('conversation-status'), page.statuses.get(open.agentId) || 'idle');
  const calls = page.calls;
  const opening = open.starting;
  showText($('conversation-opening'), opening ? 'Opening…' : '');
  const openError = openCalls.map((k) => calls.error(`${k}:${open.agentId}`)).find(Boolean);
  showText($('conversation-error'), openError || '');
  showText($('history-note'), open.conv.historyNote);
  drawRows(open);
  convTools.drawHead(open);
  showText($('conversation-tools-error'), calls.error(`path:${open.agentId}`) || '');
  convTools.checkPaths(open);
  convTools.showSentImages(open, $('conversation-rows'));
  if ($('claude-settings').open && open.claudeSettings === undefined) {
    loadClaudeSettings(open);
  } else if (page.settingsShownFor !== open) {
    drawClaudeSettings(open);
  }
}

// ---- the agent's controls: model, permission mode, run field -------------------

// Fills a select with `options` ({value, label, selected}) when they changed.
function fillSelect(select, options) {
  const key = JSON.stringify(options);
  if (select.dataset.options === key) return;
  select.dataset.options = key;
  select.replaceChildren(...options.map((o) => {
    const el = document.createElement('option');
    el.value = o.value;
    el.textContent = o.label;
    el.selected = o.selected;
    el.disabled = Boolean(o.disabled);
    return el;
  }));
}

function drawAgentControls(open, found) {
  const agent = found && found.agent;
  const id = open.agentId;
  const model = $('agent-model');
  const mode = $('agent-mode');
  fillSelect(model, agent ? withEffortDefaults(modelOptions(open.models, agent), page.effortDefaults) : []);
  fillSelect(mode, agent ? withMuseReview(modeOptions(agent.kind, agent.permissionMode), agent.kind, open.museReview) : []);
  model.disabled = !agent || page.calls.isWaiting(`model:${id}`);
  mode.disabled = !agent || page.calls.isWaiting(`mode:${id}`);
  const error = ['model', 'mode', 'models', 'run', 'run-stop'].map((k) => page.calls.error(`${k}:${id}`)).find(Boolean);
  showText($('agent-controls-error'), error || '');
  const run = shownRun(open.runs, open.runId);
  setText($('run-state'), page.calls.isWaiting(`run:${id}`) && !run ? 'starting' : runWord(run));
  $('run-stop').disabled = !runStoppable(run);
  $('run-start').disabled = page.calls.isWaiting(`run:${id}`) || runStoppable(run);
  showText($('run-output'), run && typeof run.output === 'string' ? run.output : '');
}

async function loadModels(open, kind) {
  const found = findAgent(page.projects, open.agentId);
  const hostId = found && found.agent.hostId;
  const got = await page.calls.run(`models:${open.agentId}`, 'gui_harness_models', hostId ? { kind, hostId } : { kind });
  if (got.ok && page.open === open) {
    open.models = got.value;
    redraw({ conversation: true });
  }
}

// A switch's answer is the agent's record as stored: the menus follow it.
async function changeAgent(key, name, args) {
  const open = page.open;
  if (!open || !args) return;
  redraw({ conversation: true });
  const got = await page.calls.run(`${key}:${open.agentId}`, name, args);
  if (got.ok) page.projects = withAgent(page.projects, open.projectId, got.value);
  if (!got.ok) $('agent-model').dataset.options = $('agent-mode').dataset.options = '';
  redraw({ conversation: true });
}

// The settings part's loads of an open agent, and the Muse permission state
// its permission menu follows (a posture Muse committed is adopted first).
async function openSettings(open, agent) {
  // what the engine announces may have changed since the last open
  parts.agentSettings.loadCapabilities().then(() => redraw({ conversation: true }));
  parts.agentSettings.opened(open, agent).then(() => redraw({ conversation: true }));
  if (!agent || agent.kind !== 'muse') return;
  const got = await page.calls.run(`muse-permission:${open.agentId}`, 'gui_muse_permission_state',
    { projectId: open.projectId, agentId: open.agentId });
  if (!got.ok || page.open !== open || !got.value) return;
  open.museReview = got.value;
  if (got.value.agent) page.projects = withAgent(page.projects, open.projectId, got.value.agent);
  redraw({ conversation: true });
}

// The agent after a change of its provider, place or owner: its process
// released, the open starts it again as it now is.
async function restartOpen(open) {
  if (page.open !== open) return;
  const found = findAgent(page.projects, open.agentId);
  open.models = null;
  loadModels(open, found ? found.agent.kind : 'claude');
  openSettings(open, found && found.agent);
  redraw();
  await startAgent(open);
  if (found && page.open === open) await parts.agentSettings.loadPanel(open, found.agent).then(() => redraw({ conversation: true }));
}

function onRunEvent(agentId, record) {
  const open = page.open;
  if (!open || open.agentId !== agentId) return;
  if (applyRun(open.runs, record)) redraw({ conversation: true });
}

async function startRun() {
  const open = page.open;
  if (!open) return;
  const args = runArgs(open.projectId, open.agentId, $('run-input').value);
  if (!args) return;
  open.runId = null;
  const got = await page.calls.run(`run:${open.agentId}`, 'gui_run_command', args);
  if (got.ok && got.value && typeof got.value.runId === 'string' && page.open === open) open.runId = got.value.runId;
  redraw({ conversation: true });
}

async function stopRun() {
  const open = page.open;
  if (!open || !open.runId) return;
  await page.calls.run(`run-stop:${open.agentId}`, 'gui_cancel_command', { agentId: open.agentId, runId: open.runId });
  redraw({ conversation: true });
}

function wireAgentControls() {
  $('agent-model').addEventListener('change', (e) => {
    const open = page.open;
    const found = open && findAgent(page.projects, open.agentId);
    if (!found) return;
    changeAgent('model', 'gui_set_model', modelChange(found.agent, e.target.value, open.projectId));
  });
  $('agent-mode').addEventListener('change', (e) => {
    const open = page.open;
    if (!open) return;
    changeAgent('mode', 'gui_set_permission_mode', { projectId: open.projectId, agentId: open.agentId, mode: e.target.value });
  });
  $('run-form').addEventListener('submit', (e) => {
    e.preventDefault();
    startRun();
  });
  $('run-stop').addEventListener('click', () => stopRun());
}

// A scroll alone lays the rows out again only once the view comes near the
// edge of those laid out; until then the page is left as it is.
function scrollConversation() {
  const open = page.open;
  if (!open || rows.agent !== open.agentId) return;
  const scroller = $('conversation-scroll');
  if (rows.laid && rows.laid.count === open.conv.entries.length &&
      coversView(rows.laid, scroller.scrollTop, scroller.clientHeight)) return;
  drawRows(open);
}

function drawRows(open) {
  const scroller = $('conversation-scroll');
  const list = $('conversation-rows');
  const conv = open.conv;
  if (rows.agent !== open.agentId) resetRows(open.agentId);
  // Read before any write, so these cost no layout of their own.
  const scrollTop = scroller.scrollTop;
  const viewport = scroller.clientHeight || 600;
  const stick = rows.stick || atBottom(scrollTop, scroller.clientHeight, scroller.scrollHeight);
  const keys = new Set();
  const heights = conv.entries.map((e) => rows.heights.get(e.key));
  keepFocus(list, () => {
    const place = (range) => {
      const wanted = [rows.before];
      for (let i = range.start; i < range.end; i += 1) {
        const entry = conv.entries[i];
        keys.add(entry.key);
        wanted.push(rowElement(conv, entry));
      }
      wanted.push(rows.after);
      rows.before.style.height = `${range.before}px`;
      rows.after.style.height = `${range.after}px`;
      reconcile(list, wanted);
      // one layout for all: the first read lays out, the others find it done
      return wanted.slice(1, -1).map((el) => el.offsetHeight);
    };
    const drawn = layOut(heights, { scrollTop, viewport, stick }, place);
    for (const i of drawn.changed) rows.heights.set(conv.entries[i].key, heights[i]);
    rows.laid = drawn.laid;
    if (stick) scroller.scrollTop = scroller.scrollHeight;
    else if (drawn.top !== scrollTop) scroller.scrollTop = drawn.top;
  }, scroller);
  for (const key of rows.cache.keys()) if (!keys.has(key)) rows.cache.delete(key);
  rows.stick = false;
}

function drawComposer() {
  const open = page.open;
  const input = $('composer-input');
  const send = $('send');
  const stop = $('stop');
  const state = $('composer-state');
  drawPastedImages(open);
  drawAttachedFiles(open);
  drawSlashList(open);
  drawMentionList(open);
  $('attach').disabled = !open;
  if (!open) {
    input.disabled = true;
    send.disabled = true;
    stop.disabled = true;
    showText(state, '');
    return;
  }
  const id = open.agentId;
  const word = page.statuses.get(id) || 'idle';
  const { locked: sending, canStop, text } = composerState(open.conv, word, page.calls.isWaiting(`send:${id}`));
  // While the engine is away, and until the open's start has answered (again,
  // once the engine came back), the agent may have no process to take a
  // message: the composer keeps its text and opens when the start is done.
  const starting = page.engineLost || open.starting;
  const locked = sending || starting;
  // While an interrupt is out Stop stays enabled (and does nothing), so the
  // focus is not lost from it.
  stop.disabled = !canStop;
  if (locked && document.activeElement === input) {
    // The focus stays in the conversation, where Escape still stops the turn.
    if (!stop.disabled) stop.focus();
    else $('conversation-scroll').focus();
  }
  input.disabled = locked;
  send.disabled = locked;
  const error = page.calls.error(`send:${id}`) || page.calls.error(`interrupt:${id}`) || page.calls.error(`link:${id}`) ||
    page.calls.error(`upload:${id}`);
  const opening = page.calls.isWaiting(`link:${id}`) ? 'Opening the link…' : '';
  showText(state, error || text || opening);
  state.classList.toggle('error', Boolean(error));
  if (!locked && open.focusComposer) {
    open.focusComposer = false;
    // A field the person went on to while the composer was closed (the
    // browser's address, a search) keeps the focus.
    const at = document.activeElement;
    if (!at || at === input || !at.matches('input, textarea, select, [contenteditable="true"]')) input.focus();
  }
}

// ---- events ---------------------------------------------------------------------

function onAgentFrame(agentId, frame) {
  const open = page.open;
  if (!open || open.agentId !== agentId) return;
  open.applied += 1;
  if (settleUpload(open, frame)) redraw({ composer: true });
  const tools = parts.sessionTools.frame(agentId, frame);
  const delta = isStreamDelta(frame);
  if (frame && frame.type === 'error') {
    // a refused send is said in the words of the agent's own provider
    const found = findAgent(page.projects, agentId);
    setAgentFacts(open.conv, found ? agentKindName(found.agent.kind) : null,
      openCalls.map((k) => page.calls.error(`${k}:${agentId}`)).find(Boolean));
  }
  if (applyFrame(open.conv, frame)) {
    if (delta) redrawStreaming();
    else redraw({ conversation: true, composer: true });
  } else if (tools) redraw({ conversation: true });
  else if (page.reportsApplied) redraw({});
}

// A reply's deltas come faster than a person reads them (fifty a second and
// more), and each draw of its row lays out and paints the conversation again:
// they are drawn at most once every streamDrawMs, the first of a pause at
// once. Any other draw meanwhile shows them as well.
const streamDrawMs = 50;
const streaming = { drawnAt: -Infinity, timer: null };

function redrawStreaming() {
  if (streaming.timer !== null) return;
  const wait = streaming.drawnAt + streamDrawMs - performance.now();
  const draw = () => {
    streaming.timer = null;
    streaming.drawnAt = performance.now();
    redraw({ conversation: true, composer: true });
  };
  if (wait <= 0) draw();
  else streaming.timer = setTimeout(draw, wait);
}

function listenAgents(ids) {
  return Promise.all(ids.map((id) => listen(`gui:event:${id}`, (frame) => onAgentFrame(id, frame))));
}

function listenPage() {
  return Promise.all([
    listen('corrald:status', (payload) => {
      page.engineEvents += 1;
      const wasReady = Boolean(page.engine && page.engine.kind === 'ready');
      const nowReady = Boolean(payload && payload.kind === 'ready');
      if (wasReady && !nowReady) page.engineLost = true;
      page.engine = payload;
      // The engine linked again after its link was lost may be a new one:
      // the open agent's process may have gone with the old, and is started
      // again (a running one is found as it is).
      if (nowReady && page.engineLost) {
        page.engineLost = false;
        if (page.open) startAgent(page.open);
      }
      // A send's outcome comes over the engine's link; once the link is
      // gone none will.
      if (page.open && payload && payload.kind !== 'ready' &&
          failPendingSends(page.open.conv, 'The engine\'s connection was lost; the message may not have arrived.')) {
        redraw({ conversation: true, composer: true });
      }
      redraw({ side: true, composer: true });
      if (parts.engine.shown) parts.engine.load();
    }),
    listen('corrald:host-status', (payload) => {
      if (!page.hosts.linked(payload)) return;
      // an open agent whose start waited for this host's link starts now
      const waiting = page.open;
      if (waiting && waiting.awaitingHost === payload.hostId && payload.kind === 'ready' && !waiting.starting) {
        waiting.awaitingHost = null;
        startAgent(waiting);
      }
      redraw({ side: true });
      // a host's engine linked or lost changes what its history offers
      loadHostHistory();
    }),
    listen('gui:status', (payload) => {
      if (!payload || typeof payload.agentId !== 'string') return;
      page.statuses.set(payload.agentId, String(payload.status));
      if (page.open && page.open.agentId === payload.agentId) statusChanged(page.open.conv, String(payload.status));
      redraw({ side: true, conversation: true, composer: true });
    }),
    listen('gui:send-outcome', (payload) => {
      const open = page.open;
      if (!open || !payload || payload.agentId !== open.agentId) return;
      if (sendOutcome(open.conv, payload)) redraw({ conversation: true, composer: true });
    }),
    listen('gui:session', () => {}),
    listen('vantory://drag-drop', (payload) => dropFiles(payload)),
    listen('browser:state', (payload) => browserState(payload)),
    listen('browser:popup', (payload) => browserPopup(payload)),
    listen('browser:key', (payload) => browserKey(payload)),
    listen('browser:passkey', (payload) => browserPasskey(payload)),
    listen('browser:hold', (payload) => browserHold(payload)),
    listen('browser:download', (payload) => browserDownload(payload)),
    listen('shell:update-state', (payload) => {
      page.update.event(payload);
      redraw({ side: true });
    }),
    listen('agents:workspace-changed', () => {
      loadWorkspace();
      loadHosts();
      if (page.browser) page.browser.loadProfiles().then(() => redraw());
    }),
    listen('agents:provider-setup', (payload) => {
      if (page.providers.installEvent(payload)) redraw({ side: true });
    }),
    ...['claude:login', 'codex:login', 'muse:login'].map((event) => listen(event, (payload) => {
      const { changed, refresh, signedIn } = page.providers.loginEvent(payload);
      if (refresh) page.codeDrafts.delete(refresh);
      if (changed) redraw({ side: true, conversation: true });
      if (refresh) loadProviderStatus(refresh);
      if (signedIn && page.open && page.open.agentId === signedIn) parts.agentSettings.signedIn(page.open);
    })),
    listen('agents:effort-defaults-changed', (payload) => {
      page.effortDefaults = effortDefaults(payload);
      redraw({ conversation: true });
    }),
    ...['codex:login:prompt', 'muse:login:prompt'].map((event) => listen(event, (payload) => {
      if (page.providers.promptEvent(payload)) redraw({ side: true, conversation: true });
    })),
    listen('agents:workspace-compat', (payload) => {
      page.compat = compatText(payload);
      redraw({ side: true });
    }),
    listen(restartEvent, (payload) => showRestartQuestion(payload)),
    listen('corrald:update', (payload) => parts.engine.updateEvent(payload)),
    listen('agents:cli-status', (payload) => parts.settings.cliEvent(payload)),
    listen('disk:usage-updated', () => {
      if ($('disk').open) loadDiskUsage();
    }),
    // the start-up sweep has listed the orphan clones anew
    listen('gc:sweep-complete', () => {
      if ($('disk').open) loadOrphans();
    }),
  ]);
}

// ---- commands -------------------------------------------------------------------

// Loads overlap when the workspace changes during a load; only the last
// asked for is shown.
let workspaceAsked = 0;
export async function loadWorkspace() {
  const asked = ++workspaceAsked;
  const got = await page.calls.run('workspace', 'workspace_load', {});
  if (!got.ok || asked !== workspaceAsked) return;
  page.projects = projectsOf(got.value);
  page.defaultKind = defaultAgentKind(got.value);
  page.workspaceLoaded = true;
  parts.tasks.setWorkspace(got.value);
  redraw({ side: true, conversation: true });
  reopenIfListed();
  const ids = agentIds(page.projects);
  await listenAgents(ids);
  if (ids.length > 0) await page.calls.run('observe', 'gui_observe', { agentIds: ids });
}

async function openWithText(projectId, agentId, text) {
  await openAgent(projectId, agentId);
  if (!page.open || page.open.agentId !== agentId) return;
  const input = $('composer-input');
  input.value = input.value.trim() === '' ? text : `${input.value}\n\n${text}`;
  parts.uiState.typed(agentId, input.value);
}

export async function openAgent(projectId, agentId) {
  const found = findAgent(page.projects, agentId);
  if (showsTerminal(found && found.agent)) {
    await openTerminal(projectId, agentId);
    return;
  }
  await openInConversation(projectId, agentId);
}

// The agent in the conversation view: its session started through gui_spawn.
export async function openInConversation(projectId, agentId) {
  if (page.term) await closeTerminal();
  if (page.open && page.open.agentId === agentId) {
    $('composer-input').focus();
    return;
  }
  // What is typed into the composer between the click and the switch (the
  // old agent is already closed, its composer not yet locked) stays the
  // draft of the agent whose composer it was typed into.
  const leaving = page.open ? page.open.agentId : null;
  if (page.open) await closeAgent();
  const open = {
    projectId, agentId, conv: createConversation(agentId), focusComposer: true, applied: 0, models: null,
    runs: new Map(), runId: null, starting: true,
  };
  page.open = open;
  parts.uiState.opened(agentId);
  const left = $('composer-input').value;
  if (leaving && leaving !== agentId && left !== parts.uiState.draft(leaving)) parts.uiState.typed(leaving, left);
  $('composer-input').value = parts.uiState.draft(agentId);
  showBrowser(projectId, agentId);
  for (const key of ['send', 'interrupt', 'link', 'spawn', 'settle', 'subscribe', 'hydrate', 'upload', 'commands']) {
    page.calls.clearError(`${key}:${agentId}`);
  }
  redraw();
  await listenAgents([agentId]);
  parts.shellDock.agentOpened(projectId, agentId);
  await listen(`gui:command:${agentId}`, (record) => onRunEvent(agentId, record));
  const found = findAgent(page.projects, agentId);
  loadModels(open, found ? found.agent.kind : 'claude');
  openSettings(open, found && found.agent);
  await startAgent(open);
  if (page.open === open) convTools.loadHead(open);
  // the Codex settings are the running child's
  if (found && page.open === open) await parts.agentSettings.loadPanel(open, found.agent).then(() => redraw({ conversation: true }));
}

// The open's commands: the agent's process spawned (or found running), its
// clone settled, its events subscribed, its history read. The events are
// subscribed once an open: the engine's client subscribes again what it holds
// when a new link is welcomed, and the close's one unsubscribe ends the view.
async function startAgent(open) {
  const { projectId, agentId } = open;
  const still = () => page.open === open;
  // The open's start, or a later one after the engine came back; the last
  // one begun ends the starting state.
  open.starting = true;
  const run = (open.startRun = (open.startRun || 0) + 1);
  for (const [key, name, args] of [
    ['spawn', 'gui_spawn', { projectId, agentId }],
    ['settle', 'gui_await_settled', { agentId }],
    ['subscribe', 'gui_subscribe', { agentId }],
    ['hydrate', 'gui_hydrate', { projectId, agentId }],
  ]) {
    if (!still()) return;
    if (key === 'subscribe' && open.subscribed) continue;
    const got = await page.calls.run(`${key}:${agentId}`, name, args);
    if (key === 'subscribe' && got.ok) open.subscribed = true;
    if (key === 'spawn' && !got.ok) open.awaitingHost = awaitedHost(findAgent(page.projects, agentId)?.agent, got.error);
    if (key === 'spawn' && got.ok && parts.quota.spawned(findAgent(page.projects, agentId)?.agent, got.value)) loadQuota();
  }
  if (open.startRun === run) open.starting = false;
  if (still()) redraw({ conversation: true, composer: true });
  // the host's link came up while the start was refused for it
  if (still() && open.awaitingHost && page.hosts.links.get(open.awaitingHost)?.kind === 'ready') {
    open.awaitingHost = null;
    startAgent(open);
  }
}

export async function closeAgent() {
  const open = page.open;
  if (!open) return;
  page.open = null;
  page.notice = null;
  parts.uiState.opened(null);
  redraw();
  parts.shellDock.agentClosed(open.agentId);
  await hideBrowser();
  const got = await page.calls.run(`unsubscribe:${open.agentId}`, 'gui_unsubscribe', { agentId: open.agentId });
  if (!got.ok) {
    page.notice = `Closing ${open.agentId}: ${got.error}`;
    redraw({ side: true });
  }
}

// The images pasted into the open agent's composer, as chips with their
// thumbnail and a button that takes the image off again.
function drawPastedImages(open) {
  const list = $('composer-images');
  const images = open?.images ?? [];
  list.hidden = images.length === 0;
  list.replaceChildren(...images.map((image, i) => {
    const chip = document.createElement('li');
    chip.className = 'image-chip';
    const thumb = document.createElement('img');
    thumb.src = `data:${image.mediaType};base64,${image.data}`;
    thumb.alt = `Pasted image ${i + 1}`;
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.textContent = '×';
    remove.setAttribute('aria-label', `Remove pasted image ${i + 1}`);
    remove.addEventListener('click', () => {
      open.images.splice(i, 1);
      redraw({ composer: true });
    });
    chip.append(thumb, remove);
    return chip;
  }));
}

// The desktop clipboard's image as PNG ({ mediaType, data: base64 }), or null
// when it holds none: read by the shell (the page's paste event carries no
// image on every desktop), encoded by a canvas.
async function clipboardImage() {
  let read;
  try {
    read = await page.bridge.invoke(commandName('clipboard_read_image'), {});
  } catch {
    return null;
  }
  try {
    const rgba = await page.bridge.invoke(commandName('image_rgba'), { rid: read.rid });
    const canvas = document.createElement('canvas');
    canvas.width = read.width;
    canvas.height = read.height;
    const pixels = new ImageData(new Uint8ClampedArray(rgba), read.width, read.height);
    canvas.getContext('2d').putImageData(pixels, 0, 0);
    const url = canvas.toDataURL('image/png');
    return { mediaType: 'image/png', data: url.slice(url.indexOf(',') + 1) };
  } catch {
    return null;
  } finally {
    page.bridge.invoke(commandName('resource_close'), { rid: read.rid }).catch(() => {});
  }
}

function addPastedImage(open, image) {
  open.images = [...(open.images ?? []), image];
  if (page.open === open) redraw({ composer: true });
}

// An image pasted into the composer waits as a chip until the message goes.
function pasteImages(e) {
  const open = page.open;
  if (!open) return;
  const items = [...(e.clipboardData?.items ?? [])];
  const files = items.filter((i) => i.kind === 'file' && pastableImageTypes.includes(i.type)).map((i) => i.getAsFile());
  if (files.length === 0) {
    // no text either: the clipboard may hold an image the event does not carry
    if (items.some((i) => i.kind === 'string')) return;
    e.preventDefault();
    clipboardImage().then((image) => { if (image) addPastedImage(open, image); });
    return;
  }
  e.preventDefault();
  for (const file of files.filter(Boolean)) {
    const reader = new FileReader();
    reader.addEventListener('load', () => {
      const url = String(reader.result);
      const comma = url.indexOf(',');
      if (comma >= 0) addPastedImage(open, { mediaType: file.type, data: url.slice(comma + 1) });
    });
    reader.readAsDataURL(file);
  }
}

// ---- slash commands and attached files --------------------------------------------

// The agent's slash commands, asked for once an open when "/" is first typed.
async function loadSlashCommands(open) {
  if (open.commands !== undefined) return;
  open.commands = null;
  const got = await page.calls.run(`commands:${open.agentId}`, 'gui_local_commands',
    { projectId: open.projectId, agentId: open.agentId });
  open.commands = got.ok && Array.isArray(got.value) ? got.value : [];
  if (page.open === open) redraw({ composer: true });
}

// The commands the typed "/name" matches, none once the list was closed for this text.
function slashShown(open) {
  if (!open || !Array.isArray(open.commands)) return [];
  const input = $('composer-input');
  if (input.disabled || open.slashClosedFor === input.value) return [];
  return slashMatches(open.commands, slashQuery(input.value));
}

// Draws `shown` as the options of `list`, hidden when there are none. The
// one at `index` (moved within the list and handed to `keep`) is selected;
// `fill` writes an item into its row, and a press on a row picks its item
// with `pick`, the focus staying in the input.
function drawPickList(list, shown, { index, keep, fill, pick }) {
  list.hidden = shown.length === 0;
  if (shown.length === 0) {
    list.replaceChildren();
    return;
  }
  const selected = slashMove(index ?? 0, null, shown.length);
  keep(selected);
  list.replaceChildren(...shown.map((item, i) => {
    const row = document.createElement('li');
    row.setAttribute('role', 'option');
    row.setAttribute('aria-selected', i === selected ? 'true' : 'false');
    fill(row, item);
    row.addEventListener('mousedown', (e) => {
      e.preventDefault();  // the focus stays in the input
      pick(item);
    });
    return row;
  }));
}

function drawSlashList(open) {
  drawPickList($('slash-list'), slashShown(open), {
    index: open?.slashIndex,
    keep: (i) => { open.slashIndex = i; },
    fill: (row, command) => {
      row.dataset.name = command.name;
      row.textContent = slashLabel(command);
    },
    pick: (command) => pickSlash(open, command.name),
  });
}

function pickSlash(open, name) {
  const input = $('composer-input');
  input.value = slashPick(name);
  open.slashClosedFor = input.value;
  open.slashIndex = 0;
  input.focus();
  input.setSelectionRange(input.value.length, input.value.length);
  redraw({ composer: true });
}

// A key in the input while the list shows: true when the list took it.
function slashKeyDown(e) {
  const open = page.open;
  const shown = slashShown(open);
  if (shown.length === 0) return false;
  const action = slashKey(e);
  if (!action) return false;
  e.preventDefault();
  if (action === 'pick') {
    pickSlash(open, shown[slashMove(open.slashIndex ?? 0, null, shown.length)].name);
  } else if (action === 'close') {
    open.slashClosedFor = $('composer-input').value;
    redraw({ composer: true });
  } else {
    open.slashIndex = slashMove(open.slashIndex ?? 0, action, shown.length);
    redraw({ composer: true });
  }
  return true;
}

function composerTyped() {
  const open = page.open;
  if (!open) return;
  if (slashQuery($('composer-input').value) !== null) loadSlashCommands(open);
  loadMentions(open);
  redraw({ composer: true });
}

// ---- files named with "@" ------------------------------------------------------------

function typedMention() {
  const input = $('composer-input');
  return input.disabled ? null : mentionQuery(input.value, input.selectionStart);
}

// The agent's files matching the "@" word being typed; a later answer for an
// older word is dropped.
async function loadMentions(open) {
  const query = typedMention();
  if (query === null) {
    open.mention = null;
    return;
  }
  if (open.mention && open.mention.query === query) return;
  open.mention = { query, files: open.mention?.files ?? [], index: 0 };
  const got = await page.calls.run(`files:${open.agentId}`, 'gui_list_files',
    { projectId: open.projectId, agentId: open.agentId, query, limit: 20 });
  if (!open.mention || open.mention.query !== query) return;
  open.mention.files = got.ok && Array.isArray(got.value) ? got.value : [];
  if (page.open === open) redraw({ composer: true });
}

function mentionShown(open) {
  if (!open || !open.mention || typedMention() !== open.mention.query) return [];
  return open.mention.files;
}

function drawMentionList(open) {
  drawPickList($('mention-list'), mentionShown(open), {
    index: open?.mention?.index,
    keep: (i) => { open.mention.index = i; },
    fill: (row, entry) => {
      row.dataset.path = entry.path;
      row.textContent = mentionLabel(entry);
    },
    pick: (entry) => pickMention(open, entry),
  });
}

function pickMention(open, entry) {
  const input = $('composer-input');
  const picked = mentionPick(input.value, input.selectionStart, mentionLabel(entry));
  input.value = picked.text;
  open.mention = null;
  input.focus();
  input.setSelectionRange(picked.caret, picked.caret);
  redraw({ composer: true });
}

function mentionKeyDown(e) {
  const open = page.open;
  const shown = mentionShown(open);
  if (shown.length === 0) return false;
  const action = slashKey(e);
  if (!action) return false;
  e.preventDefault();
  if (action === 'pick') pickMention(open, shown[slashMove(open.mention.index ?? 0, null, shown.length)]);
  else if (action === 'close') open.mention.files = [];
  else open.mention.index = slashMove(open.mention.index ?? 0, action, shown.length);
  redraw({ composer: true });
  return true;
}

// ---- Claude Code settings -------------------------------------------------------------

// The schema is the installed Claude Code's: asked for once a page.
async function claudeSchema() {
  if (page.claudeSchema === undefined) {
    page.claudeSchema = null;
    const got = await page.calls.run('claude-schema', 'gui_claude_config_schema', {});
    page.claudeSchema = settingsKeys(got.ok ? got.value : null);
  }
  return page.claudeSchema;
}

// A first load marks the settings as asked for (null), so a draw while it
// waits does not start another.
async function loadClaudeSettings(open) {
  if (open.claudeSettings === undefined) open.claudeSettings = null;
  const schema = (await claudeSchema()) ?? settingsKeys(null);
  const got = await page.calls.run(`claude-settings:${open.agentId}`, 'gui_claude_config',
    { projectId: open.projectId, agentId: open.agentId, keys: schema.keys, storage: schema.storage });
  open.claudeSettings = settingsRows(schema.rows, got.ok ? got.value : []);
  if (page.open === open) drawClaudeSettings(open);
}

function drawClaudeSettings(open) {
  page.settingsShownFor = open;
  const rows = $('claude-settings-rows');
  const note = $('claude-settings-note');
  const error = open ? page.calls.error(`claude-settings:${open.agentId}`) : null;
  showText(note, error || open?.claudeNote || '');
  if (!open || !open.claudeSettings) {
    rows.replaceChildren();
    return;
  }
  rows.replaceChildren(...open.claudeSettings.map((row) => {
    const item = document.createElement('li');
    const label = document.createElement('label');
    label.textContent = row.label;
    const field = document.createElement('input');
    field.type = 'text';
    field.name = row.key;
    field.value = row.value;
    field.placeholder = row.placeholder;
    field.spellcheck = false;
    label.append(field);
    const source = document.createElement('span');
    source.className = 'setting-source';
    source.textContent = sourceLabel(row.source);
    field.addEventListener('change', () => applyClaudeSetting(open, row, field.value));
    item.append(label, source);
    return item;
  }));
}

async function applyClaudeSetting(open, row, text) {
  const changes = settingChange(row, text);
  if (!changes) return;
  const got = await page.calls.run(`claude-settings:${open.agentId}`, 'gui_claude_config_apply',
    { projectId: open.projectId, agentId: open.agentId, changes });
  open.claudeNote = got.ok ? applyNote(got.value) : '';
  await loadClaudeSettings(open);
}

// The files attached to the open agent's next message, as chips with their
// state and a button that takes the file off again.
function drawAttachedFiles(open) {
  const list = $('composer-files');
  const files = open?.files ?? [];
  list.hidden = files.length === 0;
  list.replaceChildren(...files.map((file) => {
    const chip = document.createElement('li');
    chip.className = 'file-chip';
    if (file.uploadId) chip.dataset.upload = file.uploadId;
    chip.dataset.state = file.path ? 'stored' : file.state;
    const name = document.createElement('span');
    name.textContent = file.path ? file.name : `${file.name} (uploading…)`;
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.textContent = '×';
    remove.setAttribute('aria-label', `Remove ${file.name}`);
    remove.addEventListener('click', () => {
      open.files = (open.files ?? []).filter((f) => f !== file);
      redraw({ composer: true });
    });
    chip.append(name, remove);
    return chip;
  }));
}

// Sends one chosen file to the agent's engine; it is named in the message
// once the engine has stored it.
async function attachFile(open, file) {
  const entry = { name: file.name, uploadId: newUploadId(), state: 'uploading', path: null };
  const key = `upload:${open.agentId}`;
  page.calls.clearError(key);
  open.files = [...(open.files ?? []), entry];
  redraw({ composer: true });
  let bytes;
  try {
    bytes = await file.arrayBuffer();
  } catch (err) {
    open.files = open.files.filter((f) => f !== entry);
    page.calls.setError(key, `${file.name}: ${err}`);
    return;
  }
  const got = await page.calls.run(key, 'gui_upload', bytes, uploadHeaders(open.agentId, file.name, entry.uploadId));
  if (!got.ok) {
    open.files = (open.files ?? []).filter((f) => f !== entry);
  } else if (entry.state === 'uploading') {
    entry.state = 'sent';
  }
  if (page.open === open) redraw({ composer: true });
}

// Files dropped on the open agent's conversation go with its next message.
function dropFiles(payload) {
  const open = page.open;
  const at = payload && payload.position;
  if (!open || !at || !document.elementFromPoint(at.x, at.y)?.closest('#conversation')) return;
  const found = findAgent(page.projects, open.agentId);
  const changed = () => {
    open.files = (open.files ?? []).filter((f) => !f.gone);
    if (page.open === open) redraw({ composer: true });
  };
  page.calls.clearError(`upload:${open.agentId}`);
  takeDroppedFiles(open, payload, {
    run: (key, name, args) => page.calls.run(key, name, args),
    remote: Boolean(found && found.agent.hostId),
    addFile: (entry) => {
      open.files = [...(open.files ?? []), entry];
      changed();
    },
    fail: (text) => page.calls.setError(`upload:${open.agentId}`, text),
    changed,
  });
}

// An agent's frame that settles one of its uploads: true when one changed.
function settleUpload(open, frame) {
  for (const entry of open.files ?? []) {
    const path = uploadedPath(frame, entry.uploadId);
    if (path) {
      entry.path = path;
      entry.state = 'stored';
      return true;
    }
    const refused = uploadRefusal(frame, entry.uploadId);
    if (refused) {
      open.files = open.files.filter((f) => f !== entry);
      page.calls.setError(`upload:${open.agentId}`, `${entry.name}: ${refused}`);
      return true;
    }
  }
  return false;
}

async function sendMessage() {
  const open = page.open;
  if (!open) return;
  const input = $('composer-input');
  if (input.disabled) return;
  const files = open.files ?? [];
  // a dropped file still being read or converted: the message and its text wait
  const unready = unreadyAttachment(files);
  if (unready) {
    page.calls.setError(`send:${open.agentId}`, `Not sent yet: ${unready.name} is still being prepared. Send again once it is attached.`);
    return;
  }
  const messageId = newMessageId();
  const images = open.images ?? [];
  const text = withAttachments(input.value, files);
  const args = sendArgs(open.agentId, text, messageId, images);
  if (!args) return;
  open.images = [];
  open.files = [];
  open.slashClosedFor = null;
  const key = `send:${open.agentId}`;
  page.calls.clearError(`link:${open.agentId}`);
  page.calls.clearError(`upload:${open.agentId}`);
  const typed = input.value;
  addSend(open.conv, text, messageId, sendRoute(open.conv, page.statuses.get(open.agentId) || 'idle'));
  input.value = '';
  // stored whole before it goes; the send drops that draft once the message went
  const stored = parts.uiState.sent(open.agentId, typed);
  rows.stick = true;
  open.focusComposer = true;
  redraw({ conversation: true, composer: true });
  await stored;
  const got = await page.calls.run(key, 'gui_send', args);
  if (!got.ok) {
    sendFailed(open.conv, messageId, got.error);
    if (page.open === open && input.value === '') {
      input.value = typed;
      parts.uiState.typed(open.agentId, typed);
    }
    if ((open.images ?? []).length === 0) open.images = images;
    if ((open.files ?? []).length === 0) open.files = files;
  }
  redraw({ conversation: true, composer: true });
}

// How long a stopped turn's end is waited for before the composer opens anyway.
const stopEndWaitMs = 15000;

async function interrupt() {
  const open = page.open;
  if (!open) return;
  const key = `interrupt:${open.agentId}`;
  if (page.calls.isWaiting(key)) return;
  page.calls.clearError(`send:${open.agentId}`);
  open.focusComposer = true;
  // Before the call: its "idle" may come before its answer.
  const stopping = stopRequested(open.conv, page.statuses.get(open.agentId) || 'idle');
  const got = await page.calls.run(key, 'gui_interrupt', { agentId: open.agentId });
  if (!got.ok) stopEnded(open.conv);
  else if (stopping) {
    // A turn whose end is never told leaves the composer locked no longer.
    const mark = (open.stops = (open.stops || 0) + 1);
    setTimeout(() => {
      if (page.open === open && open.stops === mark && stopEnded(open.conv)) redraw({ composer: true });
    }, stopEndWaitMs);
  }
  redraw({ composer: true });
}

async function answerPrompt(requestId, behavior) {
  const open = page.open;
  if (!open) return;
  const prompt = promptAnswering(open.conv, requestId);
  if (!prompt) return;
  redraw({ conversation: true, composer: true });
  const payload = behavior === 'allow' ? allowResponse(prompt) : denyResponse(prompt);
  const got = await page.calls.run(`prompt:${requestId}`, 'gui_control_response',
    controlResponseArgs(open.agentId, payload));
  if (got.ok) promptAnswered(open.conv, requestId, behavior);
  else promptRefused(open.conv, requestId, got.error);
  redraw({ conversation: true, composer: true });
}

// A link in a reply opens outside the interface, through the shell's
// opener; the page itself never navigates to it.
async function openLink(href) {
  const open = page.open;
  const url = linkTarget(href);
  if (!open || !url) return;
  await page.calls.run(`link:${open.agentId}`, 'open_url', openUrlArgs(url));
}

// ---- wiring ----------------------------------------------------------------------

// ---- the window's memory and the terminal agents' states ---------------------------

// The workspace and the remembered state read together; the agent that was
// open opens again, with its unsent text.
async function reopenRemembered() {
  const [remembered] = await Promise.all([parts.uiState.load(), loadWorkspace()]);
  page.reopening = remembered.activeAgentId || null;
  await reopenIfListed();
}

// The agent the window had open opens again once the workspace lists it (a
// later load may be the one that does) and nothing else was opened meanwhile.
async function reopenIfListed() {
  const id = page.reopening;
  if (!id) return;
  if (page.open || page.term) {
    page.reopening = null;
    return;
  }
  const found = findAgent(page.projects, id);
  if (!found) return;
  page.reopening = null;
  await openAgent(found.project.id, id);
}

function wire() {
  wireUpdate();
  wireHistory();
  parts.sideList = new SideList($('projects'), $('project-path'));
  parts.uiState = new UiState((key, name, args) => page.calls.run(key, name, args));
  window.addEventListener('pagehide', () => parts.uiState.flush());
  parts.settings = new SettingsPart($('settings-body'), {
    calls: page.calls,
    capabilities: () => parts.agentSettings?.capabilities,
    redraw: () => redraw({ side: true }),
    changed: (defaults) => {
      page.defaultKind = defaultAgentKind({ settings: defaults });
      redraw({ side: true });
    },
  });
  parts.engine = new EnginePart($('engine-details'), {
    calls: page.calls,
    label: (id) => {
      const found = findAgent(page.projects, id);
      return found ? found.agent.label || id : id;
    },
  });
  $('engine-badge').addEventListener('click', () => parts.engine.toggle());
  $('engine-badge').addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    e.preventDefault();
    parts.engine.toggle();
  });
  parts.tasks = new TasksPart({
    calls: page.calls,
    projects: () => page.projects,
    redraw: () => redraw({ side: true }),
    reload: () => loadWorkspace(),
    ask,
    clipboardImage,
    startWith: (projectId, agentId, text) => openWithText(projectId, agentId, text),
  });
  parts.tasks.wire($('projects'));
  parts.quota = new QuotaPart({
    calls: page.calls,
    projects: () => page.projects,
    storage: (() => { try { return window.localStorage; } catch { return null; } })(),
  });
  parts.agentSettings = new AgentSettingsPart({
    calls: page.calls,
    providers: page.providers,
    hosts: () => page.hosts.hosts,
    stored: (projectId, record) => { page.projects = withAgent(page.projects, projectId, record); },
    restart: (open) => restartOpen(open),
    reopen: async (projectId, agentId) => {
      if (page.open) await closeAgent();
      if (page.term) await closeTerminal();
      await openAgent(projectId, agentId);
    },
    redraw: () => redraw({ conversation: true, terminal: true }),
    openUrl: (url) => page.calls.run('open-url', 'open_url', openUrlArgs(url)),
    askMove: (projectId, agent, move) => {
      const project = page.projects.find((p) => p.id === projectId);
      return project ? parts.removal.open(project, agent, move) : Promise.resolve(null);
    },
  });
  parts.sessionTools = new SessionToolsPart({
    calls: page.calls,
    redraw: () => redraw({ conversation: true }),
    openUrl: (url) => page.calls.run('open-url', 'open_url', openUrlArgs(url)),
  });
  parts.sessionTools.wire($('session-tools'), () => {
    const found = page.open && findAgent(page.projects, page.open.agentId);
    return { open: page.open, agent: found ? found.agent : null };
  });
  parts.agentSettings.wire($('agent-settings'), $('terminal-settings'), () => {
    const shown = page.open || page.term;
    const found = shown && findAgent(page.projects, shown.agentId);
    return { open: shown, agent: found ? found.agent : null };
  });
  wireProviders();
  wireSide();
  wireHosts();
  wireUpkeep();
  $('conversation-rows').addEventListener('click', (e) => {
    const link = e.target.closest('a[href]');
    if (link) {
      e.preventDefault();
      openLink(link.getAttribute('href'));
      return;
    }
    const button = e.target.closest('button[data-action]');
    if (!button || inactive(button)) return;
    if (button.dataset.action.startsWith('path-')) {
      convTools.act(button);
      return;
    }
    if (button.dataset.action === 'allow' || button.dataset.action === 'deny') {
      answerPrompt(button.dataset.request, button.dataset.action);
    }
  });
  // a middle click would open the link in a window of its own
  $('conversation-rows').addEventListener('auxclick', (e) => {
    if (e.target.closest('a[href]')) e.preventDefault();
  });
  $('conversation-rows').addEventListener('toggle', (e) => {
    const details = e.target;
    if (!page.open || !details.dataset || !details.dataset.tool) return;
    if (setToolOpen(page.open.conv, details.dataset.tool, details.open)) redraw({ conversation: true });
  }, true);
  $('conversation-scroll').addEventListener('scroll', () => redraw({ scroll: true }), { passive: true });
  window.addEventListener('resize', () => redraw({ conversation: true }));
  $('close-agent').addEventListener('click', () => closeAgent());
  wireAgentControls();
  wireBrowser();
  wireTerminal();
  parts.shellDock = new ShellDock($('shell-dock'), {
    calls: page.calls,
    listen: (event, fn) => listen(event, fn, 'shell dock'),
    makeScreen: () => {
      const screen = new Terminal({ cursorBlink: true, scrollback: 5000, fontFamily: 'monospace' });
      const fit = new FitAddon();
      screen.loadAddon(fit);
      return { screen, fit };
    },
    redraw: () => redraw({}),
    storage: (() => { try { return window.localStorage; } catch { return null; } })(),
  });
  $('composer').addEventListener('submit', (e) => {
    e.preventDefault();
    sendMessage();
  });
  $('stop').addEventListener('click', () => interrupt());
  $('composer-input').addEventListener('paste', pasteImages);
  $('composer-input').addEventListener('input', composerTyped);
  $('composer-input').addEventListener('input', () => {
    if (page.open) parts.uiState.typed(page.open.agentId, $('composer-input').value);
  });
  $('attach').addEventListener('click', () => $('attach-file').click());
  $('attach-file').addEventListener('change', (e) => {
    const open = page.open;
    const chosen = [...(e.target.files ?? [])];
    e.target.value = '';
    if (open) for (const file of chosen) attachFile(open, file);
  });
  $('claude-settings').addEventListener('toggle', () => {
    const open = page.open;
    if (open && $('claude-settings').open) loadClaudeSettings(open);
  });
  $('composer-input').addEventListener('keydown', (e) => {
    if (mentionKeyDown(e)) return;
    if (slashKeyDown(e)) return;
    const action = composerKey(e);
    if (action === 'send') {
      e.preventDefault();
      sendMessage();
    } else if (action === 'interrupt') {
      e.preventDefault();
      interrupt();
    }
  });
  // A file or link dragged onto the window must not open in it, in place
  // of the interface: the shell reports drops to the page itself.
  // text dropped on a field is typed into it; anything else is not opened
  const dropsIntoField = (e) => !e.dataTransfer?.types?.includes('Files') && e.target.closest?.('input, textarea');
  for (const type of ['dragover', 'drop']) {
    document.addEventListener(type, (e) => { if (!dropsIntoField(e)) e.preventDefault(); });
  }
  // Escape stops the turn wherever the focus is in the conversation, also
  // while the input is locked for it.
  document.addEventListener('keydown', (e) => {
    if (e.defaultPrevented || e.key !== 'Escape' || !page.open) return;
    const inside = $('conversation').contains(document.activeElement) || document.activeElement === document.body;
    if (!inside) return;
    e.preventDefault();
    interrupt();
  });
}

async function start() {
  const bridge = window.vantory;
  if (!bridge) {
    $('startup').textContent = 'Not running inside the application.';
    return;
  }
  page.bridge = bridge;
  page.reportsApplied = new URLSearchParams(window.location.search).has('report-applied');
  drawWith({
    side: drawSide, conversation: drawConversation, scroll: scrollConversation, composer: drawComposer, terminal: drawTerminal,
    always: [drawBrowser, () => parts.shellDock.draw()],
  });
  page.calls = new Calls(bridge.invoke, (key) => {
    if (key.startsWith('removal-')) parts.removal.draw();
    else redraw(partsShowing(key));
  });
  parts.removal = new RemovalDialog($('removal-dialog'), page.calls, afterRemoval);
  wire();
  // The window is shown as soon as the page can draw it, while its events
  // are listened for: the shell's fail-safe reveals it anyway 3 s after its
  // setup, a time the web process's own start takes part of on a busy machine.
  const [revealed] = await Promise.all([page.calls.run('reveal', 'shell_reveal_window', {}), listenPage()]);
  if (!revealed.ok) logError('page.reveal', revealed.error);
  $('startup').hidden = true;
  // a view left live by the page before this one (the interface reloaded) is retired
  page.calls.run('browser-orphan', 'browser_unload_orphan', {});
  redraw();
  followTheme();
  await Promise.all([reopenRemembered(), loadEngineStatus(), loadUpdateState(), loadCompat(), parts.settings.load(),
    ...providers.map((p) => loadProviderStatus(p.name)), startHosts(), startQuota(),
    startStatePoll(), parts.agentSettings.loadCapabilities().then(() => redraw({ conversation: true })), loadEffortDefaults()]);
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', () => start(), { once: true });
} else {
  start();
}
