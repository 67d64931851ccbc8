// The Tasks part: each project's tasks under its agents in the side list, and
// "Unfiled" below the projects for the workspace's own tasks. A task is added
// or edited in the task dialog (title, details, images pasted into it), moved
// up or down in its list, moved from Unfiled into a project, removed, or
// started with one of its project's agents, which then opens with the task's
// text in its composer. Thumbnails are read from the task's image files, and
// a file that is gone is marked.
//
// The first half is DOM-free (what is drawn from the workspace's tasks, in
// which order, what each command is sent); TasksPart below draws it and
// wires it into the page.
import { PatchedPart, inactive, setText, showBusy } from './dom.js';
import { pastableImageTypes } from './payloads.js';
import { h, keyed } from './render.js';

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// ---- the workspace's tasks ------------------------------------------------------------

function attachmentOf(record) {
  if (!isObject(record) || typeof record.path !== 'string' || record.path === '') return null;
  const n = Number.isInteger(record.n) && record.n >= 0 ? record.n : 0;
  // every key is sent back as it came, so an update keeps what this page does not read
  return { ...record, n, path: record.path };
}

// A task record as `workspace_load` and the task commands answer it; null
// for one the page cannot show.
export function taskOf(record) {
  if (!isObject(record) || typeof record.id !== 'string' || record.id === '') return null;
  return {
    id: record.id,
    title: typeof record.title === 'string' ? record.title : '',
    details: typeof record.details === 'string' ? record.details : '',
    projectId: typeof record.projectId === 'string' && record.projectId !== '' ? record.projectId : null,
    status: typeof record.status === 'string' ? record.status : 'unknown',
    agentId: typeof record.agentId === 'string' && record.agentId !== '' ? record.agentId : null,
    order: Number.isInteger(record.order) ? record.order : null,
    attachments: Array.isArray(record.attachments) ? record.attachments.map(attachmentOf).filter(Boolean) : [],
  };
}

// A list as the page shows it: tasks without an order first, as the list
// keeps them (a new task is put first), then the ordered ones, larger orders
// first, as `task_reorder` numbers them; equal orders keep the list's order.
export function sortTasks(tasks) {
  return tasks
    .map((task, at) => ({ task, at }))
    .sort((a, b) => {
      if (a.task.order === null || b.task.order === null) {
        if (a.task.order === b.task.order) return a.at - b.at;
        return a.task.order === null ? -1 : 1;
      }
      return b.task.order - a.task.order || a.at - b.at;
    })
    .map((x) => x.task);
}

function listOf(records) {
  return sortTasks(Array.isArray(records) ? records.map(taskOf).filter(Boolean) : []);
}

// The workspace's tasks as shown: `unfiled` (its own list) and `byProject`
// (project id -> the project's list), each in the order shown.
export function tasksOf(workspace) {
  const ws = isObject(workspace) ? workspace : {};
  const byProject = new Map();
  for (const p of Array.isArray(ws.projects) ? ws.projects : []) {
    if (isObject(p) && typeof p.id === 'string' && p.id !== '') byProject.set(p.id, listOf(p.tasks));
  }
  return { unfiled: listOf(ws.tasks), byProject };
}

// Every attachment path of the tasks, each once.
export function attachmentPaths(groups) {
  const paths = new Set();
  for (const list of [groups.unfiled, ...groups.byProject.values()]) {
    for (const task of list) for (const a of task.attachments) paths.add(a.path);
  }
  return [...paths];
}

// `task_reorder`'s arguments for moving the task one place up (step -1) or
// down (+1) in `list` (as shown): the whole list in its new order, so every
// task of it gets its place; null when it cannot move that way.
export function reorderArgs(list, taskId, step) {
  const at = list.findIndex((t) => t.id === taskId);
  const to = at + step;
  if (at < 0 || to < 0 || to >= list.length) return null;
  const ids = list.map((t) => t.id);
  [ids[at], ids[to]] = [ids[to], ids[at]];
  return { orderedIds: ids };
}

// The groups with the orders `task_reorder` gives the listed ids: the first
// of n gets n, the last 1, searching the projects' lists and then Unfiled.
export function withOrder(groups, orderedIds) {
  const n = orderedIds.length;
  const orders = new Map();
  orderedIds.forEach((id, i) => { if (!orders.has(id)) orders.set(id, n - i); });
  const lists = [...groups.byProject.entries(), ['', groups.unfiled]];
  const next = lists.map(([id, list]) => [id, sortTasks(list.map((t) => {
    if (!orders.has(t.id)) return t;
    const order = orders.get(t.id);
    orders.delete(t.id);
    return { ...t, order };
  }))]);
  const unfiled = next.pop()[1];
  return { unfiled, byProject: new Map(next) };
}

// The groups with `record` (a task the commands answered) in place of its
// task, in the list of its project.
export function withTask(groups, record) {
  const task = taskOf(record);
  if (!task) return groups;
  const swap = (list) => list.map((t) => (t.id === task.id ? task : t));
  if (!task.projectId) return { ...groups, unfiled: swap(groups.unfiled) };
  const byProject = new Map(groups.byProject);
  if (byProject.has(task.projectId)) byProject.set(task.projectId, swap(byProject.get(task.projectId)));
  return { ...groups, byProject };
}

// What the agent's composer is given when it starts on the task.
export function taskText(task) {
  return task.details.trim() === '' ? task.title : `${task.title}\n\n${task.details}`;
}

function attachmentRecords(images) {
  return images.map((image) => ({ ...image.record, n: image.n, path: image.path }));
}

// `task_add`'s arguments; Unfiled's tasks go without a projectId.
export function taskAddArgs(projectId, title, details, images) {
  const args = { title, details, attachments: attachmentRecords(images) };
  return projectId ? { projectId, ...args } : args;
}

// `task_update`'s arguments for the task `taskId` of `projectId`'s list (none: Unfiled).
export function taskUpdateArgs(projectId, taskId, title, details, images) {
  const args = { taskId, title, details, attachments: attachmentRecords(images) };
  return projectId ? { projectId, ...args } : args;
}

export function taskRemoveArgs(task) {
  return task.projectId ? { projectId: task.projectId, taskId: task.id } : { taskId: task.id };
}

// The number the next image of a form takes: one past the highest.
export function nextImageNumber(images) {
  return images.reduce((n, image) => Math.max(n, image.n), 0) + 1;
}

// ---- bytes ---------------------------------------------------------------------

// The image kind its first bytes name; PNG when none is known.
export function imageType(bytes) {
  const b = bytes;
  const at = (i) => (b.length > i ? b[i] : -1);
  if (at(0) === 0xff && at(1) === 0xd8 && at(2) === 0xff) return 'image/jpeg';
  if (at(0) === 0x47 && at(1) === 0x49 && at(2) === 0x46) return 'image/gif';
  if (at(0) === 0x52 && at(1) === 0x49 && at(2) === 0x46 && at(3) === 0x46 &&
      at(8) === 0x57 && at(9) === 0x45 && at(10) === 0x42 && at(11) === 0x50) return 'image/webp';
  return 'image/png';
}

// An image's bytes (numbers 0 to 255, as the image commands answer them) as a data address.
export function imageAddress(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.slice(i, i + 0x8000));
  return `data:${imageType(bytes)};base64,${btoa(text)}`;
}

export function base64Bytes(data) {
  const text = atob(data);
  const bytes = new Array(text.length);
  for (let i = 0; i < text.length; i += 1) bytes[i] = text.charCodeAt(i);
  return bytes;
}

// ---- what the part shows ------------------------------------------------------------

// The call key of a task's own actions: no ":" in it, so the side column
// shows its waiting and refusal.
export const taskKey = (taskId) => `task-${taskId}`;
// The task dialog's calls (save, pasted images), and the list's file look-ups.
export const formKey = 'tasks-form';
export const filesKey = 'tasks-files';

function rowButton(action, task, text, label, data, waiting) {
  return h('button', {
    type: 'button',
    class: 'row-action',
    id: `${action}-${task.id}`,
    'data-action': action,
    'data-task': task.id,
    ...data,
    'aria-label': label,
    title: label,
    ...(waiting ? { 'aria-disabled': 'true' } : {}),
  }, text);
}

function imageItem(task, a, view) {
  const label = `Image ${a.n} of ${task.title}`;
  if (view.missing.has(a.path)) {
    return h('li', { class: 'task-image missing' },
      h('span', { class: 'task-image-missing', id: `task-image-missing-${task.id}-${a.n}`, title: a.path }, 'file missing'));
  }
  const src = view.thumbs.get(a.path);
  if (src === undefined) return h('li', { class: 'task-image loading', 'aria-label': label }, '…');
  if (src === '') return h('li', { class: 'task-image' }, h('span', { class: 'task-image-unread', title: a.path }, 'no preview'));
  return h('li', { class: 'task-image' }, h('img', { id: `task-thumb-${task.id}-${a.n}`, src, alt: label }));
}

// The picker a task's Start with… or Move to… opened.
function picker(task, kind, group, data, waiting) {
  const start = kind === 'start';
  const choices = start ? group.agents : group.projects;
  if (choices.length === 0) {
    return h('div', { class: 'task-pick' },
      h('span', { class: 'task-pick-none' }, start ? 'This project has no agents.' : 'There is no project.'),
      rowButton('task-pick-cancel', task, 'Cancel', 'Cancel', data, false));
  }
  return h('div', { class: 'task-pick' },
    h('select', {
      id: `task-pick-${task.id}`,
      class: 'task-pick-list',
      'data-task': task.id,
      'aria-label': start ? `Agent to start ${task.title} with` : `Project to move ${task.title} to`,
    }, choices.map((c) => h('option', { value: c.id }, c.label))),
    rowButton('task-pick-go', task, waiting ? (start ? 'Starting…' : 'Moving…') : (start ? 'Start' : 'Move'),
      start ? `Start ${task.title}` : `Move ${task.title}`, { ...data, 'data-kind': kind }, waiting),
    rowButton('task-pick-cancel', task, 'Cancel', 'Cancel', data, false));
}

function taskRow(task, at, group, view) {
  const waiting = view.waiting(taskKey(task.id));
  const error = view.error(taskKey(task.id));
  const data = { 'data-project': group.projectId || '' };
  const last = group.tasks.length - 1;
  const picking = view.picking && view.picking.taskId === task.id ? view.picking.kind : null;
  let state = null;
  if (task.status === 'inprogress') {
    const label = task.agentId ? view.agentLabel(task.agentId) : null;
    state = label ? `in progress · ${label}` : 'in progress';
  } else if (task.status === 'unknown') {
    state = 'status unknown';
  }
  return keyed(task.id, h(
    'li',
    { class: 'task', id: `task-${task.id}`, 'data-task': task.id, 'data-status': task.status, 'aria-busy': waiting ? 'true' : 'false' },
    h('div', { class: 'task-line' },
      h('span', { class: 'task-title', id: `task-title-${task.id}` }, task.title),
      state ? h('span', { class: 'task-state', id: `task-state-${task.id}` }, state) : null),
    task.details ? h('p', { class: 'task-details' }, task.details) : null,
    task.attachments.length > 0
      ? h('ul', { class: 'task-images', 'aria-label': `Images of ${task.title}` }, task.attachments.map((a) => imageItem(task, a, view)))
      : null,
    h('div', { class: 'task-actions' },
        at > 0 ? rowButton('task-up', task, '↑', `Move ${task.title} up`, data, waiting) : null,
        at < last ? rowButton('task-down', task, '↓', `Move ${task.title} down`, data, waiting) : null,
        rowButton('task-edit', task, '✎', `Edit ${task.title}`, data, waiting),
        group.projectId
          ? rowButton('task-start', task, 'Start with…', `Start ${task.title} with an agent`, data, waiting)
          : rowButton('task-move', task, 'Move to…', `Move ${task.title} to a project`, data, waiting),
        rowButton('task-remove', task, '✕', `Remove ${task.title}`, data, waiting)),
    picking ? picker(task, picking, group, data, waiting) : null,
    error ? h('p', { class: 'error', role: 'alert', id: `task-error-${task.id}` }, error) : null,
  ));
}

// One list of tasks: `group` is {projectId (null: Unfiled), name, tasks (as
// shown), agents and projects ([{id, label}]: what Start with… and Move to…
// offer)}; `view` holds {waiting(key), error(key), picking ({taskId, kind}
// or null), thumbs (path -> image address, '' when it cannot be shown),
// missing (paths whose file is gone), agentLabel(id)}, and `hidden` folds the list away.
export function renderTasks(group, view) {
  const where = group.projectId || 'unfiled';
  const named = group.projectId ? `Tasks of ${group.name}` : 'Unfiled tasks';
  return h(
    'section',
    { class: group.projectId ? 'tasks' : 'tasks unfiled', id: `tasks-${where}`, 'aria-label': named, hidden: Boolean(view.hidden) },
    h('div', { class: 'tasks-head' },
      h(group.projectId ? 'h4' : 'h3', { class: 'tasks-title' }, group.projectId ? 'Tasks' : 'Unfiled'),
      h('button', {
        type: 'button',
        class: 'row-action task-add',
        id: `task-add-${where}`,
        'data-action': 'task-add',
        'data-project': group.projectId || '',
        'aria-label': group.projectId ? `Add a task to ${group.name}` : 'Add an unfiled task',
      }, 'Add task')),
    group.tasks.length > 0
      ? h('ul', { class: 'task-list', 'aria-label': named }, group.tasks.map((t, i) => taskRow(t, i, group, view)))
      : null,
  );
}

// The task dialog's images: each with its picture and a button that takes it off.
export function renderFormImages(images) {
  return h('ul', { class: 'task-form-images', 'aria-label': 'Images of the task' }, images.map((image) => keyed(image.path, h(
    'li',
    { class: 'image-chip task-form-image' },
    image.src ? h('img', { src: image.src, alt: `Image ${image.n}` }) : h('span', { class: 'task-image-missing' }, image.missing ? 'file missing' : '…'),
    h('button', {
      type: 'button',
      'data-action': 'task-image-remove',
      'data-path': image.path,
      'aria-label': `Take image ${image.n} off`,
    }, '×'),
  ))));
}

// ---- the part in the page ------------------------------------------------------------

const $ = (id) => document.getElementById(id);

// The images of a paste: those the event carries, else the desktop
// clipboard's (the page's paste event carries none on every desktop).
async function pastedImages(e, clipboardImage) {
  const items = [...(e.clipboardData?.items ?? [])];
  const files = items.filter((i) => i.kind === 'file' && pastableImageTypes.includes(i.type)).map((i) => i.getAsFile()).filter(Boolean);
  if (files.length > 0) {
    e.preventDefault();
    return Promise.all(files.map(async (file) => [...new Uint8Array(await file.arrayBuffer())]));
  }
  if (items.some((i) => i.kind === 'string')) return [];
  e.preventDefault();
  const image = await clipboardImage();
  return image ? [base64Bytes(image.data)] : [];
}

export class TasksPart {
  // `deps`: calls (Calls), projects() (the side list's projects),
  // workspace() (the last workspace_load answer shown, or null), redraw()
  // (the side column again), reload() (workspace_load again), ask(question)
  // (app.js's ask dialog), clipboardImage() ({mediaType, data} or null) and
  // startWith(projectId, agentId, text) (opens the agent with the text in
  // its composer).
  constructor(deps) {
    this.deps = deps;
    this.held = { unfiled: [], byProject: new Map() };
    this.read = null;           // the workspace answer the tasks were read from
    this.thumbs = new Map();    // path -> image address of its thumbnail ('': none can be had)
    this.missing = new Set();   // paths whose file is gone
    this.picking = null;        // {taskId, kind: 'start' | 'move'}
    this.form = null;           // the dialog's task: {projectId, taskId (none: a new one), images}
    this.loaded = false;
    this.unfiled = null;        // the Unfiled part, drawn from its trees
    this.formImages = null;     // the dialog's images, drawn from their trees
  }

  // The tasks of the workspace as last read, read again once a load
  // answered anew (the workspace's reader hands them to no part).
  get groups() {
    const workspace = this.deps.workspace();
    if (workspace && workspace !== this.read) this.setWorkspace(workspace);
    return this.held;
  }

  // A change the part made itself, shown until the next answer.
  set groups(groups) {
    this.held = groups;
  }

  // The tasks of a fresh `workspace_load` answer.
  setWorkspace(workspace) {
    this.read = workspace;
    this.held = tasksOf(workspace);
    this.loaded = true;
    this.refreshFiles();
  }

  task(taskId, projectId) {
    const list = projectId ? this.groups.byProject.get(projectId) : this.groups.unfiled;
    return (list || []).find((t) => t.id === taskId) || null;
  }

  // Which files are still there, and the thumbnails not read yet.
  async refreshFiles() {
    const paths = attachmentPaths(this.groups);
    if (paths.length === 0) return;
    const got = await this.deps.calls.run(filesKey, 'attachment_paths_existing', { paths });
    if (!got.ok || !Array.isArray(got.value)) return;
    const there = new Set(got.value);
    this.missing = new Set(paths.filter((p) => !there.has(p)));
    for (const p of this.missing) this.thumbs.delete(p);
    await Promise.all([...there].filter((p) => !this.thumbs.has(p)).map(async (path) => {
      const thumb = await this.deps.calls.run(filesKey, 'read_attachment_thumbnail', { localPath: path });
      // unreadable (not an image, too large): no preview, and not asked again
      this.thumbs.set(path, thumb.ok && Array.isArray(thumb.value) ? imageAddress(thumb.value) : '');
    }));
    this.deps.redraw();
  }

  view() {
    const calls = this.deps.calls;
    const labels = new Map();
    for (const p of this.deps.projects()) for (const a of p.agents) labels.set(a.id, a.label || a.id);
    return {
      waiting: (k) => calls.isWaiting(k),
      error: (k) => calls.error(k),
      picking: this.picking,
      thumbs: this.thumbs,
      missing: this.missing,
      agentLabel: (id) => labels.get(id) || null,
    };
  }

  projectChoices() {
    return this.deps.projects().map((p) => ({ id: p.id, label: p.name || p.path || p.id }));
  }

  // A project's tasks, drawn by the side list under the project's agents.
  projectTree(project, folded = false) {
    const group = {
      projectId: project.id,
      name: project.name || project.path || project.id,
      tasks: this.groups.byProject.get(project.id) || [],
      agents: project.available === false ? [] : project.agents.map((a) => ({ id: a.id, label: a.label || a.id })),
      projects: [],
    };
    return renderTasks(group, { ...this.view(), hidden: folded });
  }

  // Unfiled and the task dialog; the projects' lists come with the side list.
  draw() {
    const part = $('tasks-unfiled');
    const groups = this.groups;  // read first: a workspace read anew marks the tasks loaded
    part.hidden = !this.loaded;
    this.unfiled.draw(this.loaded ? renderTasks({
      projectId: null, name: '', tasks: groups.unfiled, agents: [], projects: this.projectChoices(),
    }, this.view()) : null);
    const form = this.form;
    const dialog = $('task-dialog');
    if (!form) {
      if (dialog.open) dialog.close();
      return;
    }
    const calls = this.deps.calls;
    const saving = calls.isWaiting(formKey);
    this.formImages.draw(renderFormImages(form.images));
    const error = calls.error(formKey);
    const errorLine = $('task-form-error');
    setText(errorLine, error || '');
    errorLine.hidden = !error;
    showBusy($('task-save'), saving, 'Save', 'Saving…');
  }

  wire(side) {
    this.unfiled = new PatchedPart($('tasks-unfiled'));
    this.formImages = new PatchedPart($('task-images'));
    for (const container of [side, $('tasks-unfiled')]) {
      container.addEventListener('click', (e) => {
        const button = e.target.closest('button[data-action^="task-"]');
        if (!button || inactive(button)) return;
        this.act(button);
      });
    }
    $('task-form').addEventListener('submit', (e) => {
      e.preventDefault();
      this.save();
    });
    $('task-cancel').addEventListener('click', () => this.abandon());
    $('task-dialog').addEventListener('cancel', (e) => {
      e.preventDefault();
      this.abandon();
    });
    $('task-dialog').addEventListener('paste', (e) => this.paste(e));
    $('task-images').addEventListener('click', (e) => {
      const button = e.target.closest('button[data-action="task-image-remove"]');
      if (button) this.takeOff(button.dataset.path);
    });
  }

  act(button) {
    const { action, task: taskId } = button.dataset;
    const projectId = button.dataset.project || null;
    if (action === 'task-add') return this.openForm(projectId, null);
    const task = this.task(taskId, projectId);
    if (!task) return null;
    switch (action) {
      case 'task-edit': return this.openForm(projectId, task);
      case 'task-remove': return this.remove(task);
      case 'task-up': return this.move(task, -1);
      case 'task-down': return this.move(task, 1);
      case 'task-start':
      case 'task-move':
        this.deps.calls.clearError(taskKey(task.id));
        this.picking = { taskId: task.id, kind: action === 'task-start' ? 'start' : 'move' };
        this.deps.redraw();
        return null;
      case 'task-pick-cancel':
        this.picking = null;
        this.deps.calls.clearError(taskKey(task.id));
        this.deps.redraw();
        return null;
      case 'task-pick-go': {
        const choice = button.closest('.task-pick')?.querySelector('select')?.value;
        if (!choice) return null;
        return button.dataset.kind === 'start' ? this.start(task, choice) : this.assign(task, choice);
      }
      default:
        return null;
    }
  }

  // ---- the dialog ----

  async openForm(projectId, task) {
    if (this.form) return;
    this.deps.calls.clearError(formKey);
    const images = task ? task.attachments.map((a) => ({ n: a.n, path: a.path, record: a, src: null, added: false })) : [];
    this.form = { projectId, taskId: task ? task.id : null, images };
    const project = projectId ? this.deps.projects().find((p) => p.id === projectId) : null;
    $('task-form-title').textContent = task ? `Edit the task ${task.title}`
      : (project ? `New task in ${project.name || project.id}` : 'New unfiled task');
    $('task-title').value = task ? task.title : '';
    $('task-details').value = task ? task.details : '';
    this.draw();
    $('task-dialog').showModal();
    $('task-title').focus();
    // the task's own images, read whole from their files
    const form = this.form;
    await Promise.all(images.map(async (image) => {
      if (this.missing.has(image.path)) {
        image.missing = true;
        return;
      }
      const got = await this.deps.calls.run(formKey, 'read_task_image', { path: image.path });
      if (got.ok && Array.isArray(got.value)) image.src = imageAddress(got.value);
      else image.missing = true;
    }));
    if (this.form === form) this.deps.redraw();
  }

  closeForm() {
    this.form = null;
    if ($('task-dialog').open) $('task-dialog').close();
    this.deps.calls.clearError(formKey);
    this.deps.redraw();
  }

  // An image pasted into the dialog is saved at once, as a file of the
  // attachment folders that the task then names.
  async paste(e) {
    const form = this.form;
    if (!form) return;
    const saving = this.saveImages(form, pastedImages(e, this.deps.clipboardImage));
    // a Save meanwhile waits for these images, which go with the task
    form.pasting = Promise.all([form.pasting, saving]);
    await saving;
  }

  async saveImages(form, images) {
    const pasted = await images;
    for (const bytes of pasted) {
      const got = await this.deps.calls.run(formKey, 'save_task_image', { bytes });
      if (!got.ok || typeof got.value !== 'string') continue;
      const image = { n: nextImageNumber(form.images), path: got.value, record: {}, src: imageAddress(bytes), added: true };
      // a dialog closed meanwhile had abandoned this image too
      if (this.form !== form) {
        this.deps.calls.run(filesKey, 'delete_task_images', { paths: [image.path] });
        continue;
      }
      form.images.push(image);
      this.deps.redraw();
    }
  }

  // An image taken off: one pasted into this dialog goes at once; one the
  // task had goes with the saved update (`task_update` deletes it then).
  takeOff(path) {
    const form = this.form;
    if (!form) return;
    const image = form.images.find((i) => i.path === path);
    if (!image) return;
    form.images = form.images.filter((i) => i !== image);
    if (image.added) this.deps.calls.run(filesKey, 'delete_task_images', { paths: [path] });
    this.deps.redraw();
  }

  // Cancel or Escape: the images pasted into the dialog are deleted. While a
  // Save is out they wait for its answer: a task it saved holds the images
  // it was sent with, and is listed as saved.
  abandon() {
    const form = this.form;
    if (!form) return;
    const added = form.images.filter((i) => i.added).map((i) => i.path);
    this.closeForm();
    if (form.saving) {
      this.settleAbandoned(form.saving, added);
      return;
    }
    if (added.length > 0) this.deps.calls.run(filesKey, 'delete_task_images', { paths: added });
  }

  async settleAbandoned(saving, added) {
    const { got, sent } = await saving;
    const loose = got.ok ? added.filter((path) => !sent.includes(path)) : added;
    if (loose.length > 0) this.deps.calls.run(filesKey, 'delete_task_images', { paths: loose });
    if (got.ok) await this.deps.reload();
  }

  async save() {
    const form = this.form;
    const calls = this.deps.calls;
    if (!form) return;
    if (form.pasting) await form.pasting;
    if (this.form !== form || calls.isWaiting(formKey)) return;
    const title = $('task-title').value;
    const details = $('task-details').value;
    const sent = form.images.map((i) => i.path);
    const call = form.taskId
      ? calls.run(formKey, 'task_update', taskUpdateArgs(form.projectId, form.taskId, title, details, form.images))
      : calls.run(formKey, 'task_add', taskAddArgs(form.projectId, title, details, form.images));
    form.saving = call.then((answer) => ({ got: answer, sent }));
    const got = await call;
    // abandoned meanwhile: abandon() settles the images with this answer
    if (this.form !== form) return;
    if (!got.ok) {
      $('task-title').focus();
      return;
    }
    this.closeForm();
    await this.deps.reload();
  }

  // ---- the rows' actions ----

  async remove(task) {
    const key = taskKey(task.id);
    if (this.deps.calls.isWaiting(key)) return;
    const answer = await this.deps.ask({
      title: `Remove the task ${task.title}?`,
      lines: task.attachments.length > 0 ? ['Its images are deleted with it.'] : [],
      confirm: 'Remove',
    });
    if (!answer) return;
    const got = await this.deps.calls.run(key, 'task_remove', taskRemoveArgs(task));
    if (got.ok) await this.deps.reload();
  }

  async move(task, step) {
    const key = taskKey(task.id);
    const list = task.projectId ? this.groups.byProject.get(task.projectId) || [] : this.groups.unfiled;
    const args = reorderArgs(list, task.id, step);
    if (!args || this.deps.calls.isWaiting(key)) return;
    const got = await this.deps.calls.run(key, 'task_reorder', args);
    if (!got.ok) return;
    this.groups = withOrder(this.groups, args.orderedIds);
    this.deps.redraw();
    await this.deps.reload();
  }

  async assign(task, projectId) {
    const key = taskKey(task.id);
    if (this.deps.calls.isWaiting(key)) return;
    const got = await this.deps.calls.run(key, 'task_assign_project', { taskId: task.id, projectId });
    if (!got.ok) return;
    this.picking = null;
    await this.deps.reload();
  }

  // The task in progress with the agent, and the agent opened with its text.
  async start(task, agentId) {
    const key = taskKey(task.id);
    if (this.deps.calls.isWaiting(key)) return;
    const got = await this.deps.calls.run(key, 'task_start', { projectId: task.projectId, taskId: task.id, agentId });
    if (!got.ok) return;
    this.picking = null;
    this.groups = withTask(this.groups, got.value);
    this.deps.redraw();
    await this.deps.startWith(task.projectId, agentId, taskText(task));
    await this.deps.reload();
  }
}
