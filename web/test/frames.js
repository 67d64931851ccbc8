// The recorded frames of fixtures/: one [event, payload] pair a line, as the
// shell delivers them to the page's listeners.
import { readFileSync } from 'node:fs';
import { applyFrame, sendOutcome } from '../conversation.js';

export function frames(name) {
  const text = readFileSync(new URL(`./fixtures/${name}`, import.meta.url), 'utf8');
  return text.split('\n').filter((l) => l !== '').map((l) => JSON.parse(l));
}

// Hands `list` to the conversation as the page does for its open agent.
export function feed(conv, list) {
  for (const [event, payload] of list) {
    if (event === `gui:event:${conv.agentId}`) applyFrame(conv, payload);
    else if (event === 'gui:send-outcome' && payload.agentId === conv.agentId) sendOutcome(conv, payload);
  }
}

// The index of the first frame whose record has `type`.
export function indexOfRecord(list, type) {
  return list.findIndex(([, p]) => p && p.type === 'event' && p.payload && p.payload.type === type);
}
