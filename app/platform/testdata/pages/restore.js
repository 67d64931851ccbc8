import {v, log} from './common.js';
// the saved state is not applied to "main" by itself; restore applies what it is asked
await log('before ' + JSON.stringify(await v.invoke('test_geometry', {})));
await v.invoke('test_restore', {flags: 1});
await log('size-only ' + JSON.stringify(await v.invoke('test_geometry', {})));
await log('visible ' + (await v.invoke('test_visible', {})));
await log('done restore');
