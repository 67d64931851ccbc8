// The downloads' lines from recorded `browser:download` payloads (as
// downloads.cpp writes them), their progress and Allow, and what the pane
// draws of them and of the agent's holds and driver.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Downloads, lineText, sizeText } from '../browser_downloads.js';
import { downloadTrees, noteTrees, profileControls } from '../browser_pane.js';
import { AgentBrowser } from '../browser.js';
import { textOf } from '../render.js';

function recorder(answers = {}) {
  const calls = [];
  const run = async (name, args) => {
    calls.push([name, args]);
    const a = answers[name];
    return typeof a === 'function' ? a(args) : (a || { ok: true, value: null });
  };
  return { calls, run };
}

const started = (agentId, fileName, path) => ({ agentId, fileName, outcome: 'started', path, host: '127.0.0.1' });

test('a download is one line from its start to its end, matched by its path, another agent\'s apart', () => {
  const d = new Downloads(recorder().run);
  assert.equal(d.event(started('a1', 'report.pdf', '/h/Downloads/report.pdf')), true);
  d.event(started('a1', 'report.pdf', '/h/Downloads/report (1).pdf'));
  d.event(started('a2', 'data.bin', '/h/Downloads/data.bin'));
  d.event({ agentId: 'a1', fileName: 'report (1).pdf', outcome: 'finished', path: '/h/Downloads/report (1).pdf', host: '127.0.0.1' });
  // a failure carries no path: the running line of that name ends
  d.event({ agentId: 'a1', fileName: 'report.pdf', outcome: 'failed', host: '127.0.0.1' });
  d.event({ agentId: 'a2', fileName: 'data.bin', outcome: 'interrupted', host: 'unknown' });
  assert.deepEqual(d.of('a1').map((l) => [l.fileName, l.outcome, l.path]), [
    ['report.pdf', 'failed', '/h/Downloads/report.pdf'],
    ['report (1).pdf', 'finished', '/h/Downloads/report (1).pdf']]);
  assert.deepEqual(d.of('a2').map((l) => [l.outcome, lineText(l)]), [['interrupted', 'stopped: its tab closed']]);
  assert.equal(d.running().length, 0);
  for (const bad of [null, {}, { agentId: 'a1' }, { outcome: 'started' }]) assert.equal(d.event(bad), false);
});

test('progress asks for each running download\'s bytes and ends with it', async () => {
  let bytes = 65536;
  const r = recorder({ browser_download_progress: () => ({ ok: true, value: bytes }) });
  const d = new Downloads(r.run);
  d.event(started('a1', 'big.bin', '/h/Downloads/big.bin'));
  assert.equal(await d.progress(), true);
  assert.deepEqual(r.calls, [['browser_download_progress', { path: '/h/Downloads/big.bin' }]]);
  assert.equal(lineText(d.of('a1')[0]), 'downloading, 64 KB');
  assert.equal(await d.progress(), false, 'nothing moved');
  bytes = 3 * 1024 * 1024;
  await d.progress();
  assert.equal(lineText(d.of('a1')[0]), 'downloading, 3.0 MB');
  d.event({ agentId: 'a1', fileName: 'big.bin', outcome: 'finished', path: '/h/Downloads/big.bin', host: 'x' });
  r.calls.length = 0;
  await d.progress();
  assert.equal(r.calls.length, 0);
  assert.equal(lineText(d.of('a1')[0]), 'saved');
  assert.deepEqual([0, 1023, 1024, 1536 * 1024, 2 ** 31].map(sizeText), ['0 B', '1023 B', '1 KB', '1.5 MB', '2.0 GB']);
});

test('a blocked download offers Allow; allowed, its start comes to the same line; a stale block is said in words', async () => {
  const r = recorder({
    browser_download_unblock: ({ blockId }) => (blockId === 'b'.repeat(32) ? { ok: true, value: null } : { ok: false, error: 'unknownBlock' }),
  });
  const d = new Downloads(r.run);
  d.event({ agentId: 'a1', fileName: 'f.zip', outcome: 'blocked', host: '127.0.0.1', blockId: 'b'.repeat(32) });
  d.event({ agentId: 'a1', fileName: 'old.zip', outcome: 'blocked', host: '127.0.0.1', blockId: 'c'.repeat(32) });
  const [line, stale] = d.of('a1');
  const tree = downloadTrees([line])[0];
  assert.match(textOf(tree), /f\.zip blocked: the page started it without a click\s*Allow/);
  assert.equal(await d.allow(line.id), true);
  assert.deepEqual(r.calls[0], ['browser_download_unblock', { agentId: 'a1', blockId: 'b'.repeat(32) }]);
  assert.equal(line.outcome, 'allowing');
  assert.equal(downloadTrees([line])[0].children.some((c) => c.tag === 'button'), false);
  d.event(started('a1', 'f.zip', '/h/Downloads/f.zip'));
  assert.equal(d.of('a1').length, 2);
  assert.equal(line.outcome, 'started');
  assert.equal(line.path, '/h/Downloads/f.zip');
  assert.equal(await d.allow(stale.id), false);
  assert.equal(stale.outcome, 'blocked');
  assert.match(textOf(downloadTrees([stale])[0]), /can no longer be allowed/);
  assert.equal(await d.allow(line.id), false, 'a running line has nothing to allow');
});

test('the pane\'s notes: the driver, the held tab, the note left; the profile controls only where stores are isolated', async () => {
  const b = new AgentBrowser('p1', 'a1', recorder().run);
  assert.deepEqual(noteTrees(b), []);
  b.driven({ label: 'Desk', self: false });
  b.hold({ agentId: 'a1', tabId: 't1', held: true, message: null });
  assert.deepEqual(noteTrees(b).map((t) => t.attrs.id), ['browser-driver', 'browser-hold']);
  assert.match(textOf(noteTrees(b)[0]), /from Desk/);
  b.driven({ label: 'Here', self: true });
  assert.match(textOf(noteTrees(b)[0]), /from this window/);
  b.hold({ agentId: 'a1', tabId: 't1', held: false, message: 'done' });
  assert.deepEqual(noteTrees(b).map((t) => t.attrs.id), ['browser-driver', 'browser-hold-note']);
  // a refused passkey request is said in words, until the page is left
  assert.equal(b.passkey({ agentId: 'a2' }), false);
  assert.equal(b.passkey({ agentId: 'a1' }), true);
  const said = noteTrees(b).find((t) => t.attrs.id === 'browser-passkey');
  assert.ok(said);
  assert.match(textOf(said), /asked for a passkey.*refused/);
  b.state({ agentId: 'a1', tabId: 't1', url: b.tab().url });
  assert.ok(noteTrees(b).some((t) => t.attrs.id === 'browser-passkey'), 'the same page keeps it');
  b.state({ agentId: 'a1', tabId: 't1', url: 'https://elsewhere.example/' });
  assert.ok(!noteTrees(b).some((t) => t.attrs.id === 'browser-passkey'), 'another page drops it');
  // the note is the tab's: another tab shown does not show it, its own tab again does
  const passkeyShown = () => noteTrees(b).some((t) => t.attrs.id === 'browser-passkey');
  b.tabs.push({ ...b.tab(), id: 't2', url: 'https://other.example/', passkeyRefused: false });
  assert.equal(b.passkey({ agentId: 'a1', tabId: 't1' }), true);
  await b.select('t2', null);
  assert.ok(!passkeyShown(), 'a tab switch leaves the note with its tab');
  assert.equal(b.passkey({ agentId: 'a1', tabId: 't1' }), false, 'a hidden tab changes nothing that shows');
  await b.select('t1', null);
  assert.ok(passkeyShown(), 'its own tab shows it again');
  b.state({ agentId: 'a1', tabId: 't2', url: 'https://other.example/next' });
  assert.ok(passkeyShown(), 'another tab leaving its page keeps this one\'s note');
  assert.deepEqual(profileControls(b, { isolated: true, projectDefault: null }),
    { shown: true, rename: false, remove: false, projectDefault: true });
  b.profile = 'ab12cd34';
  assert.deepEqual(profileControls(b, { isolated: true, projectDefault: 'ab12cd34' }),
    { shown: true, rename: true, remove: true, projectDefault: true });
  assert.equal(profileControls(b, { isolated: false, projectDefault: null }).shown, false);
});
