import {v, log, check, sleep, rejection} from './common.js';

function waiter() {
  let resolve;
  const p = new Promise((r) => (resolve = r));
  return {p, resolve};
}
async function within(p, ms) {
  return Promise.race([p, sleep(ms).then(() => 'timeout')]);
}

// 10,000 events from 4 threads, each thread's in order
const total = 4 * 2500;
const next = [0, 0, 0, 0];
let received = 0;
let disorder = 0;
const bulkDone = waiter();
await v.listen('bulk', ({event, payload}) => {
  if (event !== 'bulk' || payload.i !== next[payload.t]) disorder++;
  next[payload.t] = payload.i + 1;
  if (++received === total) bulkDone.resolve('all');
});
const started = performance.now();
await v.invoke('test_emit', {event: 'bulk', threads: 4, count: 2500});
const bulk = await within(bulkDone.p, 30000);
await check('bulk', bulk === 'all' && disorder === 0,
  `received=${received} disorder=${disorder} ms=${Math.round(performance.now() - started)}`);

// listen and unlisten
const pings = [];
let sentinel = waiter();
const unlisten = await v.listen('ping', ({payload}) => pings.push(payload));
await v.listen('sentinel', ({payload}) => sentinel.resolve(payload));
await v.invoke('test_emit', {event: 'ping', payload: 1});
await v.invoke('test_emit', {event: 'sentinel', payload: 's1'});
await within(sentinel.p, 5000);
await unlisten();
sentinel = waiter();
await v.invoke('test_emit', {event: 'ping', payload: 2});
await v.invoke('test_emit', {event: 'sentinel', payload: 's2'});
const s2 = await within(sentinel.p, 5000);
await check('unlisten', s2 === 's2' && JSON.stringify(pings) === '[1]', JSON.stringify(pings));

// the page's own emit and emit_to
const self = waiter();
await v.listen('self/event:x', ({payload}) => self.resolve(payload));
await v.invoke('plugin:event|emit', {event: 'self/event:x', payload: {deep: [1, 'two']}});
await check('page-emit', JSON.stringify(await within(self.p, 5000)) === '{"deep":[1,"two"]}');
const mine = [];
sentinel = waiter();
await v.listen('targeted', ({payload}) => mine.push(payload));
await v.invoke('plugin:event|emit_to', {target: 'other-window', event: 'targeted', payload: 'not-for-me'});
await v.invoke('plugin:event|emit_to', {target: 'main', event: 'targeted', payload: 'for-me'});
await v.invoke('test_emit', {event: 'sentinel', payload: 's3'});
await within(sentinel.p, 5000);
await sleep(100);
await check('emit-to', JSON.stringify(mine) === '["for-me"]', JSON.stringify(mine));

// refusals: payloads that are not JSON and names outside the alphabet
await log('bad-payload ' + (await rejection(v.invoke('test_emit_raw', {event: 'bulk', text: '1]);alert(1);([' }))));
await log('bad-name ' + (await rejection(v.invoke('plugin:event|emit', {event: 'bad name', payload: 1}))));
await log('bad-listen ' + (await rejection(v.listen('bad"name', () => {}))));
await log('done events');
