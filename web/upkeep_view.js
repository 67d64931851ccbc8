// The upkeep of projects and agents (rename, sync, find, locate, merge,
// move, removal; after_removal.js does what follows a removal)
// (maintenance.js decides what each asks and shows).
import { findProject, locateProject, mergeProject, renameAgent, renameProject, syncProject } from './maintenance.js';
import { page, putProjects, redraw } from './page.js';
import { upkeepKey } from './side_list.js';
import { agentMove, projectMove, withAgent, withAgentOrder, withProject, withProjectOrder } from './workspace.js';

// The parts this one calls, by name (ask, removal, workspace): app.js makes
// the part with them (upkeepPart).
export function upkeepPart(uses) {
  // A rename, a relocation or a merge changes what every view of the project shows.
  const everyView = { side: true, conversation: true, terminal: true };

  // Rename, Sync, Remove, Find, Locate, Merge and Move of a project, and Remove
  // of a pattern its removals never offer; Rename, Remove, Move and Important
  // of an agent.
  async function upkeep(action, projectId, agentId, pattern) {
    const project = page.projects.find((p) => p.id === projectId);
    if (!project) return;
    const agent = agentId ? project.agents.find((a) => a.id === agentId) : null;
    if (agentId && !agent) return;
    const key = upkeepKey(action, agentId || projectId);
    if (page.calls.isWaiting(key)) return;
    page.calls.clearError(key);
    const tools = { run: (name, args) => page.calls.run(key, name, args), ask: (question) => uses.ask.ask(question) };
    switch (action) {
      case 'project-rename':
      case 'project-locate': {
        const record = await (action === 'project-rename' ? renameProject(tools, project) : locateProject(tools, project));
        if (!record) break;
        putProjects(withProject(page.projects, record), { drawn: everyView });
        await uses.workspace.loadWorkspace();
        break;
      }
      case 'project-sync': {
        const text = await syncProject(tools, projectId);
        if (text) page.syncReports.set(projectId, text);
        else page.syncReports.delete(projectId);
        break;
      }
      case 'project-remove':
        uses.removal.open(project);
        return;
      case 'project-unignore': {
        const got = await tools.run('project_remove_promote_ignore', { projectId, pattern });
        if (got.ok) await uses.workspace.loadWorkspace();
        break;
      }
      case 'agent-rename': {
        const record = await renameAgent(tools, projectId, agent);
        if (!record) break;
        putProjects(withAgent(page.projects, projectId, record), { drawn: everyView });
        await uses.workspace.loadWorkspace();
        break;
      }
      case 'project-find': {
        const found = await findProject(tools, project);
        if (found.text) page.findReports.set(projectId, found.text);
        else page.findReports.delete(projectId);
        if (!found.record) break;
        putProjects(withProject(page.projects, found.record), { drawn: everyView });
        await uses.workspace.loadWorkspace();
        break;
      }
      case 'project-merge': {
        const merged = await mergeProject(tools, project, page.projects);
        if (merged && merged.refusal) page.calls.setError(key, merged.refusal);
        if (!merged || !merged.record) break;
        // the open views' agents now belong to the target
        for (const view of [page.open, page.term]) if (view && view.projectId === projectId) view.projectId = merged.targetId;
        page.syncReports.delete(projectId);
        putProjects(withProject(page.projects.filter((p) => p.id !== projectId), merged.record), { drawn: everyView });
        await uses.workspace.loadWorkspace();
        break;
      }
      case 'project-up':
      case 'project-down': {
        const ids = projectMove(page.projects, projectId, action === 'project-up' ? -1 : 1);
        if (!ids) break;
        const got = await tools.run('project_reorder', { orderedIds: ids });
        if (got.ok) putProjects(withProjectOrder(page.projects, ids), { drawn: null });
        break;
      }
      case 'agent-up':
      case 'agent-down': {
        const ids = agentMove(project, agentId, action === 'agent-up' ? -1 : 1);
        if (!ids) break;
        const got = await tools.run('agent_reorder', { projectId, orderedIds: ids });
        if (got.ok) putProjects(withAgentOrder(page.projects, projectId, ids), { drawn: null });
        break;
      }
      case 'agent-important': {
        const got = await tools.run('agent_set_important', { projectId, agentId, important: !agent.important });
        if (got.ok) putProjects(withAgent(page.projects, projectId, got.value), { drawn: null });
        break;
      }
      case 'agent-remove':
        uses.removal.open(project, agent);
        return;
      default:
        return;
    }
    redraw({ side: true });
  }

  return { upkeep };
}
