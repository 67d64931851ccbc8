import {v, log} from './common.js';
await v.listen('go', async () => {
  await v.invoke('test_show', {});
  await log('shown visible=' + (await v.invoke('test_visible', {})));
});
await log('loaded visible=' + (await v.invoke('test_visible', {})));
