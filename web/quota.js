// The usage quota bar: the Claude Code usage windows (five hours, seven days,
// a scoped one) that `gui_quota` answers from its cache. The command never
// waits for the network, so the page asks again every half minute and shows
// what the cache holds; a reading that has not been renewed for a long time is
// marked old. Nothing here touches the DOM.

export const quotaPollMs = 30_000;

// The poll interval for a page loaded with `search` as its query: a harness
// that loads it as "index.html?quota-poll-ms=<n>" (a whole number of
// milliseconds from 1 to 3600000) shortens it; else quotaPollMs.
export function quotaPollFrom(search) {
  const raw = new URLSearchParams(typeof search === 'string' ? search : '').get('quota-poll-ms');
  if (raw === null || !/^[0-9]+$/.test(raw)) return quotaPollMs;
  const ms = Number(raw);
  return ms >= 1 && ms <= 3_600_000 ? ms : quotaPollMs;
}
// A reading this old is shown as old (the cache renews it every two minutes).
export const quotaStaleMs = 15 * 60_000;

const names = [['fiveHour', '5h'], ['sevenDay', '7d'], ['scoped', null]];

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// The bar for an answer: null when there is no reading yet, else
// {segments: [{key, label, percent, text, resetsAt}], stale, title}.
export function quotaBar(answer) {
  if (!isObject(answer)) return null;
  const segments = [];
  for (const [key, short] of names) {
    const w = answer[key];
    if (!isObject(w)) continue;
    const label = short ?? (typeof w.label === 'string' && w.label ? w.label : 'scoped');
    const known = typeof w.percent === 'number' && Number.isFinite(w.percent);
    const percent = known ? Math.max(0, Math.min(100, w.percent)) : null;
    segments.push({
      key,
      label,
      percent,
      text: known ? `${label} ${Math.round(w.percent)}%` : `${label} –`,
      resetsAt: typeof w.resetsAt === 'string' ? w.resetsAt : null,
    });
  }
  if (segments.length === 0) return null;
  const age = Number.isFinite(answer.ageMs) ? answer.ageMs : 0;
  const stale = age >= quotaStaleMs;
  const minutes = Math.floor(age / 60_000);
  const title = stale ? `Usage quota, read ${minutes} min ago` : 'Usage quota';
  return { segments, stale, title };
}

// The arguments of gui_quota (the default Claude configuration folder: none).
export function quotaArgs(configDir) {
  return typeof configDir === 'string' && configDir ? { configDir } : {};
}
