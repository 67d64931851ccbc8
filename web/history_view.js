// The past-session search: a query typed asks a moment later, its results
// listed with the hosts that could not be searched, the arrow keys move
// through them and a click or Enter opens the session's agent (history.js
// decides what each result shows and does).
import { build, showText } from './dom.js';
import { historyAction, historyItems, historyNote, historyQueryArgs } from './history.js';
import { $, page, putProjects } from './page.js';
import { withAgent } from './workspace.js';

// The parts this one calls, by name (agentOpen, workspace): app.js makes the
// part with them (historyPart).
export function historyPart(uses) {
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
      await uses.agentOpen.openAgent(action.projectId, action.agentId);
      return;
    }
    const key = 'history';
    if (page.calls.isWaiting(key)) return;
    const got = await page.calls.run(key, 'history_reopen', action.args);
    drawHistory();
    if (!got.ok) return;
    putProjects(withAgent(page.projects, row.projectId, got.value));
    await uses.workspace.loadWorkspace();
    await uses.agentOpen.openAgent(row.projectId, got.value.id);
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

  // The query typed, the keys in the part, a click on a result.
  function wireHistory() {
    $('history-query').addEventListener('input', () => searchHistorySoon());
    $('history').addEventListener('keydown', (e) => historyKey(e));
    $('history-results').addEventListener('click', (e) => {
      const item = e.target.closest('li.history-result');
      if (item) chooseHistory(Number(item.dataset.index));
    });
  }

  return { search: searchHistory, wire: wireHistory };
}
