import {v, log, rejection} from './common.js';
await log('gate ' + (await rejection(v.invoke('plugin:agents|gui_send', {from: 'gate'}))));
