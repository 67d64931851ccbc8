// The self-update's line under the engine badge, from the status the shell
// answers (shell_update_state) and sends (shell:update-state). Nothing here
// touches the DOM.

// Statuses that show no line.
const quiet = new Set(['idle', 'upToDate', 'disabled']);

// What the line shows: null for none, else {kind, text, restart} where
// `restart` says whether the "Restart to update" button is there.
export function updateLine(status) {
  if (!status || typeof status !== 'object' || typeof status.state !== 'string' || quiet.has(status.state)) return null;
  const version = typeof status.version === 'string' ? status.version : '';
  switch (status.state) {
    case 'checking':
      return { kind: 'checking', text: 'Checking for updates…', restart: false };
    case 'downloading': {
      const got = Number(status.downloaded) || 0;
      const total = Number(status.total) || 0;
      const amount = total > 0 ? `${Math.min(100, Math.floor((got * 100) / total))}%` : megabytes(got);
      return { kind: 'downloading', text: `Downloading ${version} · ${amount}`, restart: false };
    }
    case 'ready':
      return { kind: 'ready', text: `Update ${version} ready`, restart: true };
    case 'installing':
      return { kind: 'installing', text: `Installing ${version}…`, restart: false };
    case 'failed':
      return { kind: 'failed', text: `Update failed: ${String(status.message || 'unknown error')}`, restart: false };
    default:
      return null;
  }
}

function megabytes(bytes) {
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

// Keeps the newest status: an answer to shell_update_state that was asked
// before an event came must not replace that event's status.
export class UpdateState {
  constructor() {
    this.status = null;
    this.events = 0;  // statuses taken from events
  }

  // A token for an answer asked for now.
  ask() {
    return this.events;
  }

  answered(token, status) {
    if (token !== this.events) return false;
    this.status = status;
    return true;
  }

  event(status) {
    this.events += 1;
    this.status = status;
  }
}
