// Opening and closing an agent: a terminal agent in the Terminal view, any
// other in the conversation view, where its process is started (or found
// running), its events subscribed and its history read; started again after
// the engine came back or its provider, place or owner changed; and closed,
// its view's events unsubscribed.
import { loadModels, onRunEvent, openSettings } from './agent_controls_view.js';
import { createConversation, lastUserText } from './conversation.js';
import { releaseSentImages } from './conversation_tools.js';
import { listenAgents, loadHead } from './conversation_view.js';
import { awaitedHost } from './hosts.js';
import { $, listen, page, parts, redraw } from './page.js';
import { showsTerminal } from './terminal.js';
import { findAgent } from './workspace.js';
import { hideBrowser, showBrowser } from './browser_view.js';
import { loadQuota } from './status_view.js';
import { closeTerminal, openTerminal } from './terminal_view.js';

export async function openAgent(projectId, agentId) {
  const found = findAgent(page.projects, agentId);
  const turn = parts.uiState.click();
  if (showsTerminal(found && found.agent)) {
    await openTerminal(projectId, agentId, turn);
    return;
  }
  await openInConversation(projectId, agentId, turn);
}

// The agent in the conversation view: its session started through gui_spawn.
// Of opens begun in quick turn (a click while the last one still closes its
// agent) the last one goes on.
export async function openInConversation(projectId, agentId, turn = parts.uiState.click()) {
  if (page.term) await closeTerminal();
  if (!parts.uiState.latest(turn)) return;
  if (page.open && page.open.agentId === agentId) {
    $('composer-input').focus();
    return;
  }
  if (page.open) await closeAgent();
  if (!parts.uiState.latest(turn)) return;
  const open = {
    projectId, agentId, conv: createConversation(agentId), focusComposer: true, applied: 0, models: null,
    runs: new Map(), runId: null, starting: true,
  };
  page.open = open;
  parts.uiState.opened(agentId);
  // What is typed into the composer until the switch (the old agent closed,
  // its composer not yet locked) stays the draft of the agent it was typed for.
  $('composer-input').value = parts.uiState.switchComposer(agentId, $('composer-input').value);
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
  if (page.open === open) loadHead(open);
  // the Codex settings are the running child's
  if (found && page.open === open) await parts.agentSettings.loadPanel(open, found.agent).then(() => redraw({ conversation: true }));
}

// The open's commands: the agent's process spawned (or found running), its
// clone settled, its events subscribed, its history read. The events are
// subscribed once an open: the engine's client subscribes again what it holds
// when a new link is welcomed, and the close's one unsubscribe ends the view.
export async function startAgent(open) {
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
    // no history comes to tell whether a held draft went: it is shown
    if (key === 'hydrate' && !got.ok && still()) {
      const input = $('composer-input');
      const text = parts.uiState.settleHeld(agentId, lastUserText(open.conv), input.value);
      if (input.value !== text) input.value = text;
    }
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

// The agent after a change of its provider, place or owner: its process
// released, the open starts it again as it now is.
export async function restartOpen(open) {
  if (page.open !== open) return;
  const found = findAgent(page.projects, open.agentId);
  open.models = null;
  loadModels(open, found ? found.agent.kind : 'claude');
  openSettings(open, found && found.agent);
  redraw();
  await startAgent(open);
  if (found && page.open === open) await parts.agentSettings.loadPanel(open, found.agent).then(() => redraw({ conversation: true }));
}

export async function closeAgent() {
  const open = page.open;
  if (!open) return;
  page.open = null;
  page.notice = null;
  parts.uiState.opened(null);
  redraw();
  parts.shellDock.agentClosed(open.agentId);
  releaseSentImages(open);
  await hideBrowser();
  const got = await page.calls.run(`unsubscribe:${open.agentId}`, 'gui_unsubscribe', { agentId: open.agentId });
  if (!got.ok) {
    page.notice = `Closing ${open.agentId}: ${got.error}`;
    redraw({ side: true });
  }
}

// An agent started on a task opens with the task's text in its composer,
// after what was typed there already.
export async function openWithText(projectId, agentId, text) {
  await openAgent(projectId, agentId);
  if (!page.open || page.open.agentId !== agentId) return;
  const input = $('composer-input');
  input.value = input.value.trim() === '' ? text : `${input.value}\n\n${text}`;
  parts.uiState.typed(agentId, input.value);
}

// Close, in the conversation's head.
export function wireAgentOpen() {
  $('close-agent').addEventListener('click', () => closeAgent());
}
