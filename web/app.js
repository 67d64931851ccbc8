// The window's page: the projects and their agents on the left with the
// engine's badge above them, the open agent's conversation beside them and
// its composer below. This file is the thin DOM layer; what the page shows and
// sends is decided in the modules it imports, which Node tests on their own.
import { effortDefaults } from './agent_controls.js';
import { wireAgentControls } from './agent_controls_view.js';
import { closeAgent, openAgent, openInConversation, openWithText, restartOpen, startAgent, wireAgentOpen } from './agent_open.js';
import { AgentSettingsPart } from './agent_settings.js';
import { SessionToolsPart } from './session_tools.js';
import { AgentBrowser, boundsOf, followAddress } from './browser.js';
import { Downloads } from './browser_downloads.js';
import { drawPaneParts, profileControls } from './browser_pane.js';
import { Calls, singleFlight } from './calls.js';
import { failPendingSends, sendOutcome, statusChanged } from './conversation.js';
import { PatchedPart, build, inactive, keepFocus, setText, showText } from './dom.js';
import {
  addCallKey, findHostAction, hostAddArgs, hostCallKey, renderAliasOptions, renderHosts,
} from './hosts.js';
import { checkReady, registerHostSetup } from './host_setup.js';
import { HostSessionLink } from './host_terminal.js';
import { clipboardImage, drawComposer, dropFiles, wireComposer } from './composer_view.js';
import { drawConversation, listenAgents, scrollConversation, wireConversation } from './conversation_view.js';
import { wireClaudeSettings } from './claude_settings_view.js';
import { historyAction, historyItems, historyNote, historyQueryArgs } from './history.js';
import {
  diskKeys, locateProject, removeOrphan, renameAgent, renameProject, renderDisk, renderQuestion, syncProject,
} from './maintenance.js';
import { findProject, mergeProject, reclaimCaches, reclaimKey } from './maintenance.js';
import markdownit from './markdown-it.esm.min.mjs';
import {
  agentAddArgs, agentAddRemoteArgs, agentKindName, defaultAgentKind, isWholeFolderPath, openUrlArgs, projectAddArgs,
} from './payloads.js';
import { providers } from './providers.js';
import { EnginePart } from './engine.js';
import { drawProviders, loadProviderStatus, wireProviders } from './providers_view.js';
import { engineBadge, partsShowing } from './render.js';
import { RemovalDialog } from './removal_dialog.js';
import { SettingsPart } from './settings.js';
import { SideList, renderProjects, upkeepKey, wireSideList } from './side_list.js';
import { QuotaPart, quotaPollFrom } from './quota.js';
import { restartEvent } from './restart_gate.js';
import { startTailnet } from './tailnet.js';
import { TasksPart } from './tasks.js';
import { ShellDock } from './shell_dock.js';
import { ClipboardWriter, TerminalLink, copiesToClipboard, ptyEvents, showsTerminal, sizeOf } from './terminal.js';
import { UiState, sessionName, statePollFrom, terminalWords, wantsAck } from './ui_state.js';
import { updateLine } from './update.js';
import { agentIds, compatText, findAgent, projectsOf, withAgent, withProject } from './workspace.js';
import { agentMove, projectMove, withAgentOrder, withProjectOrder } from './workspace.js';
import { FitAddon } from './addon-fit.mjs';
import { Terminal } from './xterm.mjs';
import { $, afterDraw, drawWith, listen, logError, page, parts, redraw } from './page.js';

// ---- page errors --------------------------------------------------------------

window.addEventListener('error', (e) => {
  const where = e.filename ? ` at ${e.filename}:${e.lineno}:${e.colno}` : '';
  logError('page.error', `${e.message || e.error || 'error'}${where}`);
});
window.addEventListener('unhandledrejection', (e) => logError('page.rejection', e.reason));

function drawUpdate() {
  const line = updateLine(page.update.status);
  const el = $('update-line');
  el.hidden = !line;
  if (!line) return;
  el.dataset.kind = line.kind;
  setText($('update-text'), line.text);
  const button = $('update-restart');
  const restarting = page.calls.isWaiting('update-restart');
  button.hidden = !line.restart;
  button.setAttribute('aria-disabled', restarting ? 'true' : 'false');
  setText(button, restarting ? 'Restarting…' : 'Restart to update');
  const check = $('update-check');
  const checking = page.calls.isWaiting('update-check');
  check.hidden = !line.check;
  check.setAttribute('aria-disabled', checking ? 'true' : 'false');
  setText(check, checking ? 'Checking…' : 'Check now');
  showText($('update-error'), page.calls.error('update-restart') || page.calls.error('update-check'));
}

function drawSide() {
  const badge = engineBadge(page.engine);
  const el = $('engine-badge');
  el.dataset.kind = badge.kind;
  setText($('engine-text'), badge.text);
  drawUpdate();

  const calls = page.calls;
  const adding = calls.isWaiting('project-add');
  $('project-add').setAttribute('aria-disabled', adding ? 'true' : 'false');
  $('project-add').setAttribute('aria-busy', adding ? 'true' : 'false');
  setText($('project-add'), adding ? 'Adding…' : 'Add project');
  showText($('project-add-error'), calls.error('project-add'));

  showText($('workspace-error'), calls.error('workspace'));
  showText($('workspace-compat'), page.compat);
  const tree = page.workspaceLoaded || page.projects.length > 0
    ? renderProjects(page.projects, {
      statuses: page.statuses,
      openAgent: page.open ? page.open.agentId : (page.term ? page.term.agentId : null),
      waiting: (k) => calls.isWaiting(k),
      error: (k) => calls.error(k),
      folded: page.folded,
      addKind: (id) => page.addKinds.get(id) || page.defaultKind,
      hosts: page.hosts.hosts,
      agentHost: (id) => page.hosts.agentHost(id),
      addHost: (id) => pickedHost(id),
      syncReport: (id) => page.syncReports.get(id) || null,
      findReport: (id) => page.findReports.get(id) || null,
      projectTasks: (p, folded) => parts.tasks.projectTree(p, folded),
    })
    : null;
  parts.sideList.draw(tree);
  parts.tasks.draw();
  showText($('notice'), page.notice);
  drawProviders();
  drawHosts();
  drawDisk();
  parts.settings.draw();
  parts.engine.draw();
}

let hostsPart;    // the hosts' rows (PatchedPart), once the page is wired
let aliasesPart;  // the configuration's aliases offered under the field (PatchedPart)

// A host's row keeps its elements while a status event, a probe or another
// host changes what the part shows: a click on its buttons, or a code typed
// into its field, is never lost to a redraw.
function drawHosts() {
  const calls = page.calls;
  const adding = calls.isWaiting(addCallKey);
  $('host-add').setAttribute('aria-disabled', adding ? 'true' : 'false');
  $('host-add').setAttribute('aria-busy', adding ? 'true' : 'false');
  setText($('host-add'), adding ? 'Adding…' : 'Add host');
  showText($('host-add-error'), calls.error(addCallKey));
  aliasesPart.draw(renderAliasOptions(page.hosts));
  hostsPart.draw(renderHosts(page.hosts, { waiting: (k) => calls.isWaiting(k), error: (k) => calls.error(k) }));
  const loading = hostsLoading > 0 ? 'true' : 'false';
  if ($('host-list').getAttribute('aria-busy') !== loading) $('host-list').setAttribute('aria-busy', loading);
}

// ---- the Terminal view ---------------------------------------------------------

function drawTerminal() {
  const term = page.term;
  $('terminal').hidden = !term;
  if (!term) return;
  if (term.host) {
    drawHostTerminal(term);
    return;
  }
  const found = findAgent(page.projects, term.agentId);
  setText($('terminal-title'), found ? `${found.agent.label} · ${found.project.name || found.project.path}` : term.agentId);
  setText($('terminal-kind'), found ? agentKindName(found.agent.kind) : '');
  setText($('terminal-status'), term.link.status);
  showText($('terminal-error'), term.link.error || '');
  const attached = term.link.state === 'attached';
  for (const [id, name] of [['terminal-split-right', 'split_terminal'], ['terminal-split-down', 'split_terminal'],
    ['terminal-copy', 'capture_pane'], ['terminal-restart', 'agent_restart']]) {
    const waiting = page.calls.isWaiting(`terminal:${name}:${term.agentId}`);
    $(id).setAttribute('aria-disabled', waiting || !(attached || (id === 'terminal-restart' && term.link.state === 'ended')) ? 'true' : 'false');
  }
  parts.agentSettings.drawTerminal($('terminal-settings'), term, found && found.agent);
}

// A host's terminal: its title and state; the agent's tools are not its.
function drawHostTerminal(term) {
  setText($('terminal-title'), term.host.title);
  setText($('terminal-kind'), '');
  setText($('terminal-status'), term.link.status);
  showText($('terminal-error'), term.link.error || '');
  for (const id of ['terminal-split-right', 'terminal-split-down', 'terminal-copy', 'terminal-restart']) {
    $(id).setAttribute('aria-disabled', 'true');
  }
  parts.agentSettings.drawTerminal($('terminal-settings'), term, null);
}

// Restart session, Split right / down and Copy screen of the Terminal view.
async function terminalTool(action) {
  const term = page.term;
  if (!term) return;
  if (action === 'restart') {
    const found = findAgent(page.projects, term.agentId);
    const answer = await ask({
      title: 'Restart the session?',
      lines: [`${found ? found.agent.label : term.agentId}'s terminal session ends, with everything running in it, and a new one starts.`],
      confirm: 'Restart',
    });
    if (answer && page.term === term) await term.link.restart();
  } else if (action === 'split-right' || action === 'split-down') {
    await term.link.split(action === 'split-right' ? 'right' : 'down');
  } else if (action === 'copy') {
    const text = await term.link.captureScreen();
    if (text !== null) await term.clipboard.put(text);
  }
}

// Copies in the terminal reach the desktop's clipboard (terminal.js).
function terminalCopies(term) {
  term.clipboard = new ClipboardWriter((name, args) => page.calls.run(`terminal:clipboard:${term.agentId}`, name, args));
  copiesToClipboard(term.screen, term.clipboard);
}

// An image pasted into a remote agent's terminal is saved on its host and
// its path typed; text pastes as xterm.js pastes it.
function pasteIntoTerminal(e, term) {
  const found = findAgent(page.projects, term.agentId);
  if (!found || !found.agent.hostId) return;
  const items = [...(e.clipboardData?.items ?? [])];
  if (items.some((i) => i.kind === 'string' && i.type === 'text/plain')) return;
  e.preventDefault();
  e.stopPropagation();
  term.link.pasteRemoteImage();
}

// Fits the screen's rows and columns to its box; a new size reaches the
// session through the screen's resize.
function fitTerminal(term) {
  try {
    term.fit.fit();
  } catch (err) {
    logError('page.terminal-fit', err && err.stack ? err.stack : err);
  }
}

// The agent's pty events, listened to once a page, go to the Terminal view
// while it shows that agent.
function listenTerminal(agentId) {
  const events = ptyEvents(agentId);
  const to = (fn) => (payload) => {
    const term = page.term;
    if (term && term.agentId === agentId) fn(term.link, payload);
  };
  return Promise.all([
    listen(events.data, to((link, payload) => link.data(payload))),
    listen(events.exit, to((link, payload) => link.exited(payload))),
    listen(events.fallback, to((link) => link.fellBack())),
  ]);
}

export async function openTerminal(projectId, agentId) {
  if (page.term && page.term.agentId === agentId) {
    page.term.screen.focus();
    return;
  }
  if (page.open) await closeAgent();
  if (page.term) await closeTerminal();
  // shown at once: the screen measures its box when it opens
  $('terminal').hidden = false;
  $('conversation').hidden = true;
  $('no-agent').hidden = true;
  const host = $('terminal-screen');
  host.replaceChildren();
  const screen = new Terminal({ cursorBlink: true, scrollback: 5000, fontFamily: 'monospace' });
  const fit = new FitAddon();
  screen.loadAddon(fit);
  const term = { projectId, agentId, screen, fit };
  const run = (name, args) => page.calls.run(`terminal:${name}:${agentId}`, name, args);
  term.link = new TerminalLink(agentId, run, screen, () => redraw({ terminal: true }));
  term.link.remote = Boolean(findAgent(page.projects, agentId)?.agent?.hostId);
  page.term = term;
  parts.uiState.opened(agentId);
  acknowledge(projectId, agentId);
  redraw();
  screen.open(host);
  terminalCopies(term);
  fitTerminal(term);
  screen.onData((data) => term.link.input(data));
  screen.onKey(({ domEvent }) => {
    if (domEvent.key === 'Escape') interruptTerminal(projectId, agentId);
  });
  screen.onResize((size) => term.link.resized(size));
  await listenTerminal(agentId);
  if (page.term !== term) return;
  screen.focus();
  await term.link.open(sizeOf({ rows: screen.rows, cols: screen.cols }));
}

// A host's own terminal (`host_connect` or `host_login`) in the Terminal
// view; answers the session's key once it shows, or null.
async function openHostTerminal(hostId, command, title, key) {
  if (page.open) await closeAgent();
  if (page.term) await closeTerminal();
  $('terminal').hidden = false;
  $('conversation').hidden = true;
  $('no-agent').hidden = true;
  const box = $('terminal-screen');
  box.replaceChildren();
  const screen = new Terminal({ cursorBlink: true, scrollback: 5000, fontFamily: 'monospace' });
  const fit = new FitAddon();
  screen.loadAddon(fit);
  const term = { projectId: null, agentId: '', host: { id: hostId, title }, screen, fit };
  const run = (name, args) => page.calls.run(name === command ? key : `terminal:${name}:${hostId}`, name, args);
  const listenKey = async (sessionKey) => {
    term.agentId = sessionKey;
    await listenTerminal(sessionKey);
  };
  term.link = new HostSessionLink(hostId, command, run, screen, () => redraw({ terminal: true }), listenKey);
  page.term = term;
  redraw();
  screen.open(box);
  terminalCopies(term);
  fitTerminal(term);
  screen.onData((data) => term.link.input(data));
  screen.onResize((size) => term.link.resized(size));
  screen.focus();
  await term.link.open(sizeOf({ rows: screen.rows, cols: screen.cols }));
  return page.term === term && term.link.state === 'attached' ? term.link.key : null;
}

// The view closes; the agent's session keeps running for the next open.
export async function closeTerminal() {
  const term = page.term;
  if (!term) return;
  page.term = null;
  parts.uiState.opened(null);
  $('terminal').hidden = true;
  redraw();
  term.screen.dispose();
  $('terminal-screen').replaceChildren();
  await term.link.close();
}

// ---- the Browser pane ----------------------------------------------------------

function browserBounds() {
  return boundsOf($('browser-view').getBoundingClientRect());
}

// The downloads of every agent's views; the pane lists its agent's.
const browserDownloads = new Downloads((name, args) => page.calls.run('browser-downloads', name, args));
let downloadPoll = null;

// The open agent's tabs; a tab it showed before comes back with its page.
// The pane takes its room only once it is used (`paneOpen`).
export function showBrowser(projectId, agentId) {
  let b = page.browsers.get(agentId);
  if (!b) {
    b = new AgentBrowser(projectId, agentId, (name, args) => page.calls.run(`browser:${agentId}`, name, args));
    b.profile = findAgent(page.projects, agentId)?.agent.browserProfileId ||
      page.projects.find((p) => p.id === projectId)?.defaultBrowserProfileId || 'default';
    page.browsers.set(agentId, b);
    listen(`browser:driver:${agentId}`, (payload) => {
      if (b.driven(payload)) redraw({});
    });
  }
  b.loadProfiles().then(() => redraw());
  page.browser = b;
  // the tabs the agent's tools opened meanwhile join the strip
  adoptAgentTabs(b);
  if (b.paneOpen) openPane(b);
}

// The pane shown beside the conversation, its active tab's view laid over it.
async function openPane(b) {
  b.paneOpen = true;
  redraw();
  await afterDraw();
  if (page.browser !== b || !b.paneOpen) return;
  await b.show(browserBounds());
  redraw();
}

// The pane closed: its view parked, the room given back to the conversation.
async function closePane(b) {
  b.paneOpen = false;
  if (b.fullscreen) await b.setFullscreen(false);
  redraw();
  await b.hide('paneInactive');
}

async function adoptAgentTabs(b) {
  if (b.adopting) return;
  b.adopting = true;
  try {
    if (await b.adopt()) {
      redraw();
      if (page.browser === b) await openPane(b);
    }
  } finally {
    b.adopting = false;
  }
  redraw();
}

export async function hideBrowser() {
  const b = page.browser;
  page.browser = null;
  $('browser-pane').hidden = true;
  if (b) await b.hide('paneInactive');
}

function placeBrowser() {
  const b = page.browser;
  if (b && !$('browser-pane').hidden) b.place(browserBounds());
}

function pollDownloads() {
  if (downloadPoll) return;
  downloadPoll = setInterval(async () => {
    if (browserDownloads.running().length === 0) {
      clearInterval(downloadPoll);
      downloadPoll = null;
      return;
    }
    if (await browserDownloads.progress()) redraw({});
  }, 400);
}

function drawBrowser() {
  const b = page.browser;
  const pane = $('browser-pane');
  $('browser-toggle').setAttribute('aria-pressed', b && b.paneOpen ? 'true' : 'false');
  if (!b || !b.paneOpen) {
    pane.hidden = true;
    return;
  }
  pane.hidden = false;
  pane.classList.toggle('fullscreen', b.fullscreen);
  $('browser-fullscreen').setAttribute('aria-pressed', b.fullscreen ? 'true' : 'false');
  const tab = b.tab();
  const address = $('browser-address');
  const field = followAddress({ value: address.value, url: b.addressUrl ?? null, typing: Boolean(b.addressTyping) },
    tab ? tab.url : '');
  if (address.value !== field.value) address.value = field.value;
  b.addressUrl = field.url;
  b.addressTyping = field.typing;
  $('browser-back').disabled = !tab || !tab.canGoBack;
  $('browser-forward').disabled = !tab || !tab.canGoForward;
  $('browser-reload').disabled = !tab || !tab.opened;
  $('browser-stop').disabled = !tab || !tab.loading;
  pane.dataset.loading = tab && tab.loading ? 'true' : 'false';
  showText($('browser-error'), b.error);
  const picker = $('browser-profile');
  const listed = b.profiles.map((p) => `${p.id}|${p.name}`).join('\n');
  if (picker.dataset.drawn !== listed) {
    picker.dataset.drawn = listed;
    picker.replaceChildren(...b.profiles.map((p) => {
      const option = document.createElement('option');
      option.value = p.id;
      option.textContent = p.name;
      return option;
    }));
  }
  if (picker.value !== b.profile) picker.value = b.profile;
  const project = page.projects.find((p) => p.id === b.projectId);
  const controls = profileControls(b, {
    isolated: parts.agentSettings?.capabilities?.browserProfilesIsolated !== false,
    projectDefault: project?.defaultBrowserProfileId,
  });
  for (const id of ['browser-profile-form', 'browser-profile']) $(id).hidden = !controls.shown;
  $('browser-profile-rename').hidden = !controls.shown || !controls.rename;
  $('browser-profile-remove').hidden = !controls.shown || !controls.remove;
  const projectDefault = $('browser-profile-project-default');
  projectDefault.hidden = !controls.shown;
  projectDefault.setAttribute('aria-pressed', controls.projectDefault ? 'true' : 'false');
  const confirming = controls.shown && b.confirmRemove === b.profile && controls.remove;
  $('browser-profile-confirm').hidden = !confirming;
  if (confirming) {
    const name = b.profiles.find((p) => p.id === b.profile)?.name || b.profile;
    showText($('browser-profile-confirm-text'), `Remove the profile ${name}, with its cookies and site data?`);
  }
  drawPaneParts({ notes: $('browser-notes'), downloads: $('browser-downloads') }, b, browserDownloads.of(b.agentId));
  const strip = $('browser-tabs');
  const wanted = b.tabs.map((t) => `${t.id}|${t.title || t.url || 'New tab'}|${t.id === b.active}|${b.held.has(t.id)}`).join('\n');
  if (strip.dataset.drawn !== wanted) {
    strip.dataset.drawn = wanted;
    strip.replaceChildren(...b.tabs.map((t) => {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'browser-tab';
      button.dataset.tab = t.id;
      button.setAttribute('role', 'tab');
      button.setAttribute('aria-selected', t.id === b.active ? 'true' : 'false');
      if (b.held.has(t.id)) button.dataset.held = 'true';
      button.textContent = t.title || t.url || 'New tab';
      return button;
    }));
  }
  placeBrowser();
}

async function browserAct(act) {
  const b = page.browser;
  if (!b) return;
  await act(b);
  redraw();
}

function wireBrowser() {
  $('browser-bar').addEventListener('submit', (e) => {
    e.preventDefault();
    const text = $('browser-address').value;
    browserAct((b) => {
      b.addressTyping = false;
      return b.go(text, browserBounds());
    });
  });
  $('browser-address').addEventListener('input', () => {
    if (page.browser) page.browser.addressTyping = true;
  });
  $('browser-toggle').addEventListener('click', () => {
    const b = page.browser;
    if (!b) return;
    if (b.paneOpen) closePane(b);
    else openPane(b);
  });
  $('browser-close').addEventListener('click', () => {
    if (page.browser) closePane(page.browser);
  });
  $('browser-fullscreen').addEventListener('click', () => browserAct((b) => b.setFullscreen(!b.fullscreen)));
  document.addEventListener('keydown', (e) => {
    if (page.browser && page.browser.leavesFullscreen(e)) browserAct((b) => b.setFullscreen(false));
  });
  $('browser-profile-rename').addEventListener('click', () => {
    const input = $('browser-profile-name');
    const name = input.value;
    browserAct(async (b) => {
      if (await b.renameProfile(b.profile, name)) input.value = '';
    });
  });
  $('browser-profile-remove').addEventListener('click', () => browserAct((b) => {
    b.confirmRemove = b.profile;
  }));
  $('browser-profile-remove-cancel').addEventListener('click', () => browserAct((b) => {
    b.confirmRemove = null;
  }));
  $('browser-profile-remove-confirm').addEventListener('click', () => browserAct(async (b) => {
    const id = b.confirmRemove;
    b.confirmRemove = null;
    if (id) await b.removeProfile(id);
  }));
  $('browser-profile-project-default').addEventListener('click', () => browserAct(async (b) => {
    const project = page.projects.find((p) => p.id === b.projectId);
    const chosen = (project?.defaultBrowserProfileId || 'default') === b.profile ? 'default' : b.profile;
    if (await b.setProjectDefault(chosen) && project) project.defaultBrowserProfileId = chosen === 'default' ? null : chosen;
  }));
  $('browser-downloads').addEventListener('click', (e) => {
    const button = e.target.closest('button[data-action="download-allow"]');
    if (button) browserDownloads.allow(button.dataset.line).then(() => redraw({}));
  });
  $('browser-back').addEventListener('click', () => browserAct((b) => b.step(-1)));
  $('browser-forward').addEventListener('click', () => browserAct((b) => b.step(1)));
  $('browser-reload').addEventListener('click', () => browserAct((b) => b.reload()));
  $('browser-stop').addEventListener('click', () => browserAct((b) => b.stop()));
  $('browser-new-tab').addEventListener('click', () => browserAct((b) => b.addTab(browserBounds())));
  $('browser-tabs').addEventListener('click', (e) => {
    const button = e.target.closest('button[data-tab]');
    if (button) browserAct((b) => b.select(button.dataset.tab, browserBounds()));
  });
  $('browser-profile').addEventListener('change', (e) => {
    const id = e.target.value;
    browserAct((b) => b.chooseProfile(id, browserBounds()));
  });
  $('browser-profile-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const input = $('browser-profile-name');
    const name = input.value;
    browserAct(async (b) => {
      if (await b.addProfile(name)) input.value = '';
    });
  });
  // every change of the view area's place or size goes to the live view
  new ResizeObserver(() => placeBrowser()).observe($('browser-view'));
  window.addEventListener('resize', () => placeBrowser());
}

// ---- events ---------------------------------------------------------------------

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
    listen('browser:state', (payload) => {
      const b = payload && page.browsers.get(payload.agentId);
      if (!b) return;
      if (b.state(payload)) redraw({});
      // a tab the agent's tools opened
      else if (typeof payload.tabId === 'string' && !b.tab(payload.tabId)) adoptAgentTabs(b);
    }),
    listen('browser:popup', async (payload) => {
      const b = payload && page.browsers.get(payload.agentId);
      if (!b || typeof payload.url !== 'string') return;
      const shown = page.browser === b;
      b.paneOpen = true;
      if (shown) {
        redraw();
        await afterDraw();
      }
      await b.popup(payload.url, shown && page.browser === b ? browserBounds() : null);
      redraw();
    }),
    // the keys the agent's page gives back: Escape in full screen
    listen('browser:key', async (payload) => {
      const b = payload && page.browsers.get(payload.agentId);
      if (b && await b.key(payload)) redraw();
    }),
    // a passkey the agent's page asked for and was refused: the pane says so
    listen('browser:passkey', (payload) => {
      const b = payload && page.browsers.get(payload.agentId);
      if (b && b.passkey(payload)) redraw({});
    }),
    listen('browser:hold', (payload) => {
      const b = payload && page.browsers.get(payload.agentId);
      if (b && b.hold(payload)) redraw({});
    }),
    listen('browser:download', (payload) => {
      if (!browserDownloads.event(payload)) return;
      redraw({});
      pollDownloads();
    }),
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
async function loadWorkspace() {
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

// ---- upkeep of projects and agents, and the Disk part -------------------------------

// Shows `question` in the ask dialog: null when the user declines, else
// {value}, the text typed into its field (when it has one). A question asked
// while another is open declines that one.
function ask(question) {
  if (page.asking) page.asking.resolve(null);
  const dialog = $('ask-dialog');
  $('ask-title').textContent = question.title;
  $('ask-body').replaceChildren(build(renderQuestion(question)));
  const input = $('ask-input');
  const typed = typeof question.input === 'string';
  input.hidden = !typed;
  $('ask-label').hidden = !typed;
  $('ask-label').textContent = question.label || '';
  input.value = typed ? question.input : '';
  input.placeholder = question.placeholder || '';
  $('ask-confirm').textContent = question.confirm || 'OK';
  dialog.dataset.lossy = question.lossy ? 'true' : 'false';
  return new Promise((resolve) => {
    const asking = {
      resolve: (answer) => {
        if (page.asking !== asking) return;
        page.asking = null;
        if (dialog.open) dialog.close();
        resolve(answer);
      },
    };
    page.asking = asking;
    dialog.showModal();
    if (typed) {
      input.focus();
      input.select();
    } else {
      // what would lose work is confirmed on purpose, never by Enter alone
      $('ask-cancel').focus();
    }
  });
}

function wireUpkeep() {
  $('ask-form').addEventListener('submit', (e) => {
    e.preventDefault();
    if (page.asking) page.asking.resolve({ value: $('ask-input').value });
  });
  $('ask-cancel').addEventListener('click', () => page.asking && page.asking.resolve(null));
  // Escape declines
  $('ask-dialog').addEventListener('cancel', (e) => {
    e.preventDefault();
    if (page.asking) page.asking.resolve(null);
  });
  $('disk').addEventListener('toggle', () => {
    if ($('disk').open) loadDisk();
  });
  $('disk-list').addEventListener('click', (e) => {
    const button = e.target.closest('button[data-action="orphan-remove"]');
    if (!button || inactive(button)) return;
    deleteOrphan(button.dataset.path);
  });
  $('disk-list').addEventListener('click', (e) => {
    const button = e.target.closest('button[data-action="agent-reclaim"]');
    if (!button || inactive(button)) return;
    reclaimAgentCaches(button.dataset.agent);
  });
}

// A question with `choices` (maintenance.js's renderChoices): the answer's
// `choice` is the value picked in the dialog's select.
async function askPick(question) {
  const answer = await ask(question);
  const pick = $('ask-body').querySelector('#ask-choice');
  return answer && pick ? { ...answer, choice: pick.value } : answer;
}

// The open agent (or the Terminal view's) leaves the view when it is removed.
async function closeViewsOf(agentIds) {
  if (page.open && agentIds.includes(page.open.agentId)) await closeAgent();
  if (page.term && agentIds.includes(page.term.agentId)) await closeTerminal();
  for (const id of agentIds) parts.shellDock.forget(id);
}

// What the page does once the removal dialog removed an agent or a project
// (`outcome` "removed" or "kept"), or changed its project's patterns (null).
async function afterRemoval(removal, outcome) {
  if (outcome) {
    const projectId = removal.project.id;
    if (removal.agent) {
      const agentId = removal.agent.id;
      await closeViewsOf([agentId]);
      page.projects = page.projects.map((p) => (p.id !== projectId ? p : { ...p, agents: p.agents.filter((a) => a.id !== agentId) }));
    } else {
      await closeViewsOf(removal.project.agents.map((a) => a.id));
      page.syncReports.delete(projectId);
      page.projects = page.projects.filter((p) => p.id !== projectId);
    }
    redraw({ side: true });
  }
  await loadWorkspace();
  if (outcome && $('disk').open) loadDisk();
}

// Rename, Sync, Remove, Find, Locate, Merge and Move of a project, and Remove
// of a pattern its removals never offer; Rename, Remove, Move and Important
// of an agent.
async function upkeep(action, projectId, agentId, pattern) {
  const project = page.projects.find((p) => p.id === projectId);
  if (!project) return;
  const agent = agentId ? project.agents.find((a) => a.id === agentId) : null;
  if (agentId && !agent) return;
  const key = upkeepKey(action, agentId || projectId);
  if (page.calls.isWaiting(key)) return;
  page.calls.clearError(key);
  const tools = { run: (name, args) => page.calls.run(key, name, args), ask };
  switch (action) {
    case 'project-rename':
    case 'project-locate': {
      const record = await (action === 'project-rename' ? renameProject(tools, project) : locateProject(tools, project));
      if (!record) break;
      page.projects = withProject(page.projects, record);
      redraw({ side: true, conversation: true, terminal: true });
      await loadWorkspace();
      break;
    }
    case 'project-sync': {
      const text = await syncProject(tools, projectId);
      if (text) page.syncReports.set(projectId, text);
      else page.syncReports.delete(projectId);
      break;
    }
    case 'project-remove':
      parts.removal.open(project);
      return;
    case 'project-unignore': {
      const got = await tools.run('project_remove_promote_ignore', { projectId, pattern });
      if (got.ok) await loadWorkspace();
      break;
    }
    case 'agent-rename': {
      const record = await renameAgent(tools, projectId, agent);
      if (!record) break;
      page.projects = withAgent(page.projects, projectId, record);
      redraw({ side: true, conversation: true, terminal: true });
      await loadWorkspace();
      break;
    }
    case 'project-find': {
      const found = await findProject(tools, project);
      if (found.text) page.findReports.set(projectId, found.text);
      else page.findReports.delete(projectId);
      if (!found.record) break;
      page.projects = withProject(page.projects, found.record);
      redraw({ side: true, conversation: true, terminal: true });
      await loadWorkspace();
      break;
    }
    case 'project-merge': {
      const merged = await mergeProject({ ...tools, ask: askPick }, project, page.projects);
      if (merged && merged.refusal) page.calls.setError(key, merged.refusal);
      if (!merged || !merged.record) break;
      // the open views' agents now belong to the target
      for (const view of [page.open, page.term]) if (view && view.projectId === projectId) view.projectId = merged.targetId;
      page.syncReports.delete(projectId);
      page.projects = withProject(page.projects.filter((p) => p.id !== projectId), merged.record);
      redraw({ side: true, conversation: true, terminal: true });
      await loadWorkspace();
      break;
    }
    case 'project-up':
    case 'project-down': {
      const ids = projectMove(page.projects, projectId, action === 'project-up' ? -1 : 1);
      if (!ids) break;
      const got = await tools.run('project_reorder', { orderedIds: ids });
      if (got.ok) page.projects = withProjectOrder(page.projects, ids);
      break;
    }
    case 'agent-up':
    case 'agent-down': {
      const ids = agentMove(project, agentId, action === 'agent-up' ? -1 : 1);
      if (!ids) break;
      const got = await tools.run('agent_reorder', { projectId, orderedIds: ids });
      if (got.ok) page.projects = withAgentOrder(page.projects, projectId, ids);
      break;
    }
    case 'agent-important': {
      const got = await tools.run('agent_set_important', { projectId, agentId, important: !agent.important });
      if (got.ok) page.projects = withAgent(page.projects, projectId, got.value);
      break;
    }
    case 'agent-remove':
      parts.removal.open(project, agent);
      return;
    default:
      return;
  }
  redraw({ side: true });
}

let diskDrawn;  // the Disk part's tree last built, serialised

function drawDisk() {
  if (!$('disk').open) return;
  const calls = page.calls;
  const tree = renderDisk(page.disk, page.projects, { waiting: (k) => calls.isWaiting(k), error: (k) => calls.error(k) });
  const drawn = JSON.stringify(tree);
  if (drawn === diskDrawn) return;
  diskDrawn = drawn;
  const part = $('disk-list');
  keepFocus(part, () => part.replaceChildren(build(tree)), $('disk-title'));
}

// Each agent's figures as last computed; the walks this starts for stale
// ones report through "disk:usage-updated".
async function loadDiskUsage() {
  const got = await page.calls.run(diskKeys.usage, 'disk_usage_list', {});
  if (got.ok && page.disk.setUsage(got.value)) redraw({ side: true });
}

async function loadOrphans() {
  const got = await page.calls.run(diskKeys.orphans, 'orphan_clones_list', {});
  if (got.ok && page.disk.setOrphans(got.value)) redraw({ side: true });
}

function loadDisk() {
  return Promise.all([loadDiskUsage(), loadOrphans()]);
}

async function reclaimAgentCaches(agentId) {
  const key = reclaimKey(agentId);
  if (page.calls.isWaiting(key)) return;
  page.disk.reclaimed.delete(agentId);
  const text = await reclaimCaches({ run: (name, args) => page.calls.run(key, name, args) }, agentId);
  if (text) page.disk.reclaimed.set(agentId, text);
  redraw({ side: true });
}

async function deleteOrphan(path) {
  const orphan = (page.disk.orphans || []).find((o) => o.path === path);
  if (!orphan || page.calls.isWaiting(diskKeys.remove)) return;
  const tools = { run: (name, args) => page.calls.run(diskKeys.remove, name, args), ask };
  if (await removeOrphan(tools, orphan)) page.disk.removed(path);
  redraw({ side: true });
  await loadOrphans();
}

// ---- the SSH hosts -----------------------------------------------------------------

// The list is marked busy (aria-busy) from the ask until its hosts' facts
// have come: their lines still appear, and move the buttons below them.
let hostsLoading = 0;

async function loadHosts() {
  hostsLoading += 1;
  const got = await page.calls.run('hosts', 'host_list', {});
  const listed = got.ok && page.hosts.setHosts(got.value);
  if (listed) redraw({ side: true });
  try {
    if (listed) await loadHostFacts();
  } finally {
    hostsLoading -= 1;
    redraw({ side: true });
  }
}

async function loadHostAliases() {
  const got = await page.calls.run('host-aliases', 'host_ssh_aliases', {});
  if (got.ok && page.hosts.setAliases(got.value)) redraw({ side: true });
}

async function addHost() {
  const alias = $('host-alias').value;
  const got = await page.calls.run(addCallKey, 'host_add', hostAddArgs(alias, $('host-label').value));
  if (!got.ok) {
    $('host-alias').focus();
    return;
  }
  page.hosts.added(got.value);
  $('host-alias').value = '';
  $('host-label').value = '';
  redraw({ side: true });
}

// What a registered host action is handed besides its host.
const hostPage = {
  calls: null,
  redraw: () => redraw({ side: true }),
  reload: () => loadHosts(),
  listen: (event, fn) => listen(event, fn),
  field: (id) => document.getElementById(id),
  openTerminal: (hostId, command, title, key) => openHostTerminal(hostId, command, title, key),
  closeTerminal: async (key) => {
    if (page.term && page.term.host && page.term.agentId === key) await closeTerminal();
  },
};
const hostSetup = registerHostSetup();

// Each host's engine link, whether its past sessions are searchable, and
// whether Claude Code is signed in there (asked once a page per host).
const hostsAsked = new Set();
async function loadHostFacts() {
  hostPage.calls = page.calls;
  const hosts = page.hosts.hosts;
  const links = hosts.map(async (host) => {
    const got = await page.calls.run(`host-link-${host.id}`, 'gui_corrald_status', { hostId: host.id });
    // an event that came meanwhile is newer than this answer
    if (got.ok && !page.hosts.links.has(host.id) && page.hosts.linked(got.value)) redraw({ side: true });
  });
  const ready = hosts.filter((host) => host.provisioned && !hostsAsked.has(host.id)).map((host) => {
    hostsAsked.add(host.id);
    return checkReady(hostSetup, host, hostPage);
  });
  await Promise.all([...links, ...ready, loadHostHistory()]);
}

async function loadHostHistory() {
  const got = await page.calls.run('host-history', 'host_history_status', {});
  if (got.ok && page.hosts.setHistory(got.value)) redraw({ side: true });
}

async function hostAction(button) {
  const hostId = button.dataset.host;
  const host = page.hosts.hosts.find((x) => x.id === hostId);
  if (!host) return;
  switch (button.dataset.action) {
    case 'host-probe': {
      const got = await page.calls.run(hostCallKey('probe', hostId), 'host_probe', { hostId });
      if (got.ok && page.hosts.probed(hostId, got.value)) redraw({ side: true });
      if (got.ok) loadHosts();
      return;
    }
    case 'host-remove': {
      const got = await page.calls.run(hostCallKey('remove', hostId), 'host_remove', { hostId });
      if (got.ok) {
        page.hosts.removed(hostId);
        redraw({ side: true });
        loadHosts();
      }
      return;
    }
    case 'host-action': {
      const action = findHostAction(button.dataset.hostAction);
      if (action && typeof action.run === 'function') {
        hostPage.calls = page.calls;
        await action.run(host, button.dataset, hostPage);
      }
      return;
    }
    default:
  }
}

async function loadUpdateState() {
  const token = page.update.ask();
  const got = await page.calls.run('update', 'shell_update_state', {});
  if (got.ok && page.update.answered(token, got.value)) redraw({ side: true });
}

// Check now: the status answered is shown unless an event came first.
async function checkForUpdate() {
  if (inactive($('update-check'))) return;
  const token = page.update.ask();
  const got = await page.calls.run('update-check', 'shell_update_check', {});
  if (got.ok) page.update.answered(token, got.value);
  redraw({ side: true });
}

async function restartToUpdate() {
  if (inactive($('update-restart'))) return;
  await page.calls.run('update-restart', 'shell_update_restart', {});
}

// ---- the restart question and the usage quota ----------------------------------

function showRestartQuestion(payload) {
  const question = page.restart.requested(payload);
  $('restart-title').textContent = question.title;
  $('restart-detail').textContent = question.detail;
  showText($('restart-error'), '');
  const dialog = $('restart-dialog');
  if (!dialog.open) dialog.showModal();
}

async function answerRestart(choice) {
  const question = page.restart.question;
  const args = page.restart.answer(choice);
  if (!args) return;
  const got = await page.calls.run('restart-reply', 'restart_gate_reply', args);
  if (got.ok) {
    $('restart-dialog').close();
  } else {
    // still held: the user may answer again
    page.restart.question = question;
    showText($('restart-error'), got.error);
  }
}

export async function loadQuota() {
  await parts.quota.load();
  parts.quota.draw($('quota-bars'));
}

function startQuota() {
  setInterval(() => loadQuota(), quotaPollFrom(window.location.search));
  return loadQuota();
}

async function loadEffortDefaults() {
  const got = await page.calls.run('effort-defaults', 'effort_defaults_get', {});
  if (got.ok) page.effortDefaults = effortDefaults(got.value);
}

async function loadEngineStatus() {
  const events = page.engineEvents;
  const got = await page.calls.run('engine', 'gui_corrald_status', {});
  // A status event that came while the call was out is newer than its
  // answer (read before it): the answer is not put over it.
  if (page.engineEvents !== events) return;
  page.engine = got.ok ? got.value : got.error;
  redraw({ side: true });
}

async function addProject() {
  const field = $('project-path');
  const args = projectAddArgs(field.value);
  if (!args) {
    page.calls.setError('project-add', 'Type the path of a folder.');
    field.focus();
    return;
  }
  if (!isWholeFolderPath(args.path)) {
    page.calls.setError('project-add', 'Type the whole path of the folder, from / or ~/.');
    field.focus();
    return;
  }
  if (page.calls.isWaiting('project-add')) return;
  if (!(await readyAsRepository(args.path))) return;
  const got = await page.calls.run('project-add', 'project_add', args);
  if (!got.ok) {
    field.focus();
    return;
  }
  field.value = '';
  page.projects = withProject(page.projects, got.value);
  page.workspaceLoaded = true;
  redraw({ side: true });
  await loadWorkspace();
}

// A folder that is no git repository becomes one only when the person says so.
async function readyAsRepository(path) {
  const repo = await page.calls.run('project-add', 'path_is_git_repo', { path });
  if (!repo.ok) return false;
  if (repo.value === true) return true;
  const answer = await ask({
    title: `${path} is not a git repository`,
    lines: ['Agents work in clones of a repository. Make this folder one (git init)?'],
    confirm: 'Make it a repository',
  });
  if (!answer) return false;
  const made = await page.calls.run('project-add', 'git_init', { path });
  return made.ok;
}

// The host picked for the project's next agent while it is still listed;
// '' for this computer.
function pickedHost(projectId) {
  const id = page.addHosts.get(projectId) || '';
  return page.hosts.hosts.some((x) => x.id === id) ? id : '';
}

// An agent on a host is opened here at once: its first launch prepares its
// clone there and makes it an agent of this window.
async function addAgent(projectId) {
  const key = `agent-add:${projectId}`;
  if (page.calls.isWaiting(key)) return;
  const hostId = pickedHost(projectId);
  const kind = page.addKinds.get(projectId) || page.defaultKind;
  const labelField = $(`agent-label-of-${projectId}`);
  const label = labelField ? labelField.value : '';
  const bare = Boolean($(`agent-bare-of-${projectId}`)?.checked);
  const got = hostId
    ? await page.calls.run(key, 'agent_add_remote', agentAddRemoteArgs(projectId, hostId, label))
    : await page.calls.run(key, 'agent_add', agentAddArgs(projectId, kind, { label, bare }));
  if (!got.ok) return;
  if (labelField) labelField.value = '';
  page.projects = withAgent(page.projects, projectId, got.value);
  redraw({ side: true });
  if (hostId && got.value && typeof got.value.id === 'string') await openInConversation(projectId, got.value.id);
  await loadWorkspace();
}

// ---- the past-session search ------------------------------------------------------

function drawHistory() {
  const result = page.history.result;
  const list = $('history-results');
  list.replaceChildren(...historyItems(result).map(build));
  showText($('history-hosts'), result ? historyNote(result) : null);
  showText($('history-error'), page.calls.error('history'));
}

// Asks again a moment after the typing stops; an empty search lists nothing.
function searchHistorySoon() {
  clearTimeout(page.history.timer);
  page.history.timer = setTimeout(() => searchHistory(), 250);
}

async function searchHistory() {
  const asked = ++page.history.asked;
  const args = historyQueryArgs($('history-query').value, page.open ? page.open.projectId : null);
  if (!args) {
    page.history.result = null;
    page.calls.clearError('history');
    drawHistory();
    return;
  }
  const got = await page.calls.run('history', 'history_query', args);
  if (asked !== page.history.asked) return;
  page.history.result = got.ok ? got.value : null;
  drawHistory();
}

// A click or Enter on a result: the agent holding it opens, else the session is reopened
// as a new agent, which then opens.
async function chooseHistory(index) {
  const result = page.history.result;
  const row = result && result.rows ? result.rows[index] : null;
  if (!row) return;
  const action = historyAction(row);
  if (action.kind === 'open') {
    await openAgent(action.projectId, action.agentId);
    return;
  }
  const key = 'history';
  if (page.calls.isWaiting(key)) return;
  const got = await page.calls.run(key, 'history_reopen', action.args);
  drawHistory();
  if (!got.ok) return;
  page.projects = withAgent(page.projects, row.projectId, got.value);
  redraw({ side: true });
  await loadWorkspace();
  await openAgent(row.projectId, got.value.id);
}

function historyKey(e) {
  const items = [...$('history-results').querySelectorAll('li.history-result')];
  const at = items.indexOf(document.activeElement);
  if (e.key === 'ArrowDown' && items.length > 0) {
    e.preventDefault();
    items[Math.min(at + 1, items.length - 1)].focus();
  } else if (e.key === 'ArrowUp' && at >= 0) {
    e.preventDefault();
    if (at === 0) $('history-query').focus();
    else items[at - 1].focus();
  } else if (e.key === 'Enter' && at >= 0) {
    e.preventDefault();
    chooseHistory(Number(items[at].dataset.index));
  }
}

// Folds a project's agents away, or shows them again.
function foldProject(projectId) {
  if (!page.folded.delete(projectId)) page.folded.add(projectId);
  redraw({ side: true });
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

// Read once: whether agents.json is newer than this build or open read-only
// (later changes come as agents:workspace-compat).
async function loadCompat() {
  const got = await page.calls.run('workspace-compat', 'workspace_compat', {});
  if (!got.ok) return;
  page.compat = compatText(got.value);
  redraw({ side: true });
}

// Claude Code's theme follows the desktop's light or dark.
function followTheme() {
  const query = window.matchMedia('(prefers-color-scheme: dark)');
  const set = () => page.calls.run('theme', 'claude_set_theme', { theme: query.matches ? 'dark' : 'light' });
  set();
  query.addEventListener('change', set);
}

// The terminal agents' states, read while the window is open: one poll at a
// time, so a host slow to answer holds one call, not one more each tick.
const pollStates = singleFlight(() => readStates());

async function readStates() {
  const got = await page.calls.run('state-poll', 'state_poll', {});
  if (!got.ok) return;
  let changed = false;
  for (const [id, word] of terminalWords(page.projects, got.value, showsTerminal)) {
    // the open terminal's finished turn is seen already
    if (page.term && page.term.agentId === id && wantsAck(word)) {
      acknowledge(page.term.projectId, id, word);
      continue;
    }
    if (page.statuses.get(id) === word) continue;
    page.statuses.set(id, word);
    changed = true;
  }
  if (changed) redraw({ side: true });
}

function startStatePoll() {
  setInterval(() => pollStates(), statePollFrom(window.location.search));
  return pollStates();
}

// A finished or asking terminal agent opened: its mark is cleared.
async function acknowledge(projectId, agentId, word = page.statuses.get(agentId)) {
  if (!wantsAck(word)) return;
  const got = await page.calls.run(`terminal:state_ack:${agentId}`, 'state_ack', { sessionName: sessionName(projectId, agentId) });
  if (!got.ok) return;
  page.statuses.set(agentId, 'idle');
  redraw({ side: true });
}

// Escape in a terminal: a busy turn's mark is cleared when it was interrupted.
async function interruptTerminal(projectId, agentId) {
  const got = await page.calls.run(`terminal:state_interrupt:${agentId}`, 'state_interrupt',
    { sessionName: sessionName(projectId, agentId) });
  if (got.ok && got.value === true) {
    page.statuses.set(agentId, 'idle');
    redraw({ side: true });
  }
}

function wire() {
  $('project-form').addEventListener('submit', (e) => {
    e.preventDefault();
    addProject();
  });
  $('project-path').addEventListener('input', () => page.calls.clearError('project-add'));
  $('update-restart').addEventListener('click', () => restartToUpdate());
  $('update-check').addEventListener('click', () => checkForUpdate());
  $('history-query').addEventListener('input', () => searchHistorySoon());
  $('history').addEventListener('keydown', (e) => historyKey(e));
  $('history-results').addEventListener('click', (e) => {
    const item = e.target.closest('li.history-result');
    if (item) chooseHistory(Number(item.dataset.index));
  });
  parts.sideList = new SideList($('projects'), $('project-path'));
  hostsPart = new PatchedPart($('host-list'));
  aliasesPart = new PatchedPart($('host-aliases'));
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
  wireSideList($('projects'), {
    open: (projectId, agentId) => openAgent(projectId, agentId),
    add: (projectId) => addAgent(projectId),
    fold: (projectId) => foldProject(projectId),
    upkeep: (action, projectId, agentId, pattern) => upkeep(action, projectId, agentId, pattern),
    pickKind: (projectId, kind) => {
      page.addKinds.set(projectId, kind);
      redraw({ side: true });
    },
    pickPlace: (projectId, host) => {
      page.addHosts.set(projectId, host);
      redraw({ side: true });
    },
  });
  $('host-form').addEventListener('submit', (e) => {
    e.preventDefault();
    addHost();
  });
  $('host-alias').addEventListener('input', () => page.calls.clearError(addCallKey));
  $('host-aliases').addEventListener('click', (e) => {
    const button = e.target.closest('button[data-action="host-offer"]');
    if (!button) return;
    $('host-alias').value = button.dataset.alias;
    page.calls.clearError(addCallKey);
    $('host-alias').focus();
  });
  wireUpkeep();
  $('host-list').addEventListener('click', (e) => {
    const button = e.target.closest('button[data-action]');
    if (!button || inactive(button)) return;
    hostAction(button);
  });
  wireConversation({
    markdownit,
    openInBrowser: (url) => browserAct(async (b) => {
      if (!b.paneOpen) {
        b.paneOpen = true;
        redraw();
        await afterDraw();
      }
      return b.go(url, browserBounds());
    }),
  });
  wireAgentOpen();
  wireAgentControls();
  wireBrowser();
  $('close-terminal').addEventListener('click', () => closeTerminal());
  $('terminal').querySelector('.terminal-tools').addEventListener('click', (e) => {
    const button = e.target.closest('button[data-tool]');
    if (button && !inactive(button)) terminalTool(button.dataset.tool);
  });
  $('terminal-screen').addEventListener('paste', (e) => { if (page.term) pasteIntoTerminal(e, page.term); }, true);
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
  $('restart-wait').addEventListener('click', () => answerRestart('wait'));
  $('restart-quit').addEventListener('click', () => answerRestart('quit'));
  // Escape closes the dialog: the same as "Wait"
  $('restart-dialog').addEventListener('cancel', (e) => {
    e.preventDefault();
    answerRestart('wait');
  });
  // every new size of the screen's box, the window's among them, is fitted
  new ResizeObserver(() => {
    if (page.term) fitTerminal(page.term);
  }).observe($('terminal-screen'));
  wireComposer();
  wireClaudeSettings();
  // A file or link dragged onto the window must not open in it, in place
  // of the interface: the shell reports drops to the page itself.
  // text dropped on a field is typed into it; anything else is not opened
  const dropsIntoField = (e) => !e.dataTransfer?.types?.includes('Files') && e.target.closest?.('input, textarea');
  for (const type of ['dragover', 'drop']) {
    document.addEventListener(type, (e) => { if (!dropsIntoField(e)) e.preventDefault(); });
  }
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
  hostPage.calls = page.calls;
  followTheme();
  await Promise.all([reopenRemembered(), loadEngineStatus(), loadUpdateState(), loadCompat(), parts.settings.load(),
    ...providers.map((p) => loadProviderStatus(p.name)), loadHosts(), loadHostAliases(), startTailnet(hostPage), startQuota(),
    startStatePoll(), parts.agentSettings.loadCapabilities().then(() => redraw({ conversation: true })), loadEffortDefaults()]);
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', () => start(), { once: true });
} else {
  start();
}
