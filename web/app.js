// The window's page: the projects and their agents on the left with the
// engine's badge above them, the open agent's conversation beside them and
// its composer below. This file is the page's composition root: it makes
// each part with the parts it calls (composeParts below: a part's entry
// names them, and a part is made only after them), wires each one, routes
// the shell's events to them and asks for the first loads. No part reaches
// another but through what it was made with.
// Each part draws and wires its own DOM in a module of its own (side_view.js,
// conversation_view.js, terminal_view.js, …), beside the DOM-free logic that
// decides what it shows and sends, which Node tests on their own.
import { effortDefaults } from './agent_controls.js';
import { controlsPart } from './agent_controls_view.js';
import { agentOpenPart } from './agent_open.js';
import { afterRemovalPart } from './after_removal.js';
import { AgentSettingsPart, AgentSettingsPresses } from './agent_settings.js';
import { askPart } from './ask_view.js';
import { SessionToolsPart } from './session_tools.js';
import { Calls } from './calls.js';
import { composeParts, part } from './compose.js';
import { countedTexts, sendOutcome, statusChanged } from './conversation.js';
import { composerPart } from './composer_view.js';
import { conversationPart } from './conversation_view.js';
import { claudeSettingsPart } from './claude_settings_view.js';
import { diskViewPart } from './disk_view.js';
import markdownit from './markdown-it.esm.min.mjs';
import { agentKinds, defaultAgentKind, openUrlArgs } from './payloads.js';
import { EnginePart } from './engine.js';
import { providersPart } from './providers_view.js';
import { partsShowing } from './render.js';
import { RemovalDialog } from './removal_dialog.js';
import { SettingsPart } from './settings.js';
import { SideList } from './side_list.js';
import { QuotaPart } from './quota.js';
import { restartEvent } from './restart_gate.js';
import { TailnetState, tailnetAction } from './tailnet.js';
import { TasksPart } from './tasks.js';
import { ShellDock } from './shell_dock.js';
import { UiState } from './ui_state.js';
import { compatText, findAgent, withAgent } from './workspace.js';
import { FitAddon } from './addon-fit.mjs';
import { Terminal } from './xterm.mjs';
import { $, drawWith, listen, logError, page, putProjects, redraw } from './page.js';
import { browserPart } from './browser_view.js';
import { historyPart } from './history_view.js';
import { HostSetupState, hostSetupActions } from './host_setup.js';
import { hostsPart } from './hosts_view.js';
import { sidePart } from './side_view.js';
import { statusPart } from './status_view.js';
import { terminalPart } from './terminal_view.js';
import { updatePart } from './update_view.js';
import { upkeepPart } from './upkeep_view.js';
import { workspacePart } from './workspace_view.js';

// ---- page errors --------------------------------------------------------------

window.addEventListener('error', (e) => {
  const where = e.filename ? ` at ${e.filename}:${e.lineno}:${e.colno}` : '';
  logError('page.error', `${e.message || e.error || 'error'}${where}`);
});
window.addEventListener('unhandledrejection', (e) => logError('page.rejection', e.reason));

// ---- the parts ------------------------------------------------------------------

// A terminal's screen, made the one way the page makes one.
function makeScreen() {
  const screen = new Terminal({ cursorBlink: true, scrollback: 5000, fontFamily: 'monospace' });
  const fit = new FitAddon();
  screen.loadAddon(fit);
  return { screen, fit };
}

const storage = () => {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
};

const openUrl = (url) => page.calls.run('open-url', 'open_url', openUrlArgs(url));

// Each part with the parts it calls, in the order they are made: an entry
// names only parts above it (web/test/page_files.test.js reads these lines).
function makeParts() {
  return composeParts({
    uiState: part([], () => new UiState((key, name, args) => page.calls.run(key, name, args), undefined, undefined,
      (agentId) => (page.open && page.open.agentId === agentId ? countedTexts(page.open.conv) : null))),
    sideList: part([], () => new SideList($('projects'), $('project-path'))),
    engine: part([], () => new EnginePart($('engine-details'), {
      calls: page.calls,
      label: (id) => {
        const found = findAgent(page.projects, id);
        return found ? found.agent.label || id : id;
      },
    })),
    quota: part([], () => new QuotaPart({ calls: page.calls, projects: () => page.projects, storage: storage() })),
    sessionTools: part([], () => new SessionToolsPart({
      calls: page.calls, redraw: () => redraw({ conversation: true }), openUrl,
    })),
    shellDock: part([], () => new ShellDock($('shell-dock'), {
      calls: page.calls,
      listen: (event, fn) => listen(event, fn, 'shell dock'),
      makeScreen,
      redraw: () => redraw({}),
      storage: storage(),
    })),
    ask: part([], () => askPart()),
    providers: part([], () => providersPart()),
    update: part([], () => updatePart()),
    agentSettings: part([], () => new AgentSettingsPart({
      calls: page.calls,
      providers: page.providers,
      hosts: () => page.hosts.hosts,
      stored: (projectId, record) => { putProjects(withAgent(page.projects, projectId, record), { drawn: null }); },
      redraw: () => redraw({ conversation: true, terminal: true }),
      openUrl,
    })),
    settings: part(['agentSettings'], (uses) => new SettingsPart($('settings-body'), {
      calls: page.calls,
      capabilities: () => uses.agentSettings.capabilities,
      redraw: () => redraw({ side: true }),
      changed: (defaults) => {
        page.defaultKind = defaultAgentKind({ settings: defaults });
        redraw({ side: true });
      },
    })),
    browser: part(['agentSettings'], (uses) => browserPart(uses)),
    status: part(['quota'], (uses) => statusPart(uses)),
    controls: part(['agentSettings'], (uses) => controlsPart(uses)),
    claudeSettings: part([], () => claudeSettingsPart()),
    composer: part(['uiState'], (uses) => composerPart(uses)),
    conversation: part(['composer', 'agentSettings', 'sessionTools', 'browser'],
      (uses) => conversationPart({ ...uses, markdownit })),
    terminal: part(['ask', 'agentSettings', 'uiState', 'conversation'], (uses) => terminalPart({ ...uses, makeScreen })),
    agentOpen: part(['terminal', 'browser', 'conversation', 'controls', 'composer', 'status', 'uiState', 'shellDock',
      'agentSettings', 'quota'], (uses) => agentOpenPart(uses)),
    workspace: part(['conversation', 'agentOpen', 'uiState'], (uses) => workspacePart(uses)),
    disk: part(['ask'], (uses) => diskViewPart(uses)),
    tasks: part(['workspace', 'ask', 'composer', 'agentOpen'], (uses) => new TasksPart({
      calls: page.calls,
      projects: () => page.projects,
      workspace: () => page.workspace,
      redraw: () => redraw({ side: true }),
      reload: () => uses.workspace.loadWorkspace(),
      ask: (question) => uses.ask.ask(question),
      clipboardImage: () => uses.composer.clipboardImage(),
      startWith: (projectId, agentId, text) => uses.agentOpen.openWithText(projectId, agentId, text),
    })),
    afterRemoval: part(['agentOpen', 'terminal', 'shellDock', 'workspace', 'disk'], (uses) => afterRemovalPart(uses)),
    removal: part(['afterRemoval'], (uses) => new RemovalDialog($('removal-dialog'), page.calls,
      (removal, outcome) => uses.afterRemoval.afterRemoval(removal, outcome))),
    upkeep: part(['ask', 'removal', 'workspace'], (uses) => upkeepPart(uses)),
    side: part(['workspace', 'agentOpen', 'ask', 'upkeep', 'tasks', 'sideList'], (uses) => sidePart(uses)),
    hosts: part(['agentOpen', 'terminal'], (uses) => {
      const setup = new HostSetupState();
      const tailnet = new TailnetState();
      return hostsPart({ ...uses, setup, tailnet, actions: [...hostSetupActions(setup), tailnetAction(tailnet)] });
    }),
    history: part(['agentOpen', 'workspace'], (uses) => historyPart(uses)),
    agentPresses: part(['agentSettings', 'agentOpen', 'terminal', 'removal'], (uses) => new AgentSettingsPresses(
      uses.agentSettings, {
        restart: (open) => uses.agentOpen.restartOpen(open),
        reopen: async (projectId, agentId) => {
          if (page.open) await uses.agentOpen.closeAgent();
          if (page.term) await uses.terminal.closeTerminal();
          await uses.agentOpen.openAgent(projectId, agentId);
        },
        askMove: (projectId, agent, move) => {
          const project = page.projects.find((p) => p.id === projectId);
          return project ? uses.removal.open(project, agent, move) : Promise.resolve(null);
        },
      })),
  });
}

// ---- events ---------------------------------------------------------------------

function listenPage(parts) {
  return Promise.all([
    listen('corrald:status', (payload) => {
      parts.agentOpen.engineChanged(payload, parts.status.engineEvent(payload));
      redraw({ side: true, composer: true });
      if (parts.engine.shown) parts.engine.load();
    }),
    listen('corrald:host-status', (payload) => {
      if (!page.hosts.linked(payload)) return;
      parts.agentOpen.hostChanged(payload);
      redraw({ side: true });
      // a host's engine linked or lost changes what its history offers
      parts.hosts.loadHostHistory();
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
    listen('vantory://drag-drop', (payload) => parts.composer.dropFiles(payload)),
    listen('browser:state', (payload) => parts.browser.browserState(payload)),
    listen('browser:popup', (payload) => parts.browser.browserPopup(payload)),
    listen('browser:key', (payload) => parts.browser.browserKey(payload)),
    listen('browser:passkey', (payload) => parts.browser.browserPasskey(payload)),
    listen('browser:hold', (payload) => parts.browser.browserHold(payload)),
    listen('browser:download', (payload) => parts.browser.browserDownload(payload)),
    listen('shell:update-state', (payload) => {
      page.update.event(payload);
      redraw({ side: true });
    }),
    listen('agents:workspace-changed', () => {
      parts.workspace.loadWorkspace();
      parts.hosts.loadHosts();
      parts.browser.loadProfiles();
    }),
    listen('agents:provider-setup', (payload) => {
      if (page.providers.installEvent(payload)) redraw({ side: true });
    }),
    ...agentKinds.map((k) => listen(`${k.kind}:login`, (payload) => {
      const { changed, refresh, signedIn } = page.providers.loginEvent(payload);
      if (refresh) page.codeDrafts.delete(refresh);
      if (changed) redraw({ side: true, conversation: true });
      if (refresh) parts.providers.loadProviderStatus(refresh);
      if (signedIn && page.open && page.open.agentId === signedIn) parts.agentPresses.signedIn(page.open);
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
    listen(restartEvent, (payload) => parts.update.showRestartQuestion(payload)),
    listen('corrald:update', (payload) => parts.engine.updateEvent(payload)),
    listen('agents:cli-status', (payload) => parts.settings.cliEvent(payload)),
    listen('disk:usage-updated', () => {
      if ($('disk').open) parts.disk.loadDiskUsage();
    }),
    // the start-up sweep has listed the orphan clones anew
    listen('gc:sweep-complete', () => {
      if ($('disk').open) parts.disk.loadOrphans();
    }),
  ]);
}

function wire(parts) {
  parts.update.wire();
  parts.history.wire();
  window.addEventListener('pagehide', () => parts.uiState.flush());
  $('engine-badge').addEventListener('click', () => parts.engine.toggle());
  $('engine-badge').addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    e.preventDefault();
    parts.engine.toggle();
  });
  parts.tasks.wire($('projects'));
  parts.sessionTools.wire($('session-tools'), () => {
    const found = page.open && findAgent(page.projects, page.open.agentId);
    return { open: page.open, agent: found ? found.agent : null };
  });
  parts.agentPresses.wire($('agent-settings'), $('terminal-settings'), () => {
    const shown = page.open || page.term;
    const found = shown && findAgent(page.projects, shown.agentId);
    return { open: shown, agent: found ? found.agent : null };
  });
  parts.providers.wire();
  parts.side.wire();
  parts.hosts.wire();
  parts.ask.wire();
  parts.disk.wire();
  parts.conversation.wire();
  parts.agentOpen.wire();
  parts.controls.wire();
  parts.browser.wire();
  parts.terminal.wire();
  parts.composer.wire();
  parts.claudeSettings.wire();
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
  let parts = null;
  page.calls = new Calls(bridge.invoke, (key) => {
    if (key.startsWith('removal-')) parts?.removal.draw();
    else redraw(partsShowing(key));
  });
  parts = makeParts();
  drawWith({
    side: [parts.status.drawEngineBadge, parts.update.drawUpdate, parts.side.drawSide, parts.providers.drawProviders,
      parts.hosts.drawHosts, parts.disk.drawDisk, () => parts.settings.draw(), () => parts.engine.draw()],
    conversation: [parts.conversation.drawConversation, parts.controls.drawControlsPart,
      parts.claudeSettings.drawClaudePart],
    scroll: parts.conversation.scrollConversation, composer: parts.composer.drawComposer,
    terminal: parts.terminal.drawTerminal,
    always: [parts.browser.drawBrowser, () => parts.shellDock.draw()],
  });
  wire(parts);
  // The window is shown as soon as the page can draw it, while its events
  // are listened for: the shell's fail-safe reveals it anyway 3 s after its
  // setup, a time the web process's own start takes part of on a busy machine.
  const [revealed] = await Promise.all([page.calls.run('reveal', 'shell_reveal_window', {}), listenPage(parts)]);
  if (!revealed.ok) logError('page.reveal', revealed.error);
  $('startup').hidden = true;
  // a view left live by the page before this one (the interface reloaded) is retired
  page.calls.run('browser-orphan', 'browser_unload_orphan', {});
  redraw();
  parts.status.followTheme();
  await Promise.all([parts.workspace.reopenRemembered(), parts.status.loadEngineStatus(), parts.update.loadUpdateState(),
    parts.status.loadCompat(), parts.settings.load(), ...agentKinds.map((k) => parts.providers.loadProviderStatus(k.kind)),
    parts.hosts.startHosts(), parts.status.startQuota(), parts.terminal.startStatePoll(),
    parts.agentSettings.loadCapabilities().then(() => redraw({ conversation: true })), parts.status.loadEffortDefaults()]);
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', () => start(), { once: true });
} else {
  start();
}
