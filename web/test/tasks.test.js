// The Tasks part's logic: which tasks each list shows and in which order,
// what a move, an add, an update and a removal send, what a row offers, and
// the image bytes turned into addresses the page can show.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { findAll, textOf } from '../render.js';
import { renderProjects } from '../side_list.js';
import {
  attachmentPaths, base64Bytes, imageAddress, imageType, nextImageNumber, reorderArgs, renderFormImages, renderTasks,
  sortTasks, taskAddArgs, taskKey, taskOf, taskRemoveArgs, taskText, taskUpdateArgs, tasksOf, TasksPart, withOrder, withTask,
} from '../tasks.js';
import { projectsOf } from '../workspace.js';

// A task record as the workspace's writer gives it.
const record = (id, fields = {}) => ({
  id, title: `task ${id}`, details: '', createdAt: 1700000000, status: 'todo', agentId: null, order: null, attachments: [],
  ...fields,
});
const ids = (list) => list.map((t) => t.id);
const byId = (tree, id) => findAll(tree, (n) => n.attrs.id === id)[0] || null;
const actions = (tree) => findAll(tree, (n) => n.tag === 'button').map((b) => b.attrs['data-action']);

const workspace = {
  projects: [
    { id: 'p1', name: 'shop', path: '/w/shop', agents: [{ id: 'a1', label: 'agent 1' }, { id: 'a2', label: 'agent 2' }],
      tasks: [record('t1', { projectId: 'p1', order: 2 }), record('t2', { projectId: 'p1' }), record('t3', { projectId: 'p1', order: 5 })] },
    { id: 'p2', name: 'blog', path: '/w/blog', agents: [] },
  ],
  tasks: [record('r1'), record('r2', { order: 1 }), { id: '', title: 'no id' }, 'not a task'],
};

const view = (fields = {}) => ({
  waiting: () => false, error: () => null, picking: null, thumbs: new Map(), missing: new Set(),
  agentLabel: (id) => ({ a1: 'agent 1' })[id] || null, ...fields,
});

describe('the lists and their order', () => {
  test('each project and Unfiled list their tasks: unordered first as kept, then larger orders first', () => {
    const cases = [
      { name: 'no orders', list: [record('a'), record('b'), record('c')], want: ['a', 'b', 'c'] },
      { name: 'orders', list: [record('a', { order: 1 }), record('b', { order: 3 }), record('c', { order: 2 })], want: ['b', 'c', 'a'] },
      { name: 'a new task before the ordered ones', list: [record('n'), record('a', { order: 1 }), record('b', { order: 2 })], want: ['n', 'b', 'a'] },
      { name: 'equal orders keep the list order', list: [record('a', { order: 4 }), record('b', { order: 4 }), record('c', { order: 9 })], want: ['c', 'a', 'b'] },
      { name: 'negative orders last', list: [record('a', { order: -1 }), record('b', { order: 0 })], want: ['b', 'a'] },
    ];
    for (const c of cases) assert.deepEqual(ids(sortTasks(c.list.map(taskOf))), c.want, c.name);

    const groups = tasksOf(workspace);
    assert.deepEqual(ids(groups.byProject.get('p1')), ['t2', 't3', 't1']);
    assert.deepEqual(ids(groups.byProject.get('p2')), []);
    assert.deepEqual(ids(groups.unfiled), ['r1', 'r2'], 'records without an id are passed over');
    assert.deepEqual(tasksOf(null), { unfiled: [], byProject: new Map() });
  });

  test('a record is read with its absent parts as none', () => {
    const t = taskOf({ id: 'x', title: 'T', status: 'inprogress', agentId: 'a1', projectId: 'p1', order: 3,
      attachments: [{ n: 1, path: '/att/a.png', name: 'kept' }, { n: 2 }, null] });
    assert.deepEqual(t, {
      id: 'x', title: 'T', details: '', projectId: 'p1', status: 'inprogress', agentId: 'a1', order: 3,
      attachments: [{ n: 1, path: '/att/a.png', name: 'kept' }],
    });
    assert.equal(taskOf({ id: 'y', title: 'T', status: 7, order: 1.5 }).status, 'unknown');
    assert.equal(taskOf({ id: 'y', title: 'T', order: 1.5 }).order, null);
  });

  test('a move sends the whole list in its new order, and the orders it gives show that order', () => {
    const groups = tasksOf(workspace);
    const list = groups.byProject.get('p1');  // t2 (no order), t3 (5), t1 (2)
    const cases = [
      { id: 't3', step: -1, want: ['t3', 't2', 't1'] },
      { id: 't3', step: 1, want: ['t2', 't1', 't3'] },
      { id: 't2', step: 1, want: ['t3', 't2', 't1'] },
      { id: 't2', step: -1, want: null },
      { id: 't1', step: 1, want: null },
      { id: 'zz', step: 1, want: null },
    ];
    for (const c of cases) {
      const args = reorderArgs(list, c.id, c.step);
      assert.deepEqual(args && args.orderedIds, c.want, `${c.id} ${c.step}`);
      if (!args) continue;
      // task_reorder gives the first of n the order n: every task of the list
      // now has one, and the list shows as sent
      const moved = withOrder(groups, args.orderedIds);
      assert.deepEqual(ids(moved.byProject.get('p1')), c.want);
      assert.deepEqual(moved.byProject.get('p1').map((t) => t.order), [3, 2, 1]);
      assert.deepEqual(moved.unfiled, groups.unfiled, 'the other lists keep their orders');
    }
    const unfiled = reorderArgs(groups.unfiled, 'r2', -1);
    assert.deepEqual(unfiled, { orderedIds: ['r2', 'r1'] });
    assert.deepEqual(ids(withOrder(groups, unfiled.orderedIds).unfiled), ['r2', 'r1']);
  });

  test('a started task takes the place of its copy in its project', () => {
    const groups = tasksOf(workspace);
    const next = withTask(groups, record('t1', { projectId: 'p1', order: 2, status: 'inprogress', agentId: 'a2' }));
    assert.equal(next.byProject.get('p1').find((t) => t.id === 't1').agentId, 'a2');
    assert.deepEqual(ids(next.byProject.get('p1')), ['t2', 't3', 't1']);
    assert.equal(withTask(groups, null), groups);
  });

  test('every attachment path once, across the lists', () => {
    const ws = {
      projects: [{ id: 'p1', tasks: [record('t1', { attachments: [{ n: 1, path: '/a/1.png' }, { n: 2, path: '/a/2.png' }] })] }],
      tasks: [record('r1', { attachments: [{ n: 1, path: '/a/2.png' }, { n: 2, path: '/a/3.png' }] })],
    };
    assert.deepEqual(attachmentPaths(tasksOf(ws)).sort(), ['/a/1.png', '/a/2.png', '/a/3.png']);
  });
});

describe('what the commands are sent', () => {
  const images = [
    { n: 1, path: '/att/a.png', record: { n: 1, path: '/att/a.png', caption: 'kept' }, src: 'data:…', added: false },
    { n: 2, path: '/att/b.png', record: {}, src: 'data:…', added: true },
  ];

  test('add and update name the project only for a project\'s task, and send every attachment with its own keys', () => {
    const attachments = [{ n: 1, path: '/att/a.png', caption: 'kept' }, { n: 2, path: '/att/b.png' }];
    assert.deepEqual(taskAddArgs('p1', 'T', 'D', images), { projectId: 'p1', title: 'T', details: 'D', attachments });
    assert.deepEqual(taskAddArgs(null, 'T', '', []), { title: 'T', details: '', attachments: [] });
    assert.deepEqual(taskUpdateArgs('p1', 't1', 'T', 'D', images), { projectId: 'p1', taskId: 't1', title: 'T', details: 'D', attachments });
    assert.deepEqual(taskUpdateArgs(null, 'r1', 'T', 'D', []), { taskId: 'r1', title: 'T', details: 'D', attachments: [] });
    // the title goes as typed: the command checks it
    assert.equal(taskAddArgs(null, '  ', '', []).title, '  ');
    assert.deepEqual(taskRemoveArgs(taskOf(record('t1', { projectId: 'p1' }))), { projectId: 'p1', taskId: 't1' });
    assert.deepEqual(taskRemoveArgs(taskOf(record('r1'))), { taskId: 'r1' });
  });

  test('a new image takes the number after the highest, and the composer gets the title and the details', () => {
    assert.equal(nextImageNumber([]), 1);
    assert.equal(nextImageNumber([{ n: 4 }, { n: 2 }]), 5);
    assert.equal(taskText(taskOf(record('t', { title: 'Fix it', details: 'The button.\nThe form.' }))), 'Fix it\n\nThe button.\nThe form.');
    assert.equal(taskText(taskOf(record('t', { title: 'Fix it', details: '  \n' }))), 'Fix it');
  });
});

describe('what a list shows', () => {
  const groups = tasksOf(workspace);
  const project = (fields = {}) => ({
    projectId: 'p1', name: 'shop', tasks: groups.byProject.get('p1'),
    agents: [{ id: 'a1', label: 'agent 1' }, { id: 'a2', label: 'agent 2' }], projects: [], ...fields,
  });

  test('a project\'s task starts with an agent, an unfiled one moves to a project, and only inner moves are offered', () => {
    const tree = renderTasks(project(), view());
    assert.equal(byId(tree, 'tasks-p1').attrs['aria-label'], 'Tasks of shop');
    assert.deepEqual(actions(byId(tree, 'task-t2')), ['task-down', 'task-edit', 'task-start', 'task-remove']);
    assert.deepEqual(actions(byId(tree, 'task-t3')), ['task-up', 'task-down', 'task-edit', 'task-start', 'task-remove']);
    assert.deepEqual(actions(byId(tree, 'task-t1')), ['task-up', 'task-edit', 'task-start', 'task-remove']);
    assert.equal(byId(tree, 'task-add-p1').attrs['data-project'], 'p1');

    const unfiled = renderTasks({ projectId: null, name: '', tasks: groups.unfiled, agents: [], projects: [{ id: 'p1', label: 'shop' }] }, view());
    assert.equal(byId(unfiled, 'tasks-unfiled').attrs['aria-label'], 'Unfiled tasks');
    assert.equal(textOf(findAll(unfiled, (n) => n.tag === 'h3')[0]), 'Unfiled');
    assert.deepEqual(actions(byId(unfiled, 'task-r1')), ['task-down', 'task-edit', 'task-move', 'task-remove']);
    assert.equal(byId(unfiled, 'task-move-r1').attrs['data-project'], '');
    assert.equal(byId(unfiled, 'task-add-unfiled').attrs['data-project'], '');
  });

  test('in progress with its agent, its images as thumbnails or marked missing, its refusal in the row', () => {
    const started = taskOf(record('t9', { projectId: 'p1', status: 'inprogress', agentId: 'a1',
      attachments: [{ n: 1, path: '/att/a.png' }, { n: 2, path: '/att/gone.png' }, { n: 3, path: '/att/later.png' },
        { n: 4, path: '/att/notes.txt' }] }));
    const other = taskOf(record('t8', { projectId: 'p1', status: 'inprogress', agentId: 'removed' }));
    const odd = taskOf(record('t7', { projectId: 'p1', status: 'unknown' }));
    const tree = renderTasks(project({ tasks: [started, other, odd] }), view({
      thumbs: new Map([['/att/a.png', 'data:image/png;base64,AAAA'], ['/att/notes.txt', '']]),
      missing: new Set(['/att/gone.png']),
      error: (k) => (k === taskKey('t9') ? 'task not found' : null),
    }));
    assert.equal(textOf(byId(tree, 'task-state-t9')), 'in progress · agent 1');
    assert.equal(textOf(byId(tree, 'task-state-t8')), 'in progress');
    assert.equal(textOf(byId(tree, 'task-state-t7')), 'status unknown');
    assert.equal(byId(tree, 'task-thumb-t9-1').attrs.src, 'data:image/png;base64,AAAA');
    assert.equal(textOf(byId(tree, 'task-image-missing-t9-2')), 'file missing');
    assert.equal(byId(tree, 'task-thumb-t9-3'), null, 'a thumbnail not read yet shows none');
    const images = findAll(byId(tree, 'task-t9'), (n) => n.tag === 'li' && n.attrs.class.startsWith('task-image')).map(textOf);
    assert.deepEqual(images, ['', 'file missing', '…', 'no preview']);
    assert.equal(textOf(byId(tree, 'task-error-t9')), 'task not found');
    assert.equal(byId(tree, 'task-error-t8'), null);
  });

  test('the picker offers the project\'s agents or the projects, and shows the call waiting', () => {
    const start = renderTasks(project(), view({ picking: { taskId: 't3', kind: 'start' }, waiting: (k) => k === taskKey('t3') }));
    const pick = byId(start, 'task-pick-t3');
    assert.deepEqual(findAll(pick, (n) => n.tag === 'option').map((o) => [o.attrs.value, textOf(o)]),
      [['a1', 'agent 1'], ['a2', 'agent 2']]);
    assert.equal(textOf(byId(start, 'task-pick-go-t3')), 'Starting…');
    assert.equal(byId(start, 'task-pick-go-t3').attrs['aria-disabled'], 'true');
    assert.equal(byId(start, 'task-edit-t3').attrs['aria-disabled'], 'true', 'a task waits as a whole');
    assert.equal(byId(start, 'task-pick-t2'), null);

    const none = renderTasks(project({ agents: [] }), view({ picking: { taskId: 't3', kind: 'start' } }));
    assert.equal(byId(none, 'task-pick-t3'), null);
    assert.match(textOf(byId(none, 'task-t3')), /This project has no agents\./);

    const move = renderTasks({ projectId: null, name: '', tasks: groups.unfiled, agents: [], projects: [{ id: 'p1', label: 'shop' }, { id: 'p2', label: 'blog' }] },
      view({ picking: { taskId: 'r1', kind: 'move' } }));
    assert.deepEqual(findAll(byId(move, 'task-pick-r1'), (n) => n.tag === 'option').map((o) => o.attrs.value), ['p1', 'p2']);
    assert.equal(byId(move, 'task-pick-go-r1').attrs['data-kind'], 'move');
    assert.equal(textOf(byId(move, 'task-pick-go-r1')), 'Move');
  });

  test('the side list draws each project\'s tasks under its agents, folded away with them', () => {
    const projects = projectsOf(workspace);
    const tree = renderProjects(projects, {
      statuses: new Map(), openAgent: null, waiting: () => false, error: () => null, folded: new Set(['p2']),
      projectTasks: (p, folded) => renderTasks({ projectId: p.id, name: p.name, tasks: groups.byProject.get(p.id) || [], agents: [], projects: [] },
        view({ hidden: folded })),
    });
    const shop = findAll(tree, (n) => n.attrs['data-project'] === 'p1' && n.tag === 'li')[0];
    const kids = shop.children.map((c) => c.attrs.id || c.attrs.class);
    assert.ok(kids.indexOf('tasks-p1') > kids.indexOf('agents-p1'), kids.join(' '));
    assert.equal(byId(tree, 'tasks-p1').attrs.hidden, false);
    assert.equal(byId(tree, 'tasks-p2').attrs.hidden, true);
  });

  test('the dialog\'s images: each with its picture or its mark and a button that takes it off', () => {
    const tree = renderFormImages([
      { n: 1, path: '/att/a.png', src: 'data:image/png;base64,AAAA' },
      { n: 2, path: '/att/b.png', src: null, missing: true },
    ]);
    const items = findAll(tree, (n) => n.tag === 'li');
    assert.deepEqual(items.map((i) => i.key), ['/att/a.png', '/att/b.png']);
    assert.equal(findAll(items[0], (n) => n.tag === 'img')[0].attrs.src, 'data:image/png;base64,AAAA');
    assert.match(textOf(items[1]), /file missing/);
    assert.deepEqual(findAll(tree, (n) => n.tag === 'button').map((b) => b.attrs['data-path']), ['/att/a.png', '/att/b.png']);
  });
});

describe('image bytes', () => {
  test('the kind named by the first bytes, and the bytes through an address and back', () => {
    const png = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0x0d];
    const cases = [
      [png, 'image/png'],
      [[0xff, 0xd8, 0xff, 0xe0], 'image/jpeg'],
      [[0x47, 0x49, 0x46, 0x38, 0x39, 0x61], 'image/gif'],
      [[0x52, 0x49, 0x46, 0x46, 1, 2, 3, 4, 0x57, 0x45, 0x42, 0x50], 'image/webp'],
      [[0x52, 0x49, 0x46, 0x46, 1, 2, 3, 4, 0x57, 0x41, 0x56, 0x45], 'image/png'],
      [[], 'image/png'],
    ];
    for (const [bytes, type] of cases) assert.equal(imageType(bytes), type, JSON.stringify(bytes));

    // more than one chunk of the encoder, every byte value
    const big = Array.from({ length: 70000 }, (_, i) => (i * 7) % 256);
    for (const bytes of [png, big, []]) {
      const address = imageAddress(bytes);
      assert.ok(address.startsWith(`data:${imageType(bytes)};base64,`));
      assert.deepEqual(base64Bytes(address.slice(address.indexOf(',') + 1)), bytes);
    }
  });
});

describe('the part', () => {
  test('reads its tasks from the workspace last read, and a start it made shows until the next answer', async () => {
    let answer = null;
    const calls = {
      isWaiting: () => false,
      run: async (key, name) => (name === 'task_start'
        ? { ok: true, value: record('t2', { projectId: 'p1', status: 'inProgress', agentId: 'a1' }) }
        : { ok: true, value: [] }),
    };
    const part = new TasksPart({
      calls, projects: () => projectsOf(workspace), workspace: () => answer, redraw() {}, reload: async () => {},
      startWith: async () => {},
    });
    assert.equal(part.task('t2', 'p1'), null);
    answer = workspace;
    assert.equal(part.task('t2', 'p1').status, 'todo');
    await part.start(part.task('t2', 'p1'), 'a1');
    assert.equal(part.task('t2', 'p1').agentId, 'a1');
    answer = { ...workspace, projects: [{ ...workspace.projects[0], tasks: [] }, workspace.projects[1]] };
    assert.equal(part.task('t2', 'p1'), null);
  });
});
