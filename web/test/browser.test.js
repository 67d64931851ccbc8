// The Browser pane's logic on a recording `run`: addresses, refusals,
// parking and adoption, bounds and tabs, and the profile picker.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { AgentBrowser, addressUrl, boundsOf, refusalText } from '../browser.js';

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

test('addresses: a scheme is kept, a bare host gets https, nothing is nothing', () => {
  assert.equal(addressUrl(' example.com/a '), 'https://example.com/a');
  assert.equal(addressUrl('http://127.0.0.1:8080/x'), 'http://127.0.0.1:8080/x');
  assert.equal(addressUrl('localhost:8080/x'), 'https://localhost:8080/x');
  assert.equal(addressUrl('file:///etc/passwd'), 'file:///etc/passwd');
  assert.equal(addressUrl('about:blank'), 'about:blank');
  assert.equal(addressUrl('   '), null);
  assert.deepEqual(boundsOf({ left: 10.4, top: 20.6, width: 100.5, height: 50 }), { x: 10, y: 21, width: 101, height: 50 });
  assert.deepEqual(boundsOf({ left: 1055.5, top: 0, width: 774.5, height: 10 }), { x: 1056, y: 0, width: 774, height: 10 });
});

test('an address opens in the active tab with navigate, then syncs the tabs', async () => {
  const r = recorder();
  const b = new AgentBrowser('p1', 'a1', r.run);
  assert.equal(await b.go('example.com', bounds), true);
  assert.deepEqual(r.calls[0], ['browser_open',
    { projectId: 'p1', agentId: 'a1', tabId: 't1', url: 'https://example.com', bounds, navigate: true }]);
  assert.deepEqual(r.calls[1], ['browser_tabs_sync', { agentId: 'a1', projectId: 'p1',
    tabs: [{ id: 't1', url: 'https://example.com', title: '', active: true }] }]);
  assert.equal(b.shown, true);
});

test('a refused address shows its refusal and leaves the tab as it was', async () => {
  const r = recorder({ browser_open: { ok: false, error: 'unsafeScheme' } });
  const b = new AgentBrowser('p1', 'a1', r.run);
  assert.equal(await b.go('file:///etc/passwd', bounds), false);
  assert.equal(b.error, refusalText('unsafeScheme'));
  assert.equal(b.tab().url, '');
  assert.equal(b.shown, false);
  assert.equal(r.calls.length, 1);
});

test('hiding parks, showing adopts without navigating, and bounds go once per change', async () => {
  const r = recorder();
  const b = new AgentBrowser('p1', 'a1', r.run);
  await b.go('https://x.example/', bounds);
  await b.place(bounds);
  await b.place({ ...bounds, width: 700 });
  await b.place({ ...bounds, width: 700 });
  await b.hide();
  await b.place(bounds);
  await b.show(bounds);
  const names = r.calls.map(([n]) => n);
  assert.deepEqual(names, ['browser_open', 'browser_tabs_sync', 'browser_set_bounds', 'browser_unload', 'browser_open']);
  assert.deepEqual(r.calls[3][1], { agentId: 'a1', reason: 'paneInactive' });
  assert.equal(r.calls[4][1].navigate, false);
  assert.equal(r.calls[4][1].url, 'https://x.example/');
});

test('states update their tab; tabs are added and selected', async () => {
  const r = recorder();
  const b = new AgentBrowser('p1', 'a1', r.run);
  await b.go('https://x.example/', bounds);
  assert.equal(b.state({ agentId: 'a1', tabId: 't1', url: 'https://x.example/', title: 'X', loading: false, canGoBack: true, canGoForward: false }), true);
  assert.equal(b.state({ agentId: 'a2', tabId: 't1', url: 'u' }), false);
  assert.equal(b.tab().title, 'X');
  assert.equal(b.tab().canGoBack, true);
  r.calls.length = 0;
  await b.addTab(bounds);
  assert.equal(b.active, 't2');
  assert.deepEqual(r.calls.map(([n]) => n), ['browser_tabs_sync', 'browser_unload']);
  assert.deepEqual(r.calls[1][1], { agentId: 'a1', reason: 'tabSwitch' });
  r.calls.length = 0;
  await b.select('t1', bounds);
  assert.deepEqual(r.calls.map(([n]) => n), ['browser_tabs_sync', 'browser_open']);
  assert.equal(r.calls[1][1].tabId, 't1');
});

// ---- the profile picker: listing, adding (refusals shown), choosing, which reopens the tab in it ----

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
