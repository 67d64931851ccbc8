// Provision and Sign in on each host's line of the Hosts part. Provision
// (`host_provision`, optionally copying the Claude configuration) shows the
// step lines the host prints as they come ("host://provision-step"), then
// the result; Sign in (`host_login_begin`) shows the link to open and a code
// field, whose code `host_login_submit` types into the sign-in, then signed
// in or the refusal. The state and trees are plain; the page hands each run
// its calls, redraw, reload, listen and field(id) (the element of that id).
import { hostActionButton, hostCallKey, registerHostAction } from './hosts.js';
import { openUrlArgs } from './payloads.js';
import { h } from './render.js';

export const provisionStepEvent = 'host://provision-step';
export const provisionAction = 'provision';
export const signInAction = 'sign-in';

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

export class HostSetupState {
  constructor() {
    this.copy = new Map();        // host id -> whether Provision copies the Claude configuration
    this.provisions = new Map();  // host id -> {running, steps, result}
    this.signIns = new Map();     // host id -> {link, signedIn: null | true | false}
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

const resultPaths = [['Claude Code', 'claudePath'], ['Muse', 'musePath'], ['Codex', 'codexPath']];

function provisionResult(host, result) {
  const id = (part) => `host-${host.id}-provision-${part}`;
  const found = [];
  if (typeof result.tmuxVersion === 'string') found.push(result.tmuxVersion);
  for (const [name, key] of resultPaths) {
    found.push(typeof result[key] === 'string' ? `${name}: ${result[key]}` : `${name}: not found`);
  }
  return [
    h('p', { id: id('result'), class: result.provisioned === true ? 'host-fact' : 'error', role: 'status',
      'data-provisioned': String(result.provisioned === true) },
    result.provisioned === true ? 'Provisioned' : 'Not provisioned: Claude Code, tmux or Node is missing'),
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
    p && p.result ? provisionResult(host, p.result) : null,
    error ? h('p', { id: id('error'), class: 'error', role: 'alert' }, error) : null);
}

function signInPart(host, state, view) {
  const id = (part) => `host-${host.id}-signin-${part}`;
  const waiting = view.waiting(signInKey(host.id));
  const s = state.signIns.get(host.id) || null;
  const error = view.error(signInKey(host.id));
  const children = [];
  if (!s || s.signedIn === true) {
    children.push(stepButton(signInAction, host, id('go'), waiting ? 'Signing in…' : 'Sign in to Claude Code',
      waiting, 'begin'));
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
  if (s && s.signedIn === true) {
    children.push(h('p', { id: id('result'), class: 'host-fact', role: 'status' }, 'Signed in to Claude Code'));
  } else if (s && s.signedIn === false) {
    children.push(h('p', { id: id('result'), class: 'error', role: 'alert' },
      'The code was not accepted: sign in again'));
  }
  if (error) children.push(h('p', { id: id('error'), class: 'error', role: 'alert' }, error));
  return h('div', { id: `host-${host.id}-signin`, class: 'host-signin' }, children);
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
    default: {
      const got = await page.calls.run(key, 'host_login_begin', { hostId: host.id });
      if (got.ok) state.signInBegun(host.id, got.value);
      page.redraw();
    }
  }
}

// Registers both actions over one state (the page's own, or a test's).
export function registerHostSetup(state = new HostSetupState()) {
  registerHostAction({
    name: provisionAction,
    render: (host, view) => provisionPart(host, state, view),
    run: (host, dataset, page) => runProvision(state, host, dataset, page),
  });
  registerHostAction({
    name: signInAction,
    render: (host, view) => signInPart(host, state, view),
    run: (host, dataset, page) => runSignIn(state, host, dataset, page),
  });
  return state;
}
