// What the page does once the removal dialog removed an agent or a project:
// its views closed, its rows gone, the workspace read again and the Disk
// part's figures with it.
import { page, putProjects } from './page.js';

// The parts this one calls, by name (agentOpen, terminal, shellDock,
// workspace, disk): app.js makes the part with them (afterRemovalPart).
export function afterRemovalPart(uses) {
  // The open agent (or the Terminal view's) leaves the view when it is removed.
  async function closeViewsOf(agentIds) {
    if (page.open && agentIds.includes(page.open.agentId)) await uses.agentOpen.closeAgent();
    if (page.term && agentIds.includes(page.term.agentId)) await uses.terminal.closeTerminal();
    for (const id of agentIds) uses.shellDock.forget(id);
  }

  // What the page does once the removal dialog removed an agent or a project
  // (`outcome` "removed" or "kept"), or changed its project's patterns (null).
  async function afterRemoval(removal, outcome) {
    if (outcome) {
      const projectId = removal.project.id;
      if (removal.agent) {
        const agentId = removal.agent.id;
        await closeViewsOf([agentId]);
        putProjects(page.projects.map((p) => (p.id !== projectId ? p : { ...p, agents: p.agents.filter((a) => a.id !== agentId) })));
      } else {
        await closeViewsOf(removal.project.agents.map((a) => a.id));
        page.syncReports.delete(projectId);
        putProjects(page.projects.filter((p) => p.id !== projectId));
      }
    }
    await uses.workspace.loadWorkspace();
    if (outcome) uses.disk.diskChanged();
  }

  return { afterRemoval };
}
