// The window's memory: what a load gives, the changes gathered into one
// patch and sent in order, and the terminal agents' words from a state poll.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { applyFrame, countedTexts, createConversation, userTexts } from '../conversation.js';
import {
  PendingPatch, UiState, draftWasSent, heldWent, patchDelayMs, rememberedOf, sessionName, statePollFrom, statePollMs, terminalWords, timesSent,
  wantsAck,
} from '../ui_state.js';

// Timers the test fires by hand.
function handTimers() {
  const due = new Map();
  let n = 0;
  return {
    due,
    set: (fn, ms) => { due.set(++n, { fn, ms }); return n; },
    clear: (t) => due.delete(t),
    fire() {
      const all = [...due.values()];
      due.clear();
      for (const t of all) t.fn();
    },
  };
}

// Message ids n1, n2, … in turn.
function countedIds() {
  let n = 0;
  return () => `n${++n}`;
}

// A run that records each call and answers from `answers` (name -> value).
function recorder(answers = {}) {
  const calls = [];
  const run = async (key, name, args) => {
    calls.push({ key, name, args });
    return { ok: true, value: answers[name] ?? null };
  };
  return { calls, run };
}

// ui-state.json as the store keeps it (file.cpp's apply_patch): a draft set
// without a tie or a count loses them and ends a hold, its text typed apart
// going with it.
function storedFile(initial = {}) {
  const file = { composerDrafts: {}, draftSends: {}, draftsSeen: {}, typedDrafts: {}, ...structuredClone(initial) };
  const run = async (key, name, args) => {
    if (name === 'ui_state_load') return { ok: true, value: structuredClone(file) };
    const { composerDrafts = {}, draftSends = {}, draftsSeen = {}, typedDrafts = {} } = args.patch;
    for (const [id, text] of Object.entries(composerDrafts)) {
      if (!(id in typedDrafts)) delete file.typedDrafts[id];
      if (!(id in draftSends) || text === null) delete file.draftSends[id];
      if (!(id in draftsSeen) || text === null) delete file.draftsSeen[id];
      else file.draftsSeen[id] = draftsSeen[id];
      if (text === null) delete file.composerDrafts[id];
      else file.composerDrafts[id] = text;
    }
    for (const [id, text] of Object.entries(typedDrafts)) {
      if (text === null) delete file.typedDrafts[id];
      else file.typedDrafts[id] = text;
    }
    for (const [id, m] of Object.entries(draftSends)) if (id in file.composerDrafts) file.draftSends[id] = m;
    return { ok: true, value: null };
  };
  return { file, run };
}

// The history frames of one agent: the person's messages read whole, a
// window that left the earlier ones out, a session whose transcript was not
// there, a new agent's empty conversation.
const userRecord = (text) => ({ type: 'user', message: { role: 'user', content: text } });
const histories = {
  whole: (...texts) => ({ type: 'hydrated', sessionId: 's1', records: texts.map(userRecord) }),
  windowed: (...texts) => ({ type: 'hydrated', sessionId: 's1', records: texts.map(userRecord), windowStart: 4096 }),
  aside: () => ({ type: 'hydrated', sessionId: 's1', records: [] }),
  fresh: () => ({ type: 'hydrated', records: [] }),
};

// One run of the page with agent a1 open: its conversation, its composer,
// and the settle each history frame makes (composer_view's settleHeldDraft).
async function pageRun(run) {
  const conv = createConversation('a1');
  const ui = new UiState(run, handTimers(), countedIds(), () => countedTexts(conv));
  await ui.load();
  const composer = { value: ui.switchComposer('a1', '') };
  return {
    ui,
    composer,
    history(frame) {
      applyFrame(conv, frame);
      composer.value = ui.settleHeld('a1', userTexts(conv), composer.value, conv.wholeHistory);
    },
    type(text) {
      composer.value = text;
      ui.typed('a1', text);
    },
  };
}

describe('a draft\'s count of its sends', () => {
  test('is taken only against the whole history read, and again when another history is read', async () => {
    const { whole, windowed, aside, fresh } = histories;
    for (const [what, before, after, want] of [
      ['typed before any history came', [], [], undefined],
      ['the transcripts set aside', [aside()], [], undefined],
      ['a window without the earlier messages', [windowed('continue')], [], undefined],
      ['a new agent, nothing said yet', [fresh()], [], 0],
      ['the whole history', [whole('continue')], [], 1],
      ['typed before the history came', [], [whole('continue')], 1],
      ['another history read after it (a provider switched back)', [whole('else')], [whole('continue')], 1],
      ['its transcript gone at a later read', [whole('continue')], [aside()], undefined],
    ]) {
      const { file, run } = storedFile();
      const p = await pageRun(run);
      for (const frame of before) p.history(frame);
      p.type('continue');
      for (const frame of after) p.history(frame);
      await p.ui.flush();
      assert.equal(file.composerDrafts.a1, 'continue', what);
      assert.equal(file.draftsSeen.a1, want, what);
    }
  });

  test('words sent once before, typed while the transcripts were aside: the next start with them back keeps them', async () => {
    const { file, run } = storedFile();
    const aside = await pageRun(run);
    aside.history(histories.aside());
    aside.type('continue');
    await aside.ui.flush();
    const back = await pageRun(run);
    assert.equal(back.composer.value, 'continue');
    back.history(histories.whole('continue'));
    await back.ui.flush();
    assert.equal(back.composer.value, 'continue');
    assert.equal(file.composerDrafts.a1, 'continue');
  });
});

describe('a held draft and what is typed meanwhile', () => {
  // the draft of a send whose outcome the last run never read
  const held = { composerDrafts: { a1: 'continue' }, draftSends: { a1: 'm1' }, draftsSeen: { a1: 1 } };

  test('a key typed, a quit before the history came, a start with it unreadable: still held, then settled', async () => {
    for (const [what, history, want] of [
      ['the send proved', histories.whole('continue', 'continue'), 'and one more, then'],
      ['the send not proved', histories.whole('continue'), 'continue\n\nand one more, then'],
    ]) {
      const { file, run } = storedFile(held);
      const first = await pageRun(run);
      assert.equal(first.composer.value, '', what);
      first.type('and one more');
      await first.ui.flush();
      assert.deepEqual(file, { ...held, typedDrafts: { a1: 'and one more' } }, `${what}: the held draft stays tied`);

      // the history unreadable (a failed hydrate settles nothing)
      const second = await pageRun(run);
      assert.equal(second.composer.value, 'and one more', what);
      second.type('and one more, then');
      await second.ui.flush();
      assert.deepEqual(file, { ...held, typedDrafts: { a1: 'and one more, then' } }, what);

      const third = await pageRun(run);
      third.history(history);
      await third.ui.flush();
      assert.equal(third.composer.value, want, what);
      assert.deepEqual([file.composerDrafts.a1, file.draftSends, file.typedDrafts], [want, {}, {}], what);
    }
  });
});

describe('the remembered state', () => {
  test('a load gives the open agent and the drafts; empty or mistyped entries are none', () => {
    const r = rememberedOf({ schemaVersion: 1, activeAgentId: 'a2', composerDrafts: { a1: 'half a line', a3: '', a4: 7 } });
    assert.equal(r.activeAgentId, 'a2');
    assert.deepEqual([...r.drafts], [['a1', 'half a line']]);
    for (const answer of [null, 'x', {}, { activeAgentId: '' }, { activeAgentId: null, composerDrafts: [] }]) {
      const none = rememberedOf(answer);
      assert.equal(none.activeAgentId, null);
      assert.equal(none.drafts.size, 0);
    }
  });

  test('changes make one patch: the last open agent, each agent\'s last text, an emptied draft as null', () => {
    const p = new PendingPatch();
    assert.equal(p.take(), null);
    p.opened('a1');
    p.typed('a1', 'h');
    p.typed('a1', 'hello');
    p.typed('a2', '');
    p.opened(null);
    p.opened('a3');
    assert.deepEqual(p.take(), { activeAgentId: 'a3', composerDrafts: { a1: 'hello', a2: null } });
    assert.equal(p.take(), null, 'taken once');
    p.opened(null);
    assert.deepEqual(p.take(), { activeAgentId: null });
  });

  test('typing is sent once after the pause, in one patch; patches go out one at a time in order', async () => {
    const timers = handTimers();
    let release;
    const calls = [];
    const run = (key, name, args) => {
      calls.push({ name, args });
      if (name !== 'ui_state_patch' || calls.length > 1) return Promise.resolve({ ok: true, value: null });
      return new Promise((resolve) => { release = () => resolve({ ok: true, value: null }); });
    };
    const ui = new UiState(run, timers, countedIds());
    ui.opened('a1');
    ui.typed('a1', 'fi');
    ui.typed('a1', 'first');
    assert.equal(calls.length, 0, 'nothing before the pause');
    assert.equal(timers.due.size, 1);
    assert.equal([...timers.due.values()][0].ms, patchDelayMs);
    timers.fire();
    // what is typed is tied to no message: only a send's text is
    assert.deepEqual(calls.map((c) => c.args.patch), [{ activeAgentId: 'a1', composerDrafts: { a1: 'first' } }]);

    // the next change waits for the patch out
    ui.typed('a1', 'second');
    const flushed = ui.flush();
    await Promise.resolve();
    assert.equal(calls.length, 1);
    release();
    await flushed;
    assert.deepEqual(calls.map((c) => c.args.patch).at(-1), { composerDrafts: { a1: 'second' } });
    assert.equal(ui.draft('a1'), 'second');
  });

  test('a send stores its whole text as the draft tied to its message behind the patch still out; the composer has none', async () => {
    const timers = handTimers();
    let release;
    const calls = [];
    const run = (key, name, args) => {
      calls.push({ name, args });
      if (calls.length > 1) return Promise.resolve({ ok: true, value: null });
      return new Promise((resolve) => { release = () => resolve({ ok: true, value: null }); });
    };
    const ui = new UiState(run, timers, countedIds());
    ui.typed('a1', 'third mess');
    timers.fire();
    ui.typed('a1', 'third message');
    let stored = false;
    const id = ui.messageIdFor('a1');
    assert.equal(id, 'n1');
    // the conversation shows the person's 'third message' once already
    const sending = ui.sent('a1', 'third message', id, ['first', 'third message']).then(() => { stored = true; });
    assert.equal(ui.draft('a1'), '', 'the composer is empty after the send');
    await Promise.resolve();
    assert.equal(calls.length, 1, 'behind the typing patch still out');
    assert.equal(stored, false);
    release();
    await sending;
    assert.deepEqual(calls.map((c) => c.args.patch), [
      { composerDrafts: { a1: 'third mess' } },
      { composerDrafts: { a1: 'third message' }, draftSends: { a1: 'n1' }, draftsSeen: { a1: 1 } },
    ]);
    assert.equal(ui.messageIdFor('a1'), 'n2', 'the next text goes as another message');
    assert.equal(timers.due.size, 0, 'nothing is left to go after the pause');
    await ui.flush();
    assert.equal(calls.length, 2);
  });

  test('once the engine took the message its draft goes, unless something was typed since', async () => {
    for (const [what, typedSince, want] of [
      ['nothing typed', null, { composerDrafts: { a1: null } }],
      ['typed during the send', 'next one', { composerDrafts: { a1: 'next one' } }],
    ]) {
      const timers = handTimers();
      const { calls, run } = recorder();
      const ui = new UiState(run, timers, countedIds());
      await ui.sent('a1', 'sent text', ui.messageIdFor('a1'));
      if (typedSince) ui.typed('a1', typedSince);
      ui.delivered('a1');
      await ui.flush();
      assert.deepEqual(calls.map((c) => c.args.patch).slice(1), [want], what);
      assert.equal(ui.draft('a1'), typedSince ?? '', what);
    }
  });

  test('"continue" sent and answered, typed again and not sent, a quit and a start: the composer holds it', async () => {
    // the store's merge of the page's patches, as ui-state.json keeps them
    const file = { composerDrafts: {}, draftSends: {}, draftsSeen: {} };
    const run = async (key, name, args) => {
      if (name === 'ui_state_load') return { ok: true, value: structuredClone(file) };
      const p = args.patch;
      for (const [id, text] of Object.entries(p.composerDrafts ?? {})) {
        if (text === null) delete file.composerDrafts[id];
        else file.composerDrafts[id] = text;
        if (text !== null && id in (p.draftsSeen ?? {})) file.draftsSeen[id] = p.draftsSeen[id];
        else delete file.draftsSeen[id];
        if (!(id in (p.draftSends ?? {}))) delete file.draftSends[id];
      }
      for (const [id, m] of Object.entries(p.draftSends ?? {})) file.draftSends[id] = m;
      return { ok: true, value: null };
    };
    // the conversation shows the person's messages
    const history = [];
    const first = new UiState(run, handTimers(), countedIds(), () => history);
    await first.load();
    first.typed('a1', 'continue');
    await first.sent('a1', 'continue', first.messageIdFor('a1'), []);
    history.push('continue');
    first.delivered('a1');
    first.typed('a1', 'continue');
    await first.flush();
    assert.deepEqual(file, { composerDrafts: { a1: 'continue' }, draftSends: {}, draftsSeen: { a1: 1 } });

    const second = new UiState(run, handTimers(), countedIds(), () => history);
    await second.load();
    assert.equal(second.switchComposer('a1', ''), 'continue', 'shown at once: a typed draft is held back for nothing');
    // the history read says nothing against it
    assert.equal(second.settleHeld('a1', ['continue'], 'continue'), 'continue');
    await second.flush();
    assert.equal(file.composerDrafts.a1, 'continue');
  });

  test('a draft whose send was never stored (the program killed first) goes once the history shows it sent', async () => {
    for (const [what, seen, history, shown, want] of [
      ['sent', 0, ['sent while locked'], 'sent while locked', ''],
      ['the history shows no more of it', 1, ['sent while locked'], 'sent while locked', 'sent while locked'],
      ['no count', undefined, ['sent while locked'], 'sent while locked', 'sent while locked'],
      ['the composer changed meanwhile', 0, ['sent while locked'], 'sent while locked, and', 'sent while locked, and'],
    ]) {
      const { calls, run } = recorder({ ui_state_load: {
        composerDrafts: { a1: 'sent while locked' }, draftsSeen: seen === undefined ? {} : { a1: seen },
      } });
      const ui = new UiState(run, handTimers(), countedIds());
      await ui.load();
      assert.equal(ui.switchComposer('a1', ''), 'sent while locked', what);
      assert.equal(ui.settleHeld('a1', history, shown), want, what);
      await ui.flush();
      if (want === '') assert.deepEqual(calls.at(-1).args.patch, { composerDrafts: { a1: null } }, what);
      else assert.equal(calls.length, 1, `${what}: nothing written`);
    }
  });

  test('a send\'s draft found at load is held until a history is read, and goes only when the history proves the send', async () => {
    const timers = handTimers();
    const { calls, run } = recorder({ ui_state_load: {
      composerDrafts: {
        went: 'hello', again: 'continue', twice: 'continue', old: 'legacy', lost: 'not taken', files: 'see this',
        task: 'mine', unread: 'pending', plain: 'typed',
      },
      draftSends: { went: 'm1', again: 'm2', twice: 'm3', old: 'm4', lost: 'm5', files: 'm6', task: 'm7', unread: 'm8' },
      // an older build's tie has no count
      draftsSeen: { went: 0, again: 1, twice: 1, lost: 0, files: 0, task: 0, unread: 0 },
    } });
    const ui = new UiState(run, timers, countedIds());
    await ui.load();
    // held: the composer shows none of them until the history is read
    assert.deepEqual(['went', 'again', 'unread', 'plain'].map((a) => ui.draft(a)), ['', '', '', 'typed']);
    assert.equal(ui.switchComposer('went', ''), '');
    assert.equal(ui.switchComposer('lost', ''), '', 'leaving a held agent saves nothing over its draft');
    const rows = [
      ['went', ['hello'], ''],
      ['again', ['continue'], 'continue', 'the same words as the message before: the send is not proved'],
      ['twice', ['continue', 'continue'], ''],
      ['old', ['legacy'], 'legacy', 'no count: nothing proves the send'],
      ['lost', ['an older message'], 'not taken'],
      ['files', ['see this\n\nAttached file: /up/a.png'], ''],
    ];
    for (const [agent, history, want, why] of rows) assert.equal(ui.settleHeld(agent, history), want, why ?? agent);
    // a task's text put in the composer meanwhile is stored apart from the
    // held draft, which stays tied, and comes after it once the history is read
    ui.typed('task', 'the task');
    assert.equal(ui.draft('task'), 'the task');
    await ui.flush();
    assert.equal('task' in calls.at(-1).args.patch.composerDrafts, false, 'the held draft is not written over');
    assert.deepEqual(calls.at(-1).args.patch.typedDrafts, { task: 'the task' });
    assert.equal(ui.settleHeld('task', ['older'], 'the task'), 'mine\n\nthe task');
    await ui.flush();
    assert.deepEqual(calls.slice(1).map((c) => c.args.patch).at(-1),
      { composerDrafts: { task: 'mine\n\nthe task' }, draftsSeen: { task: 0 } });
    assert.deepEqual(calls[1].args.patch,
      { composerDrafts: { went: null, again: 'continue', twice: null, old: 'legacy', lost: 'not taken', files: null },
        draftsSeen: { again: 1, old: 1, lost: 0 }, typedDrafts: { task: 'the task' } },
      'what is kept is a draft tied to nothing, with the history\'s count');
    // no history read: held, and its stored text untouched
    assert.equal(ui.draft('unread'), '');
    assert.equal(calls.some((c) => c.args.patch && 'unread' in (c.args.patch.composerDrafts ?? {})), false);
    assert.equal(ui.settleHeld('unread', ['pending']), '', 'the history that comes at last proves it');
    assert.equal(draftWasSent('hello', 'hello there'), false);
    assert.equal(timesSent('go', ['go', 'stop', 'go\n\nAttached file: /a']), 2);
    assert.equal(heldWent({ text: 'go', seen: null }, ['go', 'go']), false);
  });

  test('agents clicked in quick turn: each text stays its agent\'s draft and the last click opens', async () => {
    const timers = handTimers();
    const { run } = recorder({ ui_state_load: { composerDrafts: { B: 'bee', C: 'sea' } } });
    const ui = new UiState(run, timers);
    await ui.load();
    const composer = { value: '' };
    let closing = null;  // the close of the open agent, awaited as closeAgent() is
    let open = null;
    const shown = [];
    // the steps of agent_open.js's open, the close held until released
    const openAgent = async (id) => {
      const turn = ui.click();
      if (open) {
        open = null;
        await new Promise((resolve) => { closing = resolve; });
      }
      if (!ui.latest(turn)) return;
      open = id;
      composer.value = ui.switchComposer(id, composer.value);
      shown.push(id);
    };
    await openAgent('A');
    composer.value = 'typed in A';
    const toB = openAgent('B');
    const toC = openAgent('C');
    await toC;
    closing();
    await toB;
    assert.deepEqual(shown, ['A', 'C']);
    assert.equal(open, 'C');
    assert.equal(composer.value, 'sea');
    assert.equal(ui.draft('A'), 'typed in A');
    assert.equal(ui.draft('B'), 'bee');
    composer.value = 'sea, more';
    const toA = openAgent('A');
    closing();
    await toA;
    assert.equal(ui.draft('C'), 'sea, more');
  });

  test('a text equal to the kept draft sends nothing; the loaded drafts are what the composer gets', async () => {
    const timers = handTimers();
    const { calls, run } = recorder({ ui_state_load: { activeAgentId: 'a1', composerDrafts: { a1: 'kept' } } });
    const ui = new UiState(run, timers);
    const loaded = await ui.load();
    assert.equal(loaded.activeAgentId, 'a1');
    assert.equal(ui.draft('a1'), 'kept');
    assert.equal(ui.draft('a9'), '');
    ui.typed('a1', 'kept');
    ui.typed('a9', '');
    assert.equal(timers.due.size, 0);
    await ui.flush();
    assert.deepEqual(calls.map((c) => c.name), ['ui_state_load']);
  });
});

describe('terminal agents\' states', () => {
  const projects = [
    { id: 'p1', agents: [
      { id: 't1', uiMode: 'terminal' }, { id: 't2', uiMode: 'terminal' }, { id: 't3', uiMode: 'terminal' },
      { id: 't4', uiMode: 'terminal' }, { id: 't5', uiMode: 'terminal' }, { id: 'g1', uiMode: 'gui' },
    ] },
  ];
  const row = (agent, state) => ({ name: sessionName('p1', agent), state, bgRunning: false, activityEpoch: 1, attached: false, monitor: false, claudeSessionId: null });

  test('each terminal agent whose session is listed gets its word; a conversation agent none', () => {
    const rows = [row('t1', 'busy'), row('t2', 'done'), row('t3', 'attention'), row('t4', ''), row('g1', 'done'),
      { name: 'vantory-p9-x', state: 'busy' }, 'not a row'];
    const words = terminalWords(projects, rows, (a) => a.uiMode === 'terminal');
    assert.deepEqual([...words], [['t1', 'busy'], ['t2', 'finished'], ['t3', 'attention'], ['t4', 'idle']]);
    assert.deepEqual(['busy', 'finished', 'attention', 'idle'].map(wantsAck), [false, true, true, false]);
    assert.equal(terminalWords(projects, null, () => true).size, 0);
  });

  test('the poll\'s interval', () => {
    assert.equal(statePollFrom(''), statePollMs);
    assert.equal(statePollFrom('?state-poll-ms=250'), 250);
    for (const bad of ['?state-poll-ms=0', '?state-poll-ms=-5', '?state-poll-ms=1.5', '?state-poll-ms=60001']) {
      assert.equal(statePollFrom(bad), statePollMs, bad);
    }
  });
});
