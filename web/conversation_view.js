// The open agent's conversation: its head (title, state, the settings and
// session tools parts under it; its controls and Claude Code settings draw
// themselves), its rows laid out only where the view shows them,
// a reply streaming in patched into its own row, the answers to a tool's
// request and the links of a reply. What a row shows is render.js's; what
// the conversation holds is conversation.js's.
import {
  applyFrame, isStreamDelta, openRefusalOf, promptAnswered, promptAnswering, promptRefused, setAgentFacts,
  setToolOpen,
} from './conversation.js';
import { ConversationTools } from './conversation_tools.js';
import { build, inactive, keepFocus, patchChildren, reconcile, setText, showText } from './dom.js';
import { linkTarget, markdownView } from './markdown.js';
import { $, listen, page, redraw } from './page.js';
import { agentKindName, allowResponse, controlResponseArgs, denyResponse, openUrlArgs } from './payloads.js';
import { renderEntry } from './render.js';
import { atBottom, coversView, layOut } from './windowing.js';
import { findAgent } from './workspace.js';

// The parts this one calls, by name (composer, agentSettings, sessionTools,
// browser), and markdownit (the page's Markdown library): app.js makes the
// part with them (conversationPart).
export function conversationPart(uses) {
  // The paths a reply names, the head's facts and the images sent
  // (ConversationTools), and assistant text as Markdown, each text block parsed
  // again only when it changed: made once the page is wired (wireConversation).
  let convTools = null;
  let entryView = null;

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

  // The head's facts of the agent just opened (its branch, its session's
  // title, the modification statuses).
  function loadHead(open) {
    return convTools.loadHead(open);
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

  // The conversation gives its room to the Terminal view at once, before
  // the next draw (the terminal's screen measures its box when it opens).
  function hide() {
    $('conversation').hidden = true;
    $('no-agent').hidden = true;
  }

  function drawConversation() {
    const open = page.open;
    const pane = $('conversation');
    const list = $('conversation-rows');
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
    uses.agentSettings.draw($('agent-settings'), open, found && found.agent);
    uses.sessionTools.draw($('session-tools'), open, found && found.agent);
    setText($('conversation-status'), page.statuses.get(open.agentId) || 'idle');
    const calls = page.calls;
    const opening = open.starting;
    showText($('conversation-opening'), opening ? 'Opening…' : '');
    showText($('conversation-error'), openRefusalOf((k) => calls.error(k), open.agentId) || '');
    showText($('history-note'), open.conv.historyNote);
    drawRows(open);
    convTools.drawHead(open);
    showText($('conversation-tools-error'), calls.error(`path:${open.agentId}`) || '');
    convTools.checkPaths(open);
    convTools.showSentImages(open, $('conversation-rows'));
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
    const stick = rows.stick || page.stickToEnd || atBottom(scrollTop, scroller.clientHeight, scroller.scrollHeight);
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
    rows.stick = page.stickToEnd = false;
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

  // A frame of the open agent: applied to its conversation, drawn as soon as
  // it changed something (a delta at the stream's pace).
  function onAgentFrame(agentId, frame) {
    const open = page.open;
    if (!open || open.agentId !== agentId) return;
    open.applied += 1;
    if (uses.composer.settleUpload(open, frame)) redraw({ composer: true });
    const tools = uses.sessionTools.frame(agentId, frame);
    const delta = isStreamDelta(frame);
    if (frame && frame.type === 'error') {
      // a refused send is said in the words of the agent's own provider
      const found = findAgent(page.projects, agentId);
      setAgentFacts(open.conv, found ? agentKindName(found.agent.kind) : null,
        openRefusalOf((k) => page.calls.error(k), agentId));
    }
    if (applyFrame(open.conv, frame)) {
      // the history read: a held draft is settled by it (one not read leaves it held)
      if (frame.type === 'hydrated') uses.composer.settleHeldDraft(open);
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

  // Each agent's frames, listened to once a page.
  function listenAgents(ids) {
    return Promise.all(ids.map((id) => listen(`gui:event:${id}`, (frame) => onAgentFrame(id, frame))));
  }

  // The rows' links, path buttons and a tool request's Allow and Deny; a
  // tool's details opened or closed; the view scrolled or the window resized.
  // A path of a reply opens in the agent's browser pane.
  function wireConversation() {
    convTools = new ConversationTools(page, {
      redraw: (asked) => redraw(asked),
      openInBrowser: (url) => uses.browser.openInPane(url),
      element: (id) => $(id),
    });
    entryView = { markdown: convTools.markdown(markdownView(uses.markdownit)) };
    rows.before = $('rows-before');
    rows.after = $('rows-after');
    resetRows(null);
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
  }

  return { drawConversation, scrollConversation, hide, listenAgents, loadHead, wire: wireConversation };
}
