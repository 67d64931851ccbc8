// What the page loads at its start and keeps up beside the parts: the
// engine's status under its badge, the usage bars of the Claude Code
// configurations, the models' recommended effort levels, whether the
// workspace's file is one this build may change, and Claude Code's theme.
import { effortDefaults } from './agent_controls.js';
import { $, page, parts, redraw } from './page.js';
import { quotaPollFrom } from './quota.js';
import { compatText } from './workspace.js';

export async function loadQuota() {
  await parts.quota.load();
  parts.quota.draw($('quota-bars'));
}

export function startQuota() {
  setInterval(() => loadQuota(), quotaPollFrom(window.location.search));
  return loadQuota();
}

export async function loadEffortDefaults() {
  const got = await page.calls.run('effort-defaults', 'effort_defaults_get', {});
  if (got.ok) page.effortDefaults = effortDefaults(got.value);
}

export async function loadEngineStatus() {
  const events = page.engineEvents;
  const got = await page.calls.run('engine', 'gui_corrald_status', {});
  // A status event that came while the call was out is newer than its
  // answer (read before it): the answer is not put over it.
  if (page.engineEvents !== events) return;
  page.engine = got.ok ? got.value : got.error;
  redraw({ side: true });
}

// Read once: whether agents.json is newer than this build or open read-only
// (later changes come as agents:workspace-compat).
export async function loadCompat() {
  const got = await page.calls.run('workspace-compat', 'workspace_compat', {});
  if (!got.ok) return;
  page.compat = compatText(got.value);
  redraw({ side: true });
}

// Claude Code's theme follows the desktop's light or dark.
export function followTheme() {
  const query = window.matchMedia('(prefers-color-scheme: dark)');
  const set = () => page.calls.run('theme', 'claude_set_theme', { theme: query.matches ? 'dark' : 'light' });
  set();
  query.addEventListener('change', set);
}

