// The workspace read and shown: its projects put in the page's state, its
// agents' frames listened to and observed, and the agent the window had open
// opened again once the workspace lists it. The side column and the Tasks
// part draw what it read.
import { forgetAgent, page, putProjects } from './page.js';
import { defaultAgentKind } from './payloads.js';
import { agentIds, findAgent, projectsOf } from './workspace.js';

// The parts this one calls, by name (conversation, agentOpen, uiState):
// app.js makes the part with them (workspacePart).
export function workspacePart(uses) {
  // Loads overlap when the workspace changes during a load; only the last
  // asked for is shown.
  async function loadWorkspace() {
    const asked = ++page.workspaceAsked;
    const got = await page.calls.run('workspace', 'workspace_load', {});
    if (!got.ok || asked !== page.workspaceAsked) return;
    const before = agentIds(page.projects);
    page.workspace = got.value;
    putProjects(projectsOf(got.value), { drawn: { side: true, conversation: true } });
    page.defaultKind = defaultAgentKind(got.value);
    page.workspaceLoaded = true;
    reopenIfListed();
    const ids = agentIds(page.projects);
    for (const gone of before.filter((id) => !ids.includes(id))) forgetAgent(gone);
    await uses.conversation.listenAgents(ids);
    if (ids.length > 0) await page.calls.run('observe', 'gui_observe', { agentIds: ids });
  }

  // The workspace and the remembered state read together; the agent that was
  // open opens again, with its unsent text.
  async function reopenRemembered() {
    const [remembered] = await Promise.all([uses.uiState.load(), loadWorkspace()]);
    page.reopening = remembered.activeAgentId || null;
    await reopenIfListed();
  }

  // The agent the window had open opens again once the workspace lists it (a
  // later load may be the one that does) and nothing else was opened meanwhile.
  async function reopenIfListed() {
    const id = page.reopening;
    if (!id) return;
    if (page.open || page.term) {
      page.reopening = null;
      return;
    }
    const found = findAgent(page.projects, id);
    if (!found) return;
    page.reopening = null;
    await uses.agentOpen.openAgent(found.project.id, id);
  }

  return { loadWorkspace, reopenRemembered };
}
