// The Browser pane's profile picker on a recording `run`: listing, adding
// (refusals shown) and choosing a profile, which reopens the tab in it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { AgentBrowser } from '../browser.js';

function recorder(answers = {}) {
  const calls = [];
  const run = async (name, args) => {
    calls.push([name, args]);
    const a = answers[name];
    return typeof a === 'function' ? a(args) : (a || { ok: true, value: null });
  };
  return { calls, run };
}

const bounds = { x: 300, y: 40, width: 640, height: 480 };
const listed = [{ id: 'default', name: 'Default' }, { id: 'ab12cd34', name: 'Work' }];

test('adding a profile lists it; a refused name shows why and lists nothing new', async () => {
  const r = recorder({
    browser_profiles_list: { ok: true, value: listed },
    browser_profile_add: ({ name }) => (name === 'Work'
      ? { ok: true, value: listed[1] } : { ok: false, error: 'profileNameTaken' }),
  });
  const b = new AgentBrowser('p1', 'a1', r.run);
  assert.deepEqual(await b.addProfile('Work'), listed[1]);
  assert.deepEqual(b.profiles, listed);
  assert.deepEqual(r.calls.map(([n]) => n), ['browser_profile_add', 'browser_profiles_list']);
  assert.equal(await b.addProfile('default'), null);
  assert.equal(b.error, 'A profile of that name exists already.');
  assert.equal(r.calls.length, 3);
});

test('choosing a profile closes the agent\'s views and opens the active tab again in it', async () => {
  const r = recorder();
  const b = new AgentBrowser('p1', 'a1', r.run);
  await b.go('http://127.0.0.1:8080/page', bounds);
  r.calls.length = 0;
  assert.equal(await b.chooseProfile('ab12cd34', bounds), true);
  assert.equal(b.profile, 'ab12cd34');
  assert.deepEqual(r.calls.map(([n]) => n), ['gui_set_browser_profile', 'browser_close_all', 'browser_open', 'browser_tabs_sync']);
  assert.deepEqual(r.calls[0][1], { projectId: 'p1', agentId: 'a1', profileId: 'ab12cd34' });
  assert.deepEqual(r.calls[2][1], { projectId: 'p1', agentId: 'a1', tabId: 't1', url: 'http://127.0.0.1:8080/page', bounds, navigate: false });
  assert.equal(b.shown, true);
});

test('a refused choice keeps the profile and the views', async () => {
  const r = recorder({ gui_set_browser_profile: { ok: false, error: 'profileUnknown' } });
  const b = new AgentBrowser('p1', 'a1', r.run);
  assert.equal(await b.chooseProfile('gone0000', bounds), false);
  assert.equal(b.profile, 'default');
  assert.equal(b.error, "The agent's browser profile is gone.");
  assert.deepEqual(r.calls.map(([n]) => n), ['gui_set_browser_profile']);
});

test('a tab never opened only records the choice', async () => {
  const r = recorder();
  const b = new AgentBrowser('p1', 'a1', r.run);
  assert.equal(await b.chooseProfile('ab12cd34', bounds), true);
  assert.deepEqual(r.calls.map(([n]) => n), ['gui_set_browser_profile', 'browser_close_all']);
});
