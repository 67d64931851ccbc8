// The usage quota bar: the Claude Code usage windows (five hours, seven days,
// a scoped one) that `gui_quota` answers from its cache. The command never
// waits for the network, so the page asks again every half minute and shows
// what the cache holds; a reading that has not been renewed for a long time is
// marked old. A person may have more than one Claude Code configuration on
// this computer: the default one, and the home of bare agents, which only a
// bare agent's launch names (gui_spawn's `bareConfigDir`); each gets a bar of
// its own. The logic here touches no DOM; `QuotaPart` draws it by patching.
import { patchChildren } from './dom.js';
import { msFromQuery } from './query.js';
import { h, keyed } from './render.js';

export const quotaPollMs = 30_000;

// The poll interval for a page loaded with `search` as its query: a harness
// that loads it as "index.html?quota-poll-ms=<n>" (a whole number of
// milliseconds from 1 to 3600000) shortens it; else quotaPollMs.
export function quotaPollFrom(search) {
  return msFromQuery(search, 'quota-poll-ms', 3_600_000, quotaPollMs);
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

// ---- one bar per configuration ---------------------------------------------

// Where the page keeps the bare agents' home once a launch named it, so its
// bar is back after a restart before a bare agent is opened again.
export const bareHomeKey = 'vantory.bare-claude-home';

// The bare Claude Code home a gui_spawn answer names for `agent`: only a
// local bare Claude Code agent's `bareConfigDir` (a bare Codex's is its Codex
// home, which has no Claude Code quota); else null.
export function bareHomeOf(agent, answer) {
  if (!agent || (agent.kind || 'claude') !== 'claude' || agent.bare !== true || agent.hostId) return null;
  if (!isObject(answer) || answer.bare !== true) return null;
  return typeof answer.bareConfigDir === 'string' && answer.bareConfigDir ? answer.bareConfigDir : null;
}

function hasBareClaude(projects) {
  return (Array.isArray(projects) ? projects : []).some((p) => (p && Array.isArray(p.agents) ? p.agents : [])
    .some((a) => a && a.bare === true && (a.kind || 'claude') === 'claude' && !a.hostId));
}

// The configurations that get a bar: the default one, then the bare agents'
// home once it is known and while a bare Claude Code agent is listed.
export function quotaConfigs(bareHome, projects) {
  const out = [{ key: 'default', configDir: null, label: 'Usage' }];
  if (typeof bareHome === 'string' && bareHome && hasBareClaude(projects)) {
    out.push({ key: 'bare', configDir: bareHome, label: 'Bare agents' });
  }
  return out;
}

// The bars' trees: one for each configuration with a reading. The default's
// ids are `quota-bar` and `quota-segments`, another's `quota-bar-<key>` and
// `quota-segments-<key>`.
export function quotaTrees(configs, answers) {
  const out = [];
  for (const config of configs) {
    const bar = quotaBar(answers.get(config.key));
    if (!bar) continue;
    const suffix = config.key === 'default' ? '' : `-${config.key}`;
    out.push(keyed(config.key, h('div', {
      id: `quota-bar${suffix}`, class: 'quota-bar', role: 'status', 'aria-live': 'polite',
      'data-config': config.key, 'data-stale': bar.stale ? 'true' : 'false',
      title: config.configDir ? `${bar.title} (${config.configDir})` : bar.title,
    },
    h('span', { class: 'quota-title' }, config.label),
    h('ul', { id: `quota-segments${suffix}`, class: 'quota-segments' }, bar.segments.map((seg) => h('li', {
      class: 'quota-segment', 'data-key': seg.key, title: seg.resetsAt ? `resets ${seg.resetsAt}` : null,
    },
    h('i', { class: 'quota-fill', style: `width: ${seg.percent ?? 0}%` }),
    h('span', {}, seg.text)))))));
  }
  return out;
}

export class QuotaPart {
  // `deps`: calls (Calls), projects() (the workspace's projects), storage
  // (localStorage or null).
  constructor(deps) {
    this.deps = deps;
    this.answers = new Map();  // configuration key -> the last gui_quota answer
    this.bareHome = null;
    try {
      const kept = deps.storage ? deps.storage.getItem(bareHomeKey) : null;
      if (typeof kept === 'string' && kept) this.bareHome = kept;
    } catch { /* no storage: known again at the next bare launch */ }
    this.shown = [];
  }

  configs() {
    return quotaConfigs(this.bareHome, this.deps.projects());
  }

  // A gui_spawn answer for `agent`: a bare Claude Code agent's home becomes
  // known (and kept); true when that is news.
  spawned(agent, answer) {
    const home = bareHomeOf(agent, answer);
    if (!home || home === this.bareHome) return false;
    this.bareHome = home;
    try {
      if (this.deps.storage) this.deps.storage.setItem(bareHomeKey, home);
    } catch { /* kept for this page only */ }
    return true;
  }

  // One gui_quota call per configuration shown (`quota`, `quota-<key>`).
  async load() {
    await Promise.all(this.configs().map(async (config) => {
      const got = await this.deps.calls.run(config.key === 'default' ? 'quota' : `quota-${config.key}`, 'gui_quota',
        quotaArgs(config.configDir));
      if (got.ok) this.answers.set(config.key, got.value);
    }));
  }

  draw(container) {
    const now = quotaTrees(this.configs(), this.answers);
    patchChildren(container, this.shown, now);
    this.shown = now;
  }
}

