import {v, log} from './common.js';
await v.invoke('test_show', {});
await log('closing');
await v.invoke('test_close', {});
