// The upkeep of projects and agents from the side list (rename, remove, sync
// to origin, find or locate a moved folder, merge into another project); the
// Disk part's logic is disk.js's. A removal first shows what it would lose, from the close
// assessment, and asks; a sync that meets diverged commits or colliding files
// asks before it is run again with the user's consent.
//
// The flows take `run(name, args)` (answering {ok, value} or {ok, error}, as
// Calls.run does) and `ask(question)` (answering null when the user declined,
// else {value}: the typed text of a question with a field, and {choice}: the
// value picked in a question with `choices`). Nothing here touches the DOM.
import { h } from './render.js';

export function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

export function strings(list) {
  return Array.isArray(list) ? list.filter((s) => typeof s === 'string' && s !== '') : [];
}

export function plural(n, one, many = `${one}s`) {
  return `${n} ${n === 1 ? one : many}`;
}

// ---- sizes ----------------------------------------------------------------------

const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];

// A byte count as a person reads it: "0 B", "512 B", "1.5 KiB", "12 MiB".
export function humanBytes(bytes) {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n < 0) return '?';
  let value = n;
  let unit = 0;
  while (unit < units.length - 1 && value >= 1024) {
    value /= 1024;
    unit += 1;
  }
  if (unit === 0) return `${Math.round(value)} B`;
  let shown = value < 10 ? Math.round(value * 10) / 10 : Math.round(value);
  if (shown >= 1024 && unit < units.length - 1) {
    shown = 1;
    unit += 1;
  }
  return `${shown} ${units[unit]}`;
}

// ---- what a removal would lose ----------------------------------------------------

// The files a close assessment names as existing only in the clone.
export function localFilesOf(assessment) {
  if (!isObject(assessment) || !Array.isArray(assessment.localFiles)) return [];
  return assessment.localFiles
    .map((f) => (typeof f === 'string' ? f : isObject(f) && typeof f.file === 'string' ? f.file : ''))
    .filter((f) => f !== '');
}

// The files of a close assessment whose project copy changed too since the
// clone was made: neither copy may be written over the other, so they
// cannot be kept from the dialog.
export function collisionsOf(assessment) {
  if (!isObject(assessment) || !Array.isArray(assessment.localFiles)) return [];
  return assessment.localFiles.filter((f) => isObject(f) && f.collision === true && typeof f.file === 'string' && f.file)
    .map((f) => f.file);
}

const providerPrograms = new Set(['claude', 'codex', 'muse']);

// A process as a person reads it: its program (the command's first word,
// its folder left out) and what it runs for (the words that follow up to its
// first option, at most three, a path by its last name). A provider's
// options carry the instructions it was given, never shown here; a provider
// is said to run the agent's session.
export function processWords(command) {
  const words = String(command ?? '').trim().split(/\s+/).filter(Boolean);
  const last = (w) => w.replace(/\/+$/, '').split('/').pop() || w;
  if (words.length === 0) return { program: '(program unknown)', runs: '' };
  const program = last(words[0]);
  const said = [];
  for (const w of words.slice(1)) {
    if (w.startsWith('-') || said.length === 3) break;
    said.push(w);
  }
  const provider = [words[0], ...said].some((w) => providerPrograms.has(last(w))
    || /(^|\/)(claude-code|@openai\/codex)\//.test(w));
  const runs = said.map((w) => (w.includes('/') ? last(w) : w)).join(' ');
  return { program, runs: provider ? 'the agent\'s session' : runs };
}

// The processes working in the clone that removing it would end, each
// named by its program and what it runs for.
export function processesOf(assessment) {
  if (!isObject(assessment) || !Array.isArray(assessment.processes)) return [];
  return assessment.processes.filter((p) => isObject(p) && Number.isInteger(p.pid)).map((p) => {
    const { program, runs } = processWords(p.command);
    return { pid: p.pid, program, runs, text: `${program}${runs ? ` (${runs})` : ''}, pid ${p.pid}` };
  });
}

// What closing an agent (or deleting a clone) would lose, from its close
// assessment: `lossy` when anything may exist only here, the lines that say
// what, and the files that exist only here. An assessment that could not be
// had (`error`) is taken as lossy: nothing was checked.
export function lossOf(assessment, error = null) {
  if (!isObject(assessment)) {
    const why = error ? `: ${error}` : '';
    return { lossy: true, lines: [`What it would lose could not be checked${why}.`], files: [] };
  }
  const a = assessment;
  const files = localFilesOf(a);
  const nested = strings(a.nestedUnsafe);
  const lines = [];
  if (a.couldNotVerify === true) lines.push('What it would lose could not be checked: its work may exist only here.');
  if (a.case === 'onlyLocal') {
    if (a.ahead === true) lines.push(a.hasRemote === false ? 'Its commits were never pushed: there is no remote.' : 'It has commits that are not pushed.');
    if (a.dirty === true) {
      const changed = strings(a.changedFiles);
      const shown = changed.slice(0, 10).join(', ');
      const more = changed.length > 10 ? ` and ${plural(changed.length - 10, 'more file')}` : '';
      lines.push(changed.length > 0 ? `It has changes that are not committed: ${shown}${more}.` : 'It has changes that are not committed.');
    }
  }
  if (files.length > 0) lines.push(`Only here: ${plural(files.length, 'file')} that the project folder lacks.`);
  if (nested.length > 0) lines.push(`Nested repositories that would go with it: ${nested.join(', ')}.`);
  const skipped = (Array.isArray(a.skippedDirs) ? a.skippedDirs : []).filter((d) => isObject(d) && typeof d.dir === 'string');
  for (const d of skipped) lines.push(`Not compared: ${d.dir} (${plural(Number(d.files) || 0, 'file')}).`);
  if (skipped.length > 0) lines.push('What those folders hold was not compared: it may exist only here.');
  const processes = processesOf(a);
  if (processes.length > 0) {
    lines.push(`Removing it ends ${plural(processes.length, 'process', 'processes')} working in its clone.`);
  }
  if (a.processScanIncomplete === true) lines.push('Not every process working in its clone could be found.');
  const lossy = a.couldNotVerify === true || a.case === 'onlyLocal' || files.length > 0 || nested.length > 0
    || skipped.length > 0;
  if (lossy && lines.length === 0) lines.push('Some of its work exists only here.');
  if (!lossy) {
    if (a.case === 'landed') lines.push('Its work has landed on origin: nothing would be lost.');
    else if (a.case === 'pushedNoPr') {
      const branch = typeof a.branch === 'string' && a.branch ? ` ${a.branch}` : '';
      lines.push(`Its branch${branch} is pushed: nothing would be lost.`);
    } else lines.push('It has no work of its own: nothing would be lost.');
  }
  return { lossy, lines, files };
}

// The question before an agent's removal.
export function agentRemovalQuestion(label, assessment, error = null) {
  const loss = lossOf(assessment, error);
  return {
    title: `Remove ${label}?`,
    lines: [...loss.lines, 'Its session ends and its clone is deleted.'],
    files: loss.files,
    confirm: loss.lossy ? 'Remove and lose it' : 'Remove',
    lossy: loss.lossy,
  };
}

// The question before an agent is moved from the place `move.from` to
// `move.to` while its clone there holds work: the removal's words, said of
// the move.
export function agentMoveQuestion(label, move, assessment, error = null) {
  const loss = lossOf(assessment, error);
  return {
    title: `Move ${label} to ${move.to}?`,
    lines: [...loss.lines, `Its session ends and its clone on ${move.from} is deleted; on ${move.to} it starts from the project.`],
    files: loss.files,
    confirm: loss.lossy ? 'Move and lose it' : 'Move',
    lossy: loss.lossy,
  };
}

// The entries of project_close_assessment whose agent would lose work.
export function lossyEntries(entries) {
  if (!Array.isArray(entries)) return [];
  return entries.filter((e) => isObject(e) && (e.couldNotVerify === true || lossOf(e.assessment).lossy));
}

// The question before a project's removal: every agent that would lose work
// named with what it would lose, its files as "<agent>: <file>".
export function projectRemovalQuestion(name, entries, error = null) {
  const lines = [];
  const files = [];
  if (error) lines.push(`What its agents would lose could not be checked: ${error}.`);
  const all = Array.isArray(entries) ? entries.filter(isObject) : [];
  const lossy = lossyEntries(all);
  for (const e of lossy) {
    const label = typeof e.label === 'string' && e.label ? e.label : String(e.agentId);
    const loss = lossOf(e.assessment);
    const said = e.couldNotVerify === true && !loss.lines.some((l) => l.startsWith('What it would lose'))
      ? ['What it would lose could not be checked.', ...loss.lines]
      : loss.lines;
    lines.push(`${label}: ${said.join(' ')}`);
    for (const f of loss.files) files.push(`${label}: ${f}`);
  }
  if (!error && lossy.length === 0) {
    lines.push(all.length === 0 ? 'It has no agents.' : 'None of its agents would lose work.');
  }
  lines.push('Its agents, their sessions and their clones are removed; the project folder stays.');
  return {
    title: `Remove the project ${name}?`,
    lines,
    files,
    confirm: error || lossy.length > 0 ? 'Remove and lose it' : 'Remove',
    lossy: Boolean(error) || lossy.length > 0,
    lossyCount: lossy.length,
  };
}

// The question before an orphan clone is deleted.
export function orphanRemovalQuestion(orphan, assessment, error = null) {
  const loss = lossOf(assessment, error);
  return {
    title: `Delete the clone ${orphan.name || orphan.path}?`,
    lines: [...loss.lines, `It is ${orphan.path}; no agent owns it.`],
    files: loss.files,
    confirm: loss.lossy ? 'Delete and lose it' : 'Delete',
    lossy: loss.lossy,
  };
}

// ---- sync to origin ------------------------------------------------------------------

// What a sync report asks for next: `text`, the line the project shows; and,
// when the sync can go on with the user's consent, `question` and `next`, the
// arguments of the call that goes on (`consent`, those of the call that was
// answered, kept).
export function syncStep(report, consent = { discardCommits: [], overwriteFiles: [] }) {
  if (!isObject(report)) return { text: 'The sync gave no report.' };
  const moved = isObject(report.rescued) ? strings(report.rescued.paths) : [];
  const movedDir = isObject(report.rescued) && typeof report.rescued.dir === 'string' ? report.rescued.dir : '';
  if (report.ok === true) {
    const branch = typeof report.branch === 'string' && report.branch ? `origin's ${report.branch}` : 'origin';
    const aside = moved.length > 0 ? ` ${plural(moved.length, 'file')} moved aside to ${movedDir}.` : '';
    return { text: `Synced with ${branch}.${aside}` };
  }
  if (report.noOrigin === true) return { text: 'The project has no origin to sync with.' };
  if (report.rescueFailed === true) {
    return { text: `Moving files aside failed; they are in ${movedDir || 'the project folder'}. Not synced.` };
  }
  if (typeof report.divergedCommits === 'number') {
    const n = report.divergedCommits;
    const tips = strings(report.divergedTips);
    const text = `${plural(n, 'local commit')} that origin lacks; not synced.`;
    if (tips.length === 0) return { text };
    return {
      text,
      question: {
        title: 'Give up the commits origin lacks?',
        lines: [`${plural(n, 'commit')} on these branches would be given up to sync with origin:`],
        files: tips,
        confirm: 'Give them up and sync',
        lossy: true,
      },
      next: { discardCommits: tips, overwriteFiles: strings(consent.overwriteFiles) },
    };
  }
  const colliding = strings(report.colliding);
  if (colliding.length > 0) {
    return {
      text: `${plural(colliding.length, 'file')} in the project folder would be overwritten; not synced.`,
      question: {
        title: 'Overwrite these files?',
        lines: ['The sync would overwrite these files of the project folder:'],
        files: colliding,
        confirm: 'Overwrite and sync',
        lossy: true,
      },
      next: { discardCommits: strings(consent.discardCommits), overwriteFiles: colliding },
    };
  }
  return { text: 'Not synced.' };
}

// ---- the flows -------------------------------------------------------------------------

// Renames a project's folder: the record answered, or null (declined, the
// same name, or refused: `run` keeps the refusal).
export async function renameProject({ run, ask }, project) {
  const answer = await ask({ title: `Rename the project ${project.name || project.path}`, lines: [
    'Its folder is renamed with it.'], files: [], input: project.name, label: 'New name', confirm: 'Rename' });
  if (!answer || answer.value.trim() === project.name) return null;
  const got = await run('project_rename', { projectId: project.id, name: answer.value });
  return got.ok ? got.value : null;
}

// Gives an agent a new label, its session renamed with it.
export async function renameAgent({ run, ask }, projectId, agent) {
  const answer = await ask({ title: `Rename the agent ${agent.label}`, lines: [], files: [], input: agent.label,
    label: 'New label', confirm: 'Rename' });
  if (!answer || answer.value === agent.label) return null;
  const got = await run('agent_rename', { projectId, agentId: agent.id, label: answer.value, syncSession: true });
  return got.ok ? got.value : null;
}

// Points a missing project at the folder the user types: the record, or null.
export async function locateProject({ run, ask }, project) {
  const answer = await ask({ title: `Locate the folder of ${project.name || project.path}`, lines: [
    `Its folder ${project.path} is missing. Type the whole path where it is now.`], files: [], input: '',
  label: 'Folder', placeholder: '/path/to/folder', confirm: 'Locate' });
  const path = answer ? answer.value.trim() : '';
  if (!path) return null;
  const got = await run('project_relocate', { projectId: project.id, path });
  return got.ok ? got.value : null;
}

// Looks for a missing project's folder next to where it was, by the identity
// the project recorded: {record} when it was found (the project's record at
// its new place), {text} saying none was found, or {} when the command
// refused (`run` keeps the refusal).
export async function findProject({ run }, project) {
  const got = await run('project_heal', { projectId: project.id });
  if (!got.ok) return {};
  if (isObject(got.value)) return { record: got.value };
  const parent = project.path.replace(/\/+$/, '').replace(/\/[^/]*$/, '') || '/';
  return { text: `No moved folder of ${project.name || project.path} was found in ${parent}. Locate it by its path.` };
}

// ---- merging projects ----------------------------------------------------------------

// A merge's refusal in words.
export function mergeRefusal(text) {
  const error = String(text || '');
  if (error === 'cleanupInProgress') {
    return 'A clean-up of one of the two projects is under way: merge once it has finished.';
  }
  const collision = /^projectMergeIdCollision:(.*)$/.exec(error);
  if (collision) return `Both projects hold the agent ${collision[1]}: not merged.`;
  if (error === 'a project cannot be merged into itself') return 'A project cannot be merged into itself.';
  return error;
}

// The question before `source` is merged: which project takes its agents
// (`choices`, the other projects), and what the merge does.
export function mergeQuestion(source, others) {
  const name = source.name || source.path;
  const n = source.agents.length;
  return {
    title: `Merge ${name} into…`,
    lines: [
      n === 0 ? 'It has no agents.' : `Its ${plural(n, 'agent')} move into the project picked, their sessions renamed with them.`,
      `${name} then leaves the list; its folder stays where it is.`,
    ],
    files: [],
    choices: others.map((p) => ({ value: p.id, text: p.name || p.path })),
    label: 'Into',
    confirm: 'Merge',
  };
}

// Merges `source` into the project the user picks among the others:
// {record, targetId} (the target's record after the merge), {refusal} (the
// command's refusal in words) or null when declined.
export async function mergeProject({ run, ask }, source, projects) {
  const others = projects.filter((p) => p.id !== source.id);
  if (others.length === 0) return null;
  const answer = await ask(mergeQuestion(source, others));
  const targetId = answer && typeof answer.choice === 'string' ? answer.choice : '';
  if (!targetId) return null;
  const got = await run('project_merge_into', { sourceProjectId: source.id, targetProjectId: targetId });
  if (!got.ok) return { refusal: mergeRefusal(got.error) };
  return { record: got.value, targetId };
}

// The pick of a question with `choices`: a select of its own in the dialog's
// body (`ask-choice`), its first choice picked.
export function renderChoices(question) {
  if (!Array.isArray(question.choices) || question.choices.length === 0) return null;
  return h('label', { class: 'ask-choice-label' }, question.label || 'Choose',
    h('select', { id: 'ask-choice', class: 'ask-choice' },
      question.choices.map((c, i) => h('option', { value: c.value, selected: i === 0 }, c.text))));
}

// Brings a project's folder up to origin, asking before commits or files are
// given up: the line to show, or null when the command refused (`run` keeps
// the refusal).
export async function syncProject({ run, ask }, projectId) {
  let consent = { discardCommits: [], overwriteFiles: [] };
  let text = null;
  // a divergence, then a collision: each asked once
  for (let round = 0; round < 3; round += 1) {
    const got = await run('project_sync_to_origin', { projectId, ...consent });
    if (!got.ok) return null;
    const step = syncStep(got.value, consent);
    text = step.text;
    if (!step.question || !(await ask(step.question))) return text;
    consent = step.next;
  }
  return text;
}

// Deletes an orphan clone once the user has seen what that would lose.
export async function removeOrphan({ run, ask }, orphan) {
  const assessed = await run('orphan_close_assessment', { path: orphan.path });
  const question = orphanRemovalQuestion(orphan, assessed.ok ? assessed.value : null, assessed.ok ? null : assessed.error);
  if (!(await ask(question))) return false;
  const got = await run('orphan_clone_remove', { path: orphan.path });
  return got.ok;
}

// ---- the removal dialog ----------------------------------------------------------------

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

// The project's baseline globs (its records' default when it has none).
function baselineGlobsOf(project) {
  return isObject(project) && Array.isArray(project.baselineGlobs) ? strings(project.baselineGlobs) : ['.env*'];
}

// A top-level file a baseline glob names, as the engine reads a glob: its
// part after the last "/", ending in "*" a prefix, else the whole name.
function isBaselineFile(file, globs) {
  if (file.includes('/')) return false;
  return globs.some((g) => {
    const last = g.slice(g.lastIndexOf('/') + 1);
    return last.endsWith('*') ? file.startsWith(last.slice(0, -1)) : last === file;
  });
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
  // changed too) is never ticked.
  files() {
    return (this.entries || []).flatMap((e) => {
      const collisions = new Set(collisionsOf(e.assessment));
      return localFilesOf(e.assessment).map((file) => ({
        agentId: e.agentId, label: e.label, file, key: fileKey(e.agentId, file), collision: collisions.has(file),
        ticked: !collisions.has(file) && this.ticked.has(fileKey(e.agentId, file)),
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
    const globs = choice === 'apply' ? baselineGlobsOf(this.project) : [];
    const ticked = new Set(this.files().filter((f) => f.ticked).map((f) => f.key));
    return localFilesOf(a).some((f) => !ticked.has(fileKey(e.agentId, f)) && !isBaselineFile(f, globs));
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

  // The dialog's question: title, lines, whether confirming loses work.
  question() {
    if (this.entries === null) {
      const title = this.move ? `Move ${this.label} to ${this.move.to}?` : `Remove ${this.kind === 'agent' ? this.label : `the project ${this.label}`}?`;
      return { title, lines: ['Checking what it would lose…'], lossy: true };
    }
    const assessed = this.assessError ? null : this.entries[0].assessment;
    const q = this.move ? agentMoveQuestion(this.label, this.move, assessed, this.assessError)
      : this.agent ? agentRemovalQuestion(this.label, assessed, this.assessError)
        : projectRemovalQuestion(this.label, this.assessError ? null : this.entries, this.assessError);
    const files = this.files();
    if (files.length > 0) q.lines.push('Tick the files to keep: they are copied into the project folder first.');
    const lossy = !this.noLoss();
    const verb = this.move ? 'Move' : 'Remove';
    return { ...q, lossy, confirm: lossy ? `${verb} and lose it` : verb };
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
// "kept" (removed; what it kept is in `done`), "moved" or "refused" (the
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
      projectId, agentId: removal.agent.id, apply: choice === 'apply', assessedNoLoss: removal.noLoss(choice),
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
  if (got.ok && removal.move) return 'moved';
  if (got.ok) {
    const lines = [...(keptLines(got.value) || [])];
    if (choice === 'remove' && kept.length > 0) {
      const named = kept.map((f) => (removal.agent ? f.file : `${f.label}: ${f.file}`));
      lines.push(`${plural(kept.length, 'file')} went into the project folder ${removal.project.path}: ${named.join(', ')}.`);
      if (!keptLines(got.value)) lines.unshift('Removed.');
    }
    removal.done = lines.length > 0 ? lines : null;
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
  const baseline = Boolean(removal.agent && removal.agent.baselinePending && !removal.move);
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
  h('button', { type: 'button', class: 'row-action', id: `removal-ignore-${i}`, 'data-action': 'removal-ignore',
    'data-file': f.file, ...off(busy), title: `Never offer ${f.file} again in this project` }, 'Never offer this again'));
  return [
    h('div', { id: 'removal-lines' }, [
      ...q.lines.map((l) => h('p', {}, l)),
      baseline ? h('p', { id: 'removal-baseline' },
        'Its baseline files are pending: Apply baseline and close copies what it changed in them into the project folder; Discard drops them.') : null,
    ]),
    files.length > 0 && !baseline
      ? h('ul', { class: 'removal-files', id: 'removal-files', 'aria-label': 'Files only its clone holds' }, files.map(fileRow))
      : null,
    files.length > 0 && baseline
      ? h('ul', { class: 'removal-files', id: 'removal-files' }, files.map((f) => h('li', { 'data-file': f.file }, f.file)))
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
  const baseline = Boolean(removal.agent && removal.agent.baselinePending && !removal.move);
  const holders = removal.holders && !removal.done ? removal.holders : null;
  const anyHolder = holders && holders.some((x) => x.list.length > 0);
  const buttons = removal.done
    ? [h('button', { type: 'button', id: 'removal-cancel', 'data-action': 'removal-close' }, 'Close')]
    : [
      h('button', { type: 'button', id: 'removal-cancel', 'data-action': 'removal-close', ...off(confirming) }, 'Cancel'),
      ...(baseline
        ? [
          h('button', { type: 'button', id: 'removal-discard', class: 'lossy', 'data-action': 'removal-discard',
            ...off(busy || removal.entries === null) }, 'Discard'),
          h('button', { type: 'button', id: 'removal-apply', 'data-action': 'removal-apply',
            ...off(busy || removal.entries === null) }, confirming ? 'Applying…' : 'Apply baseline and close'),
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

// The body of a question's dialog: its lines and its files.
export function renderQuestion(question) {
  return h('div', { class: 'ask-body' },
    (question.lines || []).map((line) => h('p', {}, line)),
    renderChoices(question),
    (question.files || []).length > 0
      ? h('ul', { class: 'ask-files', id: 'ask-files' }, question.files.map((f) => h('li', {}, f)))
      : null);
}
