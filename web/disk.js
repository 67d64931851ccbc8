// The Disk part's logic: each agent's bytes of its own and in its caches with
// Reclaim caches, and the orphan clones with Remove (upkeep_view.js draws it
// and asks before an orphan goes, with maintenance.js's question). Nothing
// here touches the DOM.
import { humanBytes, isObject, plural, strings } from './maintenance.js';
import { h } from './render.js';

// The call keys of the Disk part (no ":" in them, so the side column shows
// their waiting and refusals).
export const diskKeys = { usage: 'disk-usage', orphans: 'disk-orphans', remove: 'disk-orphan-remove' };

// The call key of an agent's Reclaim caches.
export function reclaimKey(agentId) {
  return `disk-reclaim-${agentId}`;
}

// The line a cache reclaim's report leaves under the agent's row.
export function reclaimText(report) {
  const dirs = isObject(report) ? strings(report.dirs) : [];
  if (dirs.length === 0) return 'No caches to reclaim.';
  return `Reclaimed about ${humanBytes(report.estBytes)} in ${plural(dirs.length, 'cache folder')}.`;
}

// Deletes the rebuildable caches of an agent's clone: the line to show, or
// null when the command refused (`run` keeps the refusal).
export async function reclaimCaches({ run }, agentId) {
  const got = await run('agent_reclaim_caches', { agentId });
  return got.ok ? reclaimText(got.value) : null;
}

export class DiskState {
  constructor() {
    this.usage = null;    // disk_usage_list's rows, null before the first answer
    this.orphans = null;  // orphan_clones_list's rows
    this.reclaimed = new Map();  // agent id -> the line its last cache reclaim left
  }

  setUsage(list) {
    if (!Array.isArray(list)) return false;
    this.usage = list.filter((r) => isObject(r) && typeof r.agentId === 'string').map((r) => ({
      agentId: r.agentId,
      divergedBytes: Number(r.divergedBytes) || 0,
      cacheBytes: Number(r.cacheBytes) || 0,
    }));
    return true;
  }

  setOrphans(list) {
    if (!Array.isArray(list)) return false;
    this.orphans = list.filter((r) => isObject(r) && typeof r.path === 'string' && r.path !== '')
      .map((r) => ({ path: r.path, name: typeof r.name === 'string' ? r.name : '' }));
    return true;
  }

  removed(path) {
    if (this.orphans) this.orphans = this.orphans.filter((o) => o.path !== path);
  }
}

// One agent's figures with its Reclaim caches, which names the bytes the
// figures put in its caches, and what the last reclaim left or refused.
function diskRow(r, name, state, view) {
  const key = reclaimKey(r.agentId);
  const waiting = view.waiting(key);
  const error = view.error(key);
  const report = state.reclaimed.get(r.agentId);
  return h('li', { class: 'disk-row', id: `disk-${r.agentId}`, 'data-agent': r.agentId },
    h('span', { class: 'disk-name' }, name),
    h('span', { class: 'disk-bytes' }, `${humanBytes(r.divergedBytes)} of its own · ${humanBytes(r.cacheBytes)} in caches`),
    r.cacheBytes > 0 || waiting
      ? h('button', {
        type: 'button', class: 'row-action', id: `disk-reclaim-${r.agentId}`, 'data-action': 'agent-reclaim',
        'data-agent': r.agentId, 'aria-label': `Reclaim about ${humanBytes(r.cacheBytes)} of ${name}'s caches`,
        'aria-busy': waiting ? 'true' : 'false', ...(waiting ? { 'aria-disabled': 'true' } : {}),
      }, waiting ? 'Reclaiming…' : 'Reclaim caches')
      : null,
    report ? h('p', { class: 'disk-report', id: `disk-reclaimed-${r.agentId}`, role: 'status' }, report) : null,
    error ? h('p', { class: 'error', role: 'alert', id: `disk-reclaim-error-${r.agentId}` }, error) : null);
}

// The Disk part: each agent's bytes beyond its project and in caches (named
// by its label and project, from `projects`), and the orphan clones with
// Remove. `view` holds waiting(key) and error(key).
export function renderDisk(state, projects, view) {
  const names = new Map();
  for (const p of projects) for (const a of p.agents) names.set(a.id, `${a.label} · ${p.name || p.path}`);
  const usage = state.usage === null
    ? h('p', { class: 'empty' }, 'Loading…')
    : state.usage.length === 0
      ? h('p', { class: 'empty', id: 'disk-usage-empty' }, 'No figures yet: they are being computed.')
      : h('ul', { class: 'disk-usage', 'aria-label': 'Agents\' disk use' }, [...state.usage]
        .sort((x, y) => (names.get(x.agentId) || x.agentId).localeCompare(names.get(y.agentId) || y.agentId))
        .map((r) => diskRow(r, names.get(r.agentId) || r.agentId, state, view)));
  const removing = view.waiting(diskKeys.remove);
  const orphans = state.orphans === null
    ? null
    : state.orphans.length === 0
      ? h('p', { class: 'empty', id: 'orphans-empty' }, 'No orphan clones.')
      : h('ul', { class: 'orphans', 'aria-label': 'Orphan clones' }, state.orphans.map((o, i) => h(
        'li', { class: 'orphan', id: `orphan-${i}`, 'data-path': o.path },
        h('span', { class: 'orphan-name' }, o.name || o.path),
        h('span', { class: 'orphan-path' }, o.path),
        h('button', {
          type: 'button', class: 'row-action', 'data-action': 'orphan-remove', 'data-path': o.path,
          'aria-label': `Remove the orphan clone ${o.name || o.path}`,
          ...(removing ? { 'aria-disabled': 'true' } : {}),
        }, 'Remove'))));
  const error = [diskKeys.usage, diskKeys.orphans, diskKeys.remove].map((k) => view.error(k)).find(Boolean);
  return h('div', { class: 'disk-body' },
    h('h3', { class: 'disk-heading' }, 'Agents'),
    usage,
    h('h3', { class: 'disk-heading' }, 'Orphan clones'),
    orphans,
    error ? h('p', { class: 'error', role: 'alert', id: 'disk-error' }, error) : null);
}

