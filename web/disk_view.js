// The Disk part of the side column: each agent's figures with Reclaim of its
// caches, and the orphan clones with their removal (disk.js decides what it
// shows; maintenance.js what a removal asks).
import { RebuiltPart, inactive } from './dom.js';
import { diskKeys, reclaimCaches, reclaimKey, renderDisk } from './disk.js';
import { removeOrphan } from './maintenance.js';
import { $, page, redraw } from './page.js';

// The parts this one calls, by name (ask): app.js makes the part with them
// (diskViewPart).
export function diskViewPart(uses) {
  let diskPart;  // the Disk part's list (RebuiltPart), once the page is wired

  function drawDisk() {
    if (!$('disk').open) return;
    const calls = page.calls;
    diskPart.draw(renderDisk(page.disk, page.projects, { waiting: (k) => calls.isWaiting(k), error: (k) => calls.error(k) }));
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

  // What the part shows changed elsewhere (an agent or a project removed): read
  // again while it is open.
  function diskChanged() {
    if ($('disk').open) loadDisk();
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
    const tools = { run: (name, args) => page.calls.run(diskKeys.remove, name, args), ask: (q) => uses.ask.ask(q) };
    if (await removeOrphan(tools, orphan)) page.disk.removed(path);
    redraw({ side: true });
    await loadOrphans();
  }

  // The part opened, and Reclaim and Remove in its list.
  function wireDisk() {
    diskPart = new RebuiltPart($('disk-list'), $('disk-title'));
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

  return { drawDisk, loadDiskUsage, loadOrphans, diskChanged, wire: wireDisk };
}
