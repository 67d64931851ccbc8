// The removal dialog's logic: what a removal of an agent or a project would
// lose, from its close assessment, the files the person ticks to keep, the
// processes using the folder, the removal's and the move's calls and what
// their refusals say (removal_dialog.js draws it). Nothing here touches the DOM.
import { agentMoveQuestion, agentRemovalQuestion, collisionsOf, isObject, localFilesOf, plural, processesOf, projectRemovalQuestion, strings } from './maintenance.js';
import { h } from './render.js';

// The call keys of the removal dialog: it shows their waiting itself.
export const removalKeys = {
  assess: 'removal-assess', confirm: 'removal-confirm', holders: 'removal-holders', stop: 'removal-stop',
  ignore: 'removal-ignore',
};

const refusalWords = {
  workChanged: 'Not removed: it wrote new work after this was checked. What it would lose now is below.',
  rosterChanged: 'Not removed: the project\'s agents changed after this was checked. What they would lose now is below.',
  folderInUse: 'Not removed: processes are using its folder.',
  childReleaseUnconfirmed: 'Not removed: something of it may still be running.',
  cleanupInProgress: 'Not removed: a cleanup of its folder is still under way. Try again in a moment.',
  agentOwnedElsewhere: 'Not removed: another instance of the application owns it.',
  ownershipUnavailable: 'Not removed: who owns it could not be checked.',
  moveLosesWork: 'Not moved: it wrote new work after this was checked. What it would lose now is below.',
  remoteBaselineUnsupported: 'Its baseline is on its host and cannot be applied from here; Discard removes it without.',
};

const promoteWords = {
  collision: 'the project folder\'s copy changed too, so neither was written over',
  ioError: 'it could not be read or written',
  transferFailed: 'copying it from its host failed',
  symlinkEscape: 'it links out of the clone',
  unsafeRelpath: 'its path leaves the project folder',
};

const keptWords = {
  outsideProjectsFolder: 'it lies outside the application\'s projects folder, where nothing is ever deleted',
  notAgentClone: 'it is not the agent\'s own clone folder (it may hold other agents\' clones), so nothing in it was deleted',
  hostUnavailable: 'its host could not be reached; it is deleted there later',
  interrupted: 'deleting it was interrupted; the next cleanup finishes it',
};

// The words of a removal's refusal; `code` is the refusal's own code.
export function refusalText(error) {
  const text = String(error ?? '');
  const colon = text.indexOf(':');
  const code = colon < 0 ? text : text.slice(0, colon);
  if (code === 'promotionIncomplete') {
    let body = null;
    try {
      body = JSON.parse(text.slice(colon + 1));
    } catch {
      body = null;
    }
    const failed = isObject(body) ? strings(body.failed) : [];
    const reasons = isObject(body) && isObject(body.reasons) ? body.reasons : {};
    const named = [...new Set(failed)].map((f) => {
      const why = typeof reasons[f] === 'string' ? reasons[f] : 'ioError';
      return `${f} (${promoteWords[why] || why})`;
    });
    return {
      code,
      text: `Not removed: ${plural(named.length, 'file')} could not be kept in the project folder: ${named.join('; ')}.`,
    };
  }
  if (refusalWords[code]) return { code, text: refusalWords[code] };
  if (code === 'folderScanIncomplete') return { code, text: 'The processes using its folder could not all be found.' };
  return { code, text: text ? `Not removed: ${text}` : 'Not removed.' };
}

// The lines of an agent_remove answer that kept the clone folder; none for a
// plain removal.
export function keptLines(answer) {
  if (!isObject(answer) || answer.cloneKept !== true) return null;
  const path = typeof answer.clonePath === 'string' ? answer.clonePath : '';
  const reason = typeof answer.reason === 'string' ? answer.reason : '';
  const detail = typeof answer.detail === 'string' && answer.detail ? ` (${answer.detail})` : '';
  return [`Removed. Its folder ${path} was kept: ${keptWords[reason] || reason}${detail}.`];
}

const fileKey = (agentId, file) => `${agentId}\n${file}`;

// The files of a close assessment that Apply baseline and close copies back,
// as the assessment marks them: the removal's second look keeps the same
// ones, so a file a baseline glob names that Apply cannot copy (a link, a
// name that is not UTF-8) is said to be lost here too.
function baselineFilesOf(assessment) {
  if (!isObject(assessment) || !Array.isArray(assessment.localFiles)) return [];
  return assessment.localFiles.filter((f) => isObject(f) && f.baseline === true && typeof f.file === 'string' && f.file)
    .map((f) => f.file);
}

// One removal dialog, for an agent or a project: what was assessed, the
// files ticked to be kept in the project folder, the last refusal in words,
// the processes using the folder once a removal was refused for them, and
// what a finished removal says. DOM-free; the flows below change it.
export class Removal {
  // `project` {id, name, path}; `agent` the agent's record for an agent's
  // removal, null for the project's; `move` for an agent's move instead:
  // {from, to} (the places' names) and send(run, consent), which sends the
  // move again with {promoteFiles, lossAccepted}.
  constructor(project, agent = null, move = null) {
    this.project = project;
    this.agent = agent;
    this.move = move;
    this.entries = null;        // [{agentId, label, assessment, couldNotVerify}], null until assessed
    this.assessError = null;
    this.ticked = new Set();    // fileKey(agentId, file)
    this.refusal = null;        // {code, text}
    this.holders = null;        // [{agentId, label, list: [holder], error}] after a refusal for them
    this.picked = new Set();    // holderKey
    this.stopped = null;        // the line the last Stop left
    this.done = null;           // the lines of a removal that has something to say
  }

  get kind() {
    return this.agent ? 'agent' : 'project';
  }

  get label() {
    return this.agent ? this.agent.label : (this.project.name || this.project.path);
  }

  // An agent's removal with its baseline pending: Apply baseline and close,
  // or Discard.
  get baseline() {
    return Boolean(this.agent && this.agent.baselinePending && !this.move);
  }


  // Takes an assessment's answer: one assessment for an agent, the entries
  // of project_close_assessment for a project. Ticks stay on files still listed.
  setAssessed(value, error = null) {
    this.assessError = error;
    if (error) this.entries = [];
    else if (this.agent) this.entries = [{ agentId: this.agent.id, label: this.agent.label, assessment: value, couldNotVerify: false }];
    else {
      this.entries = (Array.isArray(value) ? value : []).filter((e) => isObject(e) && typeof e.agentId === 'string')
        .map((e) => ({ agentId: e.agentId, label: typeof e.label === 'string' && e.label ? e.label : e.agentId,
          assessment: e.assessment, couldNotVerify: e.couldNotVerify === true }));
    }
    const listed = new Set(this.files().map((f) => f.key));
    for (const key of [...this.ticked]) if (!listed.has(key)) this.ticked.delete(key);
  }

  // Every clone-only file, with its agent; a collision (the project's copy
  // changed too) is never ticked; `baseline`: Apply baseline and close
  // copies it back.
  files() {
    return (this.entries || []).flatMap((e) => {
      const collisions = new Set(collisionsOf(e.assessment));
      const baseline = new Set(baselineFilesOf(e.assessment));
      return localFilesOf(e.assessment).map((file) => ({
        agentId: e.agentId, label: e.label, file, key: fileKey(e.agentId, file), collision: collisions.has(file),
        ticked: !collisions.has(file) && this.ticked.has(fileKey(e.agentId, file)), baseline: baseline.has(file),
      }));
    });
  }

  tick(key, on) {
    if (on && this.files().some((f) => f.key === key && f.collision)) return;
    if (on) this.ticked.add(key);
    else this.ticked.delete(key);
  }

  // An entry loses work unless it was checked, every folder was compared,
  // and every file only its clone holds is ticked (or, for `choice` "apply",
  // is a baseline file Apply copies back): what the removal's own second
  // look asks too.
  entryLoses(e, choice = 'remove') {
    const a = e.assessment;
    if (e.couldNotVerify || !isObject(a)) return true;
    if (a.couldNotVerify === true || a.case === 'onlyLocal' || strings(a.nestedUnsafe).length > 0) return true;
    if (Array.isArray(a.skippedDirs) && a.skippedDirs.length > 0) return true;
    const kept = new Set(this.files().filter((f) => f.ticked || (choice === 'apply' && f.baseline)).map((f) => f.key));
    return localFilesOf(a).some((f) => !kept.has(fileKey(e.agentId, f)));
  }

  // Nothing would be lost as the dialog stands (its ticks counted), by
  // `choice`: "remove", or for a pending baseline "apply" or "discard".
  noLoss(choice = 'remove') {
    return this.entries !== null && !this.assessError && !this.entries.some((e) => this.entryLoses(e, choice));
  }

  // The files that go into the project folder: a list for an agent, by
  // agent for a project.
  promoteFiles() {
    const chosen = this.files().filter((f) => f.ticked);
    if (this.agent) return chosen.map((f) => f.file);
    const out = {};
    for (const f of chosen) (out[f.agentId] ||= []).push(f.file);
    return out;
  }

  // The dialog's question: title, lines, whether confirming loses work and
  // the confirm button's words; for a pending baseline, `apply` and
  // `discard`, each {lossy, text}.
  question() {
    if (this.entries === null) {
      const title = this.move ? `Move ${this.label} to ${this.move.to}?` : `Remove ${this.kind === 'agent' ? this.label : `the project ${this.label}`}?`;
      return { title, lines: ['Checking what it would lose…'], lossy: true, ...this.baselineChoices() };
    }
    const assessed = this.assessError ? null : this.entries[0].assessment;
    const q = this.move ? agentMoveQuestion(this.label, this.move, assessed, this.assessError)
      : this.agent ? agentRemovalQuestion(this.label, assessed, this.assessError)
        : projectRemovalQuestion(this.label, this.assessError ? null : this.entries, this.assessError);
    const files = this.files();
    if (files.length > 0) q.lines.push('Tick the files to keep: they are copied into the project folder first.');
    if (this.baseline) {
      const choices = this.baselineChoices();
      return { ...q, lossy: choices.apply.lossy, ...choices };
    }
    const lossy = !this.noLoss();
    const verb = this.move ? 'Move' : 'Remove';
    return { ...q, lossy, confirm: lossy ? `${verb} and lose it` : verb };
  }

  // For a pending baseline, its buttons as the second look will judge them:
  // {apply, discard}, each {lossy, text}; none for any other removal.
  baselineChoices() {
    if (!this.baseline) return {};
    const choice = (name, text, lossyText) => {
      const lossy = !this.noLoss(name);
      return { lossy, text: lossy && this.entries !== null ? lossyText : text };
    };
    return {
      apply: choice('apply', 'Apply baseline and close', 'Apply baseline, close and lose it'),
      discard: choice('discard', 'Discard', 'Discard and lose it'),
    };
  }

  // The processes the removal would end, each with its agent.
  processes() {
    return (this.entries || []).flatMap((e) => processesOf(e.assessment).map((p) => ({ ...p, agentId: e.agentId, label: e.label })));
  }
}

const holderKey = (agentId, h) => `${agentId}\n${h.pid}\n${h.start}`;

function holdersOf(list) {
  return (Array.isArray(list) ? list : []).filter((x) => isObject(x) && Number.isInteger(x.pid) && typeof x.start === 'string')
    .map((x) => ({ pid: x.pid, start: x.start, command: typeof x.command === 'string' ? x.command : '', leftover: x.leftover === true,
      signalled: x.signalled === true, scratch: x.scope === 'scratch' }));
}

// What the holder list says of one process beside its pid and command.
function holderNotes(hd) {
  return [hd.leftover ? 'left over' : null, hd.scratch ? 'in a leftover copy of the folder' : null,
    hd.signalled ? 'still running after Stop' : null].filter(Boolean);
}

// Asks what the removal would lose; `run(key, name, args)` is Calls.run.
export async function assessRemoval(run, removal) {
  const got = removal.agent
    ? await run(removalKeys.assess, 'agent_close_assessment', { projectId: removal.project.id, agentId: removal.agent.id })
    : await run(removalKeys.assess, 'project_close_assessment', { projectId: removal.project.id });
  removal.setAssessed(got.ok ? got.value : null, got.ok ? null : got.error);
}

// Lists the processes using the folders of the removal's agents.
export async function loadHolders(run, removal) {
  const out = [];
  for (const e of removal.entries || []) {
    const got = await run(removalKeys.holders, 'agent_folder_holders', { projectId: removal.project.id, agentId: e.agentId });
    out.push({ agentId: e.agentId, label: e.label, list: got.ok ? holdersOf(got.value) : [],
      error: got.ok ? null : refusalText(got.error).text });
  }
  removal.holders = out;
  const keys = new Set(out.flatMap((x) => x.list.map((hd) => holderKey(x.agentId, hd))));
  for (const k of [...removal.picked]) if (!keys.has(k)) removal.picked.delete(k);
}

// Stops the picked processes and shows what is left.
export async function stopHolders(run, removal) {
  let signalled = 0;
  for (const x of removal.holders || []) {
    const holders = x.list.filter((hd) => removal.picked.has(holderKey(x.agentId, hd))).map((hd) => ({ pid: hd.pid, start: hd.start }));
    if (holders.length === 0) continue;
    const got = await run(removalKeys.stop, 'agent_stop_folder_holders', { projectId: removal.project.id, agentId: x.agentId, holders });
    if (!got.ok) {
      x.error = refusalText(got.error).text;
      continue;
    }
    signalled += Number(got.value && got.value.signalled) || 0;
    x.list = holdersOf(got.value && got.value.remaining);
    x.error = null;
  }
  removal.picked.clear();
  const left = (removal.holders || []).reduce((n, x) => n + x.list.length, 0);
  removal.stopped = `Stopped ${plural(signalled, 'process', 'processes')}; ${left === 0 ? 'none is left using the folder.' : `${plural(left, 'process', 'processes')} still ${left === 1 ? 'uses' : 'use'} it.`}`;
}

// Never offers the file again in this project's removals, and asks again
// what the removal would lose (the file is no longer kept apart).
export async function neverOffer(run, removal, file) {
  const got = await run(removalKeys.ignore, 'project_add_promote_ignore', { projectId: removal.project.id, pattern: file });
  if (!got.ok) {
    removal.refusal = { code: 'ignore', text: `Not changed: ${got.error}` };
    return false;
  }
  await assessRemoval(run, removal);
  return true;
}

// Runs the removal the person confirmed: `choice` "remove", or for a pending
// baseline "apply" or "discard"; for a move, the move. Answers "removed",
// "kept" (removed; what it kept is in `done`), "moved" (with `done` when
// files went into the project folder) or "refused" (the
// refusal in words, the dialog brought up to date: assessed again, or the
// processes using the folder listed).
export async function confirmRemoval(run, removal, choice = 'remove') {
  const projectId = removal.project.id;
  removal.refusal = null;
  removal.stopped = null;
  let got;
  const kept = removal.files().filter((f) => f.ticked);
  if (removal.move) {
    got = await removal.move.send((name, args) => run(removalKeys.confirm, name, args),
      { promoteFiles: removal.promoteFiles(), lossAccepted: !removal.noLoss() });
  } else if (choice === 'apply' || choice === 'discard') {
    got = await run(removalKeys.confirm, 'agent_resolve_baseline', {
      projectId, agentId: removal.agent.id, apply: choice === 'apply', promoteFiles: removal.promoteFiles(),
      assessedNoLoss: removal.noLoss(choice),
    });
  } else if (removal.agent) {
    got = await run(removalKeys.confirm, 'agent_remove', {
      projectId, agentId: removal.agent.id, promoteFiles: removal.promoteFiles(), assessedNoLoss: removal.noLoss(),
    });
  } else {
    got = await run(removalKeys.confirm, 'project_remove', {
      projectId,
      lossyCount: (removal.entries || []).filter((e) => removal.entryLoses(e)).length,
      assessedAgentIds: (removal.entries || []).map((e) => e.agentId),
      assessedNoLoss: removal.noLoss(),
      promoteFiles: removal.promoteFiles(),
    });
  }
  if (got.ok) {
    const lines = [...((!removal.move && keptLines(got.value)) || [])];
    if (kept.length > 0) {
      const named = kept.map((f) => (removal.agent ? f.file : `${f.label}: ${f.file}`));
      lines.push(`${plural(kept.length, 'file')} went into the project folder ${removal.project.path}: ${named.join(', ')}.`);
      if (lines.length === 1) lines.unshift(removal.move ? 'Moved.' : 'Removed.');
    }
    removal.done = lines.length > 0 ? lines : null;
    if (removal.move) return 'moved';
    return removal.done ? 'kept' : 'removed';
  }
  removal.refusal = refusalText(got.error);
  if (removal.move) removal.refusal.text = removal.refusal.text.replace(/^Not removed/, 'Not moved');
  const { code } = removal.refusal;
  if (code === 'workChanged' || code === 'rosterChanged' || code === 'moveLosesWork') await assessRemoval(run, removal);
  else if (code === 'folderInUse' || code === 'childReleaseUnconfirmed') await loadHolders(run, removal);
  return 'refused';
}

// What the question says would be lost, for the removal dialog (an agent's
// removal or move, a project's removal) and any other dialog that asks
// before a clone goes: the lines, the files only the clone holds with their ticks and
// Never offer this again (a collision named as such, with no tick), and the
// processes it would end. `removal` is a Removal given its assessment
// (setAssessed); `view.waiting(key)` tells which of removalKeys is out.
// Answers a list of nodes; the caller reads removal.promoteFiles() and
// removal.noLoss() for its own call.
export function renderLoss(removal, view) {
  const q = removal.question();
  const busy = Object.values(removalKeys).some((k) => view.waiting(k));
  const off = (on) => (on ? { 'aria-disabled': 'true' } : {});
  const files = removal.files();
  const processes = removal.processes();
  const project = removal.kind === 'project';
  const baseline = removal.baseline;
  const fileRow = (f, i) => h('li', { class: 'removal-file', 'data-file': f.file, 'data-agent': f.agentId,
    'data-collision': f.collision ? 'true' : 'false' },
  f.collision
    ? h('span', { class: 'removal-file-name' }, project ? `${f.label}: ${f.file}` : f.file)
    : h('label', {},
      h('input', { type: 'checkbox', id: `removal-file-${i}`, 'data-action': 'removal-tick', 'data-key': f.key,
        'data-file': f.file, checked: f.ticked, ...(busy ? { disabled: true } : {}) }),
      h('span', { class: 'removal-file-name' }, project ? `${f.label}: ${f.file}` : f.file)),
  f.collision
    ? h('span', { class: 'removal-file-note', id: `removal-collision-${i}` },
      ' (the project folder\'s copy changed too: it cannot be kept from here, and is lost)')
    : null,
  !f.collision && baseline && f.baseline
    ? h('span', { class: 'removal-file-note', id: `removal-baseline-file-${i}` },
      ' (Apply baseline and close copies it back)')
    : null,
  h('button', { type: 'button', class: 'row-action', id: `removal-ignore-${i}`, 'data-action': 'removal-ignore',
    'data-file': f.file, ...off(busy), title: `Never offer ${f.file} again in this project` }, 'Never offer this again'));
  return [
    h('div', { id: 'removal-lines' }, [
      ...q.lines.map((l) => h('p', {}, l)),
      baseline ? h('p', { id: 'removal-baseline' },
        'Its baseline files are pending: Apply baseline and close copies what it changed in them into the project folder; Discard drops them.') : null,
    ]),
    files.length > 0
      ? h('ul', { class: 'removal-files', id: 'removal-files', 'aria-label': 'Files only its clone holds' }, files.map(fileRow))
      : null,
    processes.length > 0
      ? h('div', { id: 'removal-processes' },
        h('p', {}, 'Processes it would end:'),
        h('ul', { class: 'removal-processes' }, processes.map((p) => h('li', { 'data-pid': p.pid },
          `${project ? `${p.label}: ` : ''}${p.text}`))))
      : null,
  ];
}

// The removal dialog's body: its question (renderLoss), the processes using
// the folder with Stop, the refusal, what a finished removal says, and its
// buttons. `view.waiting(key)`.
export function renderRemoval(removal, view) {
  const q = removal.question();
  const busy = Object.values(removalKeys).some((k) => view.waiting(k));
  const confirming = view.waiting(removalKeys.confirm);
  const off = (on) => (on ? { 'aria-disabled': 'true' } : {});
  const project = removal.kind === 'project';
  const baseline = removal.baseline;
  const holders = removal.holders && !removal.done ? removal.holders : null;
  const anyHolder = holders && holders.some((x) => x.list.length > 0);
  const buttons = removal.done
    ? [h('button', { type: 'button', id: 'removal-cancel', 'data-action': 'removal-close' }, 'Close')]
    : [
      h('button', { type: 'button', id: 'removal-cancel', 'data-action': 'removal-close', ...off(confirming) }, 'Cancel'),
      ...(baseline
        ? [
          h('button', { type: 'button', id: 'removal-discard', class: q.discard.lossy ? 'lossy' : '',
            'data-action': 'removal-discard', 'data-lossy': q.discard.lossy ? 'true' : 'false',
            ...off(busy || removal.entries === null) }, q.discard.text),
          h('button', { type: 'button', id: 'removal-apply', class: q.apply.lossy ? 'lossy' : '',
            'data-action': 'removal-apply', 'data-lossy': q.apply.lossy ? 'true' : 'false',
            ...off(busy || removal.entries === null) }, confirming ? 'Applying…' : q.apply.text),
        ]
        : [h('button', { type: 'button', id: 'removal-confirm', class: q.lossy ? 'lossy' : '', 'data-action': 'removal-confirm',
          'data-lossy': q.lossy ? 'true' : 'false', 'aria-busy': confirming ? 'true' : 'false',
          ...off(busy || removal.entries === null) }, confirming ? (removal.move ? 'Moving…' : 'Removing…') : q.confirm)]),
    ];
  return h('div', { class: 'removal-body' },
    h('h2', { id: 'removal-title' }, q.title),
    removal.done
      ? h('div', { id: 'removal-done', role: 'status' }, removal.done.map((l) => h('p', {}, l)))
      : renderLoss(removal, view),
    holders
      ? h('div', { id: 'removal-holders' },
        h('h3', {}, 'Processes using the folder'),
        anyHolder ? null : h('p', { id: 'removal-holders-none' }, 'None is using it now.'),
        holders.flatMap((x) => [
          x.error ? h('p', { class: 'error', role: 'alert' }, project ? `${x.label}: ${x.error}` : x.error) : null,
          x.list.length > 0
            ? h('ul', { class: 'removal-holder-list', 'data-agent': x.agentId }, x.list.map((hd) => h('li', { 'data-pid': hd.pid },
              h('label', {},
                h('input', { type: 'checkbox', 'data-action': 'removal-pick', 'data-key': holderKey(x.agentId, hd),
                  id: `removal-holder-${hd.pid}`, checked: removal.picked.has(holderKey(x.agentId, hd)), ...(busy ? { disabled: true } : {}) }),
                h('span', {}, `${project ? `${x.label}: ` : ''}${hd.pid} ${hd.command || '(command unknown)'}${holderNotes(hd).map((n) => ` (${n})`).join('')}`)))))
            : null,
        ]),
        anyHolder ? h('button', { type: 'button', id: 'removal-stop', 'data-action': 'removal-stop',
          ...off(busy || removal.picked.size === 0) }, view.waiting(removalKeys.stop) ? 'Stopping…' : 'Stop') : null,
        removal.stopped ? h('p', { id: 'removal-stopped', role: 'status' }, removal.stopped) : null)
      : null,
    removal.refusal ? h('p', { class: 'error', role: 'alert', id: 'removal-error', 'data-code': removal.refusal.code }, removal.refusal.text) : null,
    h('div', { class: 'ask-choices' }, buttons));
}
