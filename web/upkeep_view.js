// The ask dialog every part's question is shown in, the upkeep of projects
// and agents (rename, sync, find, locate, merge, move, removal), what the page
// does once one is removed, and the Disk part with its figures, agent caches
// and orphan clones (maintenance.js decides what each asks and shows).
import { closeAgent } from './agent_open.js';
import { loadWorkspace } from './app.js';
import { build, inactive, keepFocus } from './dom.js';
import { diskKeys, reclaimCaches, reclaimKey, renderDisk } from './disk.js';
import {
  findProject, locateProject, mergeProject, removeOrphan, renameAgent, renameProject, renderQuestion, syncProject,
} from './maintenance.js';
import { $, page, parts, redraw } from './page.js';
import { upkeepKey } from './side_list.js';
import { closeTerminal } from './terminal_view.js';
import { agentMove, projectMove, withAgent, withAgentOrder, withProject, withProjectOrder } from './workspace.js';

// Shows `question` in the ask dialog: null when the user declines, else
// {value}, the text typed into its field (when it has one). A question asked
// while another is open declines that one.
export function ask(question) {
  if (page.asking) page.asking.resolve(null);
  const dialog = $('ask-dialog');
  $('ask-title').textContent = question.title;
  $('ask-body').replaceChildren(build(renderQuestion(question)));
  const input = $('ask-input');
  const typed = typeof question.input === 'string';
  input.hidden = !typed;
  $('ask-label').hidden = !typed;
  $('ask-label').textContent = question.label || '';
  input.value = typed ? question.input : '';
  input.placeholder = question.placeholder || '';
  $('ask-confirm').textContent = question.confirm || 'OK';
  dialog.dataset.lossy = question.lossy ? 'true' : 'false';
  return new Promise((resolve) => {
    const asking = {
      resolve: (answer) => {
        if (page.asking !== asking) return;
        page.asking = null;
        if (dialog.open) dialog.close();
        resolve(answer);
      },
    };
    page.asking = asking;
    dialog.showModal();
    if (typed) {
      input.focus();
      input.select();
    } else {
      // what would lose work is confirmed on purpose, never by Enter alone
      $('ask-cancel').focus();
    }
  });
}

export function wireUpkeep() {
  $('ask-form').addEventListener('submit', (e) => {
    e.preventDefault();
    if (page.asking) page.asking.resolve({ value: $('ask-input').value });
  });
  $('ask-cancel').addEventListener('click', () => page.asking && page.asking.resolve(null));
  // Escape declines
  $('ask-dialog').addEventListener('cancel', (e) => {
    e.preventDefault();
    if (page.asking) page.asking.resolve(null);
  });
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

// A question with `choices` (maintenance.js's renderChoices): the answer's
// `choice` is the value picked in the dialog's select.
async function askPick(question) {
  const answer = await ask(question);
  const pick = $('ask-body').querySelector('#ask-choice');
  return answer && pick ? { ...answer, choice: pick.value } : answer;
}

// The open agent (or the Terminal view's) leaves the view when it is removed.
async function closeViewsOf(agentIds) {
  if (page.open && agentIds.includes(page.open.agentId)) await closeAgent();
  if (page.term && agentIds.includes(page.term.agentId)) await closeTerminal();
  for (const id of agentIds) parts.shellDock.forget(id);
}

// What the page does once the removal dialog removed an agent or a project
// (`outcome` "removed" or "kept"), or changed its project's patterns (null).
export async function afterRemoval(removal, outcome) {
  if (outcome) {
    const projectId = removal.project.id;
    if (removal.agent) {
      const agentId = removal.agent.id;
      await closeViewsOf([agentId]);
      page.projects = page.projects.map((p) => (p.id !== projectId ? p : { ...p, agents: p.agents.filter((a) => a.id !== agentId) }));
    } else {
      await closeViewsOf(removal.project.agents.map((a) => a.id));
      page.syncReports.delete(projectId);
      page.projects = page.projects.filter((p) => p.id !== projectId);
    }
    redraw({ side: true });
  }
  await loadWorkspace();
  if (outcome && $('disk').open) loadDisk();
}

// Rename, Sync, Remove, Find, Locate, Merge and Move of a project, and Remove
// of a pattern its removals never offer; Rename, Remove, Move and Important
// of an agent.
export async function upkeep(action, projectId, agentId, pattern) {
  const project = page.projects.find((p) => p.id === projectId);
  if (!project) return;
  const agent = agentId ? project.agents.find((a) => a.id === agentId) : null;
  if (agentId && !agent) return;
  const key = upkeepKey(action, agentId || projectId);
  if (page.calls.isWaiting(key)) return;
  page.calls.clearError(key);
  const tools = { run: (name, args) => page.calls.run(key, name, args), ask };
  switch (action) {
    case 'project-rename':
    case 'project-locate': {
      const record = await (action === 'project-rename' ? renameProject(tools, project) : locateProject(tools, project));
      if (!record) break;
      page.projects = withProject(page.projects, record);
      redraw({ side: true, conversation: true, terminal: true });
      await loadWorkspace();
      break;
    }
    case 'project-sync': {
      const text = await syncProject(tools, projectId);
      if (text) page.syncReports.set(projectId, text);
      else page.syncReports.delete(projectId);
      break;
    }
    case 'project-remove':
      parts.removal.open(project);
      return;
    case 'project-unignore': {
      const got = await tools.run('project_remove_promote_ignore', { projectId, pattern });
      if (got.ok) await loadWorkspace();
      break;
    }
    case 'agent-rename': {
      const record = await renameAgent(tools, projectId, agent);
      if (!record) break;
      page.projects = withAgent(page.projects, projectId, record);
      redraw({ side: true, conversation: true, terminal: true });
      await loadWorkspace();
      break;
    }
    case 'project-find': {
      const found = await findProject(tools, project);
      if (found.text) page.findReports.set(projectId, found.text);
      else page.findReports.delete(projectId);
      if (!found.record) break;
      page.projects = withProject(page.projects, found.record);
      redraw({ side: true, conversation: true, terminal: true });
      await loadWorkspace();
      break;
    }
    case 'project-merge': {
      const merged = await mergeProject({ ...tools, ask: askPick }, project, page.projects);
      if (merged && merged.refusal) page.calls.setError(key, merged.refusal);
      if (!merged || !merged.record) break;
      // the open views' agents now belong to the target
      for (const view of [page.open, page.term]) if (view && view.projectId === projectId) view.projectId = merged.targetId;
      page.syncReports.delete(projectId);
      page.projects = withProject(page.projects.filter((p) => p.id !== projectId), merged.record);
      redraw({ side: true, conversation: true, terminal: true });
      await loadWorkspace();
      break;
    }
    case 'project-up':
    case 'project-down': {
      const ids = projectMove(page.projects, projectId, action === 'project-up' ? -1 : 1);
      if (!ids) break;
      const got = await tools.run('project_reorder', { orderedIds: ids });
      if (got.ok) page.projects = withProjectOrder(page.projects, ids);
      break;
    }
    case 'agent-up':
    case 'agent-down': {
      const ids = agentMove(project, agentId, action === 'agent-up' ? -1 : 1);
      if (!ids) break;
      const got = await tools.run('agent_reorder', { projectId, orderedIds: ids });
      if (got.ok) page.projects = withAgentOrder(page.projects, projectId, ids);
      break;
    }
    case 'agent-important': {
      const got = await tools.run('agent_set_important', { projectId, agentId, important: !agent.important });
      if (got.ok) page.projects = withAgent(page.projects, projectId, got.value);
      break;
    }
    case 'agent-remove':
      parts.removal.open(project, agent);
      return;
    default:
      return;
  }
  redraw({ side: true });
}

let diskDrawn;  // the Disk part's tree last built, serialised

export function drawDisk() {
  if (!$('disk').open) return;
  const calls = page.calls;
  const tree = renderDisk(page.disk, page.projects, { waiting: (k) => calls.isWaiting(k), error: (k) => calls.error(k) });
  const drawn = JSON.stringify(tree);
  if (drawn === diskDrawn) return;
  diskDrawn = drawn;
  const part = $('disk-list');
  keepFocus(part, () => part.replaceChildren(build(tree)), $('disk-title'));
}

// Each agent's figures as last computed; the walks this starts for stale
// ones report through "disk:usage-updated".
export async function loadDiskUsage() {
  const got = await page.calls.run(diskKeys.usage, 'disk_usage_list', {});
  if (got.ok && page.disk.setUsage(got.value)) redraw({ side: true });
}

export async function loadOrphans() {
  const got = await page.calls.run(diskKeys.orphans, 'orphan_clones_list', {});
  if (got.ok && page.disk.setOrphans(got.value)) redraw({ side: true });
}

export function loadDisk() {
  return Promise.all([loadDiskUsage(), loadOrphans()]);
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
  const tools = { run: (name, args) => page.calls.run(diskKeys.remove, name, args), ask };
  if (await removeOrphan(tools, orphan)) page.disk.removed(path);
  redraw({ side: true });
  await loadOrphans();
}

