// The benchmark's page: counts the events of a batch, checks their order, and
// reports the batch when its last event arrives, whether it came as an event
// (window.vantory.listen) or as a plain script (window.__benchTake).
const v = window.vantory;
let expected = 0;
let ordered = true;
let count = 0;
function take(p) {
  if (p.i !== expected) ordered = false;
  expected = p.i + 1;
  count++;
  if (p.last) {
    v.invoke('bench_done', {count, ordered});
    count = 0;
    expected = 0;
    ordered = true;
  }
}
window.__benchTake = take;
await v.listen('bench', ({payload}) => take(payload));
await v.invoke('bench_ready', {});
