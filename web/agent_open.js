// Opening and closing an agent: a terminal agent in the Terminal view, any
// other in the conversation view, where its process is started (or found
// running), its events subscribed and its history read; started again after
// the engine came back or its provider, place or owner changed; and closed,
// its view's events unsubscribed; and what the engine's and a host's link
// coming and going does to the open agent.
import { createConversation, failPendingSends, openCalls } from './conversation.js';
import { releaseSentImages } from './conversation_tools.js';
import { awaitedHost } from './hosts.js';
import { $, listen, page, redraw } from './page.js';
import { showsTerminal } from './terminal.js';
import { findAgent } from './workspace.js';

// The parts this one calls, by name (terminal, browser, conversation,
// controls, composer, status, uiState, shellDock, agentSettings, quota):
// app.js makes the part with them (agentOpenPart).
export function agentOpenPart(uses) {
  // One of the two views shows an agent: the conversation closes before the
  // Terminal view opens, as the Terminal view closes before the conversation.
  async function openAgent(projectId, agentId) {
    const found = findAgent(page.projects, agentId);
    const turn = uses.uiState.click();
    if (showsTerminal(found && found.agent)) {
      if (page.open) await closeAgent();
      await uses.terminal.openTerminal(projectId, agentId, turn);
      return;
    }
    await openInConversation(projectId, agentId, turn);
  }

  // A host's own terminal in the Terminal view (`key`: its session's key, or null).
  async function openHostTerminal(hostId, command, title, key) {
    if (page.open) await closeAgent();
    return uses.terminal.openHostTerminal(hostId, command, title, key);
  }

  // The agent in the conversation view: its session started through gui_spawn.
  // Of opens begun in quick turn (a click while the last one still closes its
  // agent) the last one goes on.
  async function openInConversation(projectId, agentId, turn = uses.uiState.click()) {
    if (page.term) await uses.terminal.closeTerminal();
    if (!uses.uiState.latest(turn)) return;
    if (page.open && page.open.agentId === agentId) {
      uses.composer.focus();
      return;
    }
    if (page.open) await closeAgent();
    if (!uses.uiState.latest(turn)) return;
    const open = {
      projectId, agentId, conv: createConversation(agentId), focusComposer: true, applied: 0, models: null,
      runs: new Map(), runId: null, starting: true,
    };
    page.open = open;
    uses.uiState.opened(agentId);
    uses.composer.switchTo(agentId);
    uses.browser.showBrowser(projectId, agentId);
    for (const key of [...openCalls(projectId, agentId).map(([k]) => k), 'send', 'interrupt', 'link', 'upload', 'commands']) {
      page.calls.clearError(`${key}:${agentId}`);
    }
    redraw();
    await uses.conversation.listenAgents([agentId]);
    uses.shellDock.agentOpened(projectId, agentId);
    await listen(`gui:command:${agentId}`, (record) => uses.controls.onRunEvent(agentId, record));
    const found = findAgent(page.projects, agentId);
    uses.controls.loadModels(open, found ? found.agent.kind : 'claude');
    uses.controls.openSettings(open, found && found.agent);
    await startAgent(open);
    if (page.open === open) uses.conversation.loadHead(open);
    // the Codex settings are the running child's
    if (found && page.open === open) await uses.agentSettings.loadPanel(open, found.agent).then(() => redraw({ conversation: true }));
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
    for (const [key, name, args] of openCalls(projectId, agentId)) {
      if (!still()) return;
      if (key === 'subscribe' && open.subscribed) continue;
      const got = await page.calls.run(`${key}:${agentId}`, name, args);
      if (key === 'subscribe' && got.ok) open.subscribed = true;
      if (key === 'spawn' && !got.ok) open.awaitingHost = awaitedHost(findAgent(page.projects, agentId)?.agent, got.error);
      if (key === 'spawn' && got.ok && uses.quota.spawned(findAgent(page.projects, agentId)?.agent, got.value)) uses.status.loadQuota();
    }
    if (open.startRun === run) open.starting = false;
    if (still()) redraw({ conversation: true, composer: true });
    // the host's link came up while the start was refused for it
    if (still() && open.awaitingHost && page.hosts.links.get(open.awaitingHost)?.kind === 'ready') {
      open.awaitingHost = null;
      startAgent(open);
    }
  }

  // The agent after a change of its provider, place or owner: its process
  // released, the open starts it again as it now is.
  async function restartOpen(open) {
    if (page.open !== open) return;
    const found = findAgent(page.projects, open.agentId);
    open.models = null;
    uses.controls.loadModels(open, found ? found.agent.kind : 'claude');
    uses.controls.openSettings(open, found && found.agent);
    redraw();
    await startAgent(open);
    if (found && page.open === open) await uses.agentSettings.loadPanel(open, found.agent).then(() => redraw({ conversation: true }));
  }

  async function closeAgent() {
    const open = page.open;
    if (!open) return;
    page.open = null;
    page.notice = null;
    uses.uiState.opened(null);
    redraw();
    uses.shellDock.agentClosed(open.agentId);
    releaseSentImages(open);
    await uses.browser.hideBrowser();
    const got = await page.calls.run(`unsubscribe:${open.agentId}`, 'gui_unsubscribe', { agentId: open.agentId });
    if (!got.ok) {
      page.notice = `Closing ${open.agentId}: ${got.error}`;
      redraw({ side: true });
    }
  }

  // An agent started on a task opens with the task's text in its composer,
  // after what was typed there already.
  async function openWithText(projectId, agentId, text) {
    await openAgent(projectId, agentId);
    if (!page.open || page.open.agentId !== agentId) return;
    uses.composer.addText(agentId, text);
  }

  // The engine's status changed (`payload`, corrald:status's); `relinked` when
  // it is ready again after its link was lost. The engine linked again may be
  // a new one: the open agent's process may have gone with the old, and is
  // started again (a running one is found as it is). A send's outcome comes
  // over the engine's link; once the link is gone none will.
  function engineChanged(payload, relinked) {
    if (relinked && page.open) startAgent(page.open);
    if (page.open && payload && payload.kind !== 'ready' &&
        failPendingSends(page.open.conv, 'The engine\'s connection was lost; the message may not have arrived.')) {
      redraw({ conversation: true, composer: true });
    }
  }

  // A host's engine link changed (`payload`, corrald:host-status's): an open
  // agent whose start waited for this host's link starts now.
  function hostChanged(payload) {
    const waiting = page.open;
    if (waiting && waiting.awaitingHost === payload.hostId && payload.kind === 'ready' && !waiting.starting) {
      waiting.awaitingHost = null;
      startAgent(waiting);
    }
  }

  // Close, in the conversation's head.
  function wireAgentOpen() {
    $('close-agent').addEventListener('click', () => closeAgent());
  }

  return {
    openAgent, openInConversation, openHostTerminal, openWithText, restartOpen, closeAgent, engineChanged, hostChanged,
    wire: wireAgentOpen,
  };
}
