// Upkeep of projects and agents from the side list and the Disk part: what a
// removal's question says from the close assessment, what a sync report asks
// next, the sizes shown, and the flows' calls through a fake invoke.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { Calls } from '../calls.js';
import { DiskState, reclaimCaches, reclaimKey, renderDisk } from '../disk.js';
import {
  agentRemovalQuestion, processWords, findProject, humanBytes, locateProject, lossOf, mergeProject,
  projectRemovalQuestion, removeOrphan, renameAgent, renameProject, renderQuestion, syncProject, syncStep,
} from '../maintenance.js';
import {
  Removal, assessRemoval, confirmRemoval, neverOffer, refusalText, removalKeys, renderRemoval, stopHolders,
} from '../removal.js';
import { findAll, textOf } from '../render.js';
import { renderProjects, upkeepKey } from '../side_list.js';
import { projectsOf, withAgent } from '../workspace.js';

const byId = (tree, id) => findAll(tree, (n) => n.attrs.id === id)[0] || null;

// An assessment as the close assessment's writer answers it.
const assessment = (fields = {}) => ({
  case: 'noWork', hasRemote: false, dirty: false, ahead: false, localFiles: [], nestedUnsafe: [], couldNotVerify: false,
  skippedDirs: [], ...fields,
});
const localFile = (file) => ({ file, kind: 'added', collision: false, changedKeys: [], size: 12 });

// A fake bridge: each command answers from `answers` (a value, an Error to
// refuse, or `seq(...)`: one of them a call, in turn); every call is recorded.
const seq = (...answers) => ({ seq: answers });
function fakeTools(answers, replies = []) {
  const calls = [];
  const asked = [];
  const invoke = async (name, args) => {
    const short = name.replace('plugin:agents|', '');
    calls.push([short, args]);
    let answer = answers[short];
    if (answer && Array.isArray(answer.seq)) answer = answer.seq.shift();
    if (answer instanceof Error) throw answer.message;
    return answer === undefined ? null : answer;
  };
  const c = new Calls(invoke);
  const key = 'k';
  return {
    calls,
    asked,
    error: () => c.error(key),
    tools: {
      run: (name, args) => c.run(key, name, args),
      ask: async (question) => {
        asked.push(question);
        const reply = replies.shift();
        if (reply === undefined || reply === false) return null;
        return reply === true ? { value: '' } : { value: reply };
      },
    },
  };
}

describe('sizes', () => {
  test('bytes as a person reads them', () => {
    const cases = [
      [0, '0 B'], [512, '512 B'], [1023, '1023 B'], [1024, '1 KiB'], [1536, '1.5 KiB'], [10 * 1024, '10 KiB'],
      [1024 * 1024 - 1, '1 MiB'], [5.25 * 1024 ** 3, '5.3 GiB'], [2 ** 53, '8 PiB'], [-1, '?'], ['x', '?'],
    ];
    for (const [bytes, text] of cases) assert.equal(humanBytes(bytes), text, `${bytes}`);
  });
});

describe('what a removal would lose', () => {
  test('each assessment says what would be lost and whether anything would', () => {
    const cases = [
      [assessment({ case: 'onlyLocal', hasRemote: true, dirty: true, ahead: true, localFiles: [localFile('notes.txt')] }),
        true, ['It has commits that are not pushed.', 'It has changes that are not committed.',
          'Only here: 1 file that the project folder lacks.'], ['notes.txt']],
      [assessment({ case: 'onlyLocal', ahead: true }), true, ['Its commits were never pushed: there is no remote.'], []],
      // the changed tracked files are named, a long list cut short
      [assessment({ case: 'onlyLocal', hasRemote: true, dirty: true, changedFiles: ['src/main.c', 'README'] }), true,
        ['It has changes that are not committed: src/main.c, README.'], []],
      [assessment({ case: 'onlyLocal', hasRemote: true, dirty: true, changedFiles: Array.from({ length: 12 }, (_, i) => `f${i}`) }),
        true, ['It has changes that are not committed: f0, f1, f2, f3, f4, f5, f6, f7, f8, f9 and 2 more files.'], []],
      [assessment({ case: 'onlyLocal', couldNotVerify: true }), true,
        ['What it would lose could not be checked: its work may exist only here.'], []],
      [assessment({ case: 'landed', hasRemote: true }), false, ['Its work has landed on origin: nothing would be lost.'], []],
      [assessment({ case: 'pushedNoPr', branch: 'feature', hasRemote: true }), false,
        ['Its branch feature is pushed: nothing would be lost.'], []],
      [assessment(), false, ['It has no work of its own: nothing would be lost.'], []],
      // files only in the clone are a loss whatever the case says
      [assessment({ case: 'landed', localFiles: [localFile('a'), localFile('b')], nestedUnsafe: ['vendor/lib'],
        skippedDirs: [{ dir: 'node_modules', files: 3 }] }), true,
      ['Only here: 2 files that the project folder lacks.', 'Nested repositories that would go with it: vendor/lib.',
        'Not compared: node_modules (3 files).', 'What those folders hold was not compared: it may exist only here.'],
      ['a', 'b']],
      // folders left out for their size were never compared: a loss, even with nothing else
      [assessment({ case: 'landed', hasRemote: true, skippedDirs: [{ dir: 'outputs', files: 6000 }] }), true,
        ['Not compared: outputs (6000 files).', 'What those folders hold was not compared: it may exist only here.'], []],
      [null, true, ['What it would lose could not be checked.'], []],
      // the processes removal ends are said, and are no loss
      [assessment({ processes: [{ pid: 7, start: 's', command: 'npm run dev' }], processScanIncomplete: true }), false,
        ['Removing it ends 1 process working in its clone.', 'Not every process working in its clone could be found.',
          'It has no work of its own: nothing would be lost.'], []],
    ];
    for (const [a, lossy, lines, files] of cases) {
      const loss = lossOf(a);
      assert.deepEqual([loss.lossy, loss.lines, loss.files], [lossy, lines, files], JSON.stringify(a));
    }
    assert.deepEqual(lossOf(null, 'agent not found').lines, ['What it would lose could not be checked: agent not found.']);
  });

  test('the agent question names its files; the project question counts the agents that would lose work', () => {
    const q = agentRemovalQuestion('agent 1', assessment({ case: 'onlyLocal', dirty: true, localFiles: [localFile('draft.md')] }));
    assert.equal(q.title, 'Remove agent 1?');
    assert.deepEqual(q.files, ['draft.md']);
    assert.equal(q.confirm, 'Remove and lose it');
    assert.equal(agentRemovalQuestion('a', assessment({ case: 'landed' })).confirm, 'Remove');

    const entries = [
      { agentId: 'a1', label: 'agent 1', assessment: assessment({ case: 'landed' }), couldNotVerify: false },
      { agentId: 'a2', label: 'agent 2', assessment: assessment({ case: 'onlyLocal', dirty: true, localFiles: [localFile('x.c')] }),
        couldNotVerify: false },
      // outlived the deadline: listed and failed closed
      { agentId: 'a3', label: 'agent 3', assessment: assessment({ case: 'onlyLocal' }), couldNotVerify: true },
    ];
    const p = projectRemovalQuestion('app', entries);
    assert.equal(p.lossyCount, 2);
    assert.deepEqual(p.files, ['agent 2: x.c']);
    assert.deepEqual(p.lines, [
      'agent 2: It has changes that are not committed. Only here: 1 file that the project folder lacks.',
      'agent 3: What it would lose could not be checked. Some of its work exists only here.',
      'Its agents, their sessions and their clones are removed; the project folder stays.',
    ]);
    assert.equal(projectRemovalQuestion('app', []).lines[0], 'It has no agents.');
    assert.equal(projectRemovalQuestion('app', [entries[0]]).confirm, 'Remove');
    const failed = projectRemovalQuestion('app', null, 'project not found');
    assert.equal(failed.lossy, true);
    assert.equal(failed.lossyCount, 0);
    assert.match(failed.lines[0], /could not be checked: project not found/);
  });
});

describe('sync to origin', () => {
  test('each report gives its line, and what it asks before the sync goes on', () => {
    const report = (fields) => ({ ok: false, colliding: [], noOrigin: false, rescueFailed: false, ...fields });
    const cases = [
      [report({ ok: true, branch: 'main' }), "Synced with origin's main.", null],
      [report({ ok: true, branch: 'main', rescued: { dir: '/p/.rescue', paths: ['a', 'b'] } }),
        "Synced with origin's main. 2 files moved aside to /p/.rescue.", null],
      [report({ noOrigin: true }), 'The project has no origin to sync with.', null],
      [report({ rescueFailed: true, rescued: { dir: '/p/.rescue', paths: ['a'] } }),
        'Moving files aside failed; they are in /p/.rescue. Not synced.', null],
      [report({ divergedCommits: 2, divergedTips: ['refs/heads/main'] }), '2 local commits that origin lacks; not synced.',
        { discardCommits: ['refs/heads/main'], overwriteFiles: ['kept.txt'] }],
      // refs not listed: nothing can be given up
      [report({ divergedCommits: 1 }), '1 local commit that origin lacks; not synced.', null],
      [report({ colliding: ['a.txt', 'b.txt'] }), '2 files in the project folder would be overwritten; not synced.',
        { discardCommits: ['t1'], overwriteFiles: ['a.txt', 'b.txt'] }],
    ];
    const consent = { discardCommits: ['t1'], overwriteFiles: ['kept.txt'] };
    for (const [r, text, next] of cases) {
      const step = syncStep(r, consent);
      assert.equal(step.text, text);
      assert.deepEqual(step.next ?? null, next, text);
      assert.equal(Boolean(step.question), next !== null, text);
    }
    assert.deepEqual(syncStep(report({ colliding: ['a.txt'] })).question.files, ['a.txt']);
  });

  test('a divergence and a collision are each asked, the consent carried into the next call', async () => {
    const f = fakeTools({
      project_sync_to_origin: seq(
        { ok: false, colliding: [], noOrigin: false, divergedCommits: 1, divergedTips: ['refs/heads/main'], rescueFailed: false },
        { ok: false, colliding: ['README'], noOrigin: false, rescueFailed: false },
        { ok: true, colliding: [], noOrigin: false, branch: 'main', rescueFailed: false },
      ),
    }, [true, true]);
    assert.equal(await syncProject(f.tools, 'p1'), "Synced with origin's main.");
    assert.deepEqual(f.calls.map(([, args]) => args), [
      { projectId: 'p1', discardCommits: [], overwriteFiles: [] },
      { projectId: 'p1', discardCommits: ['refs/heads/main'], overwriteFiles: [] },
      { projectId: 'p1', discardCommits: ['refs/heads/main'], overwriteFiles: ['README'] },
    ]);
    assert.deepEqual(f.asked.map((q) => q.files), [['refs/heads/main'], ['README']]);

    // declined: the report's line stays and nothing more is called
    const no = fakeTools({ project_sync_to_origin: { ok: false, colliding: ['README'], noOrigin: false, rescueFailed: false } }, [false]);
    assert.equal(await syncProject(no.tools, 'p1'), '1 file in the project folder would be overwritten; not synced.');
    assert.equal(no.calls.length, 1);

    // refused: no line, the refusal kept where the user clicked
    const refused = fakeTools({ project_sync_to_origin: new Error('project folder is not a git repository') });
    assert.equal(await syncProject(refused.tools, 'p1'), null);
    assert.equal(refused.error(), 'project folder is not a git repository');
  });
});

describe('the flows', () => {
  const project = { id: 'p1', name: 'app', path: '/home/u/app', available: true, agents: [{ id: 'a1', label: 'agent 1' }] };

  test('renames and a relocation call their command with what was typed, or nothing', async () => {
    const renamed = { id: 'p1', name: 'shop', path: '/home/u/shop', agents: [] };
    const cases = [
      // [flow, replies, calls, answer]
      [(t) => renameProject(t, project), ['shop'], [['project_rename', { projectId: 'p1', name: 'shop' }]], renamed],
      [(t) => renameProject(t, project), [false], [], null],
      [(t) => renameProject(t, project), [' app '], [], null],
      [(t) => renameAgent(t, 'p1', project.agents[0]), ['reviewer'],
        [['agent_rename', { projectId: 'p1', agentId: 'a1', label: 'reviewer', syncSession: true }]], { id: 'a1', label: 'reviewer' }],
      [(t) => renameAgent(t, 'p1', project.agents[0]), ['agent 1'], [], null],
      [(t) => locateProject(t, project), ['  /mnt/moved/app  '], [['project_relocate', { projectId: 'p1', path: '/mnt/moved/app' }]],
        renamed],
      [(t) => locateProject(t, project), ['   '], [], null],
    ];
    for (const [flow, replies, calls, answer] of cases) {
      const f = fakeTools({ project_rename: renamed, project_relocate: renamed, agent_rename: { id: 'a1', label: 'reviewer' } }, replies);
      assert.deepEqual(await flow(f.tools), answer, JSON.stringify(replies));
      assert.deepEqual(f.calls, calls);
      assert.equal(f.asked.length, 1);
    }
    // the field starts with the current name
    const f = fakeTools({}, [false]);
    await renameProject(f.tools, project);
    assert.equal(f.asked[0].input, 'app');
    // a refusal answers null and stays where the user clicked
    const refused = fakeTools({ project_rename: new Error('Can\'t rename the project: a folder named "shop" already exists there.') },
      ['shop']);
    assert.equal(await renameProject(refused.tools, project), null);
    assert.match(refused.error(), /already exists there/);
  });

  test('an orphan clone is deleted once the user has seen its assessment', async () => {
    const orphan = { path: '/home/u/.vantory/projects/p9/a9', name: 'a9' };
    const f = fakeTools({ orphan_close_assessment: assessment({ case: 'onlyLocal', dirty: true }) }, [true]);
    assert.equal(await removeOrphan(f.tools, orphan), true);
    assert.deepEqual(f.calls, [
      ['orphan_close_assessment', { path: orphan.path }],
      ['orphan_clone_remove', { path: orphan.path, assessedNoLoss: false, processes: [] }],
    ]);
    assert.equal(f.asked[0].title, 'Delete the clone a9?');
    assert.ok(f.asked[0].lines.includes('It has changes that are not committed.'));
    const no = fakeTools({ orphan_close_assessment: assessment() }, [false]);
    assert.equal(await removeOrphan(no.tools, orphan), false);
    assert.equal(no.calls.length, 1);
  });

  test('an orphan\'s deletion ends the processes its question named, and what changed since is asked again in words', async () => {
    const orphan = { path: '/home/u/.vantory/projects/p9/a9', name: 'a9' };
    const working = assessment({ processes: [{ pid: 41, start: 's41', command: 'sleep 600' }] });
    const cases = [
      // [the deletion's refusal, the words the question is asked again with]
      ['workChanged', 'Not deleted: something was written in it after this was checked. What it would lose now is below.'],
      ['folderInUse', 'Not deleted: a process this did not name is working in it. What deleting it would end now is below.'],
      ['folderScanIncomplete', 'Not deleted: the processes working in it could not all be found.'],
    ];
    for (const [refusal, words] of cases) {
      const later = assessment({ localFiles: [localFile('later.txt')], processes: [{ pid: 42, start: 's42', command: 'vim' }] });
      const f = fakeTools({ orphan_close_assessment: seq(working, later), orphan_clone_remove: seq(new Error(refusal), null) },
        [true, true]);
      assert.equal(await removeOrphan(f.tools, orphan), true, refusal);
      assert.deepEqual(f.calls.filter(([n]) => n === 'orphan_clone_remove').map(([, a]) => a), [
        { path: orphan.path, assessedNoLoss: true, processes: [{ pid: 41, start: 's41' }] },
        { path: orphan.path, assessedNoLoss: false, processes: [{ pid: 42, start: 's42' }] },
      ], refusal);
      assert.ok(f.asked[0].lines.includes('Removing it ends 1 process working in its clone.'), refusal);
      assert.equal(f.asked[1].lines[0], words, refusal);
      assert.equal(f.asked[1].confirm, 'Delete and lose it', refusal);
      assert.ok(f.asked[1].lines.includes('Only here: 1 file that the project folder lacks.'), refusal);
    }
    // declined when asked again, nothing more is called; another refusal is the call's own
    const declined = fakeTools({ orphan_close_assessment: working, orphan_clone_remove: new Error('workChanged') }, [true, false]);
    assert.equal(await removeOrphan(declined.tools, orphan), false);
    assert.equal(declined.calls.length, 3);
    const failed = fakeTools({ orphan_close_assessment: working, orphan_clone_remove: new Error('failed to remove orphan clone') },
      [true]);
    assert.equal(await removeOrphan(failed.tools, orphan), false);
    assert.equal(failed.calls.length, 2);
    assert.match(failed.error(), /failed to remove orphan clone/);
  });
});

// A fake bridge for the removal dialog's flows: each command answers from
// `answers` (a value, an Error to refuse, seq(...): one a call); every call
// is recorded, and `calls` tells what is still waiting.
function removalTools(answers) {
  const calls = [];
  const c = new Calls(async (name, args) => {
    const short = name.replace('plugin:agents|', '');
    calls.push([short, args]);
    let answer = answers[short];
    if (answer && Array.isArray(answer.seq)) answer = answer.seq.shift();
    if (answer instanceof Error) throw answer.message;
    return answer === undefined ? null : answer;
  });
  return { calls, c, run: (key, name, args) => c.run(key, name, args), waiting: (k) => c.isWaiting(k) };
}

describe('the removal dialog', () => {
  const project = { id: 'p1', name: 'app', path: '/home/u/app', agents: [{ id: 'a1', label: 'agent 1' }] };
  const agent = { id: 'a1', label: 'agent 1', baselinePending: false };
  const entry = (agentId, a, couldNotVerify = false) => ({ agentId, label: `agent ${agentId.slice(1)}`, assessment: a, couldNotVerify });
  const notesOnly = assessment({ case: 'noWork', localFiles: [localFile('notes.txt')] });
  const byAction = (tree, action) => findAll(tree, (n) => n.attrs['data-action'] === action);
  const idle = { waiting: () => false };
  const nothingWaits = (t) => Object.values(removalKeys).every((k) => !t.waiting(k));

  test('a project whose only work is a clone-only file: it is named, and ticked it goes with the removal', async () => {
    const t = removalTools({
      project_close_assessment: [entry('a1', notesOnly), entry('a2', assessment({ case: 'landed', hasRemote: true }))],
    });
    const r = new Removal(project);
    await assessRemoval(t.run, r);
    // the case says noWork, the files say otherwise
    let tree = renderRemoval(r, idle);
    assert.match(textOf(byId(tree, 'removal-lines')), /agent 1: .*Only here: 1 file/);
    const box = findAll(tree, (n) => n.tag === 'input' && n.attrs['data-action'] === 'removal-tick');
    assert.deepEqual(box.map((b) => [b.attrs['data-file'], b.attrs.checked]), [['notes.txt', false]]);
    assert.equal(byAction(tree, 'removal-ignore').length, 1);
    assert.equal(textOf(byId(tree, 'removal-confirm')), 'Remove and lose it');
    assert.equal(r.noLoss(), false);

    r.tick(box[0].attrs['data-key'], true);
    tree = renderRemoval(r, idle);
    assert.equal(textOf(byId(tree, 'removal-confirm')), 'Remove');
    // once removed, the dialog says which files went into the project folder
    assert.equal(await confirmRemoval(t.run, r), 'kept');
    assert.equal(textOf(byId(renderRemoval(r, idle), 'removal-done')),
      'Removed.1 file went into the project folder /home/u/app: agent 1: notes.txt.');
    assert.deepEqual(t.calls.at(-1), ['project_remove', {
      projectId: 'p1', lossyCount: 0, assessedAgentIds: ['a1', 'a2'], assessedNoLoss: true, promoteFiles: { a1: ['notes.txt'] },
    }]);
    assert.ok(nothingWaits(t));

    // unticked, or not checked at all: the person accepted a loss
    const u = removalTools({ project_close_assessment: [entry('a1', notesOnly), entry('a2', assessment(), true)] });
    const r2 = new Removal(project);
    await assessRemoval(u.run, r2);
    await confirmRemoval(u.run, r2);
    assert.deepEqual(u.calls.at(-1)[1], { projectId: 'p1', lossyCount: 2, assessedAgentIds: ['a1', 'a2'], assessedNoLoss: false,
      promoteFiles: {} });
  });

  test('each refusal is said in words in the dialog, which is brought up to date and left waiting for nothing', async () => {
    const cases = [
      // [refusal, what the dialog calls next, words]
      ['workChanged', 'agent_close_assessment', /wrote new work after this was checked/],
      ['rosterChanged', 'agent_close_assessment', /agents changed after this was checked/],
      ['folderInUse', 'agent_folder_holders', /processes are using its folder/],
      ['childReleaseUnconfirmed', 'agent_folder_holders', /may still be running/],
      ['promotionIncomplete:{"failed":["notes.txt"],"reasons":{"notes.txt":"collision"}}', null,
        /1 file could not be kept in the project folder: notes\.txt \(the project folder's copy changed too/],
      ['promotionIncomplete:{"failed":[".env","cert.p12"],"reasons":{".env":"ioError","cert.p12":"transferFailed"}}', null,
        /2 files could not be kept in the project folder: \.env \(it could not be read or written\); cert\.p12 \(copying it from its host failed\)/],
      ['agentBusy', null, /^Not removed: agentBusy$/],
    ];
    for (const [refusal, next, words] of cases) {
      const t = removalTools({
        agent_close_assessment: seq(assessment(), assessment({ localFiles: [localFile('later.txt')] })),
        agent_remove: new Error(refusal),
        agent_folder_holders: [],
      });
      const r = new Removal(project, agent);
      await assessRemoval(t.run, r);
      assert.equal(r.noLoss(), true, refusal);
      assert.equal(await confirmRemoval(t.run, r), 'refused', refusal);
      assert.deepEqual(t.calls[1], ['agent_remove', { projectId: 'p1', agentId: 'a1', promoteFiles: [], assessedNoLoss: true }]);
      assert.equal(t.calls[2]?.[0] ?? null, next, refusal);
      const tree = renderRemoval(r, { waiting: t.waiting });
      const error = byId(tree, 'removal-error');
      assert.match(textOf(error), words, refusal);
      assert.equal(error.attrs['data-code'], refusal.split(':')[0]);
      assert.ok(nothingWaits(t), refusal);
      assert.equal(byId(tree, 'removal-confirm').attrs['aria-disabled'], undefined, refusal);
      if (next === 'agent_close_assessment') {
        // the work written meanwhile is now named, and Remove says it loses it
        assert.deepEqual(r.files().map((f) => f.file), ['later.txt']);
        assert.equal(textOf(byId(tree, 'removal-confirm')), 'Remove and lose it');
      }
    }
    assert.deepEqual(refusalText('folderScanIncomplete'),
      { code: 'folderScanIncomplete', text: 'The processes using its folder could not all be found.' });
  });

  test('a kept folder is said once the agent is gone; a plain removal has nothing more to say', async () => {
    const kept = { cloneKept: true, clonePath: '/home/u/app', reason: 'outsideProjectsFolder', detail: '' };
    const t = removalTools({ agent_close_assessment: assessment(), agent_remove: kept });
    const r = new Removal(project, agent);
    await assessRemoval(t.run, r);
    assert.equal(await confirmRemoval(t.run, r), 'kept');
    const tree = renderRemoval(r, idle);
    assert.equal(textOf(byId(tree, 'removal-done')),
      'Removed. Its folder /home/u/app was kept: it lies outside the application\'s projects folder, where nothing is ever deleted.');
    assert.equal(byId(tree, 'removal-confirm'), null);
    assert.equal(textOf(byId(tree, 'removal-cancel')), 'Close');
    // a record naming a folder that is not the agent's own clone keeps it, and says why
    const mine = removalTools({ agent_close_assessment: assessment(),
      agent_remove: { ...kept, clonePath: '/home/u/.vantory/projects/app-p1', reason: 'notAgentClone' } });
    const r2 = new Removal(project, agent);
    await assessRemoval(mine.run, r2);
    assert.equal(await confirmRemoval(mine.run, r2), 'kept');
    assert.match(textOf(byId(renderRemoval(r2, idle), 'removal-done')),
      /Its folder \/home\/u\/\.vantory\/projects\/app-p1 was kept: it is not the agent's own clone folder/);
  });

  test('the processes using the folder are listed after a refusal for them, and Stop ends the picked ones', async () => {
    const holder = (pid, command, leftover = false) => ({ pid, start: `s${pid}`, command, leftover });
    const t = removalTools({
      agent_close_assessment: assessment({ processes: [{ pid: 9, start: 's9', command: 'node server.js' }] }),
      agent_remove: new Error('folderInUse'),
      agent_folder_holders: [holder(41, 'vim notes.txt'), holder(42, 'sleep 600', true)],
      agent_stop_folder_holders: { signalled: 2, remaining: [{ ...holder(42, 'sleep 600', true), signalled: true, scope: 'scratch' }] },
    });
    const r = new Removal(project, agent);
    await assessRemoval(t.run, r);
    assert.match(textOf(byId(renderRemoval(r, idle), 'removal-processes')), /node \(server\.js\), pid 9/);
    await confirmRemoval(t.run, r);
    let tree = renderRemoval(r, idle);
    const picks = findAll(tree, (n) => n.attrs['data-action'] === 'removal-pick');
    assert.deepEqual(findAll(byId(tree, 'removal-holders'), (n) => n.tag === 'li').map(textOf),
      ['41 vim notes.txt', '42 sleep 600 (left over)']);
    assert.equal(byId(tree, 'removal-stop').attrs['aria-disabled'], 'true');  // none picked yet
    r.picked.add(picks[0].attrs['data-key']);
    await stopHolders(t.run, r);
    assert.deepEqual(t.calls.at(-1), ['agent_stop_folder_holders', { projectId: 'p1', agentId: 'a1', holders: [{ pid: 41, start: 's41' }] }]);
    tree = renderRemoval(r, idle);
    assert.equal(textOf(byId(tree, 'removal-stopped')), 'Stopped 2 processes; 1 process still uses it.');
    assert.deepEqual(findAll(tree, (n) => n.attrs['data-action'] === 'removal-pick').length, 1);
    // the one left says it outlived the stop, and where it works
    assert.deepEqual(findAll(byId(tree, 'removal-holders'), (n) => n.tag === 'li').map(textOf),
      ['42 sleep 600 (left over) (in a leftover copy of the folder) (still running after Stop)']);

    // a scan that cannot complete is said, not shown as an empty list
    const f = removalTools({ agent_close_assessment: assessment(), agent_remove: new Error('folderInUse'),
      agent_folder_holders: new Error('folderScanIncomplete') });
    const r2 = new Removal(project, agent);
    await assessRemoval(f.run, r2);
    await confirmRemoval(f.run, r2);
    assert.match(textOf(byId(renderRemoval(r2, idle), 'removal-holders')), /could not all be found/);
  });

  test('Never offer this again adds the file as a pattern and asks again', async () => {
    const t = removalTools({
      agent_close_assessment: seq(notesOnly, assessment()),
      project_add_promote_ignore: null,
    });
    const r = new Removal(project, agent);
    await assessRemoval(t.run, r);
    r.tick(r.files()[0].key, true);
    assert.equal(await neverOffer(t.run, r, 'notes.txt'), true);
    assert.deepEqual(t.calls.slice(1).map(([n, a]) => [n, a]), [
      ['project_add_promote_ignore', { projectId: 'p1', pattern: 'notes.txt' }],
      ['agent_close_assessment', { projectId: 'p1', agentId: 'a1' }],
    ]);
    assert.deepEqual(r.files(), []);
    assert.deepEqual(r.promoteFiles(), []);  // the tick went with the file
    const refused = removalTools({ agent_close_assessment: notesOnly, project_add_promote_ignore: new Error('project not found') });
    const r2 = new Removal(project, agent);
    await assessRemoval(refused.run, r2);
    assert.equal(await neverOffer(refused.run, r2, 'notes.txt'), false);
    assert.match(textOf(byId(renderRemoval(r2, idle), 'removal-error')), /project not found/);
  });

  test('an agent whose baseline is pending offers Apply baseline and close and Discard', async () => {
    for (const [choice, apply] of [['apply', true], ['discard', false]]) {
      const t = removalTools({ agent_close_assessment: assessment(), agent_resolve_baseline: null });
      const r = new Removal(project, { ...agent, baselinePending: true });
      await assessRemoval(t.run, r);
      const tree = renderRemoval(r, idle);
      assert.equal(byId(tree, 'removal-confirm'), null);
      assert.deepEqual([textOf(byId(tree, 'removal-apply')), textOf(byId(tree, 'removal-discard'))],
        ['Apply baseline and close', 'Discard']);
      assert.equal(await confirmRemoval(t.run, r, choice), 'removed');
      assert.deepEqual(t.calls.at(-1), ['agent_resolve_baseline',
        { projectId: 'p1', agentId: 'a1', apply, promoteFiles: [], assessedNoLoss: true }]);
    }
    // the collision of an applied baseline is said in the dialog
    const t = removalTools({ agent_close_assessment: assessment(),
      agent_resolve_baseline: new Error('promotionIncomplete:{"failed":[".env"],"reasons":{".env":"collision"}}') });
    const r = new Removal(project, { ...agent, baselinePending: true });
    await assessRemoval(t.run, r);
    assert.equal(await confirmRemoval(t.run, r, 'apply'), 'refused');
    assert.match(textOf(byId(renderRemoval(r, idle), 'removal-error')), /\.env \(the project folder's copy changed too/);
  });

  test('a move that would lose work asks in the removal\'s words and sends the answer with the move', async () => {
    const lossy = assessment({ case: 'onlyLocal', hasRemote: true, ahead: true, localFiles: [localFile('notes/todo.md')] });
    const sent = [];
    const answers = [new Error('moveLosesWork'), new Error('childReleaseUnconfirmed'), { id: 'a1', hostId: 'h1' }];
    const t = removalTools({ agent_close_assessment: lossy });
    const move = {
      from: 'this computer',
      to: 'build box',
      send: async (run, consent) => {
        sent.push(consent);
        const answer = answers.shift();
        return run('gui_set_target', { projectId: 'p1', agentId: 'a1', hostId: 'h1', ...consent })
          .then(() => (answer instanceof Error ? { ok: false, error: answer.message } : { ok: true, value: answer }));
      },
    };
    // a pending baseline is the removal's question only
    const r = new Removal(project, { ...agent, baselinePending: true }, move);
    await assessRemoval(t.run, r);
    let tree = renderRemoval(r, idle);
    assert.equal(textOf(byId(tree, 'removal-title')), 'Move agent 1 to build box?');
    assert.match(textOf(byId(tree, 'removal-lines')), /commits that are not pushed.*Only here: 1 file.*clone on this computer is deleted/);
    assert.equal(byId(tree, 'removal-apply'), null);
    assert.equal(textOf(byId(tree, 'removal-confirm')), 'Move and lose it');
    assert.equal(textOf(byId(renderRemoval(r, { waiting: (k) => k === removalKeys.confirm }), 'removal-confirm')), 'Moving…');
    r.tick(findAll(tree, (n) => n.attrs['data-action'] === 'removal-tick')[0].attrs['data-key'], true);

    // new work meanwhile: asked again; a refusal in the move's words
    assert.equal(await confirmRemoval(t.run, r), 'refused');
    assert.match(r.refusal.text, /^Not moved: it wrote new work/);
    assert.equal(t.calls.at(-1)[0], 'agent_close_assessment');
    assert.equal(await confirmRemoval(t.run, r), 'refused');
    assert.equal(r.refusal.text, 'Not moved: something of it may still be running.');
    assert.equal(await confirmRemoval(t.run, r), 'moved');
    assert.deepEqual(sent, Array(3).fill({ promoteFiles: ['notes/todo.md'], lossAccepted: true }));
    assert.ok(nothingWaits(t));
    // the kept file is said, as a removal says it
    assert.equal(textOf(byId(renderRemoval(r, idle), 'removal-done')),
      'Moved.1 file went into the project folder /home/u/app: notes/todo.md.');
  });

  test('a file the project changed too is named as a collision, with no tick, and counts as lost', async () => {
    const collided = { ...localFile('config.json'), kind: 'modified', collision: true };
    const t = removalTools({ agent_close_assessment: assessment({ localFiles: [collided, localFile('notes.txt')] }),
      agent_remove: null });
    const r = new Removal(project, agent);
    await assessRemoval(t.run, r);
    const tree = renderRemoval(r, idle);
    const rows = findAll(byId(tree, 'removal-files'), (n) => n.tag === 'li');
    assert.deepEqual(rows.map((row) => [row.attrs['data-file'], row.attrs['data-collision'],
      findAll(row, (n) => n.tag === 'input').length]), [['config.json', 'true', 0], ['notes.txt', 'false', 1]]);
    assert.match(textOf(rows[0]), /config\.json \(the project folder's copy changed too: it cannot be kept from here, and is lost\)/);
    // a tick cannot be given to it, so nothing ever asks the removal to write over the person's copy
    for (const f of r.files()) r.tick(f.key, true);
    assert.deepEqual(r.promoteFiles(), ['notes.txt']);
    assert.equal(r.noLoss(), false);
    assert.equal(textOf(byId(renderRemoval(r, idle), 'removal-confirm')), 'Remove and lose it');
    await confirmRemoval(t.run, r);
    assert.deepEqual(t.calls.at(-1), ['agent_remove', { projectId: 'p1', agentId: 'a1', promoteFiles: ['notes.txt'], assessedNoLoss: false }]);
  });

  test('the baseline buttons say and send whether they lose work: Apply keeps the files the assessment marks, both the ticked ones', async () => {
    // '.env' marked as a file Apply copies back; '.env.link' a name the
    // baseline globs match that Apply cannot copy (a link), unmarked
    const cases = [
      // [clone-only files, ticked, Apply's assessedNoLoss, Discard's]
      [['.env'], [], true, false],
      [['.env', 'notes.txt'], [], false, false],
      [['.env', 'notes.txt'], ['notes.txt'], true, false],
      [['.env', 'notes.txt'], ['.env', 'notes.txt'], true, true],
      [[], [], true, true],
      [['.env.link'], [], false, false],
      [['.env', '.env.link'], ['.env.link'], true, false],
    ];
    const marked = (file) => ({ ...localFile(file), baseline: file === '.env' });
    const words = { apply: ['Apply baseline and close', 'Apply baseline, close and lose it'], discard: ['Discard', 'Discard and lose it'] };
    for (const [files, ticked, applyNoLoss, discardNoLoss] of cases) {
      for (const [choice, noLoss] of [['apply', applyNoLoss], ['discard', discardNoLoss]]) {
        const what = `${files} ticked ${ticked} ${choice}`;
        const t = removalTools({ agent_close_assessment: assessment({ localFiles: files.map(marked) }), agent_resolve_baseline: null });
        const r = new Removal({ ...project, baselineGlobs: ['config/.env*'] }, { ...agent, baselinePending: true });
        await assessRemoval(t.run, r);
        for (const f of r.files()) if (ticked.includes(f.file)) r.tick(f.key, true);
        const tree = renderRemoval(r, idle);
        const rows = files.length ? findAll(byId(tree, 'removal-files'), (n) => n.tag === 'li') : [];
        assert.deepEqual(rows.filter((row) => /copies it back/.test(textOf(row))).map((row) => row.attrs['data-file']),
          files.filter((f) => f === '.env'), what);
        const button = byId(tree, `removal-${choice}`);
        assert.equal(textOf(button), words[choice][noLoss ? 0 : 1], what);
        assert.equal(button.attrs['data-lossy'], noLoss ? 'false' : 'true', what);
        await confirmRemoval(t.run, r, choice);
        assert.deepEqual(t.calls.at(-1), ['agent_resolve_baseline',
          { projectId: 'p1', agentId: 'a1', apply: choice === 'apply', promoteFiles: ticked, assessedNoLoss: noLoss }], what);
      }
    }
  });

  test('with a baseline pending an ignored file only the clone holds can be ticked, and an unpushed commit makes Apply lose it', async () => {
    const pending = assessment({ case: 'onlyLocal', hasRemote: true, ahead: true,
      localFiles: [{ ...localFile('.env'), kind: 'modified', baseline: true }, localFile('notes/plan.md')] });
    const t = removalTools({ agent_close_assessment: pending, agent_resolve_baseline: null });
    const r = new Removal(project, { ...agent, baselinePending: true });
    await assessRemoval(t.run, r);
    let tree = renderRemoval(r, idle);
    assert.match(textOf(byId(tree, 'removal-lines')), /It has commits that are not pushed\./);
    const rows = findAll(byId(tree, 'removal-files'), (n) => n.tag === 'li');
    assert.deepEqual(rows.map((row) => [row.attrs['data-file'], findAll(row, (n) => n.attrs['data-action'] === 'removal-tick').length]),
      [['.env', 1], ['notes/plan.md', 1]]);
    assert.match(textOf(rows[0]), /\.env \(Apply baseline and close copies it back\)/);
    r.tick(r.files()[1].key, true);
    tree = renderRemoval(r, idle);
    // the commit is still lost with the clone, ticks or not
    assert.equal(textOf(byId(tree, 'removal-apply')), 'Apply baseline, close and lose it');
    assert.equal(byId(tree, 'removal-apply').attrs.class, 'lossy');
    assert.equal(textOf(byId(tree, 'removal-discard')), 'Discard and lose it');
    assert.equal(await confirmRemoval(t.run, r, 'apply'), 'kept');
    assert.deepEqual(t.calls.at(-1), ['agent_resolve_baseline',
      { projectId: 'p1', agentId: 'a1', apply: true, promoteFiles: ['notes/plan.md'], assessedNoLoss: false }]);
    assert.equal(textOf(byId(renderRemoval(r, idle), 'removal-done')),
      'Removed.1 file went into the project folder /home/u/app: notes/plan.md.');
  });

  test('each process it would end is named by its program and what it runs for', () => {
    const rules = 'You are working in a clone. Never push --force. Follow these rules: …';
    const cases = [
      [`claude --permission-mode auto --append-system-prompt ${rules} -p --input-format stream-json`,
        { program: 'claude', runs: 'the agent\'s session' }],
      [`node /usr/lib/node_modules/@anthropic-ai/claude-code/cli.js --append-system-prompt ${rules}`,
        { program: 'node', runs: 'the agent\'s session' }],
      ['/home/u/.local/bin/codex exec --json', { program: 'codex', runs: 'the agent\'s session' }],
      ['npm run dev -- --port 3000', { program: 'npm', runs: 'run dev' }],
      ['/usr/bin/python3 /srv/app/manage.py runserver 0.0.0.0:8000 extra', { program: 'python3', runs: 'manage.py runserver 0.0.0.0:8000' }],
      ['sleep 600', { program: 'sleep', runs: '600' }],
      ['', { program: '(program unknown)', runs: '' }],
    ];
    for (const [command, words] of cases) assert.deepEqual(processWords(command), words, command);
    const r = new Removal(project, agent);
    r.setAssessed(assessment({ processes: [{ pid: 7, start: 's', command: cases[0][0] }, { pid: 8, start: 's', command: 'make' }] }));
    const shown = findAll(byId(renderRemoval(r, idle), 'removal-processes'), (n) => n.tag === 'li').map(textOf);
    assert.deepEqual(shown, ['claude (the agent\'s session), pid 7', 'make, pid 8']);
  });

  test('while a call is out the dialog shows it waits and offers nothing else', () => {
    const r = new Removal(project, agent);
    r.setAssessed(notesOnly);
    const tree = renderRemoval(r, { waiting: (k) => k === removalKeys.confirm });
    assert.equal(textOf(byId(tree, 'removal-confirm')), 'Removing…');
    assert.equal(byId(tree, 'removal-confirm').attrs['aria-busy'], 'true');
    for (const id of ['removal-confirm', 'removal-cancel', 'removal-ignore-0']) assert.equal(byId(tree, id).attrs['aria-disabled'], 'true', id);
    assert.equal(byId(tree, 'removal-file-0').attrs.disabled, true);
    // before the assessment answered, Remove is not offered
    assert.equal(byId(renderRemoval(new Removal(project, agent), idle), 'removal-confirm').attrs['aria-disabled'], 'true');
  });
});

describe('what the side list and the Disk part show', () => {
  const view = (fields = {}) => ({ statuses: new Map(), openAgent: null, waiting: () => false, error: () => null, ...fields });

  test('projects and agents offer their upkeep; a missing project lists no agents and offers Locate', () => {
    const projects = projectsOf({
      projects: [
        { id: 'p1', name: 'app', path: '/a', available: true, agents: [{ id: 'a1', label: 'agent 1' }] },
        { id: 'p2', name: 'gone', path: '/g', available: false, agents: [{ id: 'a2', label: 'agent 2' }] },
      ],
    });
    const tree = renderProjects(projects, view({
      waiting: (k) => k === upkeepKey('agent-remove', 'a1'),
      error: (k) => ({ 'project-rename-p1': 'Can\'t rename the project: the name is empty.', 'agent-rename-a1': 'label is empty' })[k] ?? null,
      syncReport: (id) => (id === 'p1' ? 'The project has no origin to sync with.' : null),
    }));
    const actions = findAll(tree, (n) => n.tag === 'button' && n.attrs.class === 'row-action')
      .map((b) => [b.attrs.id, textOf(b), b.attrs['aria-disabled'] === 'true', b.attrs.disabled === true]);
    // the first project moves only down, the last only up; a lone agent does
    // not move; a missing project is found before it is located
    assert.deepEqual(actions, [
      ['project-rename-p1', 'Rename', false, false], ['project-sync-p1', 'Sync', false, false],
      ['project-merge-p1', 'Merge…', false, false], ['project-up-p1', '↑', false, true],
      ['project-down-p1', '↓', false, false], ['project-remove-p1', 'Remove', false, false],
      ['agent-important-a1', '☆', false, false], ['agent-up-a1', '↑', false, true], ['agent-down-a1', '↓', false, true],
      ['agent-rename-a1', '✎', false, false], ['agent-remove-a1', '✕', true, false],
      ['project-find-p2', 'Find', false, false], ['project-locate-p2', 'Locate', false, false],
      ['project-up-p2', '↑', false, false], ['project-down-p2', '↓', false, true], ['project-remove-p2', 'Remove', false, false],
    ]);
    assert.equal(byId(tree, 'agent-important-a1').attrs['aria-pressed'], 'false');
    assert.equal(byId(tree, 'agent-a2'), null);
    assert.equal(byId(tree, 'add-agent-p2'), null);
    assert.ok(byId(tree, 'add-agent-p1'));
    assert.equal(textOf(byId(tree, 'project-missing-p2')), 'Its folder is missing: /g');
    assert.equal(textOf(byId(tree, 'sync-report-p1')), 'The project has no origin to sync with.');
    assert.match(textOf(byId(tree, 'project-error-p1')), /the name is empty/);
    assert.equal(textOf(byId(tree, 'agent-error-a1')), 'label is empty');
    assert.equal(projectsOf({ projects: [{ id: 'p', agents: [] }] })[0].available, true);
  });

  test('the records\' flags are kept, preserved agents are never listed, and a project lists the files it never offers', () => {
    const projects = projectsOf({
      projects: [{
        id: 'p1', name: 'app', path: '/a', promoteIgnoreGlobs: ['notes.txt', '', 7, '.env.local'],
        agents: [
          { id: 'a1', label: 'agent 1', hostId: 'h1', important: true, baselinePending: true, targetLocked: true, preserved: false },
          { id: 'old', label: 'old clone', preserved: true },
          { id: 'a2', label: 'agent 2', hostId: null },
        ],
      }],
    });
    const [a1, a2] = projects[0].agents;
    assert.deepEqual(projects[0].agents.map((a) => a.id), ['a1', 'a2']);
    assert.deepEqual([a1.hostId, a1.important, a1.baselinePending, a1.targetLocked], ['h1', true, true, true]);
    assert.deepEqual([a2.hostId, a2.important, a2.baselinePending, a2.targetLocked], [null, false, false, false]);
    assert.equal(withAgent(projects, 'p1', { id: 'old', label: 'x', preserved: true }), projects);
    assert.deepEqual(projects[0].promoteIgnoreGlobs, ['notes.txt', '.env.local']);

    const tree = renderProjects(projects, view({ waiting: (k) => k === upkeepKey('project-unignore', 'p1') }));
    const list = byId(tree, 'ignored-p1');
    assert.match(textOf(list), /Never offered when removing: 2/);
    assert.deepEqual(findAll(list, (n) => n.attrs['data-action'] === 'project-unignore')
      .map((b) => [b.attrs['data-pattern'], b.attrs['data-project'], b.attrs['aria-disabled']]),
    [['notes.txt', 'p1', 'true'], ['.env.local', 'p1', 'true']]);
    assert.equal(byId(renderProjects(projectsOf({ projects: [{ id: 'p', agents: [] }] }), view()), 'ignored-p'), null);
  });

  test('the Disk part lists each agent\'s bytes and the orphan clones with Remove', () => {
    const projects = projectsOf({ projects: [{ id: 'p1', name: 'app', path: '/a', agents: [{ id: 'a1', label: 'agent 1' }] }] });
    const s = new DiskState();
    assert.equal(textOf(renderDisk(s, projects, view())), 'AgentsLoading…Orphan clones');
    assert.equal(s.setUsage({}), false);
    assert.ok(s.setUsage([{ agentId: 'a1', divergedBytes: 2048, cacheBytes: 3 * 1024 * 1024, computedAt: 1 },
      { agentId: 'gone', divergedBytes: 0, cacheBytes: 0, computedAt: 1 }, { nope: 1 }]));
    assert.ok(s.setOrphans([{ path: '/h/.vantory/projects/p9/a9', name: 'a9' }, { path: '' }]));
    const tree = renderDisk(s, projects, view({ error: (k) => (k === 'disk-orphan-remove' ? 'failed to remove orphan clone' : null) }));
    assert.equal(textOf(byId(tree, 'disk-a1')), 'agent 1 · app2 KiB of its own · 3 MiB in cachesReclaim caches');
    assert.equal(byId(tree, 'disk-reclaim-a1').attrs['aria-label'], 'Reclaim about 3 MiB of agent 1 · app\'s caches');
    // nothing in its caches: nothing to reclaim
    assert.equal(textOf(byId(tree, 'disk-gone')), 'gone0 B of its own · 0 B in caches');
    const remove = findAll(tree, (n) => n.attrs['data-action'] === 'orphan-remove');
    assert.deepEqual(remove.map((b) => b.attrs['data-path']), ['/h/.vantory/projects/p9/a9']);
    assert.equal(textOf(byId(tree, 'disk-error')), 'failed to remove orphan clone');
    s.removed('/h/.vantory/projects/p9/a9');
    s.setUsage([]);
    const empty = renderDisk(s, projects, view());
    assert.ok(byId(empty, 'orphans-empty'));
    assert.ok(byId(empty, 'disk-usage-empty'));
  });
});

describe('find, merge and reclaim', () => {
  const projects = projectsOf({
    projects: [
      { id: 'p1', name: 'app', path: '/home/u/app', agents: [{ id: 'a1', label: 'agent 1' }, { id: 'a2', label: 'agent 2' }] },
      { id: 'p2', name: 'site', path: '/home/u/site', agents: [] },
      { id: 'p3', name: 'docs', path: '/home/u/docs', agents: [] },
    ],
  });
  const [app] = projects;

  test('Find answers the project at its new place, or says none was found next to the old one', async () => {
    const moved = { id: 'p1', name: 'app2', path: '/home/u/app2', available: true, agents: [] };
    const found = fakeTools({ project_heal: moved });
    assert.deepEqual(await findProject(found.tools, app), { record: moved });
    assert.deepEqual(found.calls, [['project_heal', { projectId: 'p1' }]]);
    assert.equal(found.asked.length, 0);

    const none = fakeTools({ project_heal: null });
    assert.deepEqual(await findProject(none.tools, app),
      { text: 'No moved folder of app was found in /home/u. Locate it by its path.' });
    assert.equal(none.error(), null);

    // a refusal stays where the user clicked
    const refused = fakeTools({ project_heal: new Error('project not found') });
    assert.deepEqual(await findProject(refused.tools, app), {});
    assert.equal(refused.error(), 'project not found');
  });

  test('Merge asks into which of the other projects, then merges; its refusals in words', async () => {
    const target = { id: 'p3', name: 'docs', path: '/home/u/docs', agents: [{ id: 'a1' }, { id: 'a2' }] };
    // the pick of the dialog: the first choice unless the user picks another
    const withPick = (f, choice) => ({ ...f.tools, ask: async (q) => ((await f.tools.ask(q)) ? { value: '', choice } : null) });
    const merged = fakeTools({ project_merge_into: target }, [true]);
    assert.deepEqual(await mergeProject(withPick(merged, 'p3'), app, projects), { record: target, targetId: 'p3' });
    assert.deepEqual(merged.calls, [['project_merge_into', { sourceProjectId: 'p1', targetProjectId: 'p3' }]]);
    const question = merged.asked[0];
    assert.equal(question.title, 'Merge app into…');
    assert.deepEqual(question.choices, [{ value: 'p2', text: 'site' }, { value: 'p3', text: 'docs' }]);
    assert.match(question.lines.join(' '), /Its 2 agents move into the project picked/);
    // the dialog's body holds the pick, its first choice selected
    const pick = findAll(renderQuestion(question), (n) => n.attrs.id === 'ask-choice')[0];
    assert.deepEqual(pick.children.map((o) => [o.attrs.value, o.attrs.selected, textOf(o)]),
      [['p2', true, 'site'], ['p3', false, 'docs']]);

    const declined = fakeTools({}, [false]);
    assert.equal(await mergeProject(withPick(declined, 'p2'), app, projects), null);
    assert.deepEqual(declined.calls, []);
    // alone, there is nothing to merge into and nothing is asked
    const alone = fakeTools({}, [true]);
    assert.equal(await mergeProject(withPick(alone, 'p2'), app, [app]), null);
    assert.equal(alone.asked.length, 0);

    const refusals = [
      ['cleanupInProgress', 'A clean-up of one of the two projects is under way: merge once it has finished.'],
      ['projectMergeIdCollision:a1', 'Both projects hold the agent a1: not merged.'],
      ['a project cannot be merged into itself', 'A project cannot be merged into itself.'],
      ['project not found', 'project not found'],
    ];
    for (const [error, words] of refusals) {
      const f = fakeTools({ project_merge_into: new Error(error) }, [true]);
      assert.deepEqual(await mergeProject(withPick(f, 'p2'), app, projects), { refusal: words }, error);
    }
  });

  test('Reclaim caches answers what it freed, by its estimate', async () => {
    const cases = [
      [{ dirs: ['/c/a1/node_modules/.cache', '/c/a1/target'], estBytes: 5 * 1024 * 1024 }, 'Reclaimed about 5 MiB in 2 cache folders.'],
      [{ dirs: ['/c/a1/target'], estBytes: 1536 }, 'Reclaimed about 1.5 KiB in 1 cache folder.'],
      [{ dirs: [], estBytes: 0 }, 'No caches to reclaim.'],
    ];
    for (const [report, text] of cases) {
      const f = fakeTools({ agent_reclaim_caches: report });
      assert.equal(await reclaimCaches(f.tools, 'a1'), text);
      assert.deepEqual(f.calls, [['agent_reclaim_caches', { agentId: 'a1' }]]);
    }
    const open = 'This agent\'s terminal is open, so its caches are protected.';
    const refused = fakeTools({ agent_reclaim_caches: new Error(open) });
    assert.equal(await reclaimCaches(refused.tools, 'a1'), null);
    assert.equal(refused.error(), open);

    // the row shows the line it left, or the refusal, and waits while it runs
    const s = new DiskState();
    s.setUsage([{ agentId: 'a1', divergedBytes: 0, cacheBytes: 4096, computedAt: 1 }]);
    s.reclaimed.set('a1', 'Reclaimed about 4 KiB in 1 cache folder.');
    const view = (key, error) => ({ waiting: (k) => k === key, error: (k) => (k === reclaimKey('a1') ? error : null) });
    const tree = renderDisk(s, projects, view(reclaimKey('a1'), open));
    assert.equal(textOf(byId(tree, 'disk-reclaimed-a1')), 'Reclaimed about 4 KiB in 1 cache folder.');
    assert.equal(textOf(byId(tree, 'disk-reclaim-error-a1')), open);
    assert.equal(textOf(byId(tree, 'disk-reclaim-a1')), 'Reclaiming…');
    assert.equal(byId(tree, 'disk-reclaim-a1').attrs['aria-disabled'], 'true');
  });
});
