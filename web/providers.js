// The Providers part of the side column: one line per provider program on
// this computer (installed, version, signed in) with Install, Sign in and
// Sign out, and while a sign-in runs its address and, for the providers that
// take one, a field for the code. What the commands answer and the sign-in
// and install events change `ProvidersState`; `renderProviders` draws it as
// render.js's plain trees. Nothing here touches the DOM.
import { agentKinds } from './payloads.js';
import { h } from './render.js';

export const providers = agentKinds.map((k) => ({ name: k.kind, label: k.name }));

const known = new Set(providers.map((p) => p.name));

// The sign-in key of a sign-in started for the provider itself.
export function providerKey(name) {
  return `provider:${name}`;
}

// The provider named by a sign-in event's key, or null for an agent's sign-in.
function providerOfKey(key) {
  if (typeof key !== 'string' || !key.startsWith('provider:')) return null;
  const name = key.slice('provider:'.length);
  return known.has(name) ? name : null;
}

// Whether the provider's sign-in asks for a code pasted back.
export function takesCode(name) {
  return name === 'claude' || name === 'muse';
}

export function providerArgs(name) {
  return { provider: String(name) };
}

// The command and arguments that type a sign-in code: Claude Code's through
// the provider commands, Muse's through its own sign-in under the provider's key.
export function submitCall(name, code) {
  const text = String(code).trim();
  if (name === 'muse') return { command: 'muse_login_submit', args: { agentId: providerKey('muse'), code: text } };
  return { command: 'provider_login_submit', args: { provider: String(name), code: text } };
}

// The call keys of a provider's buttons (no ":" in them, so the side column
// shows their waiting and refusals).
export function callKey(action, name) {
  return `provider-${action}-${name}`;
}
export const callActions = ['status', 'install', 'sign-in', 'open', 'sign-out', 'submit', 'cancel'];

export class ProvidersState {
  constructor() {
    this.status = new Map();   // name -> {installed, version, signedIn, viaApiKey}
    this.installs = new Map(); // name -> {state, error}
    this.signIns = new Map();  // name -> {url, rejected, checking, confirmCode}
    this.outcome = new Map();  // name -> the last sign-in's ending, when it did not sign in
    // agent id -> the sign-in where that agent runs: {kind, url, rejected,
    // message, checking, confirmCode, outcome}
    this.agents = new Map();
  }

  // An agent's own sign-in began (its provider's *_login_begin answered).
  agentBegan(agentId, kind, url) {
    this.agents.set(agentId, {
      kind, url: String(url), rejected: false, message: null, checking: false, confirmCode: null, outcome: null,
    });
  }

  agentSubmitting(agentId) {
    const s = this.agents.get(agentId);
    if (!s) return;
    s.rejected = false;
    s.message = null;
    s.checking = true;
  }

  agentSubmitFailed(agentId) {
    const s = this.agents.get(agentId);
    if (s) s.checking = false;
  }

  agentEnded(agentId) {
    this.agents.delete(agentId);
  }

  // A ProviderStatus answer; false when it is not one.
  setStatus(status) {
    if (!status || typeof status !== 'object' || !known.has(status.provider)) return false;
    this.status.set(status.provider, {
      installed: status.installed === true,
      version: typeof status.version === 'string' ? status.version : null,
      signedIn: status.signedIn === true,
      viaApiKey: status.viaApiKey === true,
    });
    return true;
  }

  // provider_login_begin's answer: the sign-in's address.
  began(name, url) {
    this.outcome.delete(name);
    this.signIns.set(name, { url: String(url), rejected: false, checking: false, confirmCode: null });
  }

  // A code is being typed into the sign-in: marked before the command is
  // called, since its verdict ("claude:login") may come before its answer.
  submitting(name) {
    const s = this.signIns.get(name);
    if (!s) return;
    s.rejected = false;
    s.checking = true;
  }

  // The code did not reach the sign-in (the refusal shows as the call's error).
  submitFailed(name) {
    const s = this.signIns.get(name);
    if (s) s.checking = false;
  }

  // The sign-in is over here (cancelled).
  ended(name) {
    this.signIns.delete(name);
  }

  // "agents:provider-setup": {provider, step, state, error}.
  installEvent(payload) {
    if (!payload || !known.has(payload.provider) || typeof payload.state !== 'string') return false;
    const error = typeof payload.error === 'string' ? payload.error : null;
    this.installs.set(payload.provider, { state: payload.state, error });
    return true;
  }

  // "claude:login", "codex:login", "muse:login": {agentId, authed,
  // retryable, message (the program's own words about the code, when it
  // said something the watcher does not know)}. Answers the provider whose
  // status is to be read again, or null (a rejected code: the sign-in goes
  // on), and for an agent's sign-in the agent signed in (`signedIn`).
  loginEvent(payload) {
    const key = payload && typeof payload.agentId === 'string' ? payload.agentId : null;
    const name = key ? providerOfKey(key) : null;
    if (!name) return this.agentLoginEvent(key, payload);
    const s = this.signIns.get(name);
    if (payload.retryable === true) {
      if (!s) return { changed: false, refresh: null };
      s.rejected = true;
      s.message = typeof payload.message === 'string' ? payload.message : null;
      s.checking = false;
      return { changed: true, refresh: null };
    }
    this.signIns.delete(name);
    if (payload.authed === true) this.outcome.delete(name);
    else this.outcome.set(name, 'The sign-in did not complete.');
    return { changed: true, refresh: name };
  }

  agentLoginEvent(key, payload) {
    const s = key ? this.agents.get(key) : null;
    if (!s || key.startsWith('provider:')) return { changed: false, refresh: null };
    if (payload.retryable === true) {
      s.rejected = true;
      s.message = typeof payload.message === 'string' ? payload.message : null;
      s.checking = false;
      return { changed: true, refresh: null };
    }
    if (payload.authed === true) {
      this.agents.delete(key);
      return { changed: true, refresh: null, signedIn: key };
    }
    s.url = null;
    s.checking = false;
    s.outcome = 'The sign-in did not complete.';
    return { changed: true, refresh: null };
  }

  // "codex:login:prompt", "muse:login:prompt": {agentId, confirmCode, ...}.
  promptEvent(payload) {
    const key = payload && typeof payload.agentId === 'string' ? payload.agentId : null;
    const name = key ? providerOfKey(key) : null;
    const s = name ? this.signIns.get(name) : (key && !key.startsWith('provider:') ? this.agents.get(key) : null);
    if (!s) return false;
    s.confirmCode = typeof payload.confirmCode === 'string' ? payload.confirmCode : null;
    return true;
  }
}

// What a sign-in says of a code that was not taken: the program's own words
// when it gave some.
export function rejectedText(signIn, label) {
  if (signIn && typeof signIn.message === 'string' && signIn.message) return `${label} said: ${signIn.message}`;
  return 'The code was not accepted. Paste it again.';
}

function statusText(status) {
  if (!status) return 'Checking…';
  if (!status.installed) return 'Not installed';
  const version = status.version ? ` ${status.version}` : '';
  const signed = status.signedIn ? (status.viaApiKey ? 'signed in with an API key' : 'signed in') : 'not signed in';
  return `Installed${version} · ${signed}`;
}

function installText(install) {
  if (!install) return null;
  if (install.state === 'running') return 'Installing…';
  if (install.state === 'failed') return `Install failed: ${install.error || 'unknown error'}`;
  return null;
}

function button(id, action, name, text, waiting) {
  return h('button', {
    id, type: 'button', 'data-action': action, 'data-provider': name,
    'aria-disabled': waiting ? 'true' : 'false', 'aria-busy': waiting ? 'true' : 'false',
  }, text);
}

function providerLine(p, state, view) {
  const { name } = p;
  const status = state.status.get(name) || null;
  const install = state.installs.get(name) || null;
  const signIn = state.signIns.get(name) || null;
  const waiting = (action) => view.waiting(callKey(action, name));
  const id = (part) => `provider-${name}-${part}`;
  const installing = waiting('install') || (install && install.state === 'running');

  const actions = [];
  if (status && !status.installed) {
    actions.push(button(id('install'), 'provider-install', name, installing ? 'Installing…' : 'Install', installing));
  }
  if (status && status.installed && !status.signedIn && !signIn) {
    actions.push(button(id('sign-in'), 'provider-sign-in', name, waiting('sign-in') ? 'Starting…' : 'Sign in',
      waiting('sign-in')));
  }
  if (status && status.signedIn) {
    actions.push(button(id('sign-out'), 'provider-sign-out', name, waiting('sign-out') ? 'Signing out…' : 'Sign out',
      waiting('sign-out')));
  }

  let signInPart = null;
  if (signIn) {
    const parts = [
      h('p', { class: 'provider-url' }, 'Sign in at ', h('span', { id: id('url'), class: 'url' }, signIn.url)),
    ];
    if (signIn.confirmCode) {
      parts.push(h('p', { id: id('confirm'), class: 'provider-confirm' }, 'Confirm the code ', signIn.confirmCode));
    }
    if (takesCode(name)) {
      parts.push(h('label', { for: id('code') }, 'Code'));
      parts.push(h('input', {
        id: id('code'), type: 'text', spellcheck: 'false', autocomplete: 'off', 'data-provider': name,
        'data-action': 'provider-code',
      }));
      parts.push(button(id('submit'), 'provider-submit', name, waiting('submit') ? 'Submitting…' : 'Submit',
        waiting('submit')));
    }
    parts.push(button(id('cancel'), 'provider-cancel', name, 'Cancel', waiting('cancel')));
    if (signIn.checking) parts.push(h('p', { id: id('checking'), class: 'waiting', role: 'status' }, 'Checking the code…'));
    if (signIn.rejected) parts.push(h('p', { id: id('rejected'), class: 'error', role: 'alert' }, rejectedText(signIn, p.label)));
    signInPart = h('div', { id: id('sign-in-part'), class: 'provider-sign-in' }, parts);
  }

  const errors = callActions.map((a) => view.error(callKey(a, name))).filter(Boolean);
  const note = installText(install) || state.outcome.get(name) || null;
  return h('li', {
    id: `provider-${name}`, class: 'provider', 'data-provider': name,
    'data-installed': status ? String(status.installed) : null,
    'data-signed-in': status ? String(status.signedIn) : null,
  },
  h('span', { class: 'provider-name' }, p.label),
  h('span', { id: id('state'), class: 'provider-state', role: 'status' }, statusText(status)),
  actions.length > 0 ? h('div', { class: 'provider-actions' }, actions) : null,
  note ? h('p', { id: id('note'), class: 'provider-note', role: 'status' }, note) : null,
  signInPart,
  errors.length > 0 ? h('p', { id: id('error'), class: 'error', role: 'alert' }, errors[errors.length - 1]) : null);
}

// The part's tree. `view` holds waiting(key) and error(key).
export function renderProviders(state, view) {
  return h('ul', { class: 'providers', 'aria-label': 'Providers' }, providers.map((p) => providerLine(p, state, view)));
}
