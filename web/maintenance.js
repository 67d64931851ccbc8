// The upkeep of projects and agents from the side list (rename, remove, sync
// to origin, find or locate a moved folder, merge into another project), and
// the questions a removal asks from its close assessment (the removal dialog
// is removal.js's, the Disk part disk.js's). A sync that meets diverged
// commits or colliding files asks before it is run again with the user's
// consent.
//
// The flows take `run(name, args)` (answering {ok, value} or {ok, error}, as
// Calls.run does) and `ask(question)` (answering null when the user declined,
// else {value}: the typed text of a question with a field, and {choice}: the
// value picked in a question with `choices`). Nothing here touches the DOM.
import { agentKinds } from './payloads.js';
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

const providerPrograms = new Set(agentKinds.map((k) => k.kind));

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
// named by its program and what it runs for, with its start time (what
// tells it from a later process given the same pid).
export function processesOf(assessment) {
  if (!isObject(assessment) || !Array.isArray(assessment.processes)) return [];
  return assessment.processes.filter((p) => isObject(p) && Number.isInteger(p.pid)).map((p) => {
    const { program, runs } = processWords(p.command);
    return { pid: p.pid, start: typeof p.start === 'string' ? p.start : '', program, runs,
      text: `${program}${runs ? ` (${runs})` : ''}, pid ${p.pid}` };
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

// The refusals of an orphan's deletion that the question is asked again
// for, brought up to date, these words first.
const orphanRefusals = {
  workChanged: 'Not deleted: something was written in it after this was checked. What it would lose now is below.',
  folderInUse: 'Not deleted: a process this did not name is working in it. What deleting it would end now is below.',
  folderScanIncomplete: 'Not deleted: the processes working in it could not all be found.',
};

// Deletes an orphan clone once the user has seen what that would lose: the
// deletion ends the processes the question named, and looks again when it
// said nothing would be lost. Refused for what changed since, the question
// is asked again as it now stands.
export async function removeOrphan({ run, ask }, orphan) {
  let refused = null;
  for (;;) {
    const assessed = await run('orphan_close_assessment', { path: orphan.path });
    const assessment = assessed.ok ? assessed.value : null;
    const question = orphanRemovalQuestion(orphan, assessment, assessed.ok ? null : assessed.error);
    if (refused) question.lines.unshift(refused);
    if (!(await ask(question))) return false;
    const got = await run('orphan_clone_remove', { path: orphan.path, assessedNoLoss: !question.lossy,
      processes: processesOf(assessment).map((p) => ({ pid: p.pid, start: p.start })) });
    if (got.ok) return true;
    refused = orphanRefusals[String(got.error).split(':')[0]] || null;
    if (!refused) return false;
  }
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
