// The Terminal view's link to a host's own terminal session: the host's
// shell (`host_connect`) or Claude Code's sign-in (`host_login`). The command
// starts the session (or finds the one still running) at the screen's size
// and answers its key; the view then listens to that key's events,
// subscribes to its output (the output so far comes first) and types and
// resizes as an agent's terminal does. Closing the view only unsubscribes:
// the session goes on until it ends or its sign-in is verified. Nothing here
// touches the DOM.
import { TerminalLink, exitText, sizeOf } from './terminal.js';

export class HostSessionLink extends TerminalLink {
  // `command` is 'host_connect' or 'host_login'; `listen(key)` resolves once
  // the view hears the session's events.
  constructor(hostId, command, run, screen, changed = () => {}, listen = async () => {}) {
    super('', run, screen, changed);
    this.hostId = hostId;
    this.command = command;
    this.listen = listen;
  }

  get key() {
    return this.agentId;
  }

  async open(size) {
    if (this.state !== 'idle') return;
    this.size = sizeOf(size) || this.size || { rows: 24, cols: 80 };
    this.set({ state: 'attaching', status: 'Connecting…', error: null });
    const got = await this.run(this.command, { hostId: this.hostId, rows: this.size.rows, cols: this.size.cols });
    if (this.closed) return;
    if (!got.ok || typeof got.value !== 'string' || got.value === '') {
      this.set({ state: 'refused', status: '', error: got.ok ? 'The host gave no terminal.' : got.error });
      return;
    }
    this.agentId = got.value;
    await this.listen(this.agentId);
    if (this.closed) return;
    const sub = await this.run('subscribe_pty', { agentId: this.agentId });
    if (sub.ok) this.subscribed = true;
    if (this.closed) {
      await this.unsubscribe();
      return;
    }
    if (!sub.ok) {
      this.set({ state: 'refused', status: '', error: sub.error });
      return;
    }
    // a session found running keeps its own size until it is told this one
    this.sent = null;
    this.afterAttach();
  }

  // The session's program ended (the shell exited, ssh lost the host).
  exited(payload) {
    if (this.closed) return;
    this.set({ state: 'ended', status: exitText(payload) });
  }

  async close() {
    if (this.closed) return;
    this.pending = '';
    this.set({ state: 'closed', status: '' });
    await this.unsubscribe();
  }
}
