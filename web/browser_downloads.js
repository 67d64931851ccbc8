// The downloads of the agents' browser views, as the pane lists them: a line
// a download from the `browser:download` events, the bytes a running one has
// written (`browser_download_progress`, asked while it runs), and Allow for
// one blocked because nobody had touched the page (`browser_download_unblock`).
// Nothing here touches the DOM.

const unblockRefusals = {
  unknownBlock: 'This download can no longer be allowed: it is more than ten minutes old, or not this agent\'s.',
  notLiveWebview: 'The tab that started this download is closed.',
  navigateFailed: 'The download could not be asked for again.',
};

export function unblockRefusalText(code) {
  return unblockRefusals[code] || `The download was not allowed: ${code}`;
}

// A byte count in words: 512 B, 64 KB, 2.5 MB.
export function sizeText(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${Math.round(n / 1024)} KB`;
  if (n < 1024 * 1024 * 1024) return `${(n / (1024 * 1024)).toFixed(1)} MB`;
  return `${(n / (1024 * 1024 * 1024)).toFixed(1)} GB`;
}

// What a line says after its file name.
export function lineText(line) {
  switch (line.outcome) {
    case 'started': return `downloading, ${sizeText(line.bytes)}`;
    case 'finished': return 'saved';
    case 'failed': return 'failed';
    case 'interrupted': return 'stopped: its tab closed';
    case 'blocked': return 'blocked: the page started it without a click';
    case 'allowing': return 'asked for again…';
    default: return line.outcome;
  }
}

export class Downloads {
  // `run(name, args)` answers {ok, value} or {ok: false, error}.
  constructor(run) {
    this.run = run;
    this.lines = [];
    this.next = 1;
  }

  // The lines of one agent, oldest first.
  of(agentId) {
    return this.lines.filter((l) => l.agentId === agentId);
  }

  running() {
    return this.lines.filter((l) => l.outcome === 'started' && l.path);
  }

  // A `browser:download`; true when a line changed.
  event(payload) {
    if (!payload || typeof payload.agentId !== 'string' || typeof payload.outcome !== 'string') return false;
    const { agentId, outcome } = payload;
    const fileName = typeof payload.fileName === 'string' ? payload.fileName : 'download';
    const path = typeof payload.path === 'string' ? payload.path : null;
    const mine = (l) => l.agentId === agentId;
    let line = null;
    if (outcome === 'started') {
      // an allowed download arrives as a new start of the line that asked for it
      line = this.lines.find((l) => mine(l) && l.outcome === 'allowing');
    } else if (outcome !== 'blocked') {
      line = (path && this.lines.find((l) => mine(l) && l.outcome === 'started' && l.path === path)) ||
        this.lines.find((l) => mine(l) && l.outcome === 'started' && l.fileName === fileName) || null;
    }
    if (!line) {
      line = { id: `d${this.next++}`, agentId, fileName, outcome, path: null, bytes: 0, blockId: null, error: null };
      this.lines.push(line);
    }
    line.outcome = outcome;
    line.fileName = fileName;
    if (path) line.path = path;
    line.host = typeof payload.host === 'string' ? payload.host : 'unknown';
    line.blockId = outcome === 'blocked' && typeof payload.blockId === 'string' ? payload.blockId : null;
    line.error = null;
    return true;
  }

  // The bytes of every running download, asked once each; true when one moved.
  async progress() {
    let moved = false;
    for (const line of this.running()) {
      const got = await this.run('browser_download_progress', { path: line.path });
      if (got.ok && Number.isFinite(got.value) && got.value !== line.bytes && line.outcome === 'started') {
        line.bytes = got.value;
        moved = true;
      }
    }
    return moved;
  }

  // Allow, on a blocked line: the view asks for the file again and the
  // download's start comes as an event.
  async allow(lineId) {
    const line = this.lines.find((l) => l.id === lineId);
    if (!line || line.outcome !== 'blocked' || !line.blockId) return false;
    const got = await this.run('browser_download_unblock', { agentId: line.agentId, blockId: line.blockId });
    if (!got.ok) {
      line.error = unblockRefusalText(got.error);
      return false;
    }
    line.outcome = 'allowing';
    line.blockId = null;
    line.error = null;
    return true;
  }
}
