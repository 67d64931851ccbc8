// The side list: the projects and their agents' rows in the left column,
// their fold, upkeep and Add agent controls. What it shows is a plain tree
// (renderProjects, DOM-free); drawing it changes only the rows that show
// something else, so the row under the pointer stays the same element while
// other agents stream and change.
import { PatchedPart, inactive } from './dom.js';
import { agentKindName, agentKinds } from './payloads.js';
import { h, keyed } from './render.js';

const dotText = { idle: 'idle', busy: 'busy', attention: 'needs attention', done: 'done' };

// The dot an agent's status word shows.
export function statusDot(word) {
  if (word === 'busy') return 'busy';
  if (word === 'attention' || word === 'limited') return 'attention';
  // a terminal agent's finished turn, until it is opened (a conversation's
  // "done" is its idle)
  if (word === 'finished') return 'done';
  return 'idle';
}

// The call key of an upkeep action ("project-rename", "project-sync",
// "project-remove", "project-locate", "project-unignore", "agent-rename",
// "agent-remove") on a
// project or an agent: no ":" in it, so the side column shows its waiting
// and refusal.
export function upkeepKey(action, id) {
  return `${action}-${id}`;
}

const projectActions = [
  'project-rename', 'project-sync', 'project-remove', 'project-find', 'project-locate', 'project-merge', 'project-up',
  'project-down', 'project-unignore',
];
const agentActions = ['agent-rename', 'agent-remove', 'agent-up', 'agent-down', 'agent-important'];

// A small button of an upkeep action; it stays focusable while its call is out.
function upkeepButton(action, id, text, label, data, view, extra = {}) {
  const waiting = view.waiting(upkeepKey(action, id));
  return h('button', {
    type: 'button',
    class: 'row-action',
    id: `${action}-${id}`,
    'data-action': action,
    ...data,
    'aria-label': label,
    title: label,
    ...extra,
    'aria-busy': waiting ? 'true' : 'false',
    ...(waiting ? { 'aria-disabled': 'true' } : {}),
  }, text);
}

// The files a project's removals never offer to keep, each with Remove.
function ignoredList(p, shownName, view) {
  const globs = p.promoteIgnoreGlobs || [];
  if (globs.length === 0) return null;
  const waiting = view.waiting(upkeepKey('project-unignore', p.id));
  return h('details', { class: 'ignored', id: `ignored-${p.id}` },
    h('summary', {}, `Never offered when removing: ${globs.length}`),
    h('ul', { class: 'ignored-list', 'aria-label': `Files the removals of ${shownName} never offer to keep` },
      globs.map((g) => h('li', { class: 'ignored-pattern', 'data-pattern': g },
        h('span', { class: 'ignored-name' }, g),
        h('button', {
          type: 'button', class: 'row-action', 'data-action': 'project-unignore', 'data-project': p.id, 'data-pattern': g,
          'aria-label': `Offer ${g} again`, ...(waiting ? { 'aria-disabled': 'true' } : {}),
        }, 'Remove')))));
}

// Move up and Move down of a row, disabled where the row cannot move that
// way (`canUp`, `canDown`): a row that moves keeps its buttons' elements.
function moveButtons(kind, id, label, canUp, canDown, data, view) {
  return [
    upkeepButton(`${kind}-up`, id, '↑', `Move ${label} up`, data, view, { disabled: !canUp }),
    upkeepButton(`${kind}-down`, id, '↓', `Move ${label} down`, data, view, { disabled: !canDown }),
  ];
}

// The host an agent runs on and its engine link's state, on the agent's
// line; nothing for an agent of this computer. `view.agentHost(hostId)`
// answers {label, link} (link null while the host has no link).
function agentHostMark(a, view) {
  const host = a.hostId && view.agentHost ? view.agentHost(a.hostId) : null;
  if (!host) return null;
  const down = typeof host.link === 'string' && host.link.startsWith('unavailable');
  const words = host.link ? `on ${host.label} · ${host.link}` : `on ${host.label}`;
  // the whole text stays on hover where a narrow column cuts it
  return h('span', { class: down ? 'agent-host error' : 'agent-host', id: `agent-host-${a.id}`, title: words }, words);
}

// The projects with their agents. `view` holds {statuses, openAgent,
// waiting(key), error(key)}, and may hold `folded` (the ids of the projects
// whose agents are folded away), `addKind(projectId)` (the provider
// picked for the project's next agent), `hosts` (the SSH hosts as
// `host_list` gives them, {id, label}) and `addHost(projectId)` (the id of
// the host picked for the next agent, '' for this computer), and
// `syncReport(projectId)` (the line the last sync to origin left),
// `findReport(projectId)` (the line a Find that found nothing left), and
// `projectTasks(project, folded)` (the tree of the project's tasks, drawn
// under its agents: tasks.js).
//
// Each project offers Rename, Sync, Merge into… (disabled without another
// project), Move up and down, and Remove; each agent Important, Move up and
// down (among the agents of its own importance), Rename and Remove; a project
// whose folder is missing lists no agents and offers Find, Locate and Remove.
// Their calls' keys are upkeepKey's.
export function renderProjects(projects, view) {
  if (projects.length === 0) {
    return h('p', { class: 'empty', id: 'projects-empty' }, 'No projects yet.');
  }
  return h(
    'ul',
    { class: 'projects', 'aria-label': 'Projects' },
    projects.map((p, at) => {
      const addKey = `agent-add:${p.id}`;
      const adding = view.waiting(addKey);
      const addError = view.error(addKey);
      const folded = Boolean(view.folded && view.folded.has(p.id));
      const addKind = view.addKind ? view.addKind(p.id) : 'claude';
      const hosts = view.hosts || [];
      const addHost = view.addHost ? view.addHost(p.id) : '';
      const onHost = hosts.some((x) => x.id === addHost);
      const shownName = p.name || p.path || p.id;
      const missing = p.available === false;
      const syncReport = view.syncReport ? view.syncReport(p.id) : null;
      const findReport = missing && view.findReport ? view.findReport(p.id) : null;
      const projectError = projectActions.map((a) => view.error(upkeepKey(a, p.id))).find(Boolean);
      return keyed(p.id, h(
        'li',
        { class: 'project', 'data-project': p.id },
        h(
          'div',
          { class: 'project-row' },
          h('button', {
            type: 'button',
            class: 'fold',
            id: `fold-${p.id}`,
            'data-action': 'fold-project',
            'data-project': p.id,
            'aria-expanded': folded ? 'false' : 'true',
            'aria-controls': `agents-${p.id}`,
            'aria-label': `Agents of ${shownName}`,
          }, h('span', { 'aria-hidden': 'true' }, folded ? '▸' : '▾')),
          h('h3', { class: 'project-name', title: p.path || '' }, shownName),
          missing ? h('span', { class: 'project-missing-mark', id: `missing-${p.id}` }, 'missing') : null,
          h('span', { class: 'row-actions' },
            missing
              ? [
                upkeepButton('project-find', p.id, 'Find', `Find the moved folder of ${shownName}`, { 'data-project': p.id }, view),
                upkeepButton('project-locate', p.id, 'Locate', `Locate the folder of ${shownName}`, { 'data-project': p.id }, view),
              ]
              : [
                upkeepButton('project-rename', p.id, 'Rename', `Rename ${shownName}`, { 'data-project': p.id }, view),
                upkeepButton('project-sync', p.id, 'Sync', `Sync ${shownName} to origin`, { 'data-project': p.id }, view),
                upkeepButton('project-merge', p.id, 'Merge…', `Merge ${shownName} into another project`,
                  { 'data-project': p.id }, view, { disabled: projects.length < 2 }),
              ],
            moveButtons('project', p.id, shownName, at > 0, at < projects.length - 1, { 'data-project': p.id }, view),
            upkeepButton('project-remove', p.id, 'Remove', `Remove ${shownName}`, { 'data-project': p.id }, view)),
        ),
        missing ? h('p', { class: 'project-missing', id: `project-missing-${p.id}` },
          `Its folder is missing: ${p.path}`) : null,
        syncReport ? h('p', { class: 'sync-report', id: `sync-report-${p.id}`, role: 'status' }, syncReport) : null,
        findReport ? h('p', { class: 'find-report', id: `find-report-${p.id}`, role: 'status' }, findReport) : null,
        ignoredList(p, shownName, view),
        projectError ? h('p', { class: 'error', role: 'alert', id: `project-error-${p.id}` }, projectError) : null,
        missing ? null : h(
          'ul',
          { class: 'agents', id: `agents-${p.id}`, 'aria-label': `Agents of ${p.name || p.id}`, hidden: folded },
          (p.agents || []).map((a, i, agents) => {
            const word = view.statuses.get(a.id) || 'idle';
            const dot = statusDot(word);
            const open = view.openAgent === a.id;
            const attrs = {
              type: 'button',
              class: ['agent', open ? 'open' : '', a.hostId ? 'on-host' : ''].filter(Boolean).join(' '),
              id: `agent-${a.id}`,
              'data-action': 'open-agent',
              'data-agent': a.id,
              'data-project': p.id,
              'aria-label': `${a.label || a.id}, ${dotText[dot]}`,
              'aria-describedby': `agent-kind-${a.id}`,
            };
            if (open) attrs['aria-current'] = 'true';
            const label = a.label || a.id;
            const data = { 'data-project': p.id, 'data-agent': a.id };
            const agentError = agentActions.map((x) => view.error(upkeepKey(x, a.id))).find(Boolean);
            const important = a.important === true;
            // an important agent stays above the others: it moves among its own
            const canUp = i > 0 && (agents[i - 1].important === true) === important;
            const canDown = i < agents.length - 1 && (agents[i + 1].important === true) === important;
            return keyed(a.id, h(
              'li',
              { class: 'agent-item' },
              h('div', { class: 'agent-line' },
                h('button', attrs, h('span', { class: `dot dot-${dot}`, 'data-status': dot, 'aria-hidden': 'true' }),
                  h('span', { class: 'agent-label' }, label),
                  h('span', { class: 'agent-kind', id: `agent-kind-${a.id}` }, agentKindName(a.kind)),
                  agentHostMark(a, view)),
                h('span', { class: 'row-actions' },
                  upkeepButton('agent-important', a.id, important ? '★' : '☆',
                    important ? `${label} is important: unmark it` : `Mark ${label} important`, data, view,
                    { 'aria-pressed': important ? 'true' : 'false', class: important ? 'row-action important' : 'row-action' }),
                  moveButtons('agent', a.id, label, canUp, canDown, data, view),
                  upkeepButton('agent-rename', a.id, '✎', `Rename ${label}`, data, view),
                  upkeepButton('agent-remove', a.id, '✕', `Remove ${label}`, data, view))),
              agentError ? h('p', { class: 'error', role: 'alert', id: `agent-error-${a.id}` }, agentError) : null,
            ));
          }),
        ),
        missing ? null : h(
          'div',
          { class: 'agent-add-row' },
          h('select', {
            class: 'agent-kind-pick',
            id: `agent-kind-of-${p.id}`,
            'data-action': 'pick-kind',
            'data-project': p.id,
            'aria-label': `Provider of the next agent of ${shownName}`,
            // An agent on a host runs Claude Code.
            ...(onHost ? { disabled: true } : {}),
          }, agentKinds.map((k) => h('option', { value: k.kind, selected: onHost ? k.kind === 'claude' : k.kind === addKind }, k.name))),
          h('input', {
            type: 'text',
            class: 'agent-label-pick',
            id: `agent-label-of-${p.id}`,
            placeholder: 'Label',
            spellcheck: 'false',
            'aria-label': `Label of the next agent of ${shownName}`,
          }),
          h('label', { class: 'agent-bare-pick', title: 'Runs with a configuration of its own, without your Claude Code settings' },
            h('input', {
              type: 'checkbox',
              id: `agent-bare-of-${p.id}`,
              // A bare agent runs on this computer only.
              ...(onHost ? { disabled: true } : {}),
            }),
            'bare'),
          hosts.length > 0
            ? h('select', {
              class: 'agent-place-pick',
              id: `agent-place-of-${p.id}`,
              'data-action': 'pick-place',
              'data-project': p.id,
              'aria-label': `Where the next agent of ${shownName} runs`,
            }, [
              h('option', { value: '', selected: !onHost }, 'on this computer'),
              ...hosts.map((x) => h('option', { value: x.id, selected: x.id === addHost }, `on ${x.label || x.id}`)),
            ])
            : null,
          h('button', {
            type: 'button',
            class: 'add-agent',
            id: `add-agent-${p.id}`,
            'data-action': 'add-agent',
            'data-project': p.id,
            'aria-busy': adding ? 'true' : 'false',
            ...(adding ? { 'aria-disabled': 'true' } : {}),
          }, adding ? 'Adding agent…' : 'Add agent'),
        ),
        addError ? h('p', { class: 'error', role: 'alert', id: `add-agent-error-${p.id}` }, addError) : null,
        view.projectTasks ? view.projectTasks(p, folded) : null,
      ));
    }),
  );
}

// The list in `container`, drawn from the trees of renderProjects.
// The list's rows, keyed by project and agent: a row keeps its elements
// while other agents stream and change.
export class SideList extends PatchedPart {}

// What a click or a pick in the list asks for, handed to `on`: open(project,
// agent), add(project), fold(project), upkeep(action, project, agent,
// pattern),
// pickKind(project, kind), pickPlace(project, host).
export function wireSideList(container, on) {
  container.addEventListener('click', (e) => {
    const button = e.target.closest('button[data-action]');
    if (!button || inactive(button)) return;
    const { action, project, agent, pattern } = button.dataset;
    if (action === 'open-agent') on.open(project, agent);
    else if (action === 'add-agent') on.add(project);
    else if (action === 'fold-project') on.fold(project);
    else if (action.startsWith('project-') || action.startsWith('agent-')) on.upkeep(action, project, agent, pattern);
  });
  container.addEventListener('change', (e) => {
    const pick = e.target;
    if (!pick.dataset) return;
    if (pick.dataset.action === 'pick-kind') on.pickKind(pick.dataset.project, pick.value);
    else if (pick.dataset.action === 'pick-place') on.pickPlace(pick.dataset.project, pick.value);
  });
}
