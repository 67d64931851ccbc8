import {log, param} from './common.js';
const f = document.createElement('iframe');
f.src = `http://127.0.0.1:${param('port')}/probe.html?from=iframe`;
f.addEventListener('load', () => log('frame-loaded'));
document.body.appendChild(f);
// a request the frame might try to fake through our document is answered only for this page
await log('frame-added');
