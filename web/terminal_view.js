// The Terminal view: a terminal agent's tmux session, or a host's own
// terminal, on an xterm.js screen fitted to its box, with Restart session,
// Split and Copy screen; and the terminal agents' states read while the
// window is open (terminal.js and host_terminal.js link the screen).
import { singleFlight } from './calls.js';
import { inactive, setText, showText } from './dom.js';
import { HostSessionLink } from './host_terminal.js';
import { $, listen, logError, page, redraw } from './page.js';
import { agentKindName } from './payloads.js';
import { ClipboardWriter, TerminalLink, copiesToClipboard, ptyEvents, showsTerminal, sizeOf } from './terminal.js';
import { sessionName, statePollFrom, terminalWords, wantsAck } from './ui_state.js';
import { findAgent } from './workspace.js';

// The parts this one calls, by name (ask, agentSettings, uiState, conversation), and
// makeScreen() (a terminal's screen, not yet opened: {screen, fit}): app.js
// makes the part with them (terminalPart). The conversation is closed by
// agent_open.js before this view opens.
export function terminalPart(uses) {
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
    uses.agentSettings.drawTerminal($('terminal-settings'), term, found && found.agent);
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
    uses.agentSettings.drawTerminal($('terminal-settings'), term, null);
  }

  // Restart session, Split right / down and Copy screen of the Terminal view.
  async function terminalTool(action) {
    const term = page.term;
    if (!term) return;
    if (action === 'restart') {
      const found = findAgent(page.projects, term.agentId);
      const answer = await uses.ask.ask({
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

  // Of opens begun in quick turn the last one goes on (`turn`: openAgent's).
  async function openTerminal(projectId, agentId, turn = uses.uiState.click()) {
    if (page.term && page.term.agentId === agentId) {
      page.term.screen.focus();
      return;
    }
    if (page.term) await closeTerminal();
    if (!uses.uiState.latest(turn)) return;
    // shown at once: the screen measures its box when it opens
    $('terminal').hidden = false;
    uses.conversation.hide();
    const host = $('terminal-screen');
    host.replaceChildren();
    const { screen, fit } = uses.makeScreen();
    const term = { projectId, agentId, screen, fit };
    const run = (name, args) => page.calls.run(`terminal:${name}:${agentId}`, name, args);
    term.link = new TerminalLink(agentId, run, screen, () => redraw({ terminal: true }));
    term.link.remote = Boolean(findAgent(page.projects, agentId)?.agent?.hostId);
    page.term = term;
    uses.uiState.opened(agentId);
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
    if (page.term) await closeTerminal();
    $('terminal').hidden = false;
    uses.conversation.hide();
    const box = $('terminal-screen');
    box.replaceChildren();
    const { screen, fit } = uses.makeScreen();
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
  async function closeTerminal() {
    const term = page.term;
    if (!term) return;
    page.term = null;
    uses.uiState.opened(null);
    $('terminal').hidden = true;
    redraw();
    term.screen.dispose();
    $('terminal-screen').replaceChildren();
    await term.link.close();
  }

  // ---- the terminal agents' states ---------------------------------------------------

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

  // The terminal agents' states, read while the window is open: one poll at a
  // time, so a host slow to answer holds one call, not one more each tick.
  function startStatePoll() {
    const pollStates = singleFlight(() => readStates());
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


  // Close, the tools' buttons, a paste into the screen, and every new size of
  // the screen's box (the window's among them), fitted.
  function wireTerminal() {
    $('close-terminal').addEventListener('click', () => closeTerminal());
    $('terminal').querySelector('.terminal-tools').addEventListener('click', (e) => {
      const button = e.target.closest('button[data-tool]');
      if (button && !inactive(button)) terminalTool(button.dataset.tool);
    });
    $('terminal-screen').addEventListener('paste', (e) => { if (page.term) pasteIntoTerminal(e, page.term); }, true);
    new ResizeObserver(() => {
      if (page.term) fitTerminal(page.term);
    }).observe($('terminal-screen'));
  }

  return { drawTerminal, openTerminal, openHostTerminal, closeTerminal, startStatePoll, wire: wireTerminal };
}
