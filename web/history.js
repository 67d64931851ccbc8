// The search over past provider sessions: what history_query is asked, and
// the result list it answers as plain trees (render.js's form). Each result
// names its title, project and machine; a machine that did not answer is
// named as offline.
import { h } from './render.js';

// The arguments of history_query, or null for a query of white space only
// (an empty search lists nothing and asks nothing).
export function historyQueryArgs(text, currentProjectId) {
  const query = String(text || '').trim();
  if (!query) return null;
  const args = { query };
  if (currentProjectId) args.currentProjectId = currentProjectId;
  return args;
}

function machineName(row) {
  if (row.hostId === null || row.hostId === undefined) return 'This computer';
  return row.hostName || row.hostId;
}

// The machines that did not answer, by name ("offline"), from the statuses
// and the rows' host names.
export function offlineHosts(result) {
  const names = new Map();
  for (const row of result.rows || []) if (row.hostId) names.set(row.hostId, machineName(row));
  const out = [];
  for (const status of result.hosts || []) {
    if (status.state !== 'offline') continue;
    out.push(status.hostId ? names.get(status.hostId) || status.hostId : 'This computer');
  }
  return out;
}

// The result list's items: one per row, focusable, Enter reopens it.
export function historyItems(result) {
  const rows = (result && result.rows) || [];
  return rows.map((row, i) =>
    h('li', {
      class: 'history-result',
      role: 'option',
      tabindex: '0',
      'data-index': String(i),
      'data-state': row.state,
    },
    h('span', { class: 'history-title' }, row.displayTitle),
    h('span', { class: 'history-project' }, row.projectName || row.projectId || ''),
    h('span', { class: 'history-machine' }, machineName(row)),
    row.state === 'hostOffline' ? h('span', { class: 'history-offline' }, 'offline') : null,
    row.state === 'open' ? h('span', { class: 'history-open' }, 'open') : null));
}

// The line under the list: the machines that are offline, or null.
export function historyNote(result) {
  const offline = offlineHosts(result || {});
  return offline.length ? `offline: ${offline.join(', ')}` : null;
}

// What Enter on a row does: open the agent that holds it, or reopen it.
export function historyAction(row) {
  if (row.state === 'open' && row.openAgentId) return { kind: 'open', projectId: row.projectId, agentId: row.openAgentId };
  const args = { sessionId: row.sessionId, projectId: row.projectId };
  if (row.hostId) args.hostId = row.hostId;
  return { kind: 'reopen', args };
}
