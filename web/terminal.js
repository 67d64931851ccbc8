// The Terminal view's link to an agent's terminal session: attached with the
// terminal's size, its output subscribed, keystrokes typed in order, every
// new size reported, and detached again when the view closes; its tools
// (restart, split, copy the screen, a remote agent's pasted image) and the
// copies that reach the desktop's clipboard. The screen itself is xterm.js's
// (app.js); nothing here touches the DOM, so Node tests drive it with a
// recording `run`.

// The events of the session whose key is `id` (an agent's is its agent id).
export function ptyEvents(id) {
  return { data: `pty:data:${id}`, exit: `pty:exit:${id}`, fallback: `pty:mosh-fallback:${id}` };
}

// The agent's records shown as a terminal ("uiMode" "terminal"); any other
// spelling shows as a conversation.
export function showsTerminal(agent) {
  return Boolean(agent) && agent.uiMode === 'terminal';
}

// A size the commands take (whole rows and columns, 1 to 65535), or null.
export function sizeOf(dims) {
  if (!dims) return null;
  const rows = Math.floor(Number(dims.rows));
  const cols = Math.floor(Number(dims.cols));
  if (!(rows >= 1 && cols >= 1)) return null;
  return { rows: Math.min(rows, 65535), cols: Math.min(cols, 65535) };
}

function sameSize(a, b) {
  return Boolean(a && b) && a.rows === b.rows && a.cols === b.cols;
}

// The end of the session's child as the view says it.
export function exitText(payload) {
  const code = payload && Number.isInteger(payload.code) ? payload.code : null;
  return code === null ? 'The terminal ended.' : `The terminal ended (exit code ${code}).`;
}

// How long a write refused with "ptyBackpressure" waits before it is tried
// again, and how often, before the keys are dropped.
export const backpressureWaitMs = 250;
export const backpressureTries = 20;

const wait = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// The text of a clipboard escape (OSC 52, "<selections>;<base64>") that sets
// the clipboard, or null: a query ("?"), an empty text and bad base64 set
// nothing. tmux sends one for every copy of its copy mode, and none for what
// a program in a pane sends (set-clipboard external).
export function osc52Text(data) {
  if (typeof data !== 'string') return null;
  const semi = data.indexOf(';');
  if (semi < 0) return null;
  const body = data.slice(semi + 1);
  if (body === '' || body === '?' || !/^[A-Za-z0-9+/]*={0,2}$/.test(body)) return null;
  try {
    const bytes = Uint8Array.from(atob(body), (c) => c.charCodeAt(0));
    const text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    return text === '' ? null : text;
  } catch {
    return null;
  }
}

// Puts texts on the desktop's clipboard through `run('clipboard_write_text',
// {text})`, one write out at a time: a text given while one is out replaces
// any other still waiting, so a selection dragged out writes its last text.
export class ClipboardWriter {
  constructor(run) {
    this.run = run;
    this.next = null;
    this.writing = false;
    this.last = null;  // the last write's outcome
  }

  async put(text) {
    if (typeof text !== 'string' || text === '') return;
    this.next = text;
    if (this.writing) return;
    this.writing = true;
    while (this.next !== null) {
      const value = this.next;
      this.next = null;
      this.last = await this.run('clipboard_write_text', { text: value });
    }
    this.writing = false;
  }
}

// Copies in a terminal screen reach the desktop's clipboard through
// `clipboard` (a ClipboardWriter): tmux's copy mode through its clipboard
// escape (OSC 52), a selection of the screen's own (Shift and a drag) once it
// is made. The agent's terminal and the shell dock both copy so.
export function copiesToClipboard(screen, clipboard) {
  screen.parser.registerOscHandler(52, (data) => {
    const text = osc52Text(data);
    if (text !== null) clipboard.put(text);
    return true;
  });
  screen.onSelectionChange(() => {
    if (screen.hasSelection()) clipboard.put(screen.getSelection());
  });
}

// What the view says of a probe's outcome (agent_probe_session).
export function probeText(outcome) {
  switch (outcome) {
    case 'gone': return 'The agent\'s session has ended on its host.';
    case 'unreachable': return 'The host cannot be reached.';
    case 'reconnecting': return 'Reconnecting…';
    default: return '';
  }
}

// A refused attach as the view says it: a provider program the agent's host
// lacks ("providerProgramMissing:<program>") is named in words; any other
// refusal is shown as it came.
export function attachRefusalText(error) {
  const missing = 'providerProgramMissing:';
  if (typeof error === 'string' && error.startsWith(missing) && error.length > missing.length) {
    return `The provider program "${error.slice(missing.length)}" was not found on the agent's host.`;
  }
  return error;
}

// A remote agent's view reconnects by itself at most once in this long.
export const reconnectSpacingMs = 5000;

export class TerminalLink {
  // `run(name, args)` answers {ok, value} or {ok: false, error} (Calls.run
  // with its key bound); `screen.write(text)` shows output; `changed()` is
  // told whenever `state`, `status` or `error` change.
  constructor(agentId, run, screen, changed = () => {}, sleep = wait) {
    this.agentId = agentId;
    this.run = run;
    this.screen = screen;
    this.changed = changed;
    this.sleep = sleep;
    // idle → attaching → attached (→ ended), or refused; closed at the end
    this.state = 'idle';
    this.status = '';
    this.error = null;
    this.subscribed = false;
    this.size = null;      // the screen's size, as last fitted
    this.sent = null;      // the size the session was last given
    this.pending = '';     // keys typed and not yet sent
    this.writing = false;
    this.resizing = false;
    this.attaching = false;  // an agent_attach is out
    this.remote = false;     // the agent runs on a host: an ended terminal is probed
    this.restarting = false; // agent_restart and the attach after it are out
    this.reconnected = -Infinity;  // when the view last reconnected by itself
    this.now = () => Date.now();
  }

  get closed() {
    return this.state === 'closed';
  }

  set(fields) {
    Object.assign(this, fields);
    this.changed();
  }

  // Shows the view's agent as focused, subscribes to its output and
  // attaches the session at `size`. The subscription comes first: a session
  // attached again repaints its screen at once, and that output is only sent
  // to a subscribed view. A refusal of the attach is the view's error.
  async open(size) {
    if (this.state !== 'idle') return;
    this.size = sizeOf(size) || this.size || { rows: 24, cols: 80 };
    this.set({ state: 'attaching', status: 'Attaching…', error: null });
    await this.run('agent_focus', { agentId: this.agentId });
    if (this.closed) return;
    const got = await this.run('subscribe_pty', { agentId: this.agentId });
    if (got.ok) this.subscribed = true;
    if (this.closed) {
      // closed while subscribing: the close saw no subscription to give up
      await this.unsubscribe();
      return;
    }
    if (!(await this.attach())) {
      if (!this.closed) await this.unsubscribe();
      return;
    }
    if (!got.ok) this.set({ error: got.error });
    this.afterAttach();
  }

  async unsubscribe() {
    if (!this.subscribed) return;
    this.subscribed = false;
    await this.run('unsubscribe_pty', { agentId: this.agentId });
  }

  async attach() {
    const size = this.size;
    this.attaching = true;
    const got = await this.run('agent_attach', { agentId: this.agentId, rows: size.rows, cols: size.cols });
    this.attaching = false;
    if (this.closed) {
      // closed while attaching: the close left the detach to this answer
      if (got.ok) await this.run('agent_detach', {});
      return false;
    }
    if (!got.ok) {
      this.set({ state: 'refused', status: '', error: attachRefusalText(got.error) });
      return false;
    }
    this.sent = size;
    return true;
  }

  afterAttach() {
    this.set({ state: 'attached', status: '' });
    this.report();
    this.flush();
  }

  // pty:data: the output, shown as it comes while the view is open.
  data(payload) {
    if (this.closed || !payload || typeof payload.chunk !== 'string') return;
    this.screen.write(payload.chunk);
  }

  // pty:exit: the session's child ended; the screen keeps what it showed.
  // While a restart runs, the old client's end is expected and not shown. A
  // remote agent's terminal also ends when its connection drops: the view
  // probes the session on the host and attaches again when it is alive.
  exited(payload) {
    if (this.closed || this.restarting) return;
    this.set({ state: 'ended', status: exitText(payload) });
    if (this.remote && this.now() - this.reconnected >= reconnectSpacingMs) {
      this.reconnected = this.now();
      this.reconnect();
    }
  }

  // agent_probe_session, then an attach when the session is alive; the
  // other outcomes are the view's status.
  async reconnect() {
    if (this.closed || this.state !== 'ended') return;
    this.set({ status: 'Reconnecting…', error: null });
    const got = await this.run('agent_probe_session', { agentId: this.agentId });
    if (this.closed || this.state !== 'ended') return;
    if (!got.ok) {
      this.set({ status: '', error: got.error });
      return;
    }
    if (got.value !== 'alive') {
      this.set({ status: probeText(got.value) || String(got.value) });
      return;
    }
    this.set({ state: 'attaching', status: 'Attaching…' });
    if (!(await this.attach())) return;
    this.afterAttach();
  }

  // agent_restart throws the agent's tmux session away (its subscribers
  // with it); the view subscribes again and attaches, which builds a new
  // session. The caller has asked the person first.
  async restart() {
    if (this.closed || this.restarting || !['attached', 'ended'].includes(this.state)) return;
    this.restarting = true;
    this.set({ state: 'attaching', status: 'Restarting…', error: null });
    const got = await this.run('agent_restart', { agentId: this.agentId });
    if (this.closed) {
      this.restarting = false;
      return;
    }
    if (!got.ok) {
      this.restarting = false;
      this.set({ state: 'ended', status: '', error: got.error });
      return;
    }
    this.subscribed = false;
    this.sent = null;
    const sub = await this.run('subscribe_pty', { agentId: this.agentId });
    if (sub.ok) this.subscribed = true;
    const attached = !this.closed && (await this.attach());
    this.restarting = false;
    if (!attached) return;
    this.afterAttach();
  }

  // A further pane in the agent's window, "right" or "down".
  async split(direction) {
    if (this.state !== 'attached') return;
    const got = await this.run('split_terminal', { agentId: this.agentId, direction });
    if (!got.ok) this.set({ error: got.error });
  }

  // The active pane's text (capture_pane), or null when it could not be read.
  async captureScreen() {
    if (this.state !== 'attached') return null;
    const got = await this.run('capture_pane', { agentId: this.agentId });
    if (!got.ok) {
      this.set({ error: got.error });
      return null;
    }
    return typeof got.value === 'string' ? got.value : '';
  }

  // An image pasted into a remote agent's terminal: the clipboard's image is
  // saved on the host (save_remote_clipboard_image) and its path typed.
  async pasteRemoteImage() {
    if (this.state !== 'attached') return;
    const got = await this.run('save_remote_clipboard_image', { agentId: this.agentId });
    if (!got.ok) {
      this.set({ error: got.error });
      return;
    }
    if (typeof got.value === 'string' && got.value !== '') this.input(got.value);
  }

  // pty:mosh-fallback: the mosh client gave up and its session is gone; the
  // next attach goes over SSH. The subscription counts for the agent, not
  // for the session, and stands.
  async fellBack() {
    if (this.closed || this.state === 'refused' || this.state === 'idle') return;
    this.set({ state: 'attaching', status: 'Mosh failed; attaching again over SSH…', error: null });
    if (!(await this.attach())) return;
    this.afterAttach();
  }

  // Keys typed on the screen, sent in the order typed: one write out at a
  // time, what is typed meanwhile sent with the next.
  input(data) {
    if (this.closed || typeof data !== 'string' || data === '') return;
    this.pending += data;
    this.flush();
  }

  async flush() {
    if (this.writing) return;
    this.writing = true;
    let tries = 0;
    while (this.pending !== '' && this.state === 'attached') {
      const data = this.pending;
      this.pending = '';
      const got = await this.run('write_to_pty', { agentId: this.agentId, data });
      if (got.ok) {
        tries = 0;
        if (this.error) this.set({ error: null });
        continue;
      }
      if (got.error === 'ptyBackpressure' && tries < backpressureTries) {
        tries += 1;
        this.pending = data + this.pending;
        await this.sleep(backpressureWaitMs);
        continue;
      }
      this.set({ error: got.error });
    }
    this.writing = false;
  }

  // The screen was fitted to `size`; the session is told once it is attached.
  resized(size) {
    const next = sizeOf(size);
    if (!next) return;
    this.size = next;
    this.report();
  }

  async report() {
    if (this.resizing) return;
    this.resizing = true;
    while (this.state === 'attached' && !sameSize(this.size, this.sent)) {
      const size = this.size;
      const got = await this.run('resize_pty', { agentId: this.agentId, rows: size.rows, cols: size.cols });
      this.sent = size;
      if (!got.ok) this.set({ error: got.error });
    }
    this.resizing = false;
  }

  // The view closes: its output unsubscribed, the split of its panes
  // remembered for the next attach (capture_split_ratio), the session
  // detached (it keeps running), and no agent left focused.
  async close() {
    if (this.closed) return;
    const attached = this.sent !== null && !this.attaching;
    this.pending = '';
    this.set({ state: 'closed', status: '' });
    await this.unsubscribe();
    if (attached) {
      await this.run('capture_split_ratio', { agentId: this.agentId });
      await this.run('agent_detach', {});
    }
    await this.run('agent_focus', { agentId: null });
  }
}
