import assert from 'node:assert/strict';
import { test } from 'node:test';
import { historyAction, historyItems, historyNote, historyQueryArgs } from '../history.js';
import { textOf } from '../render.js';

test('an empty search asks nothing', () => {
  assert.equal(historyQueryArgs('   ', 'p1'), null);
  assert.equal(historyQueryArgs('', null), null);
  assert.deepEqual(historyQueryArgs(' login ', 'p1'), { query: 'login', currentProjectId: 'p1' });
  assert.deepEqual(historyQueryArgs('login', null), { query: 'login' });
});

const result = {
  rows: [
    { sessionId: 's1', hostId: null, hostName: null, projectId: 'p1', projectName: 'web', displayTitle: 'Fix login',
      state: 'closed', openAgentId: null },
    { sessionId: 's2', hostId: 'h1', hostName: 'box', projectId: 'p1', projectName: 'web', displayTitle: 'Deploy',
      state: 'hostOffline', openAgentId: null },
    { sessionId: 's3', hostId: null, hostName: null, projectId: 'p2', projectName: null, displayTitle: 'Held',
      state: 'open', openAgentId: 'a9' },
  ],
  hosts: [{ hostId: null, state: 'ok' }, { hostId: 'h1', state: 'offline' }, { hostId: 'h2', state: 'offline' },
    { hostId: 'h3', state: 'unsupported' }],
};

test('each result names its title, project and machine; offline machines are named', () => {
  const items = historyItems(result);
  assert.deepEqual(items.map(textOf), ['Fix loginwebThis computer', 'Deploywebboxoffline',
    'Heldp2This computeropen']);
  assert.equal(items[1].attrs['data-state'], 'hostOffline');
  assert.equal(historyNote(result), 'offline: box, h2');
  assert.equal(historyNote({ rows: [], hosts: [{ hostId: null, state: 'ok' }] }), null);
  assert.deepEqual(historyItems(null), []);
});

test('Enter reopens a closed session and opens a held one', () => {
  assert.deepEqual(historyAction(result.rows[0]), { kind: 'reopen', args: { sessionId: 's1', projectId: 'p1' } });
  assert.deepEqual(historyAction(result.rows[1]),
    { kind: 'reopen', args: { sessionId: 's2', projectId: 'p1', hostId: 'h1' } });
  assert.deepEqual(historyAction(result.rows[2]), { kind: 'open', projectId: 'p2', agentId: 'a9' });
});
