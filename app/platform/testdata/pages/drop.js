import {v, log} from './common.js';
// Reports, numbered, every vantory://drag-drop event, the page's own DOM
// drops (with where the page saw them), and the first dragover of each drag
// (the drag has reached the page).
let events = 0;
let drops = 0;
let drags = 0;
let overSeen = false;
await v.listen('vantory://drag-drop', async ({event, payload}) => {
  events += 1;
  await log(`event ${events} ${event} ${JSON.stringify(payload)}`);
});
document.addEventListener('dragover', (e) => {
  e.preventDefault();  // or the page would refuse the drop
  if (overSeen) return;
  overSeen = true;
  drags += 1;
  log(`dragover ${drags}`);
});
document.addEventListener('dragleave', () => {
  overSeen = false;
});
document.addEventListener('drop', (e) => {
  e.preventDefault();  // or the web view would load the file
  overSeen = false;
  drops += 1;
  const files = Array.from(e.dataTransfer.files, (f) => f.name);
  const types = Array.from(e.dataTransfer.types);
  log(`dom-drop ${drops} x=${Math.round(e.clientX)} y=${Math.round(e.clientY)} files=${JSON.stringify(files)} ` +
      `types=${JSON.stringify(types)}`);
});
await v.invoke('test_show', {});
await log('ready drop');
