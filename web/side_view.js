// The side column's projects: the Add project field, each project's agents
// with their add, fold and upkeep controls, and the tasks among them
// (side_list.js draws the rows; workspace_view.js reads what they show). The
// column's other parts draw themselves.
import { showBusy, showText } from './dom.js';
import { $, page, putProjects, redraw } from './page.js';
import { agentAddArgs, agentAddRemoteArgs, isWholeFolderPath, projectAddArgs } from './payloads.js';
import { renderProjects, wireSideList } from './side_list.js';
import { withAgent, withProject } from './workspace.js';

// The parts this one calls, by name (workspace, agentOpen, ask, upkeep,
// tasks, sideList): app.js makes the part with them (sidePart).
export function sidePart(uses) {
  // The projects' part of the column, drawn once a frame when it was asked for.
  function drawSide() {
    const calls = page.calls;
    const adding = calls.isWaiting('project-add');
    showBusy($('project-add'), adding, 'Add project', 'Adding…');
    showText($('project-add-error'), calls.error('project-add'));

    showText($('workspace-error'), calls.error('workspace'));
    showText($('workspace-compat'), page.compat);
    const tree = page.workspaceLoaded || page.projects.length > 0
      ? renderProjects(page.projects, {
        statuses: page.statuses,
        openAgent: page.open ? page.open.agentId : (page.term ? page.term.agentId : null),
        waiting: (k) => calls.isWaiting(k),
        error: (k) => calls.error(k),
        folded: page.folded,
        addKind: (id) => page.addKinds.get(id) || page.defaultKind,
        hosts: page.hosts.hosts,
        agentHost: (id) => page.hosts.agentHost(id),
        addHost: (id) => pickedHost(id),
        syncReport: (id) => page.syncReports.get(id) || null,
        findReport: (id) => page.findReports.get(id) || null,
        projectTasks: (p, folded) => uses.tasks.projectTree(p, folded),
      })
      : null;
    uses.sideList.draw(tree);
    uses.tasks.draw();
    showText($('notice'), page.notice);
  }

  async function addProject() {
    const field = $('project-path');
    const args = projectAddArgs(field.value);
    if (!args) {
      page.calls.setError('project-add', 'Type the path of a folder.');
      field.focus();
      return;
    }
    if (!isWholeFolderPath(args.path)) {
      page.calls.setError('project-add', 'Type the whole path of the folder, from / or ~/.');
      field.focus();
      return;
    }
    if (page.calls.isWaiting('project-add')) return;
    if (!(await readyAsRepository(args.path))) return;
    const got = await page.calls.run('project-add', 'project_add', args);
    if (!got.ok) {
      field.focus();
      return;
    }
    field.value = '';
    page.workspaceLoaded = true;
    putProjects(withProject(page.projects, got.value));
    await uses.workspace.loadWorkspace();
  }

  // A folder that is no git repository becomes one only when the person says so.
  async function readyAsRepository(path) {
    const repo = await page.calls.run('project-add', 'path_is_git_repo', { path });
    if (!repo.ok) return false;
    if (repo.value === true) return true;
    const answer = await uses.ask.ask({
      title: `${path} is not a git repository`,
      lines: ['Agents work in clones of a repository. Make this folder one (git init)?'],
      confirm: 'Make it a repository',
    });
    if (!answer) return false;
    const made = await page.calls.run('project-add', 'git_init', { path });
    return made.ok;
  }

  // The host picked for the project's next agent while it is still listed;
  // '' for this computer.
  function pickedHost(projectId) {
    const id = page.addHosts.get(projectId) || '';
    return page.hosts.hosts.some((x) => x.id === id) ? id : '';
  }

  // An agent on a host is opened here at once: its first launch prepares its
  // clone there and makes it an agent of this window.
  async function addAgent(projectId) {
    const key = `agent-add:${projectId}`;
    if (page.calls.isWaiting(key)) return;
    const hostId = pickedHost(projectId);
    const kind = page.addKinds.get(projectId) || page.defaultKind;
    const labelField = $(`agent-label-of-${projectId}`);
    const label = labelField ? labelField.value : '';
    const bare = Boolean($(`agent-bare-of-${projectId}`)?.checked);
    const got = hostId
      ? await page.calls.run(key, 'agent_add_remote', agentAddRemoteArgs(projectId, hostId, label))
      : await page.calls.run(key, 'agent_add', agentAddArgs(projectId, kind, { label, bare }));
    if (!got.ok) return;
    if (labelField) labelField.value = '';
    putProjects(withAgent(page.projects, projectId, got.value));
    if (hostId && got.value && typeof got.value.id === 'string') await uses.agentOpen.openInConversation(projectId, got.value.id);
    await uses.workspace.loadWorkspace();
  }

  // Folds a project's agents away, or shows them again.
  function foldProject(projectId) {
    if (!page.folded.delete(projectId)) page.folded.add(projectId);
    redraw({ side: true });
  }


  // Add project, and the presses in the projects' list.
  function wireSide() {
    $('project-form').addEventListener('submit', (e) => {
      e.preventDefault();
      addProject();
    });
    $('project-path').addEventListener('input', () => page.calls.clearError('project-add'));
    wireSideList($('projects'), {
      open: (projectId, agentId) => uses.agentOpen.openAgent(projectId, agentId),
      add: (projectId) => addAgent(projectId),
      fold: (projectId) => foldProject(projectId),
      upkeep: (action, projectId, agentId, pattern) => uses.upkeep.upkeep(action, projectId, agentId, pattern),
      pickKind: (projectId, kind) => {
        page.addKinds.set(projectId, kind);
        redraw({ side: true });
      },
      pickPlace: (projectId, host) => {
        page.addHosts.set(projectId, host);
        redraw({ side: true });
      },
    });
  }

  return { drawSide, wire: wireSide };
}
