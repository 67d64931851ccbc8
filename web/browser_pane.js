// The Browser pane's lines beside its tab strip and address field: who drives
// the agent's browser, the tab the agent holds and its note, a refused
// passkey request, the profile
// controls (Rename, Remove, Default for this project; shown only where each
// profile has a store of its own), and the downloads. `paneTrees` gives their
// plain trees (Node tests read them); `drawPaneParts` patches them in.
import { patchChildren } from './dom.js';
import { h, keyed } from './render.js';
import { lineText } from './browser_downloads.js';

// The driving indicator, the hold and a refused passkey, as one short list of lines.
export function noteTrees(b) {
  const out = [];
  if (b.driver) {
    out.push(keyed('driver', h('p', { id: 'browser-driver', class: 'browser-note', role: 'status' },
      b.driver.self ? 'The agent drives this browser from this window.'
        : `The agent drives this browser from ${b.driver.label || 'another window'}.`)));
  }
  if (b.held.has(b.active)) {
    out.push(keyed('hold', h('p', { id: 'browser-hold', class: 'browser-note held', role: 'status' },
      'The agent is using this tab. Take over on the page to use it yourself.')));
  } else if (b.note) {
    out.push(keyed('note', h('p', { id: 'browser-hold-note', class: 'browser-note', role: 'status' },
      `The agent left the tab: ${b.note}`)));
  }
  if (b.passkeyRefused) {
    out.push(keyed('passkey', h('p', { id: 'browser-passkey', class: 'browser-note', role: 'status' },
      'The page asked for a passkey, and this browser cannot use passkeys: the request was refused. Sign in another way.')));
  }
  return out;
}

// One line a download of the agent; a blocked one offers Allow.
export function downloadTrees(lines) {
  return lines.map((line) => keyed(line.id, h('li', {
    id: `browser-download-${line.id}`, class: 'browser-download', 'data-outcome': line.outcome,
    title: line.path || '',
  },
  h('span', { class: 'file' }, line.fileName),
  ' ',
  h('span', { class: 'state' }, lineText(line)),
  line.outcome === 'blocked' && line.blockId
    ? h('button', { type: 'button', 'data-action': 'download-allow', 'data-line': line.id }, 'Allow') : null,
  line.error ? h('span', { class: 'error', role: 'alert' }, line.error) : null)));
}

// The profile controls' state: which show, which can act, and whether the
// chosen profile is its project's default.
export function profileControls(b, { isolated, projectDefault }) {
  const named = b.profile !== 'default';
  return {
    shown: isolated,
    rename: named,
    remove: named,
    projectDefault: (projectDefault || 'default') === b.profile,
  };
}

// Patches the trees into their containers (each keeps the trees it last drew).
export function drawPaneParts(els, b, lines) {
  for (const [el, trees] of [[els.notes, noteTrees(b)], [els.downloads, downloadTrees(lines)]]) {
    patchChildren(el, el.drawn || [], trees);
    el.drawn = trees;
    el.hidden = trees.length === 0;
  }
}
