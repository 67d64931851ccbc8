import {v, log, check, rejection} from './common.js';

const frozen = Object.isFrozen(v) && !Object.getOwnPropertyDescriptor(window, 'vantory').writable;
await check('frozen', frozen);
await check('no-main-world-handler', !(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vantory));

// JSON arguments come back exact
const args = {a: 1, s: 'x\u00e9\u2028"\\', n: null, list: [1, 2.5, -3], deep: {k: true}};
const echo = await v.invoke('plugin:agents|gui_send', args);
await check('echo', JSON.stringify(echo.args) === JSON.stringify(args), JSON.stringify(echo));
await check('echo-origin', echo.window === 'main' && echo.webview === 'main' && echo.grants === 1, JSON.stringify(echo));

// bytes and headers arrive exact, bytes come back as an ArrayBuffer
const bytes = new Uint8Array([0, 1, 2, 127, 128, 250, 255, 10]);
const back = await v.invoke('plugin:agents|gui_upload', bytes.buffer, {'X-One': 'first', 'x-two': 'second value'});
const got = back instanceof ArrayBuffer ? Array.from(new Uint8Array(back)) : 'not an ArrayBuffer: ' + typeof back;
await check('bytes', JSON.stringify(got) === JSON.stringify(Array.from(bytes).reverse()), JSON.stringify(got));
const empty = await v.invoke('plugin:agents|gui_upload', new ArrayBuffer(0));
await check('bytes-empty', empty instanceof ArrayBuffer && empty.byteLength === 0);

// an error answer rejects with its text; an unanswered call rejects too
await check('error', (await rejection(v.invoke('plugin:agents|gui_mcp', {}))) === 'string:gui_mcp failed on purpose');
await log('unanswered ' + (await rejection(v.invoke('plugin:agents|gui_hydrate', {}))));
await log('missing-command ' + (await rejection(v.invoke('plugin:agents|workspace_load', {}))));
await log('missing-plugin ' + (await rejection(v.invoke('plugin:nothere|x', {}))));
await log('shell-missing ' + (await rejection(v.invoke('no_such_command', {}))));
await log('not-allowed ' + (await rejection(v.invoke('plugin:agents|not_a_command', {}))));

// calls run in order on vantory-ipc
const calls = [];
for (let i = 0; i < 200; i++) calls.push(v.invoke('plugin:agents|gui_send', {seq: i}));
const answers = await Promise.all(calls);
let ordered = true;
let threads = new Set();
for (let i = 0; i < answers.length; i++) {
  threads.add(answers[i].thread);
  if (answers[i].args.seq !== i || (i > 0 && answers[i].n !== answers[i - 1].n + 1)) ordered = false;
}
await check('order', ordered && threads.size === 1 && threads.has('vantory-ipc'), [...threads].join(','));

// a call that nobody answers while the page waits
v.invoke('plugin:agents|gui_await_settled', {});
await log('done bridge');
