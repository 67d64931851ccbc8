// The Providers part: what the status answers, the sign-in and install
// events do to it, and what it draws.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { ProvidersState, callKey, renderProviders, submitCall } from '../providers.js';
import { findAll, textOf } from '../render.js';

const idle = { waiting: () => false, error: () => null };
const byId = (tree, id) => findAll(tree, (n) => n.attrs.id === id)[0] || null;

function status(provider, installed, signedIn, extra = {}) {
  return { provider, installed, version: installed ? '1.0.0' : null, signedIn, viaApiKey: false, ...extra };
}

test('each provider shows its status and the buttons that fit it', () => {
  const s = new ProvidersState();
  let tree = renderProviders(s, idle);
  assert.equal(textOf(byId(tree, 'provider-claude-state')), 'Checking…');
  assert.equal(byId(tree, 'provider-claude-install'), null);

  assert.ok(s.setStatus(status('claude', true, false)));
  assert.ok(s.setStatus(status('codex', false, false)));
  assert.ok(s.setStatus(status('muse', true, true, { viaApiKey: true })));
  assert.equal(s.setStatus({ provider: 'gemini', installed: true }), false);
  assert.equal(s.setStatus(null), false);
  tree = renderProviders(s, idle);
  assert.equal(textOf(byId(tree, 'provider-claude-state')), 'Installed 1.0.0 · not signed in');
  assert.ok(byId(tree, 'provider-claude-sign-in'));
  assert.equal(byId(tree, 'provider-claude-sign-out'), null);
  assert.equal(textOf(byId(tree, 'provider-codex-state')), 'Not installed');
  assert.ok(byId(tree, 'provider-codex-install'));
  assert.equal(byId(tree, 'provider-codex-sign-in'), null);
  assert.equal(textOf(byId(tree, 'provider-muse-state')), 'Installed 1.0.0 · signed in with an API key');
  assert.ok(byId(tree, 'provider-muse-sign-out'));
  assert.equal(byId(tree, 'provider-muse')?.attrs['data-signed-in'], 'true');
});

test('a sign-in shows its address, a code field for the providers that take one, and Cancel', () => {
  const s = new ProvidersState();
  for (const name of ['claude', 'codex', 'muse']) s.setStatus(status(name, true, false));
  for (const name of ['claude', 'codex', 'muse']) s.began(name, `u-${name}`);
  const tree = renderProviders(s, idle);
  for (const name of ['claude', 'codex', 'muse']) {
    assert.equal(textOf(byId(tree, `provider-${name}-url`)), `u-${name}`);
    assert.ok(byId(tree, `provider-${name}-cancel`), name);
    assert.equal(byId(tree, `provider-${name}-sign-in`), null, name);
  }
  assert.ok(byId(tree, 'provider-claude-code') && byId(tree, 'provider-claude-submit'));
  assert.ok(byId(tree, 'provider-muse-code') && byId(tree, 'provider-muse-submit'));
  assert.equal(byId(tree, 'provider-codex-code'), null);

  assert.ok(s.promptEvent({ agentId: 'provider:codex', confirmCode: 'ABCD-1234', needsCode: false }));
  assert.equal(s.promptEvent({ agentId: 'a1', confirmCode: 'X' }), false);
  assert.equal(textOf(byId(renderProviders(s, idle), 'provider-codex-confirm')), 'Confirm the code ABCD-1234');
});

test('sign-in events: a rejected code keeps the sign-in, the end reads the status again', () => {
  const s = new ProvidersState();
  s.setStatus(status('claude', true, false));
  s.began('claude', 'u');
  s.submitting('claude');
  assert.ok(byId(renderProviders(s, idle), 'provider-claude-checking'));

  // an agent's sign-in is not the provider's
  assert.deepEqual(s.loginEvent({ agentId: 'a1', authed: true, retryable: false }), { changed: false, refresh: null });
  assert.deepEqual(s.loginEvent({ agentId: 'provider:claude', authed: false, retryable: true }),
    { changed: true, refresh: null });
  let tree = renderProviders(s, idle);
  assert.equal(textOf(byId(tree, 'provider-claude-rejected')), 'The code was not accepted. Paste it again.');
  assert.ok(byId(tree, 'provider-claude-code'));
  assert.equal(byId(tree, 'provider-claude-checking'), null);

  assert.deepEqual(s.loginEvent({ agentId: 'provider:claude', authed: true, retryable: false }),
    { changed: true, refresh: 'claude' });
  tree = renderProviders(s, idle);
  assert.equal(byId(tree, 'provider-claude-sign-in-part'), null);

  s.began('muse', 'm');
  assert.deepEqual(s.loginEvent({ agentId: 'provider:muse', authed: false }), { changed: true, refresh: 'muse' });
  assert.equal(textOf(byId(renderProviders(s, idle), 'provider-muse-note')), 'The sign-in did not complete.');
  s.began('codex', 'c');
  s.ended('codex');
  assert.equal(byId(renderProviders(s, idle), 'provider-codex-sign-in-part'), null);
});

test('a rejection that comes before the submit answers stays shown', () => {
  const s = new ProvidersState();
  s.setStatus(status('claude', true, false));
  s.began('claude', 'u');
  s.submitting('claude');
  s.loginEvent({ agentId: 'provider:claude', authed: false, retryable: true });
  // the submit's answer changes nothing after that
  const tree = renderProviders(s, idle);
  assert.ok(byId(tree, 'provider-claude-rejected'));
  assert.equal(byId(tree, 'provider-claude-checking'), null);
  s.submitting('claude');
  s.submitFailed('claude');
  assert.equal(byId(renderProviders(s, idle), 'provider-claude-checking'), null);
});

test('installs show their progress and failure; refusals show under their provider', () => {
  const s = new ProvidersState();
  s.setStatus(status('codex', false, false));
  assert.ok(s.installEvent({ provider: 'codex', step: 'install', state: 'running' }));
  assert.equal(s.installEvent({ provider: 'x', state: 'running' }), false);
  let tree = renderProviders(s, idle);
  assert.equal(textOf(byId(tree, 'provider-codex-note')), 'Installing…');
  assert.equal(byId(tree, 'provider-codex-install').attrs['aria-disabled'], 'true');
  s.installEvent({ provider: 'codex', step: 'install', state: 'failed', error: 'providerInstallFailed' });
  const errors = new Map([[callKey('install', 'codex'), 'providerInstallFailed']]);
  tree = renderProviders(s, { waiting: () => false, error: (k) => errors.get(k) || null });
  assert.equal(textOf(byId(tree, 'provider-codex-note')), 'Install failed: providerInstallFailed');
  assert.equal(textOf(byId(tree, 'provider-codex-error')), 'providerInstallFailed');
  assert.equal(byId(tree, 'provider-codex-install').attrs['aria-disabled'], 'false');
});

test('codes go to the provider commands for Claude Code and to the Muse sign-in for Muse', () => {
  assert.deepEqual(submitCall('claude', ' a#b '), { command: 'provider_login_submit', args: { provider: 'claude', code: 'a#b' } });
  assert.deepEqual(submitCall('muse', '12-34'), { command: 'muse_login_submit', args: { agentId: 'provider:muse', code: '12-34' } });
});

test('the sign-in events of an agent\'s key reach its own sign-in, the program\'s words with them', async () => {
  const { ProvidersState, rejectedText } = await import('../providers.js');
  const state = new ProvidersState();
  assert.deepEqual(state.loginEvent({ agentId: 'a1', authed: false, retryable: true }), { changed: false, refresh: null });
  state.agentBegan('a1', 'claude', 'https://claude.example/x');
  state.agentSubmitting('a1');
  const said = 'That doesn\'t look like the full code.';
  assert.deepEqual(state.loginEvent({ agentId: 'a1', authed: false, retryable: true, message: said }), { changed: true, refresh: null });
  const s = state.agents.get('a1');
  assert.equal(s.checking, false);
  assert.equal(rejectedText(s, 'Claude Code'), `Claude Code said: ${said}`);
  assert.equal(state.promptEvent({ agentId: 'a1', confirmCode: '7788' }), true);
  assert.equal(s.confirmCode, '7788');
  assert.deepEqual(state.loginEvent({ agentId: 'a1', authed: true, retryable: false }),
    { changed: true, refresh: null, signedIn: 'a1' });
  assert.equal(state.agents.has('a1'), false);
  // an agent's events never touch the provider's own sign-in
  state.began('claude', 'https://claude.example/p');
  state.agentBegan('a2', 'codex', 'https://codex.example');
  assert.equal(state.loginEvent({ agentId: 'a2', authed: false, retryable: false }).changed, true);
  assert.equal(state.agents.get('a2').outcome, 'The sign-in did not complete.');
  assert.ok(state.signIns.has('claude'));
});
