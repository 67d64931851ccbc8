import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { addSend, applyFrame, createConversation, isStreamDelta } from '../conversation.js';
import { renderEntry, textOf } from '../render.js';

const shown = (conv) => conv.entries.map((e) => `${e.kind}: ${textOf(renderEntry(conv, e))}`);
const event = (payload) => ({ type: 'event', payload });

// One turn as each provider's program writes it (the engine relays the
// notifications as they came): the user's message echoed, the reply streamed
// word by word, then finished, then the turn's end.
const codexTurn = [
  { method: 'turn/started', params: { threadId: 't1', turn: { id: 'turn-1', items: [], status: 'inProgress', error: null } } },
  { method: 'item/completed', params: { threadId: 't1', turnId: 'turn-1', item: { type: 'userMessage', id: 'u1', content: [{ type: 'text', text: 'hi' }] } } },
  { method: 'item/started', params: { threadId: 't1', turnId: 'turn-1', item: { type: 'agentMessage', id: 'a1', text: '' } } },
  { method: 'item/agentMessage/delta', params: { threadId: 't1', turnId: 'turn-1', itemId: 'a1', delta: 'Hello ' } },
  { method: 'item/agentMessage/delta', params: { threadId: 't1', turnId: 'turn-1', itemId: 'a1', delta: 'there.' } },
  { method: 'item/completed', params: { threadId: 't1', turnId: 'turn-1', item: { type: 'agentMessage', id: 'a1', text: 'Hello there.' } } },
  { method: 'thread/tokenUsage/updated', params: { threadId: 't1', turnId: 'turn-1', tokenUsage: {} } },
  { method: 'turn/completed', params: { threadId: 't1', turn: { id: 'turn-1', items: [], status: 'completed', error: null } } },
];
const museTurn = [
  { jsonrpc: '2.0', method: 'turn/started', params: { sessionId: 's1', turnId: 'turn-1' } },
  { jsonrpc: '2.0', method: 'item/completed', params: { sessionId: 's1', turnId: 'turn-1', item: { kind: 'userMessage', id: 'turn-1-user', text: 'hi', input: [] } } },
  { jsonrpc: '2.0', method: 'item/started', params: { sessionId: 's1', turnId: 'turn-1', item: { kind: 'agentMessage', id: 'turn-1-agent', text: '' } } },
  { jsonrpc: '2.0', method: 'item/delta', params: { sessionId: 's1', turnId: 'turn-1', itemId: 'turn-1-agent', delta: 'Hello ' } },
  { jsonrpc: '2.0', method: 'item/delta', params: { sessionId: 's1', turnId: 'turn-1', itemId: 'turn-1-agent', delta: 'there.' } },
  { jsonrpc: '2.0', method: 'item/completed', params: { sessionId: 's1', turnId: 'turn-1', item: { kind: 'agentMessage', id: 'turn-1-agent', text: 'Hello there.' } } },
  { jsonrpc: '2.0', method: 'turn/completed', params: { sessionId: 's1', turnId: 'turn-1', terminal: 'completed' } },
];

describe('a turn of Codex and of Muse', () => {
  for (const [name, turn] of [['Codex', codexTurn], ['Muse', museTurn]]) {
    test(`${name}: the reply streams into one entry, the echo of the page's message is not shown twice`, () => {
      const conv = createConversation('a1');
      addSend(conv, 'hi', 'm-1');
      conv.turnRunning = true;
      applyFrame(conv, event(turn[0]));
      applyFrame(conv, event(turn[1]));
      applyFrame(conv, event(turn[2]));
      applyFrame(conv, event(turn[3]));
      // half written, in place
      assert.deepEqual(shown(conv).slice(1), ['assistant: Hello ']);
      assert.equal(conv.live, conv.entries[1]);
      for (const message of turn.slice(4)) applyFrame(conv, event(message));
      assert.equal(conv.entries.length, 2);
      assert.equal(conv.entries[0].kind, 'user');
      assert.equal(shown(conv)[1], 'assistant: Hello there.');
      assert.equal(conv.live, null);
      assert.equal(conv.turnRunning, false);
    });
  }

  test('a message sent from elsewhere shows once, from its echo', () => {
    const conv = createConversation('a1');
    for (const message of codexTurn) applyFrame(conv, event(message));
    assert.deepEqual(shown(conv), ['user: hi', 'assistant: Hello there.']);
  });
});

describe('what a provider says of a turn that failed', () => {
  const cases = [
    {
      name: 'Codex: the failed turn names its error',
      frames: [{ method: 'turn/completed', params: { threadId: 't1', turn: { id: 'turn-1', items: [], status: 'failed', error: { message: 'unexpected status 401 Unauthorized' } } } }],
      shown: ['notice: unexpected status 401 Unauthorized'],
    },
    {
      name: 'Codex: an error it will retry is a passing note, then its last word',
      frames: [
        { method: 'error', params: { error: { message: 'Reconnecting... 1/5' }, willRetry: true, threadId: 't1', turnId: 'turn-1' } },
        { method: 'error', params: { error: { message: 'stream disconnected before completion' }, willRetry: false, threadId: 't1', turnId: 'turn-1' } },
      ],
      shown: ['notice: Reconnecting... 1/5', 'notice: stream disconnected before completion'],
      levels: ['info', 'error'],
    },
    {
      name: 'Muse: a failed terminal with its reason',
      frames: [{ jsonrpc: '2.0', method: 'turn/completed', params: { sessionId: 's1', turnId: 'turn-1', terminal: 'failed', error: { message: 'not signed in' } } }],
      shown: ['notice: not signed in'],
    },
    {
      name: 'an interrupted turn is a stop, not a failure',
      frames: [{ method: 'turn/completed', params: { threadId: 't1', turn: { id: 'turn-1', items: [], status: 'interrupted', error: null } } }],
      shown: ['notice: The turn was stopped.'],
    },
    {
      name: 'notifications without words add nothing',
      frames: [
        { method: 'error', params: {} },
        { method: 'account/rateLimits/updated', params: { rateLimits: {} } },
        { jsonrpc: '2.0', method: 'item/delta', params: { delta: 7 } },
      ],
      shown: [],
    },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const conv = createConversation('a1');
      for (const frame of c.frames) applyFrame(conv, event(frame));
      assert.deepEqual(shown(conv), c.shown);
      if (c.levels) assert.deepEqual(conv.entries.map((e) => e.level), c.levels);
    });
  }
});

describe('the history of a Codex thread and of a Muse session', () => {
  test('Codex turns of thread/read, a failed one with its error', () => {
    const conv = createConversation('a1');
    applyFrame(conv, {
      type: 'hydrated',
      records: [
        { id: 'turn-1', status: 'completed', error: null, items: [
          { type: 'userMessage', id: 'u1', content: [{ type: 'text', text: 'hi' }] },
          { type: 'reasoning', id: 'r1', summary: [] },
          { type: 'agentMessage', id: 'a1', text: 'Hello there.' },
        ] },
        { id: 'turn-2', status: 'failed', error: { message: 'unexpected status 401 Unauthorized' }, items: [
          { type: 'userMessage', id: 'u2', content: [{ type: 'text', text: 'again' }] },
        ] },
      ],
    });
    assert.deepEqual(shown(conv), ['user: hi', 'assistant: Hello there.', 'user: again', 'notice: unexpected status 401 Unauthorized']);
  });

  test('Muse items of session/read and the journal, a failed turn marked on its last item', () => {
    const conv = createConversation('a1');
    applyFrame(conv, {
      type: 'hydrated',
      records: [
        { kind: 'userMessage', itemId: 'turn-1-user', turnId: 'turn-1', text: 'hi' },
        { kind: 'agentMessage', itemId: 'turn-1-agent', turnId: 'turn-1', text: 'Hello there.' },
        { kind: 'userMessage', itemId: 'turn-2-user', turnId: 'turn-2', displayText: 'again',
          vantory_turn_end: { terminal: 'failed', message: 'model refused' } },
      ],
    });
    assert.deepEqual(shown(conv), ['user: hi', 'assistant: Hello there.', 'user: again', 'notice: model refused']);
  });

  test('a live notification inside a history is not replayed', () => {
    const conv = createConversation('a1');
    applyFrame(conv, { type: 'hydrated', records: [codexTurn[5]] });
    assert.deepEqual(shown(conv), []);
  });
});

describe('a Codex or Muse reply joined while it streams', () => {
  // What reaches the page of an agent opened mid-reply: perhaps a few live
  // deltas of the link's earlier subscription, then the engine's replay of
  // the agent message from its item/started, then the live deltas again.
  const providers = {
    Codex: {
      start: (id) => ({ method: 'item/started', params: { threadId: 't1', turnId: 'turn-1', item: { type: 'agentMessage', id, text: '' } } }),
      delta: (n) => ({ method: 'item/agentMessage/delta', params: { threadId: 't1', turnId: 'turn-1', itemId: 'a1', delta: `W${n} ` } }),
      done: (id, text) => ({ method: 'item/completed', params: { threadId: 't1', turnId: 'turn-1', item: { type: 'agentMessage', id, text } } }),
      end: { method: 'turn/completed', params: { threadId: 't1', turn: { id: 'turn-1', items: [], status: 'completed', error: null } } },
      history: (id, text) => ({ id: 'turn-0', status: 'completed', error: null, items: [
        { type: 'userMessage', id: 'u0', content: [{ type: 'text', text: 'go' }] },
        { type: 'agentMessage', id, text },
      ] }),
    },
    Muse: {
      start: (id) => ({ jsonrpc: '2.0', method: 'item/started', params: { sessionId: 's1', turnId: 'turn-1', item: { kind: 'agentMessage', id, text: '' } } }),
      delta: (n) => ({ jsonrpc: '2.0', method: 'item/delta', params: { sessionId: 's1', turnId: 'turn-1', itemId: 'a1', delta: `W${n} ` } }),
      done: (id, text) => ({ jsonrpc: '2.0', method: 'item/completed', params: { sessionId: 's1', turnId: 'turn-1', item: { kind: 'agentMessage', id, text } } }),
      end: { jsonrpc: '2.0', method: 'turn/completed', params: { sessionId: 's1', turnId: 'turn-1', terminal: 'completed' } },
      history: (id, text) => ({ kind: 'agentMessage', itemId: id, turnId: 'turn-1', text }),
    },
  };
  const words = (from, to) => Array.from({ length: to - from }, (_, i) => `W${from + i} `).join('');
  const replies = (conv) => conv.entries.filter((e) => e.kind === 'assistant');
  for (const [name, p] of Object.entries(providers)) {
    const deltas = (from, to) => Array.from({ length: to - from }, (_, i) => p.delta(from + i));
    const cases = [
      {
        name: 'the replay alone, then the rest, the finished item and the turn\'s end',
        frames: [p.start('a1'), ...deltas(0, 1000), ...deltas(1000, 1010), p.done('a1', words(0, 1010)), p.end],
        text: words(0, 1010),
      },
      {
        name: 'deltas of the earlier subscription, then the replay from the start',
        frames: [...deltas(1291, 1295), p.start('a1'), ...deltas(0, 1295), ...deltas(1295, 1300)],
        text: words(0, 1300),
      },
      {
        name: 'subscribed again once the item is finished, before the turn\'s end',
        frames: [p.start('a1'), ...deltas(0, 20), p.done('a1', words(0, 20)), p.start('a1'), ...deltas(0, 20),
          p.done('a1', words(0, 20)), p.end],
        text: words(0, 20),
      },
    ];
    for (const c of cases) {
      test(`${name}, ${c.name}: one reply, every delta once and in order`, () => {
        const conv = createConversation('a1');
        applyFrame(conv, { type: 'turnStarted', atMs: 1 });
        for (const f of c.frames) applyFrame(conv, event(f));
        assert.equal(replies(conv).length, 1);
        assert.equal(replies(conv)[0].blocks[0].text, c.text);
        assert.doesNotMatch(textOf(renderEntry(conv, replies(conv)[0])), /start of this reply/);
      });
    }

    test(`${name}: the history read after the replay does not show the streaming message twice`, () => {
      const conv = createConversation('a1');
      applyFrame(conv, { type: 'turnStarted', atMs: 1 });
      for (const f of [p.start('a1'), ...deltas(0, 5)]) applyFrame(conv, event(f));
      // a history that holds the agent message as far as it was written
      applyFrame(conv, { type: 'hydrated', records: [p.history('a0', 'earlier'), p.history('a1', words(0, 3))] });
      for (const f of deltas(5, 7)) applyFrame(conv, event(f));
      const texts = replies(conv).map((e) => e.blocks[0].text);
      assert.deepEqual(texts, ['earlier', words(0, 7)]);
    });
  }

  test('their deltas are drawn as Claude Code\'s are, at the stream\'s pace', () => {
    const cases = [
      [{ type: 'stream_event', event: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'x' } } }, true],
      [providers.Codex.delta(1), true],
      [providers.Muse.delta(1), true],
      [{ type: 'stream_event', event: { type: 'message_start', message: { id: 'm' } } }, false],
      [providers.Codex.start('a1'), false],
      [providers.Muse.done('a1', 'x'), false],
      [{ jsonrpc: '2.0', method: 'item/delta', params: { itemId: 'a1' } }, false],
    ];
    for (const [payload, delta] of cases) assert.equal(isStreamDelta(event(payload)), delta, JSON.stringify(payload));
  });
});
