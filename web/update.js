// The self-update's line under the engine badge, from the status the shell
// answers (shell_update_state, shell_update_check) and sends
// (shell:update-state). Nothing here touches the DOM.

// What the line shows: null for none, else {kind, text, restart, check}:
// `restart` says whether "Restart to update" is there, `check` whether
// "Check now" is (where a release feed is configured and no check or
// download is under way). A build without a feed says so.
export function updateLine(status) {
  if (!status || typeof status !== 'object' || typeof status.state !== 'string') return null;
  const version = typeof status.version === 'string' ? status.version : '';
  const current = typeof status.current === 'string' && status.current ? status.current : '';
  const line = (kind, text, more = {}) => ({ kind, text, restart: false, check: false, ...more });
  switch (status.state) {
    case 'disabled':
      return line('disabled', 'Updates are off in this build.');
    case 'idle':
      return line('idle', current ? `Version ${current} · not checked for updates yet` : 'Not checked for updates yet',
        { check: true });
    case 'upToDate':
      return line('upToDate', current ? `Version ${current} is up to date` : 'Up to date', { check: true });
    case 'checking':
      return line('checking', 'Checking for updates…');
    case 'downloading': {
      const got = Number(status.downloaded) || 0;
      const total = Number(status.total) || 0;
      const amount = total > 0 ? `${Math.min(100, Math.floor((got * 100) / total))}%` : megabytes(got);
      return line('downloading', `Downloading ${version} · ${amount}`);
    }
    case 'ready':
      return line('ready', `Update ${version} ready`, { restart: true });
    case 'installing':
      return line('installing', `Installing ${version}…`);
    case 'failed':
      return line('failed', `Update failed: ${String(status.message || 'unknown error')}`, { check: true });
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
