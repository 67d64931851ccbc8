// web_bench's counting page: hears the agent's events and only counts them,
// reporting the count after the next animation frame as the real page does
// with "?report-applied" (log_event "page.applied", "<agent> <count>").
const v = window.vantory;
const agent = 'a1';
let applied = 0;
let reported = 0;
let asked = false;

function report() {
  asked = false;
  if (applied === reported) return;
  reported = applied;
  v.invoke('log_event', { level: 'info', event: 'page.applied', detail: `${agent} ${applied}` }).catch(() => {});
}

await v.listen(`gui:event:${agent}`, () => {
  applied += 1;
  if (!asked) {
    asked = true;
    requestAnimationFrame(report);
  }
});
// animation frames run only in a shown window
await v.invoke('shell_reveal_window', {});
await v.invoke('log_event', { level: 'info', event: 'bench.ready', detail: '' });
