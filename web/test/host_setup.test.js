// Provision and Sign in on a host's line: the step lines as they come, the
// result, the sign-in's link, code and outcome, each through a fake page.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Calls } from '../calls.js';
import {
  HostSetupState, checkReady, codeFieldId, missingPrograms, museAction, provisionAction, provisionStepEvent,
  hostSetupActions, signInAction, terminalAction,
} from '../host_setup.js';
import { HostsState, findHostAction as foundIn, renderHosts } from '../hosts.js';
import { findAll, textOf } from '../render.js';

const byId = (tree, id) => findAll(tree, (n) => n.attrs.id === id)[0] || null;

// A page with scripted command answers; `emit(event, payload)` plays an event.
function fakePage(answers) {
  const invoked = [];
  const listeners = new Map();
  const fields = new Map();
  let redraws = 0;
  let reloads = 0;
  const calls = new Calls(async (name, args) => {
    invoked.push([name, args]);
    const answer = answers[name];
    return typeof answer === 'function' ? answer(args) : answer;
  });
  const page = {
    calls,
    redraw: () => { redraws += 1; },
    reload: () => { reloads += 1; },
    listen: async (event, fn) => {
      if (!listeners.has(event)) listeners.set(event, fn);
      return true;
    },
    field: (id) => fields.get(id) || null,
  };
  return {
    page, invoked, fields,
    emit: (event, payload) => listeners.get(event)(payload),
    get redraws() { return redraws; },
    get reloads() { return reloads; },
  };
}

const hosts = new HostsState();
hosts.setHosts([{ id: 'h1', alias: 'box', label: 'box' }, { id: 'h2', alias: 'other', label: 'other' }]);
const host = hosts.hosts[0];
const state = new HostSetupState();
const actions = hostSetupActions(state);
const findHostAction = (name) => foundIn(actions, name);
const draw = (page) => renderHosts(hosts, { waiting: (k) => page.calls.isWaiting(k), error: (k) => page.calls.error(k) }, actions);

test('Provision shows each step line as it comes, then the result; Copy toggles what it asks for', async () => {
  let finish;
  const f = fakePage({
    'plugin:agents|host_provision': () => new Promise((resolve) => { finish = resolve; }),
  });
  const provision = findHostAction(provisionAction);
  assert.ok(provision);
  await provision.run(host, { step: 'copy' }, f.page);
  assert.equal(byId(draw(f.page), 'host-h1-provision-copy').attrs['aria-pressed'], 'true');
  assert.equal(byId(draw(f.page), 'host-h2-provision-copy').attrs['aria-pressed'], 'false');

  const running = provision.run(host, { step: 'go' }, f.page);
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(f.invoked, [['plugin:agents|host_provision', { hostId: 'h1', copyClaudeConfig: true }]]);
  assert.equal(textOf(byId(draw(f.page), 'host-h1-provision-go')), 'Provisioning…');
  f.emit(provisionStepEvent, { hostId: 'h1', step: 'installing Claude Code (native installer)' });
  f.emit(provisionStepEvent, { hostId: 'h2', step: 'not this host' });
  f.emit(provisionStepEvent, { hostId: 'h1' });
  f.emit(provisionStepEvent, { hostId: 'h1', step: 'installing mosh' });
  let steps = findAll(byId(draw(f.page), 'host-h1-provision-steps'), (n) => n.tag === 'li').map(textOf);
  assert.deepEqual(steps, ['installing Claude Code (native installer)', 'installing mosh']);
  assert.equal(byId(draw(f.page), 'host-h1-provision-result'), null, 'no result before the answer');
  assert.equal(byId(draw(f.page), 'host-h2-provision-steps'), null);

  finish({
    deployPublicKey: 'ssh-ed25519 AAAA k', tmuxVersion: 'tmux 3.4', remoteSettingsPath: '/h/s.json', provisioned: true,
    claudePath: '/h/.local/bin/claude', musePath: null, codexPath: '/h/.local/bin/codex', historyRetention: 'enforced',
  });
  await running;
  const tree = draw(f.page);
  assert.equal(textOf(byId(tree, 'host-h1-provision-result')), 'Provisioned');
  assert.equal(textOf(byId(tree, 'host-h1-provision-versions')),
    'tmux 3.4 · Claude Code: /h/.local/bin/claude · Muse: not found · Codex: /h/.local/bin/codex');
  assert.equal(textOf(byId(tree, 'host-h1-provision-go')), 'Provision');
  assert.equal(f.reloads, 1, 'the host list is read again');
  // A step after the answer belongs to no provisioning.
  f.emit(provisionStepEvent, { hostId: 'h1', step: 'late' });
  steps = findAll(byId(draw(f.page), 'host-h1-provision-steps'), (n) => n.tag === 'li').map(textOf);
  assert.equal(steps.length, 2);

  // Not provisioned, and a refusal under the part with the steps of the new run only.
  const g = fakePage({ 'plugin:agents|host_provision': { provisioned: false, tmuxVersion: null } });
  await provision.run(host, { step: 'go' }, g.page);
  assert.equal(byId(draw(g.page), 'host-h1-provision-result').attrs['data-provisioned'], 'false');
  assert.equal(byId(draw(g.page), 'host-h1-provision-steps'), null);
  const refused = fakePage({ 'plugin:agents|host_provision': () => Promise.reject(new Error('host not found')) });
  await provision.run(host, { step: 'go' }, refused.page);
  assert.equal(textOf(byId(draw(refused.page), 'host-h1-provision-error')), 'host not found');
  assert.equal(byId(draw(refused.page), 'host-h1-provision-result'), null);
  assert.equal(refused.reloads, 0);
});

test('Sign in shows the link and a code field, submits the trimmed code, then signed in or the refusal', async () => {
  const link = 'https://claude.test/oauth?code=1';
  let accept = false;
  const f = fakePage({
    'plugin:agents|host_login_begin': link,
    'plugin:agents|host_login_submit': () => accept,
    'plugin:agents|host_login_cancel': null,
    'plugin:opener|open_url': null,
  });
  const signIn = findHostAction(signInAction);
  assert.ok(signIn);
  assert.equal(byId(draw(f.page), codeFieldId('h1')), null);
  await signIn.run(host, { step: 'begin' }, f.page);
  let tree = draw(f.page);
  assert.equal(textOf(byId(tree, 'host-h1-signin-link')), link);
  assert.ok(byId(tree, codeFieldId('h1')));
  assert.equal(byId(tree, 'host-h1-signin-go'), null);

  await signIn.run(host, { step: 'open' }, f.page);
  assert.deepEqual(f.invoked.at(-1), ['plugin:opener|open_url', { url: link }]);

  // An empty field asks for the code and sends nothing.
  f.fields.set(codeFieldId('h1'), { value: '   ' });
  await signIn.run(host, { step: 'submit' }, f.page);
  assert.match(textOf(byId(draw(f.page), 'host-h1-signin-error')), /Enter the code/);
  assert.equal(f.invoked.filter(([n]) => n.endsWith('host_login_submit')).length, 0);

  f.fields.set(codeFieldId('h1'), { value: '  abc-123 \n' });
  await signIn.run(host, { step: 'submit' }, f.page);
  assert.deepEqual(f.invoked.at(-1), ['plugin:agents|host_login_submit', { hostId: 'h1', code: 'abc-123' }]);
  tree = draw(f.page);
  assert.match(textOf(byId(tree, 'host-h1-signin-result')), /not accepted/);
  assert.ok(byId(tree, codeFieldId('h1')), 'the field stays for another try');
  assert.equal(f.reloads, 0);

  accept = true;
  await signIn.run(host, { step: 'submit' }, f.page);
  tree = draw(f.page);
  assert.equal(textOf(byId(tree, 'host-h1-signin-result')), 'Signed in to Claude Code');
  assert.equal(byId(tree, codeFieldId('h1')), null);
  // signed in: said so, and no sign-in offered again
  assert.equal(textOf(byId(tree, 'host-h1-signin-ready')), 'Claude Code signed in');
  assert.equal(byId(tree, 'host-h1-signin-go'), null);
  assert.equal(byId(tree, 'host-h1-signin-terminal'), null);
  assert.equal(f.reloads, 1);
  state.ready.delete('h1');

  // Cancel drops the link and field; a refused begin shows its text.
  await signIn.run(host, { step: 'begin' }, f.page);
  await signIn.run(host, { step: 'cancel' }, f.page);
  assert.deepEqual(f.invoked.at(-1), ['plugin:agents|host_login_cancel', { hostId: 'h1' }]);
  assert.equal(byId(draw(f.page), codeFieldId('h1')), null);
  const refused = fakePage({ 'plugin:agents|host_login_begin': () => Promise.reject(new Error('no sign-in link')) });
  await signIn.run(host, { step: 'begin' }, refused.page);
  assert.equal(textOf(byId(draw(refused.page), 'host-h1-signin-error')), 'no sign-in link');
  assert.equal(byId(draw(refused.page), codeFieldId('h1')), null);
});

test('a host signed in shows so and offers no sign-in; the live check overrides the stored flag', async () => {
  const signed = new HostsState();
  signed.setHosts([{ id: 'h3', alias: 'sig', label: 'sig', provisioned: true, claudeAuthed: true }]);
  const view = { waiting: () => false, error: () => null };
  const part = (hostsState) => renderHosts(hostsState, view, actions);
  let tree = part(signed);
  assert.equal(textOf(byId(tree, 'host-h3-signin-ready')), 'Claude Code signed in');
  assert.equal(byId(tree, 'host-h3-signin-go'), null);

  const f = fakePage({ 'plugin:agents|host_claude_ready': false });
  await checkReady(state, signed.hosts[0], f.page);
  assert.deepEqual(f.invoked, [['plugin:agents|host_claude_ready', { hostId: 'h3' }]]);
  tree = part(signed);
  assert.equal(byId(tree, 'host-h3-signin-ready'), null);
  assert.ok(byId(tree, 'host-h3-signin-go'));
  assert.ok(byId(tree, 'host-h3-signin-terminal'));
  state.ready.delete('h3');
});

test('Sign in in a terminal opens the host\'s sign-in terminal; Done verifies it and closes the terminal', async () => {
  let answer = false;
  const f = fakePage({ 'plugin:agents|host_login_verify': () => answer });
  const opened = [];
  const closed = [];
  f.page.openTerminal = async (hostId, command, title, key) => {
    opened.push([hostId, command, title, key]);
    return `host-login:${hostId}`;
  };
  f.page.closeTerminal = async (key) => { closed.push(key); };
  const signIn = findHostAction(signInAction);
  await signIn.run(host, { step: 'terminal' }, f.page);
  assert.deepEqual(opened, [['h1', 'host_login', 'box · Sign in to Claude Code', 'host-signin-h1']]);
  let tree = draw(f.page);
  assert.ok(byId(tree, 'host-h1-signin-done'));
  assert.equal(byId(tree, 'host-h1-signin-go'), null);

  await signIn.run(host, { step: 'done' }, f.page);
  assert.deepEqual(f.invoked.at(-1), ['plugin:agents|host_login_verify', { hostId: 'h1' }]);
  tree = draw(f.page);
  assert.equal(textOf(byId(tree, 'host-h1-signin-verify')), 'Claude Code is not signed in yet');
  assert.deepEqual(closed, []);

  answer = true;
  await signIn.run(host, { step: 'done' }, f.page);
  tree = draw(f.page);
  assert.equal(textOf(byId(tree, 'host-h1-signin-ready')), 'Claude Code signed in');
  assert.equal(byId(tree, 'host-h1-signin-done'), null);
  assert.deepEqual(closed, ['host-login:h1']);
  assert.equal(f.reloads, 1);
  state.ready.delete('h1');
  state.terminalSignIns.delete('h1');
});

test('Sign in to Muse shows its link; Done says not signed in yet until the host has the sign-in', async () => {
  const link = 'https://muse.test/device?c=7';
  let answer = false;
  const f = fakePage({
    'plugin:agents|host_login_begin': link,
    'plugin:agents|host_login_verify': () => answer,
    'plugin:opener|open_url': null,
  });
  const muse = findHostAction(museAction);
  assert.ok(byId(draw(f.page), 'host-h1-muse-go'));
  await muse.run(host, { step: 'begin' }, f.page);
  assert.deepEqual(f.invoked.at(-1), ['plugin:agents|host_login_begin', { hostId: 'h1', kind: 'muse' }]);
  assert.equal(textOf(byId(draw(f.page), 'host-h1-muse-link')), link);
  await muse.run(host, { step: 'done' }, f.page);
  assert.deepEqual(f.invoked.at(-1), ['plugin:agents|host_login_verify', { hostId: 'h1', kind: 'muse' }]);
  assert.equal(textOf(byId(draw(f.page), 'host-h1-muse-verify')), 'Not signed in yet');
  answer = true;
  await muse.run(host, { step: 'done' }, f.page);
  const tree = draw(f.page);
  assert.equal(textOf(byId(tree, 'host-h1-muse-result')), 'Muse signed in');
  assert.equal(byId(tree, 'host-h1-muse-link'), null);
  state.museSignIns.delete('h1');
});

test('a provisioning that did not verify names what the host still lacks', async () => {
  assert.deepEqual(missingPrograms({ claudePath: '/x/claude', tmuxPath: null, nodePath: '' }), ['tmux', 'Node']);
  assert.deepEqual(missingPrograms({ claudePath: '/x/claude', tmuxPath: '/t', nodePath: '/n' }), []);
  const f = fakePage({
    'plugin:agents|host_provision': { provisioned: false, claudePath: null, tmuxVersion: 'tmux 3.3a' },
    'plugin:agents|host_probe': { reachable: true, claudePath: null, tmuxPath: '/usr/bin/tmux', nodePath: null },
  });
  await findHostAction(provisionAction).run(host, { step: 'go' }, f.page);
  assert.deepEqual(f.invoked.at(-1), ['plugin:agents|host_probe', { hostId: 'h1' }]);
  assert.equal(textOf(byId(draw(f.page), 'host-h1-provision-result')), 'Not provisioned: could not install Claude Code, Node');
  state.provisions.delete('h1');
});

test('Terminal opens the host\'s shell in the Terminal view', async () => {
  const f = fakePage({});
  const opened = [];
  f.page.openTerminal = async (...args) => { opened.push(args); return 'host-connect:h1'; };
  assert.equal(textOf(byId(draw(f.page), 'host-h1-terminal-go')), 'Terminal');
  await findHostAction(terminalAction).run(host, {}, f.page);
  assert.deepEqual(opened, [['h1', 'host_connect', 'box · Terminal', 'host-terminal-h1']]);
});
