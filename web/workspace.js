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
    // null: on this computer
    hostId: typeof record.hostId === 'string' && record.hostId ? record.hostId : null,
    important: record.important === true,
    // its baseline files wait to be applied or discarded (agent_resolve_baseline)
    baselinePending: record.baselinePending === true,
    // its target (this computer or a host) may no longer change
    targetLocked: record.targetLocked === true,
    // a clone kept by the earlier close behaviour: never listed
    preserved: record.preserved === true,
    // its place in the project's list: `order`, else its creation time
    order: Number.isFinite(record.order) ? record.order : null,
    createdAt: Number.isFinite(record.createdAt) ? record.createdAt : null,
    bare: record.bare === true,
    // its own browser profile; null: its project's default
    browserProfileId: typeof record.browserProfileId === 'string' && record.browserProfileId ? record.browserProfileId : null,
  };
}

function sortKey(agent) {
  if (agent.order !== null) return agent.order;
  return agent.createdAt;
}

// A project's agents as the workspace lists them: important ones first, then
// by their place (`order`, else `createdAt`), larger first; agents of the
// same place (created in the same second) and agents with neither keep their
// place in the record, which is the store's order or agents.json's, newest
// first.
export function agentsInOrder(agents) {
  return agents
    .map((agent, at) => ({ agent, at, key: sortKey(agent) }))
    .sort((a, b) => {
      if (a.agent.important !== b.agent.important) return a.agent.important ? -1 : 1;
      if ((a.key === null) !== (b.key === null)) return a.key === null ? 1 : -1;
      if (a.key === null) return a.at - b.at;
      if (a.key !== b.key) return b.key - a.key;
      return a.at - b.at;
    })
    .map((x) => x.agent);
}

// The ids of a project's agents with `agentId` moved one place up (`step`
// -1) or down (+1) among the agents of its own importance, as
// `agent_reorder` takes them; null when it cannot move that way.
export function agentMove(project, agentId, step) {
  const ids = project.agents.map((a) => a.id);
  const at = ids.indexOf(agentId);
  const to = at + step;
  if (at < 0 || to < 0 || to >= ids.length) return null;
  if (project.agents[to].important !== project.agents[at].important) return null;
  [ids[at], ids[to]] = [ids[to], ids[at]];
  return ids;
}

// The ids of the projects with `projectId` moved one place up (-1) or down
// (+1), as `project_reorder` takes them; null when it cannot move that way.
export function projectMove(projects, projectId, step) {
  const ids = projects.map((p) => p.id);
  const at = ids.indexOf(projectId);
  const to = at + step;
  if (at < 0 || to < 0 || to >= ids.length) return null;
  [ids[at], ids[to]] = [ids[to], ids[at]];
  return ids;
}

// The list with a project's agents set in the order of `orderedIds`, as
// `agent_reorder` numbers them (n..1 from the first).
export function withAgentOrder(projects, projectId, orderedIds) {
  return projects.map((p) => {
    if (p.id !== projectId) return p;
    const n = orderedIds.length;
    const agents = p.agents.map((a) => {
      const i = orderedIds.indexOf(a.id);
      return i < 0 ? a : { ...a, order: n - i };
    });
    return { ...p, agents: agentsInOrder(agents) };
  });
}

// The projects in the order of `orderedIds`, unlisted ones after them, as
// `project_reorder` keeps them.
export function withProjectOrder(projects, orderedIds) {
  const place = (id) => {
    const i = orderedIds.indexOf(id);
    return i < 0 ? orderedIds.length : i;
  };
  return projects.map((p, at) => ({ p, at })).sort((a, b) => place(a.p.id) - place(b.p.id) || a.at - b.at).map((x) => x.p);
}

export function projectOf(record) {
  if (!isObject(record) || typeof record.id !== 'string' || record.id === '') return null;
  const agents = agentsInOrder(Array.isArray(record.agents) ? record.agents.map(agentOf).filter((a) => a && !a.preserved) : []);
  return {
    id: record.id,
    name: typeof record.name === 'string' ? record.name : '',
    path: typeof record.path === 'string' ? record.path : '',
    // false once its folder is found missing: the project offers Locate
    available: record.available !== false,
    // the top-level files every clone is given a copy of (Apply baseline copies them back)
    baselineGlobs: Array.isArray(record.baselineGlobs)
      ? record.baselineGlobs.filter((g) => typeof g === 'string' && g !== '')
      : ['.env*'],
    // the files its removals never offer to keep
    promoteIgnoreGlobs: Array.isArray(record.promoteIgnoreGlobs)
      ? record.promoteIgnoreGlobs.filter((g) => typeof g === 'string' && g !== '')
      : [],
    // the browser profile of its agents without one of their own; null: Default
    defaultBrowserProfileId: typeof record.defaultBrowserProfileId === 'string' && record.defaultBrowserProfileId
      ? record.defaultBrowserProfileId : null,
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
  if (!agent || agent.preserved) return projects;
  return projects.map((p) => {
    if (p.id !== projectId) return p;
    const at = p.agents.findIndex((a) => a.id === agent.id);
    const agents = p.agents.slice();
    if (at < 0) agents.unshift(agent);
    else agents[at] = agent;
    return { ...p, agents: agentsInOrder(agents) };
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

// Why the workspace is open read-only, by the store's reason code; any other
// reason shows as it came.
const READ_ONLY_REASONS = {
  engineTooOld: 'the workspace was moved into the engine\'s store, and the engine here is too old to hold it',
  engineUnreachable: 'the workspace was moved into the engine\'s store, and the engine is not reachable',
  engineStoreMissing: 'the workspace was moved into the engine\'s store, and that store does not hold it',
  engineMismatch: 'the workspace was moved into another engine\'s store',
  held: 'a rollback of the engine\'s store put it on hold but did not write agents.json back',
  cutoverFailed: 'moving the workspace into the engine\'s store did not finish',
  unstampedVersion2: 'agents.json says version 2, the version of a workspace moved into an engine\'s store, but names no engine',
  revertFailed: 'the workspace could not be brought back from the engine\'s store',
  rehomeFailed: 'the workspace could not be brought back from the engine\'s store',
  workspaceUnreadable: 'agents.json could not be read',
  workspaceBackupUnreadable: 'there is no readable agents.json, and its backup ~/.vantory/workspace-backup.json could not be read either. Put agents.json back, or mend the backup or move it aside, then start again',
};

// The text of an "agents:workspace-compat" payload, or null when all is well.
export function compatText(payload) {
  if (!isObject(payload)) return null;
  if (payload.state === 'newerSchema') {
    return `The workspace file is version ${payload.found}; this build reads up to ${payload.readable}. Changes are not saved.`;
  }
  if (payload.state === 'readOnly') {
    if (!payload.reason) return 'The workspace is open read-only. Changes are not saved.';
    return `The workspace is open read-only: ${READ_ONLY_REASONS[payload.reason] || payload.reason}. Changes are not saved.`;
  }
  return null;
}
