// The window's page: the projects and their agents on the left with the
// engine's badge above them, the open agent's conversation beside them and
// its composer below. This file starts the page: it builds the parts, fills
// the actions they ask of each other (page.js's `actions`), wires each one,
// routes the shell's events to them and asks for the first loads.
// Each part draws and wires its own DOM in a module of its own (side_view.js,
// conversation_view.js, terminal_view.js, …), beside the DOM-free logic that
// decides what it shows and sends, which Node tests on their own.
import { effortDefaults } from './agent_controls.js';
import { drawControlsPart, loadModels, onRunEvent, openSettings, wireAgentControls } from './agent_controls_view.js';
import {
  closeAgent, engineChanged, hostChanged, openAgent, openInConversation, openWithText, restartOpen, wireAgentOpen,
} from './agent_open.js';
import { AgentSettingsPart } from './agent_settings.js';
import { ask, wireAsk } from './ask_view.js';
import { SessionToolsPart } from './session_tools.js';
import { Calls } from './calls.js';
import { sendOutcome, statusChanged, userTexts } from './conversation.js';
import { clipboardImage, drawComposer, dropFiles, settleHeldDraft, settleUpload, wireComposer } from './composer_view.js';
import {
  drawConversation, listenAgents, loadHead, scrollConversation, stickToEnd, wireConversation,
} from './conversation_view.js';
import { drawClaudePart, wireClaudeSettings } from './claude_settings_view.js';
import { diskChanged, drawDisk, loadDiskUsage, loadOrphans, wireDisk } from './disk_view.js';
import markdownit from './markdown-it.esm.min.mjs';
import { agentKinds, defaultAgentKind, openUrlArgs } from './payloads.js';
import { EnginePart } from './engine.js';
import { drawProviders, loadProviderStatus, wireProviders } from './providers_view.js';
import { partsShowing } from './render.js';
import { RemovalDialog } from './removal_dialog.js';
import { SettingsPart } from './settings.js';
import { SideList } from './side_list.js';
import { QuotaPart } from './quota.js';
import { restartEvent } from './restart_gate.js';
import { TasksPart } from './tasks.js';
import { ShellDock } from './shell_dock.js';
import { UiState } from './ui_state.js';
import { compatText, findAgent, withAgent } from './workspace.js';
import { FitAddon } from './addon-fit.mjs';
import { Terminal } from './xterm.mjs';
import { $, actions, drawWith, listen, logError, page, parts, putProjects, redraw } from './page.js';
import {
  browserDownload, browserHold, browserKey, browserPasskey, browserPopup, browserState, drawBrowser, hideBrowser,
  openInPane, showBrowser, wireBrowser,
} from './browser_view.js';
import { wireHistory } from './history_view.js';
import { drawHosts, loadHostHistory, loadHosts, startHosts, wireHosts } from './hosts_view.js';
import { drawSide, loadWorkspace, reopenRemembered, wireSide } from './side_view.js';
import {
  drawEngineBadge, engineEvent, loadCompat, loadEffortDefaults, loadEngineStatus, loadQuota, startQuota, followTheme,
} from './status_view.js';
import { closeTerminal, drawTerminal, openHostTerminal, openTerminal, startStatePoll, wireTerminal } from './terminal_view.js';
import { drawUpdate, loadUpdateState, showRestartQuestion, wireUpdate } from './update_view.js';
import { afterRemoval, upkeep } from './upkeep_view.js';

// ---- page errors --------------------------------------------------------------

window.addEventListener('error', (e) => {
  const where = e.filename ? ` at ${e.filename}:${e.lineno}:${e.colno}` : '';
  logError('page.error', `${e.message || e.error || 'error'}${where}`);
});
window.addEventListener('unhandledrejection', (e) => logError('page.rejection', e.reason));

// ---- events ---------------------------------------------------------------------

function listenPage() {
  return Promise.all([
    listen('corrald:status', (payload) => {
      engineChanged(payload, engineEvent(payload));
      redraw({ side: true, composer: true });
      if (parts.engine.shown) parts.engine.load();
    }),
    listen('corrald:host-status', (payload) => {
      if (!page.hosts.linked(payload)) return;
      hostChanged(payload);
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
    ...agentKinds.map((k) => listen(`${k.kind}:login`, (payload) => {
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
    ...agentKinds.filter((k) => k.prompts).map((k) => listen(`${k.kind}:login:prompt`, (payload) => {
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

// ---- what the parts ask of each other --------------------------------------------

// A terminal's screen, made the one way the page makes one.
function makeScreen() {
  const screen = new Terminal({ cursorBlink: true, scrollback: 5000, fontFamily: 'monospace' });
  const fit = new FitAddon();
  screen.loadAddon(fit);
  return { screen, fit };
}

function fillActions() {
  Object.assign(actions, {
    loadWorkspace, openAgent, openInConversation, closeAgent, openTerminal, closeTerminal, openHostTerminal,
    listenAgents, loadHead, stickToEnd, settleUpload, settleHeldDraft, loadModels, openSettings, onRunEvent, showBrowser, hideBrowser,
    makeScreen, loadQuota, ask, upkeep, diskChanged,
  });
  const unfilled = Object.keys(actions).filter((name) => typeof actions[name] !== 'function');
  if (unfilled.length > 0) throw new Error(`actions not filled: ${unfilled.join(', ')}`);
}

function wire() {
  wireUpdate();
  wireHistory();
  parts.sideList = new SideList($('projects'), $('project-path'));
  parts.uiState = new UiState((key, name, args) => page.calls.run(key, name, args), undefined, undefined,
    (agentId) => (page.open && page.open.agentId === agentId ? userTexts(page.open.conv) : null));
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
    stored: (projectId, record) => { putProjects(withAgent(page.projects, projectId, record), { drawn: null }); },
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
  wireAsk();
  wireDisk();
  wireConversation({ markdownit, openInBrowser: (url) => openInPane(url) });
  wireAgentOpen();
  wireAgentControls();
  wireBrowser();
  wireTerminal();
  parts.shellDock = new ShellDock($('shell-dock'), {
    calls: page.calls,
    listen: (event, fn) => listen(event, fn, 'shell dock'),
    makeScreen,
    redraw: () => redraw({}),
    storage: (() => { try { return window.localStorage; } catch { return null; } })(),
  });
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
  fillActions();
  drawWith({
    side: [drawEngineBadge, drawUpdate, drawSide, drawProviders, drawHosts, drawDisk, () => parts.settings.draw(),
      () => parts.engine.draw()],
    conversation: [drawConversation, drawControlsPart, drawClaudePart],
    scroll: scrollConversation, composer: drawComposer, terminal: drawTerminal,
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
    ...agentKinds.map((k) => loadProviderStatus(k.kind)), startHosts(), startQuota(),
    startStatePoll(), parts.agentSettings.loadCapabilities().then(() => redraw({ conversation: true })), loadEffortDefaults()]);
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', () => start(), { once: true });
} else {
  start();
}
