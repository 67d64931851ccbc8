import {log, check} from './common.js';
const index = await (await fetch('/index.html')).text();
for (const path of ['/', '/some/deep/route', '/index']) {
  const r = await fetch(path);
  const body = await r.text();
  await check('route ' + path, r.ok && body === index && r.headers.get('content-type').startsWith('text/html'),
    r.headers.get('content-type'));
}
const csp = (await fetch('/index.html')).headers.get('content-security-policy');
await log('csp ' + csp);
const font = await fetch('/fonts/test.ttf');
const fontBytes = new Uint8Array(await font.arrayBuffer());
await check('font', font.headers.get('content-type') === 'font/ttf' && fontBytes.length === 12 && fontBytes[0] === 0,
  font.headers.get('content-type') + ' ' + fontBytes.length);
const js = await fetch('/serve.js');
await check('script-type', js.headers.get('content-type').startsWith('text/javascript'), js.headers.get('content-type'));
await check('script-no-csp', js.headers.get('content-security-policy') === null);
await log('done serve');
