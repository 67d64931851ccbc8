// Provision, Terminal and the sign-ins on each host's line of the Hosts
// part. Provision (`host_provision`, optionally copying the Claude
// configuration) shows the step lines the host prints as they come
// ("host://provision-step"), then the result, naming the programs a failed
// one could not install. Terminal (`host_connect`) opens the host's shell in
// the Terminal view. Claude Code signs in by a link and a code
// (`host_login_begin`, then `host_login_submit`) or in a terminal
// (`host_login`, then Done: `host_login_verify`); Muse by its link
// (`host_login_begin` kind "muse", then Done: `host_login_verify`). A host
// signed in (the stored `claudeAuthed`, or `host_claude_ready`) shows so and
// offers no sign-in. The state and trees are plain; the page hands each run
// its calls, redraw, reload, listen, field(id) (the element of that id) and
// openTerminal(hostId, command, title) / closeTerminal(key) for the
// Terminal view.
import { hostActionButton, hostCallKey, programPaths, providerPaths } from './hosts.js';
import { openUrlArgs } from './payloads.js';
import { h } from './render.js';

export const provisionStepEvent = 'host://provision-step';
export const provisionAction = 'provision';
export const signInAction = 'sign-in';
export const terminalAction = 'terminal';
export const museAction = 'muse-sign-in';

// The programs provisioning needs, as a probe reports them.
const needed = ['claudePath', 'tmuxPath', 'nodePath'].map((path) => programPaths.find(([, key]) => key === path));

// The programs a probe found missing of those provisioning needs.
export function missingPrograms(report) {
  if (!isObject(report)) return [];
  return needed.filter(([, key]) => typeof report[key] !== 'string' || report[key] === '').map(([name]) => name);
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

export class HostSetupState {
  constructor() {
    this.copy = new Map();        // host id -> whether Provision copies the Claude configuration
    this.provisions = new Map();  // host id -> {running, steps, result}
    this.signIns = new Map();     // host id -> {link, signedIn: null | true | false}
    this.ready = new Map();       // host id -> host_claude_ready's answer
    this.terminalSignIns = new Map();  // host id -> {key, signedIn: null | true | false}
    this.museSignIns = new Map();      // host id -> {link, signedIn: null | true | false}
  }

  // Whether the host's line shows Claude Code signed in: the live check
  // when there was one, else the stored sign-in.
  claudeSignedIn(host) {
    const live = this.ready.get(host.id);
    if (live === true || live === false) return live;
    return host.claudeAuthed === true;
  }

  readyAnswered(hostId, answer) {
    if (typeof answer !== 'boolean') return false;
    this.ready.set(hostId, answer);
    return true;
  }

  toggleCopy(hostId) {
    this.copy.set(hostId, !this.copy.get(hostId));
  }

  provisionStarted(hostId) {
    this.provisions.set(hostId, { running: true, steps: [], result: null });
  }

  // A "host://provision-step" payload; false when it is not one or no
  // provisioning of that host is under way.
  step(payload) {
    if (!isObject(payload) || typeof payload.hostId !== 'string' || typeof payload.step !== 'string') return false;
    const p = this.provisions.get(payload.hostId);
    if (!p || !p.running) return false;
    p.steps = [...p.steps, payload.step];
    return true;
  }

  // `host_provision`'s outcome ({ok, value} or {ok: false}).
  provisionEnded(hostId, outcome) {
    const p = this.provisions.get(hostId);
    if (!p) return;
    p.running = false;
    p.result = outcome.ok && isObject(outcome.value) ? outcome.value : null;
    p.missing = null;
  }

  // The probe after a failed provisioning: what it could not install.
  provisionMissing(hostId, report) {
    const p = this.provisions.get(hostId);
    if (!p || !p.result || !isObject(report)) return false;
    p.missing = missingPrograms(report);
    return true;
  }

  signInBegun(hostId, link) {
    if (typeof link !== 'string' || link === '') return false;
    this.signIns.set(hostId, { link, signedIn: null });
    return true;
  }

  // `host_login_submit`'s answer.
  signInAnswered(hostId, accepted) {
    const s = this.signIns.get(hostId);
    if (s) s.signedIn = accepted === true;
  }

  signInEnded(hostId) {
    this.signIns.delete(hostId);
  }
}

export const provisionKey = (hostId) => hostCallKey('provision', hostId);
export const signInKey = (hostId) => hostCallKey('signin', hostId);
export const codeFieldId = (hostId) => `host-${hostId}-signin-code`;

function stepButton(name, host, id, text, waiting, step, extra = {}) {
  const button = hostActionButton(name, host, id, text, waiting);
  if (step) button.attrs['data-step'] = step;
  Object.assign(button.attrs, extra);
  return button;
}

function notProvisionedText(missing) {
  if (Array.isArray(missing) && missing.length > 0) return `Not provisioned: could not install ${missing.join(', ')}`;
  return 'Not provisioned: Claude Code, tmux or Node is missing';
}

function provisionResult(host, result, missing) {
  const id = (part) => `host-${host.id}-provision-${part}`;
  const found = [];
  if (typeof result.tmuxVersion === 'string') found.push(result.tmuxVersion);
  for (const [name, key] of providerPaths) {
    found.push(typeof result[key] === 'string' ? `${name}: ${result[key]}` : `${name}: not found`);
  }
  return [
    h('p', { id: id('result'), class: result.provisioned === true ? 'host-fact' : 'error', role: 'status',
      'data-provisioned': String(result.provisioned === true) },
    result.provisioned === true ? 'Provisioned' : notProvisionedText(missing)),
    h('p', { id: id('versions'), class: 'host-fact' }, found.join(' · ')),
  ];
}

function provisionPart(host, state, view) {
  const id = (part) => `host-${host.id}-provision-${part}`;
  const waiting = view.waiting(provisionKey(host.id));
  const copy = state.copy.get(host.id) === true;
  const p = state.provisions.get(host.id) || null;
  const error = view.error(provisionKey(host.id));
  return h('div', { id: `host-${host.id}-provision`, class: 'host-provision' },
    stepButton(provisionAction, host, id('go'), waiting ? 'Provisioning…' : 'Provision', waiting, 'go'),
    stepButton(provisionAction, host, id('copy'), 'Copy Claude configuration', waiting, 'copy',
      { 'aria-pressed': String(copy) }),
    p && p.steps.length > 0
      ? h('ol', { id: id('steps'), class: 'host-steps', 'aria-label': 'Provisioning steps' },
        p.steps.map((text) => h('li', {}, text)))
      : null,
    p && p.result ? provisionResult(host, p.result, p.missing) : null,
    error ? h('p', { id: id('error'), class: 'error', role: 'alert' }, error) : null);
}

function signInPart(host, state, view) {
  const id = (part) => `host-${host.id}-signin-${part}`;
  const waiting = view.waiting(signInKey(host.id));
  const s = state.signIns.get(host.id) || null;
  const error = view.error(signInKey(host.id));
  const children = [];
  const t = state.terminalSignIns.get(host.id) || null;
  const signedIn = state.claudeSignedIn(host) || (s && s.signedIn === true) || (t && t.signedIn === true);
  if (signedIn) {
    children.push(h('p', { id: id('ready'), class: 'host-fact', role: 'status' }, 'Claude Code signed in'));
  } else if (!s && !t) {
    children.push(
      stepButton(signInAction, host, id('go'), waiting ? 'Signing in…' : 'Sign in to Claude Code', waiting, 'begin'),
      stepButton(signInAction, host, id('terminal'), 'Sign in in a terminal', waiting, 'terminal'));
  }
  if (t && t.signedIn !== true) {
    children.push(
      h('p', { class: 'host-fact' }, 'Sign in in the terminal, then press Done.'),
      stepButton(signInAction, host, id('done'), waiting ? 'Checking…' : 'Done', waiting, 'done'),
      stepButton(signInAction, host, id('terminal-cancel'), 'Cancel', false, 'terminal-cancel'));
    if (t.signedIn === false) {
      children.push(h('p', { id: id('verify'), class: 'error', role: 'alert' }, 'Claude Code is not signed in yet'));
    }
  }
  if (s && s.signedIn !== true) {
    children.push(
      h('p', { class: 'host-fact' }, 'Open this link, sign in, then enter the code it shows:'),
      h('p', { id: id('link'), class: 'host-link' }, s.link),
      stepButton(signInAction, host, id('open'), 'Open link', false, 'open'),
      h('input', { id: codeFieldId(host.id), type: 'text', autocomplete: 'off', spellcheck: 'false',
        'aria-label': 'Sign-in code' }),
      stepButton(signInAction, host, id('submit'), waiting ? 'Checking…' : 'Submit code', waiting, 'submit'),
      stepButton(signInAction, host, id('cancel'), 'Cancel', false, 'cancel'));
  }
  if ((s && s.signedIn === true) || (t && t.signedIn === true)) {
    children.push(h('p', { id: id('result'), class: 'host-fact', role: 'status' }, 'Signed in to Claude Code'));
  } else if (s && s.signedIn === false) {
    children.push(h('p', { id: id('result'), class: 'error', role: 'alert' },
      'The code was not accepted: sign in again'));
  }
  if (error) children.push(h('p', { id: id('error'), class: 'error', role: 'alert' }, error));
  return h('div', { id: `host-${host.id}-signin`, class: 'host-signin' }, children);
}

export const terminalKey = (hostId) => hostCallKey('terminal', hostId);
export const museKey = (hostId) => hostCallKey('muse', hostId);

function terminalPart(host, view) {
  const waiting = view.waiting(terminalKey(host.id));
  const error = view.error(terminalKey(host.id));
  return h('div', { id: `host-${host.id}-terminal`, class: 'host-terminal' },
    hostActionButton(terminalAction, host, `host-${host.id}-terminal-go`, waiting ? 'Connecting…' : 'Terminal', waiting),
    error ? h('p', { id: `host-${host.id}-terminal-error`, class: 'error', role: 'alert' }, error) : null);
}

function musePart(host, state, view) {
  const id = (part) => `host-${host.id}-muse-${part}`;
  const waiting = view.waiting(museKey(host.id));
  const m = state.museSignIns.get(host.id) || null;
  const error = view.error(museKey(host.id));
  const children = [];
  if ((m && m.signedIn === true) || (!m && host.record && host.record.museAuthed === true)) {
    children.push(h('p', { id: id('result'), class: 'host-fact', role: 'status' }, 'Muse signed in'));
  } else if (!m) {
    children.push(stepButton(museAction, host, id('go'), waiting ? 'Signing in…' : 'Sign in to Muse', waiting, 'begin'));
  } else {
    children.push(
      h('p', { class: 'host-fact' }, 'Open this link and sign in to Muse, then press Done:'),
      h('p', { id: id('link'), class: 'host-link' }, m.link),
      stepButton(museAction, host, id('open'), 'Open link', false, 'open'),
      stepButton(museAction, host, id('done'), waiting ? 'Checking…' : 'Done', waiting, 'done'),
      stepButton(museAction, host, id('cancel'), 'Cancel', false, 'cancel'));
    if (m.signedIn === false) children.push(h('p', { id: id('verify'), class: 'error', role: 'alert' }, 'Not signed in yet'));
  }
  if (error) children.push(h('p', { id: id('error'), class: 'error', role: 'alert' }, error));
  return h('div', { id: `host-${host.id}-muse`, class: 'host-signin' }, children);
}

// ---- runs --------------------------------------------------------------------

export async function runProvision(state, host, dataset, page) {
  if (dataset.step === 'copy') {
    state.toggleCopy(host.id);
    page.redraw();
    return;
  }
  // Listening before the call, so that no step line is missed.
  await page.listen(provisionStepEvent, (payload) => {
    if (state.step(payload)) page.redraw();
  });
  state.provisionStarted(host.id);
  page.redraw();
  const outcome = await page.calls.run(provisionKey(host.id), 'host_provision',
    { hostId: host.id, copyClaudeConfig: state.copy.get(host.id) === true });
  state.provisionEnded(host.id, outcome);
  page.redraw();
  if (outcome.ok) page.reload();
  // A failed provisioning names what it could not install, as the host now reports it.
  if (outcome.ok && isObject(outcome.value) && outcome.value.provisioned !== true) {
    const probe = await page.calls.run(provisionKey(host.id), 'host_probe', { hostId: host.id });
    if (probe.ok && state.provisionMissing(host.id, probe.value)) page.redraw();
  }
}

// The host's Terminal: its login shell in the Terminal view.
export async function runTerminal(host, page) {
  await page.openTerminal(host.id, 'host_connect', `${host.label} · Terminal`, terminalKey(host.id));
}

// Whether Claude Code reports itself signed in on the host.
export async function checkReady(state, host, page) {
  const got = await page.calls.run(hostCallKey('ready', host.id), 'host_claude_ready', { hostId: host.id });
  if (got.ok && state.readyAnswered(host.id, got.value)) page.redraw();
}

export async function runMuseSignIn(state, host, dataset, page) {
  const key = museKey(host.id);
  switch (dataset.step) {
    case 'open': {
      const m = state.museSignIns.get(host.id);
      if (m) await page.calls.run(key, 'open_url', openUrlArgs(m.link));
      return;
    }
    case 'done': {
      const got = await page.calls.run(key, 'host_login_verify', { hostId: host.id, kind: 'muse' });
      const m = state.museSignIns.get(host.id);
      if (got.ok && m) m.signedIn = got.value === true;
      page.redraw();
      if (got.ok && got.value === true) page.reload();
      return;
    }
    case 'cancel': {
      state.museSignIns.delete(host.id);
      page.redraw();
      await page.calls.run(key, 'host_login_cancel', { hostId: host.id });
      return;
    }
    default: {
      const got = await page.calls.run(key, 'host_login_begin', { hostId: host.id, kind: 'muse' });
      if (got.ok && typeof got.value === 'string' && got.value !== '') {
        state.museSignIns.set(host.id, { link: got.value, signedIn: null });
      }
      page.redraw();
    }
  }
}

export async function runSignIn(state, host, dataset, page) {
  const key = signInKey(host.id);
  switch (dataset.step) {
    case 'open': {
      const s = state.signIns.get(host.id);
      if (s) await page.calls.run(key, 'open_url', openUrlArgs(s.link));
      return;
    }
    case 'submit': {
      const field = page.field ? page.field(codeFieldId(host.id)) : null;
      const code = field && typeof field.value === 'string' ? field.value.trim() : '';
      if (!code) {
        page.calls.setError(key, 'Enter the code the sign-in page shows');
        return;
      }
      const got = await page.calls.run(key, 'host_login_submit', { hostId: host.id, code });
      if (got.ok) state.signInAnswered(host.id, got.value);
      if (got.ok && got.value === true) state.readyAnswered(host.id, true);
      page.redraw();
      if (got.ok && got.value === true) page.reload();
      return;
    }
    case 'cancel': {
      state.signInEnded(host.id);
      page.redraw();
      await page.calls.run(key, 'host_login_cancel', { hostId: host.id });
      return;
    }
    case 'terminal': {
      const opened = await page.openTerminal(host.id, 'host_login', `${host.label} · Sign in to Claude Code`, key);
      if (opened) state.terminalSignIns.set(host.id, { key: opened, signedIn: null });
      page.redraw();
      return;
    }
    case 'done': {
      const t = state.terminalSignIns.get(host.id);
      const got = await page.calls.run(key, 'host_login_verify', { hostId: host.id });
      if (got.ok && t) t.signedIn = got.value === true;
      if (got.ok && got.value === true) {
        state.readyAnswered(host.id, true);
        // the sign-in's terminal has ended with it
        if (t) await page.closeTerminal(t.key);
        page.reload();
      }
      page.redraw();
      return;
    }
    case 'terminal-cancel': {
      const t = state.terminalSignIns.get(host.id);
      state.terminalSignIns.delete(host.id);
      page.redraw();
      if (t) await page.closeTerminal(t.key);
      return;
    }
    default: {
      const got = await page.calls.run(key, 'host_login_begin', { hostId: host.id });
      if (got.ok) state.signInBegun(host.id, got.value);
      page.redraw();
    }
  }
}

// The host line's actions over one state (the page's own, or a test's).
export function hostSetupActions(state) {
  return [{
    name: terminalAction,
    render: (host, view) => terminalPart(host, view),
    run: (host, dataset, page) => runTerminal(host, page),
  }, {
    name: provisionAction,
    render: (host, view) => provisionPart(host, state, view),
    run: (host, dataset, page) => runProvision(state, host, dataset, page),
  }, {
    name: signInAction,
    render: (host, view) => signInPart(host, state, view),
    run: (host, dataset, page) => runSignIn(state, host, dataset, page),
  }, {
    name: museAction,
    render: (host, view) => musePart(host, state, view),
    run: (host, dataset, page) => runMuseSignIn(state, host, dataset, page),
  }];
}
