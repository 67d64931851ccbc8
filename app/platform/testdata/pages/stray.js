import {log, sleep} from './common.js';
// a page of a host that never answers (the name does not resolve)
await log('navigating');
location.href = 'http://unreachable.invalid/away';
await sleep(3000);
await log('stayed ' + location.protocol);
