// A session as the real engine delivered it to the page (recorded from the
// plug-in's session test: corrald with fake_claude asking for Bash each turn):
// three sends, two prompts allowed, the third turn stopped while it asks.
// No turnStarted frame comes on this road: the status words tell the turn.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  addSend, applyFrame, composerState, createConversation, promptAnswered, promptAnswering, sendOutcome, statusChanged,
} from '../conversation.js';
import { findAll, renderEntry, textOf } from '../render.js';
import { frames } from './frames.js';

// Plays the recording as the page does, answering each prompt as it comes,
// and notes the composer after every event.
function play() {
  const conv = createConversation('a1');
  const status = { word: 'idle' };
  const composer = [];
  let prompts = 0;
  for (const [event, payload] of frames('session_engine.jsonl')) {
    if (event === 'gui:status') {
      status.word = payload.status;
      statusChanged(conv, payload.status);
    } else if (event === 'gui:send-outcome') {
      // The page sent it just before (the recording's second send had an id
      // the command dropped, so it has no outcome and is not the page's).
      addSend(conv, 'hello', payload.messageId);
      composer.push(['send', payload.messageId, composerState(conv, status.word)]);
      sendOutcome(conv, payload);
    } else if (event === 'gui:event:a1') {
      applyFrame(conv, payload);
      if (payload.type === 'event' && payload.payload.type === 'control_request') {
        prompts += 1;
        composer.push(['prompt', prompts, composerState(conv, status.word)]);
        if (prompts < 3) {
          promptAnswering(conv, payload.payload.request_id);
          promptAnswered(conv, payload.payload.request_id, 'allow');
        }
      }
    }
    composer.push([event, payload.status || payload.type || payload.outcome, composerState(conv, status.word)]);
  }
  return { conv, composer };
}

test('the composer is locked only while a send waits; it stays open through the turn, and Stop works meanwhile', () => {
  const { composer } = play();
  const at = (n) => composer[n][2];
  const firstBusy = composer.findIndex(([e, w]) => e === 'gui:status' && w === 'busy');
  const firstDone = composer.findIndex(([e, w]) => e === 'gui:status' && w === 'done');
  assert.ok(firstBusy > 0 && firstDone > firstBusy);
  for (let i = firstBusy; i < firstDone; i += 1) {
    const { locked, text } = at(i);
    // locked only while a send is still "Sending…"
    assert.equal(locked, text === 'Sending…', `${composer[i][0]} ${composer[i][1]}`);
    assert.equal(at(i).canStop, true);
  }
  assert.equal(at(firstDone).locked, false);
  const sent = composer.find(([e]) => e === 'send');
  assert.deepEqual(sent[2], { locked: true, canStop: true, text: 'Sending…' });
  const asking = composer.find(([e]) => e === 'prompt');
  assert.deepEqual(asking[2], { locked: false, canStop: true, text: 'Waiting for your answer.' });
  const last = composer[composer.length - 1][2];
  assert.deepEqual(last, { locked: false, canStop: false, text: '' });
});

test('every prompt ends answered or withdrawn, every tool use shows its result, the stop is said', () => {
  const { conv } = play();
  assert.deepEqual([...conv.prompts.values()].map((p) => p.state), ['allowed', 'allowed', 'cancelled']);
  for (const prompt of conv.prompts.values()) {
    assert.equal(findAll(renderEntry(conv, prompt), (n) => n.tag === 'button').length, 0);
  }
  assert.deepEqual([...conv.results.entries()].map(([id, r]) => [id, r.text, r.isError]), [
    ['toolu_fake_1', 'file.txt', false],
    ['toolu_fake_2', 'file.txt', false],
  ]);
  const texts = conv.entries.map((e) => textOf(renderEntry(conv, e)));
  assert.equal(texts.filter((t) => t === 'done here').length, 2);
  assert.equal(texts[texts.length - 1], 'The turn was stopped.');
  assert.deepEqual([...conv.sends.values()].map((e) => [e.messageId, e.state]), [['m1', 'sent'], ['m3', 'sent']]);
  assert.equal(conv.sessionId, '102b6b8c-8d86-40d0-ad21-db4d0eb20659');
});
