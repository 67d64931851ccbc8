// The Providers part drawn and pressed on the stand-in document, as the page
// wires it: a code typed into a sign-in's field survives the part built
// anew, and a button or Enter in the field makes the call its row names.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { standInCalls } from './stand_in_calls.js';
import { page } from '../page.js';
import { ProvidersState } from '../providers.js';
import { providersPart } from '../providers_view.js';
import { FakeDocument } from './fake_dom.js';

const providers = providersPart();
const status = (provider, installed, signedIn) => ({
  provider, installed, version: installed ? '1.0.0' : null, signedIn, viaApiKey: false,
});

// The part's document and the calls it made: every call answers `answers[name]`.
function providersPage(answers = {}) {
  const doc = new FakeDocument().withIds('providers');
  doc.getElementById('providers').appendChild(doc.createElement('ul')).setAttribute('id', 'provider-list');
  globalThis.document = doc;
  globalThis.requestAnimationFrame = () => {};
  const made = [];
  page.calls = standInCalls(made, async (name, args) => {
    return answers[name];
  });
  page.codeDrafts.clear();
  page.providers = new ProvidersState();
  for (const name of ['claude', 'codex', 'muse']) page.providers.setStatus(status(name, true, false));
  return { doc, made, el: (id) => doc.getElementById(id) };
}

test('a typed sign-in code stays in its field when the part is built anew', async () => {
  const s = providersPage({ provider_login_begin: 'https://sign-in.example/a', open_url: null });
  providers.wire();
  providers.drawProviders();
  s.el('provider-claude-sign-in').click();
  await new Promise((resolve) => setImmediate(resolve));
  providers.drawProviders();
  const field = s.el('provider-claude-code');
  assert.ok(field, 'the sign-in shows a code field');
  field.value = 'abc-123';
  field.dispatch('input');
  assert.equal(page.codeDrafts.get('claude'), 'abc-123');
  // something else of the row changes: the part is built anew, the code put back
  page.providers.setStatus({ ...status('claude', true, false), version: '1.0.1' });
  providers.drawProviders();
  assert.notEqual(s.el('provider-claude-code'), field);
  assert.equal(s.el('provider-claude-code').value, 'abc-123');
  assert.deepEqual(s.made.map((c) => c.name), ['provider_login_begin', 'open_url']);
});

test('Enter in a code field submits it; a blank code and other keys send nothing', async () => {
  const s = providersPage({ provider_login_begin: 'https://sign-in.example/b', open_url: null, provider_login_submit: null });
  providers.wire();
  providers.drawProviders();
  s.el('provider-claude-sign-in').click();
  await new Promise((resolve) => setImmediate(resolve));
  providers.drawProviders();
  const field = s.el('provider-claude-code');
  field.value = '   ';
  field.dispatch('input');
  field.dispatch('keydown', { key: 'Enter' });
  field.value = 'code-9';
  field.dispatch('input');
  field.dispatch('keydown', { key: 'a' });
  const before = s.made.length;
  assert.ok(field.dispatch('keydown', { key: 'Enter' }), 'Enter is taken by the field');
  await new Promise((resolve) => setImmediate(resolve));
  const sent = s.made.slice(before);
  assert.equal(sent.length, 1);
  assert.deepEqual(sent, [{ name: 'provider_login_submit', args: { provider: 'claude', code: 'code-9' } }]);
});
