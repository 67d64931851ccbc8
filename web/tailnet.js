// Each host's tailnet state on its line of the Hosts part: "online",
// "offline" or "not on tailnet", from `host_tailnet_status` when the page
// starts and from every `agents:tailnet` after it. With no `tailscale` on
// this computer the lines show nothing of the tailnet. Nothing here touches
// the DOM; the line's part is drawn through hosts.js's row actions.
import { h } from './render.js';

// No ":" in it, so the side column is drawn again when the call ends.
export const tailnetCallKey = 'host-tailnet';

const words = { online: 'online', offline: 'offline', notOnTailnet: 'not on tailnet' };

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// The tailnet view (`{self, hosts, readAtMs}`, as an object or its JSON
// text) as {installed, hosts: Map host id -> kind, readAtMs}, or null.
export function tailnetViewOf(payload) {
  let view = payload;
  if (typeof view === 'string') {
    try {
      view = JSON.parse(view);
    } catch {
      return null;
    }
  }
  if (!isObject(view) || !isObject(view.self) || !isObject(view.hosts)) return null;
  const hosts = new Map();
  for (const [id, fact] of Object.entries(view.hosts)) {
    if (isObject(fact) && typeof fact.kind === 'string') hosts.set(id, fact.kind);
  }
  return {
    installed: view.self.state !== 'notInstalled',
    hosts,
    readAtMs: Number.isFinite(view.readAtMs) ? view.readAtMs : 0,
  };
}

export class TailnetState {
  constructor() {
    this.view = null;  // the newest view taken
  }

  // Takes a view; true when what the lines show changed. A view older than
  // the one held (the start-up answer arriving after an event) is dropped.
  take(payload) {
    const view = tailnetViewOf(payload);
    if (!view) return false;
    if (this.view && view.readAtMs < this.view.readAtMs) return false;
    const before = this.shown();
    this.view = view;
    const after = this.shown();
    return before.size !== after.size || [...after].some(([id, word]) => before.get(id) !== word);
  }

  // Host id -> the word its line shows.
  shown() {
    const out = new Map();
    if (!this.view || !this.view.installed) return out;
    for (const [id, kind] of this.view.hosts) if (words[kind]) out.set(id, words[kind]);
    return out;
  }

  // The word shown for the host, or null (no view yet, no `tailscale`, or
  // nothing known of the host).
  wordOf(hostId) {
    return this.shown().get(hostId) || null;
  }
}

// The host line's tailnet part, or null.
export function renderTailnet(state, host) {
  const word = state.wordOf(host.id);
  if (!word) return null;
  return h('p', {
    id: `host-${host.id}-tailnet`, class: 'host-fact host-tailnet', 'data-tailnet': state.view.hosts.get(host.id),
  }, `Tailnet: ${word}`);
}

// The host line's tailnet part, as an action of the line.
export const tailnetAction = (state) => ({ name: 'tailnet', render: (host) => renderTailnet(state, host) });

// Follows `agents:tailnet` and asks for the current view. `page` is what the
// Hosts part hands its row actions (calls, listen, redraw).
export async function startTailnet(page, state) {
  await page.listen('agents:tailnet', (payload) => {
    if (state.take(payload)) page.redraw();
  });
  const got = await page.calls.run(tailnetCallKey, 'host_tailnet_status', {});
  if (got.ok && state.take(got.value)) page.redraw();
}
