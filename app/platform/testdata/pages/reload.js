import {v, log, sleep} from './common.js';
// First load: a call that is answered late, then a reload before its answer.
// Second load: nothing of the first page's answer may reach this one.
if (!sessionStorage.getItem('reloaded')) {
  sessionStorage.setItem('reloaded', '1');
  await v.listen('ping', () => log('old-page-got-ping'));
  v.invoke('plugin:agents|gui_send', {first: true}).then(() => {});
  v.invoke('test_late', {ms: 600}).then((x) => log('late-answer-reached ' + JSON.stringify(x)));
  await log('reloading');
  location.reload();
} else {
  await log('reloaded');
  await v.invoke('test_emit', {event: 'ping', payload: 1});
  await sleep(1200);
  await log('done reload');
}
