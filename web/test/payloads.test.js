import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { Calls, singleFlight } from '../calls.js';
import {
  agentAddArgs, agentAddRemoteArgs, agentKindName, allowResponse, commandName, controlResponseArgs, defaultAgentKind, denyResponse, errorText,
  isWholeFolderPath, logEventArgs, newMessageId, projectAddArgs, sendArgs,
} from '../payloads.js';
import { applyFrame, createConversation } from '../conversation.js';
import { frames, indexOfRecord } from './frames.js';

describe('command arguments', () => {
  test('names: the shell\'s own commands bare, its opener\'s under plugin:opener|, the plug-in\'s under plugin:agents|', () => {
    assert.deepEqual(
      ['log_event', 'shell_reveal_window', 'open_url', 'workspace_load', 'gui_send', 'gui_control_response'].map(commandName),
      ['log_event', 'shell_reveal_window', 'plugin:opener|open_url', 'plugin:agents|workspace_load',
        'plugin:agents|gui_send', 'plugin:agents|gui_control_response']);
  });

  const sends = [
    { text: 'hi', args: { agentId: 'a1', content: 'hi', messageId: 'm-1' } },
    { text: 'two\nlines\n', args: { agentId: 'a1', content: 'two\nlines\n', messageId: 'm-1' } },
    { text: '', args: null },
    { text: '  \n\t ', args: null },
    { text: undefined, args: null },
  ];
  for (const c of sends) {
    test(`gui_send for ${JSON.stringify(c.text)}`, () => {
      assert.deepEqual(sendArgs('a1', c.text, 'm-1'), c.args);
    });
  }

  test('pasted images go with the message as blocks after its text', () => {
    const png = { mediaType: 'image/png', data: 'iVBOR' };
    const jpg = { mediaType: 'image/jpeg', data: '/9j/' };
    const block = (i) => ({ type: 'image', source: { type: 'base64', media_type: i.mediaType, data: i.data } });
    assert.deepEqual(sendArgs('a1', 'look', 'm-1', [png, jpg]),
      { agentId: 'a1', content: [{ type: 'text', text: 'look' }, block(png), block(jpg)], messageId: 'm-1' });
    assert.deepEqual(sendArgs('a1', '  ', 'm-2', [png]), { agentId: 'a1', content: [block(png)], messageId: 'm-2' });
    assert.deepEqual(sendArgs('a1', 'hi', 'm-3', []), { agentId: 'a1', content: 'hi', messageId: 'm-3' });
    assert.equal(sendArgs('a1', '', 'm-4', []), null);
  });

  test('project_add and agent_add', () => {
    assert.deepEqual(projectAddArgs('  /home/u/src/app \n'), { path: '/home/u/src/app' });
    assert.equal(projectAddArgs('   '), null);
    for (const typed of ['/srv/app', '~', '~/code/app']) assert.equal(isWholeFolderPath(typed), true, typed);
    for (const typed of ['code/app', './app', '~other/app', '..', 'C:\\src']) assert.equal(isWholeFolderPath(typed), false, typed);
    assert.deepEqual(agentAddArgs('p1'), { projectId: 'p1', kind: 'claude', uiMode: 'gui' });
    assert.deepEqual(agentAddRemoteArgs('p1', 'h1'), { projectId: 'p1', hostId: 'h1' });
    assert.deepEqual(agentAddRemoteArgs('p1', 'h1', ' review '), { projectId: 'p1', hostId: 'h1', label: 'review' });
    assert.deepEqual(agentAddArgs('p1', 'codex', { label: '  ', bare: false }), { projectId: 'p1', kind: 'codex', uiMode: 'gui' });
    assert.deepEqual(agentAddArgs('p1', 'claude', { label: ' fixer', bare: true }),
      { projectId: 'p1', kind: 'claude', uiMode: 'gui', label: 'fixer', bare: true });
  });

  // The provider picked beside Add agent goes as agent_add's "kind"; a value
  // the command does not know is never sent (it would refuse the add).
  const kinds = [
    ['claude', 'claude'],
    ['codex', 'codex'],
    ['muse', 'muse'],
    ['Codex', 'claude'],
    ['gpt', 'claude'],
    ['', 'claude'],
    [undefined, 'claude'],
    [null, 'claude'],
  ];
  for (const [picked, sent] of kinds) {
    test(`agent_add with the provider ${JSON.stringify(picked)} sends kind ${sent}`, () => {
      assert.deepEqual(agentAddArgs('p1', picked), { projectId: 'p1', kind: sent, uiMode: 'gui' });
    });
  }

  test('the provider a new agent starts with is the workspace settings\' harness', () => {
    const cases = [
      [{ settings: { harness: 'codex' } }, 'codex'],
      [{ settings: { harness: 'muse', model: 'opus' } }, 'muse'],
      [{ settings: { harness: 'claude' } }, 'claude'],
      [{ settings: { harness: 'cluade' } }, 'claude'],
      [{ settings: { harness: 7 } }, 'claude'],
      [{ settings: {} }, 'claude'],
      [{ settings: null }, 'claude'],
      [{ projects: [] }, 'claude'],
      [null, 'claude'],
      ['codex', 'claude'],
    ];
    for (const [workspace, kind] of cases) assert.equal(defaultAgentKind(workspace), kind, JSON.stringify(workspace));
    assert.deepEqual(['claude', 'codex', 'muse', 'other'].map(agentKindName), ['Claude Code', 'Codex', 'Muse', 'other']);
  });

  test('message ids are unique and of the form the send command keeps', () => {
    const ids = new Set();
    for (let i = 0; i < 1000; i += 1) ids.add(newMessageId(1765990000000 + (i % 3)));
    assert.equal(ids.size, 1000);
    for (const id of ids) assert.match(id, /^[A-Za-z0-9_-]{1,64}$/);
  });

  test('log_event carries three strings, a long detail cut short', () => {
    assert.deepEqual(logEventArgs('error', 'page.error', new Error('boom')), { level: 'error', event: 'page.error', detail: 'boom' });
    assert.equal(logEventArgs('error', 'e', 'x'.repeat(10000)).detail.length, 4001);
  });

  const refusals = [
    ['notBuilt', 'notBuilt'],
    [new Error('Command x failed'), 'Command x failed'],
    ['', 'The command failed.'],
    [undefined, 'The command failed.'],
    [{ code: 'x' }, '{"code":"x"}'],
    // the engine's inner name never reaches a person
    ['corrald not connected', 'the agent\'s engine is not connected'],
    ['encode corrald envelope: bad', 'encode engine envelope: bad'],
    // a change the workspace's state refuses, in words where it was asked for
    ['workspaceReadOnly', 'Not done: the workspace is open read-only, so nothing is saved.'],
    ['workspaceNewerSchema', 'Not done: the workspace file is newer than this build reads, so nothing is saved.'],
  ];
  for (const [thrown, text] of refusals) {
    test(`refusal text of ${JSON.stringify(thrown) ?? 'undefined'}`, () => assert.equal(errorText(thrown), text));
  }
});

describe('control responses', () => {
  const list = frames('turn_permission.jsonl');
  const request = list[indexOfRecord(list, 'control_request')][1].payload;
  const conv = createConversation('a1');
  applyFrame(conv, { type: 'event', payload: request });
  const prompt = conv.prompts.get(request.request_id);

  test('allow answers with the input it asked for as updatedInput', () => {
    assert.deepEqual(controlResponseArgs('a1', allowResponse(prompt)), {
      agentId: 'a1',
      payload: {
        type: 'control_response',
        response: {
          subtype: 'success',
          request_id: request.request_id,
          response: { behavior: 'allow', updatedInput: { command: 'ls', description: 'List files' } },
        },
      },
    });
  });

  test('deny answers with a message', () => {
    assert.deepEqual(denyResponse(prompt), {
      type: 'control_response',
      response: {
        subtype: 'success',
        request_id: request.request_id,
        response: { behavior: 'deny', message: 'The user denied this tool use.' },
      },
    });
  });
});

describe('waiting and refusals', () => {
  function deferred() {
    let resolve;
    let reject;
    const promise = new Promise((res, rej) => {
      resolve = res;
      reject = rej;
    });
    return { promise, resolve, reject };
  }

  test('a call waits until answered, then shows nothing; a refusal shows its text and no wait', async () => {
    const asked = [];
    const answers = [];
    const calls = new Calls((name, args) => {
      asked.push([name, args]);
      const d = deferred();
      answers.push(d);
      return d.promise;
    });
    const ok = calls.run('workspace', 'workspace_load', {});
    assert.equal(calls.isWaiting('workspace'), true);
    answers[0].resolve({ projects: [] });
    assert.deepEqual(await ok, { ok: true, value: { projects: [] } });
    assert.equal(calls.isWaiting('workspace'), false);
    assert.equal(calls.error('workspace'), null);

    const bad = calls.run('project-add', 'project_add', { path: '/nope' });
    answers[1].reject('not a folder: /nope');
    assert.deepEqual(await bad, { ok: false, error: 'not a folder: /nope' });
    assert.equal(calls.isWaiting('project-add'), false);
    assert.equal(calls.error('project-add'), 'not a folder: /nope');
    assert.deepEqual(asked, [['plugin:agents|workspace_load', {}], ['plugin:agents|project_add', { path: '/nope' }]]);

    const again = calls.run('project-add', 'project_add', { path: '/ok' });
    assert.equal(calls.error('project-add'), null, 'a new try clears the last refusal');
    answers[2].resolve({ id: 'p1' });
    await again;
  });

  test('a single flight starts no call while one is out, and a new one once it is answered', async () => {
    const answers = [];
    const poll = singleFlight(() => {
      const d = deferred();
      answers.push(d);
      return d.promise;
    });
    const first = poll();
    const second = poll();
    assert.equal(second, first);
    await Promise.resolve();
    assert.equal(answers.length, 1);
    answers[0].resolve('rows');
    assert.equal(await first, 'rows');
    const third = poll();
    await Promise.resolve();
    assert.equal(answers.length, 2, 'the next tick after the answer polls again');
    answers[1].reject(new Error('host gone'));
    await assert.rejects(third);
    poll();
    await Promise.resolve();
    assert.equal(answers.length, 3, 'a failed poll frees the flight too');
  });

  test('an invoke that throws at once leaves no wait behind', async () => {
    const calls = new Calls(() => {
      throw new Error('bridge gone');
    });
    assert.deepEqual(await calls.run('send:a1', 'gui_send', {}), { ok: false, error: 'bridge gone' });
    assert.equal(calls.isWaiting('send:a1'), false);
  });

  test('two calls on one place wait until both are answered', async () => {
    const answers = [];
    const changes = [];
    const calls = new Calls(() => {
      const d = deferred();
      answers.push(d);
      return d.promise;
    }, (key) => changes.push(key));
    const first = calls.run('k', 'gui_interrupt', {});
    const second = calls.run('k', 'gui_interrupt', {});
    answers[0].resolve(null);
    await first;
    assert.equal(calls.isWaiting('k'), true);
    answers[1].reject('notBuilt');
    await second;
    assert.equal(calls.isWaiting('k'), false);
    assert.equal(calls.error('k'), 'notBuilt');
    assert.ok(changes.length >= 4 && changes.every((k) => k === 'k'));
  });
});
