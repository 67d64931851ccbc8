// What the page loads at its start and keeps up beside the parts: the
// engine's badge and its status under it, the usage bars of the Claude Code
// configurations, the models' recommended effort levels, whether the
// workspace's file is one this build may change, and Claude Code's theme.
import { effortDefaults } from './agent_controls.js';
import { setText } from './dom.js';
import { $, page, redraw } from './page.js';
import { quotaPollFrom } from './quota.js';
import { engineBadge } from './render.js';
import { compatText } from './workspace.js';

// The parts this one calls, by name (quota): app.js makes the part with them
// (statusPart).
export function statusPart(uses) {
  function drawEngineBadge() {
    const badge = engineBadge(page.engine);
    $('engine-badge').dataset.kind = badge.kind;
    setText($('engine-text'), badge.text);
  }

  async function loadQuota() {
    await uses.quota.load();
    uses.quota.draw($('quota-bars'));
  }

  function startQuota() {
    setInterval(() => loadQuota(), quotaPollFrom(window.location.search));
    return loadQuota();
  }

  async function loadEffortDefaults() {
    const got = await page.calls.run('effort-defaults', 'effort_defaults_get', {});
    if (got.ok) page.effortDefaults = effortDefaults(got.value);
  }

  // A corrald:status event's `payload`: the engine's status, and whether its
  // link was lost since it was last ready. True when it is ready again after
  // its link was lost.
  function engineEvent(payload) {
    page.engineEvents += 1;
    const wasReady = Boolean(page.engine && page.engine.kind === 'ready');
    const nowReady = Boolean(payload && payload.kind === 'ready');
    if (wasReady && !nowReady) page.engineLost = true;
    page.engine = payload;
    if (!nowReady || !page.engineLost) return false;
    page.engineLost = false;
    return true;
  }

  async function loadEngineStatus() {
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
  async function loadCompat() {
    const got = await page.calls.run('workspace-compat', 'workspace_compat', {});
    if (!got.ok) return;
    page.compat = compatText(got.value);
    redraw({ side: true });
  }

  // Claude Code's theme follows the desktop's light or dark.
  function followTheme() {
    const query = window.matchMedia('(prefers-color-scheme: dark)');
    const set = () => page.calls.run('theme', 'claude_set_theme', { theme: query.matches ? 'dark' : 'light' });
    set();
    query.addEventListener('change', set);
  }

  return {
    drawEngineBadge, engineEvent, loadCompat, loadEffortDefaults, loadEngineStatus, loadQuota, startQuota, followTheme,
  };
}
