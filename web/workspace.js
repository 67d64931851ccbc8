// The page's view of the workspace record (as agents.json stores it and
// `workspace_load` answers it): the projects in order, each with its agents.
// Records the page does not read are passed over; nothing is written back.

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function agentOf(record) {
  if (!isObject(record) || typeof record.id !== 'string' || record.id === '') return null;
  return {
    id: record.id,
    label: typeof record.label === 'string' && record.label ? record.label : record.id,
    kind: typeof record.kind === 'string' ? record.kind : 'claude',
    // shown as a terminal, or as a conversation (any other spelling)
    uiMode: record.uiMode === 'terminal' ? 'terminal' : 'gui',
    model: typeof record.model === 'string' ? record.model : '',
    effort: typeof record.effort === 'string' ? record.effort : '',
    permissionMode: typeof record.permissionMode === 'string' ? record.permissionMode : '',
    // the host it runs on (none: this computer), bare, and bound to its
    // provider and place since its first message
    hostId: typeof record.hostId === 'string' && record.hostId ? record.hostId : null,
    bare: record.bare === true,
    targetLocked: record.targetLocked === true,
  };
}

export function projectOf(record) {
  if (!isObject(record) || typeof record.id !== 'string' || record.id === '') return null;
  const agents = Array.isArray(record.agents) ? record.agents.map(agentOf).filter(Boolean) : [];
  return {
    id: record.id,
    name: typeof record.name === 'string' ? record.name : '',
    path: typeof record.path === 'string' ? record.path : '',
    // false once its folder is found missing: the project offers Locate
    available: record.available !== false,
    agents,
  };
}

export function projectsOf(workspace) {
  if (!isObject(workspace) || !Array.isArray(workspace.projects)) return [];
  return workspace.projects.map(projectOf).filter(Boolean);
}

// The list with `record` (a project record) in place of its project, or
// added first, where the workspace keeps a new one, so that the next load
// does not move it.
export function withProject(projects, record) {
  const project = projectOf(record);
  if (!project) return projects;
  const at = projects.findIndex((p) => p.id === project.id);
  if (at < 0) return [project, ...projects];
  const next = projects.slice();
  next[at] = project;
  return next;
}

// The list with `record` (an agent record) replaced in its project, or added
// first, as the workspace keeps a new agent.
export function withAgent(projects, projectId, record) {
  const agent = agentOf(record);
  if (!agent) return projects;
  return projects.map((p) => {
    if (p.id !== projectId) return p;
    const at = p.agents.findIndex((a) => a.id === agent.id);
    const agents = p.agents.slice();
    if (at < 0) agents.unshift(agent);
    else agents[at] = agent;
    return { ...p, agents };
  });
}

export function findAgent(projects, agentId) {
  for (const project of projects) {
    for (const agent of project.agents) if (agent.id === agentId) return { project, agent };
  }
  return null;
}

export function agentIds(projects) {
  return projects.flatMap((p) => p.agents.map((a) => a.id));
}

// The text of an "agents:workspace-compat" payload, or null when all is well.
export function compatText(payload) {
  if (!isObject(payload)) return null;
  if (payload.state === 'newerSchema') {
    return `The workspace file is version ${payload.found}; this build reads up to ${payload.readable}. Changes are not saved.`;
  }
  if (payload.state === 'readOnly') {
    return payload.reason ? `The workspace is open read-only: ${payload.reason}` : 'The workspace is open read-only.';
  }
  return null;
}
