// The conversation's tools beyond its rows: the paths a reply names made
// links once the agent's tree has them (Reveal, Open, Open in the agent's
// browser, Play for a video), the images the agent was sent shown in its
// messages, and the head's facts (the branch, the session's title, the
// modification statuses). The pure helpers come first; the class wires
// them to the page's calls and elements.

import { linkPaths, pathCandidates } from './markdown.js';
import { retouch } from './conversation.js';

// The blob addresses of the images an open was sent, let go once the open
// closed: the page holds each image's bytes while its address lives, and an
// agent opened again reads them anew.
export function releaseSentImages(open, revoke = (address) => URL.revokeObjectURL(address)) {
  open.sentImagesReleased = true;
  for (const address of open.sentImages?.values() ?? []) if (address) revoke(address);
  open.sentImages?.clear();
}

// The most paths one gui_paths_exist call checks.
export const pathsPerCheck = 64;

// The settled replies (not streaming) not yet looked at under their present
// revision, the latest first and at most `limit` of them (a long history is
// looked at a piece a draw), and the paths they name that are not known yet:
// {entries, paths}. `seen` maps an entry's key to the revision looked at.
export function pathsToCheck(conv, known, seen, limit = 50) {
  const entries = [];
  const paths = [];
  const asked = new Set();
  for (let i = conv.entries.length - 1; i >= 0 && entries.length < limit; i--) {
    const entry = conv.entries[i];
    if (entry.kind !== 'assistant' || entry.live || seen.get(entry.key) === entry.rev) continue;
    entries.push(entry);
    for (const block of entry.blocks) {
      if (!block || block.type !== 'text') continue;
      for (const p of pathCandidates(block.text)) {
        if (!known.has(p) && !asked.has(p)) {
          asked.add(p);
          paths.push(p);
        }
      }
    }
  }
  return { entries, paths };
}

// The files a message names as attached ("Attached file: <path>") that the
// engine stored among the agent's uploads, whose bytes gui_read_attachment
// gives back.
export function attachedImages(text) {
  const out = [];
  for (const line of String(text ?? '').split('\n')) {
    const m = /^Attached file: (.+)$/.exec(line.trim());
    if (m && m[1].includes('/.git/vantory-pasted-images/') && /\.(png|jpe?g|gif|webp)$/i.test(m[1])) out.push(m[1]);
  }
  return out;
}

// The image kind of an attachment's name.
export function imageTypeOf(path) {
  const ext = /\.([A-Za-z]+)$/.exec(path)?.[1]?.toLowerCase();
  return { png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp' }[ext] ?? 'image/png';
}

// The head's line of modification statuses: "name: state" each, an error's
// message after it.
export function modStatusText(statuses) {
  if (!Array.isArray(statuses)) return '';
  return statuses
    .filter((s) => s && typeof s.plugin === 'string')
    .map((s) => {
      const state = { ready: 'ready', error: 'failed', notLoaded: 'not loaded' }[s.state] ?? String(s.state);
      return s.message ? `${s.plugin}: ${state} (${s.message})` : `${s.plugin}: ${state}`;
    })
    .join(' · ');
}

// An answer of bytes (an ArrayBuffer, or numbers 0-255) as a Uint8Array.
export function bytesOf(value) {
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  return Array.isArray(value) ? Uint8Array.from(value) : new Uint8Array();
}

export class ConversationTools {
  // `hooks`: redraw(parts), openInBrowser(url), element(id).
  constructor(page, hooks) {
    this.page = page;
    this.hooks = hooks;
  }

  // The markdown view of `view` (markdownView's) with the open agent's
  // existing paths made links; what each tree became is kept until the
  // paths known change.
  markdown(view) {
    return (block, live) => {
      const trees = view(block, live);
      const open = this.page.open;
      if (!open || !open.paths) return trees;
      open.linked ??= new WeakMap();
      return linkPaths(trees, (p) => open.paths.get(p) === true, open.linked);
    };
  }

  // Asks for the paths new settled replies name; once answered their rows
  // are drawn again with the links.
  async checkPaths(open) {
    if (open.checkingPaths) return;
    open.paths ??= new Map();
    open.pathsSeen ??= new Map();
    const { entries, paths } = pathsToCheck(open.conv, open.paths, open.pathsSeen);
    for (const entry of entries) open.pathsSeen.set(entry.key, entry.rev);
    if (paths.length === 0) return;
    open.checkingPaths = true;
    try {
      await this.askPaths(open, paths);
    } finally {
      open.checkingPaths = false;
    }
  }

  async askPaths(open, paths) {
    for (const p of paths) open.paths.set(p, 'asking');
    let found = false;
    for (let i = 0; i < paths.length; i += pathsPerCheck) {
      const batch = paths.slice(i, i + pathsPerCheck);
      const got = await this.page.calls.run(`paths:${open.agentId}`, 'gui_paths_exist',
        { projectId: open.projectId, agentId: open.agentId, paths: batch });
      batch.forEach((p, j) => {
        const exists = got.ok && Array.isArray(got.value) && got.value[j] === true;
        open.paths.set(p, exists);
        found ||= exists;
      });
      open.linked = null;
    }
    if (!found || this.page.open !== open) return;
    const named = open.conv.entries.filter((e) => e.kind === 'assistant' && e.blocks.some(
      (b) => b && b.type === 'text' && pathCandidates(b.text).some((p) => open.paths.get(p) === true)));
    retouch(named);
    for (const entry of named) open.pathsSeen.set(entry.key, entry.rev);
    this.hooks.redraw({ conversation: true });
  }

  // A path button of a row: true when it was one.
  async act(button) {
    const open = this.page.open;
    const path = button.dataset.path;
    if (!open || !path) return false;
    const args = { projectId: open.projectId, agentId: open.agentId, path };
    const key = `path:${open.agentId}`;
    switch (button.dataset.action) {
      case 'path-reveal':
        await this.page.calls.run(key, 'gui_reveal_path', args);
        return true;
      case 'path-open':
        await this.page.calls.run(key, 'gui_open_html', args);
        return true;
      case 'path-browse': {
        const got = await this.page.calls.run(key, 'gui_serve_html', args);
        if (got.ok && typeof got.value === 'string' && this.page.open === open) await this.hooks.openInBrowser(got.value);
        return true;
      }
      case 'path-play': {
        const got = await this.page.calls.run(key, 'gui_allow_media', args);
        if (got.ok && typeof got.value === 'string' && this.page.open === open) this.play(got.value);
        return true;
      }
      default:
        return false;
    }
  }

  // A video the agent named, played under the conversation's head from the
  // loopback address gui_allow_media granted it.
  play(address) {
    const player = this.hooks.element('conversation-media');
    const video = document.createElement('video');
    video.controls = true;
    video.src = address;
    const close = document.createElement('button');
    close.type = 'button';
    close.textContent = 'Close video';
    close.addEventListener('click', () => {
      player.replaceChildren();
      player.hidden = true;
    });
    player.replaceChildren(video, close);
    player.hidden = false;
    // a start the page may not make leaves the player's own controls
    video.play().catch(() => {});
  }

  // The images the agent was sent, read back from its uploads once each,
  // shown under the message that sent them.
  async showSentImages(open, rowsElement) {
    open.sentImages ??= new Map();  // path -> blob address, or null while asked or refused
    for (const row of rowsElement.querySelectorAll('article.user[data-key]')) {
      const text = row.querySelector('.text')?.textContent ?? '';
      const paths = attachedImages(text);
      if (paths.length === 0 || row.querySelector('.sent-images')) continue;
      const strip = document.createElement('div');
      strip.className = 'sent-images';
      row.append(strip);
      for (const p of paths) {
        const img = document.createElement('img');
        img.alt = p.slice(p.lastIndexOf('/') + 1);
        img.dataset.path = p;
        strip.append(img);
        const shown = open.sentImages.get(p);
        if (shown) {
          img.src = shown;
          continue;
        }
        if (open.sentImages.has(p)) continue;
        open.sentImages.set(p, null);
        this.page.calls.run(`attachment:${open.agentId}`, 'gui_read_attachment',
          { projectId: open.projectId, agentId: open.agentId, path: p }).then((got) => {
          // an open that closed meanwhile would keep the address for the page's life
          if (!got.ok || open.sentImagesReleased) return;
          const address = URL.createObjectURL(new Blob([bytesOf(got.value)], { type: imageTypeOf(p) }));
          open.sentImages.set(p, address);
          for (const el of rowsElement.querySelectorAll('img[data-path]')) if (el.dataset.path === p) el.src = address;
        });
      }
    }
  }

  // The head's facts of the agent just opened, and again when asked.
  async loadHead(open) {
    const ids = { projectId: open.projectId, agentId: open.agentId };
    const [branch, statuses] = await Promise.all([
      this.page.calls.run(`head:${open.agentId}`, 'gui_branch', ids),
      this.page.calls.run(`head:${open.agentId}`, 'gui_mod_statuses', { agentId: open.agentId }),
    ]);
    open.branch = branch.ok && typeof branch.value === 'string' ? branch.value : null;
    open.modStatuses = statuses.ok ? modStatusText(statuses.value) : '';
    await this.loadTitle(open);
    if (this.page.open === open) this.hooks.redraw({ conversation: true });
  }

  // The session's title, once the session is known and whenever it changes.
  async loadTitle(open) {
    const session = open.conv.sessionId;
    if (!session || open.titleFor === session) return;
    open.titleFor = session;
    const got = await this.page.calls.run(`head:${open.agentId}`, 'gui_session_title',
      { projectId: open.projectId, agentId: open.agentId, sessionId: session });
    open.sessionTitle = got.ok && typeof got.value === 'string' ? got.value : null;
    if (this.page.open === open) this.hooks.redraw({ conversation: true });
  }

  // The head's facts, set only when they change.
  drawHead(open) {
    const set = (id, text) => {
      const el = this.hooks.element(id);
      if (!el) return;
      if (el.textContent !== text) el.textContent = text;
      el.hidden = text === '';
    };
    set('conversation-branch', open?.branch ? `Branch ${open.branch}` : '');
    set('conversation-session', open?.sessionTitle ?? '');
    set('conversation-mods', open?.modStatuses ?? '');
    if (open && open.conv.sessionId && open.titleFor !== open.conv.sessionId) this.loadTitle(open);
  }
}
