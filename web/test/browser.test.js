// The Browser pane's logic on a recording `run`: addresses, refusals,
// parking and adoption, bounds and tabs, and the profile picker.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { AgentBrowser, addressUrl, boundsOf, followAddress, refusalText } from '../browser.js';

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

test('addresses: a scheme is kept, a loopback host gets http, another bare host https, nothing is nothing', () => {
  for (const [typed, url] of [
    [' example.com/a ', 'https://example.com/a'],
    ['example.com:8443', 'https://example.com:8443'],
    ['http://127.0.0.1:8080/x', 'http://127.0.0.1:8080/x'],
    ['https://localhost:8443/', 'https://localhost:8443/'],
    ['localhost', 'http://localhost'],
    ['localhost:8080/x', 'http://localhost:8080/x'],
    ['LocalHost:3000?q=1', 'http://LocalHost:3000?q=1'],
    ['app.localhost:5173/', 'http://app.localhost:5173/'],
    ['127.0.0.1', 'http://127.0.0.1'],
    ['127.0.0.1:8080/a/b', 'http://127.0.0.1:8080/a/b'],
    ['[::1]:8080/x', 'http://[::1]:8080/x'],
    ['[::1]', 'http://[::1]'],
    ['localhost.example.com/x', 'https://localhost.example.com/x'],
    ['127.0.0.1.example.com', 'https://127.0.0.1.example.com'],
    ['[2001:db8::1]:80', 'https://[2001:db8::1]:80'],
    ['file:///etc/passwd', 'file:///etc/passwd'],
    ['about:blank', 'about:blank'],
  ]) assert.equal(addressUrl(typed), url, typed);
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
  assert.deepEqual(names, ['browser_open', 'browser_tabs_sync', 'browser_set_bounds', 'browser_unload', 'browser_open',
    'browser_load_state']);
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
  assert.deepEqual(r.calls.map(([n]) => n), ['browser_tabs_sync', 'browser_open', 'browser_load_state']);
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

test('the address field follows the view, keeps what is typed while the URL stays, and gives way to a new URL', () => {
  let field = followAddress({ value: '', url: null, typing: false }, 'http://a.test/');
  assert.deepEqual(field, { value: 'http://a.test/', url: 'http://a.test/', typing: false });
  // typing, then a state of the same page (its title came): the typing stays
  field = followAddress({ value: 'b.te', url: field.url, typing: true }, 'http://a.test/');
  assert.deepEqual(field, { value: 'b.te', url: 'http://a.test/', typing: true });
  // a click in the page moved it on: the field shows where, focused or not
  field = followAddress({ value: 'b.te', url: field.url, typing: true }, 'http://a.test/next');
  assert.deepEqual(field, { value: 'http://a.test/next', url: 'http://a.test/next', typing: false });
  field = followAddress({ value: 'http://a.test/next', url: field.url, typing: false }, 'http://a.test/again');
  assert.equal(field.value, 'http://a.test/again');
});

// ---- tabs the agent opened: the application's list joins the strip ----

test('a snapshot with the agent\'s tab replaces the untouched New tab, shows it and opens the pane', async () => {
  const agentTab = '0f1e2d3c4b5a69788796a5b4c3d2e1f0';
  const r = recorder({
    browser_tabs_snapshot: { ok: true, value: { tabs: [{ id: agentTab, url: 'http://127.0.0.1:9/x', title: 'X', active: true }], held: [agentTab] } },
  });
  const b = new AgentBrowser('p1', 'a1', r.run);
  assert.equal(b.paneOpen, false);
  assert.equal(await b.adopt(), true);
  assert.deepEqual(r.calls[0], ['browser_tabs_snapshot', { agentId: 'a1' }]);
  assert.deepEqual(b.tabs.map((t) => t.id), [agentTab]);
  assert.equal(b.active, agentTab);
  assert.equal(b.paneOpen, true);
  assert.equal(b.held.has(agentTab), true);
  r.calls.length = 0;
  // shown: the agent's view is adopted where it is, not loaded again
  assert.equal(await b.show(bounds), true);
  assert.deepEqual(r.calls[0], ['browser_open',
    { projectId: 'p1', agentId: 'a1', tabId: agentTab, url: 'http://127.0.0.1:9/x', bounds, navigate: false }]);
  assert.deepEqual(r.calls[1], ['browser_load_state', { agentId: 'a1', tabId: agentTab }]);
  // a state of it is now known
  assert.equal(b.state({ agentId: 'a1', tabId: agentTab, url: 'http://127.0.0.1:9/y', title: 'Y' }), true);
});

test('a snapshot keeps the person\'s tabs and their order, takes live titles, and names new tabs past the agent\'s', async () => {
  const r = recorder();
  const b = new AgentBrowser('p1', 'a1', r.run);
  await b.go('https://a.example/', bounds);
  await b.addTab(bounds);  // t2, never opened but synced
  const came = b.merge({
    tabs: [
      { id: 't1', url: 'https://a.example/moved', title: 'A live', active: false },
      { id: 't2', url: '', title: '', active: false },
      { id: 't7', url: 'https://agent.example/', title: 'Agent', active: true },
    ],
    held: [],
  });
  assert.equal(came, true);
  assert.deepEqual(b.tabs.map((t) => [t.id, t.url, t.title]),
    [['t1', 'https://a.example/moved', 'A live'], ['t2', '', ''], ['t7', 'https://agent.example/', 'Agent']]);
  assert.equal(b.active, 't7');
  assert.equal(b.tab('t1').opened, true);
  await b.addTab(bounds);
  assert.equal(b.active, 't8');
  // nothing new: no tab came, the pane is left as it was
  b.paneOpen = false;
  assert.equal(b.merge({ tabs: [{ id: 't1', url: 'https://a.example/moved', title: 'A', active: true }], held: [] }), false);
  assert.equal(b.paneOpen, false);
  // an empty or refused snapshot leaves the strip alone
  assert.equal(b.merge({ tabs: [], held: [] }), false);
  assert.equal(b.tabs.length > 0, true);
  const refused = new AgentBrowser('p1', 'a1', recorder({ browser_tabs_snapshot: { ok: false, error: 'unknownAgent' } }).run);
  assert.equal(await refused.adopt(), false);
  assert.deepEqual(refused.tabs.map((t) => t.id), ['t1']);
});

test('a new-tab request opens a tab at its URL, navigating, in the pane or for its next showing', async () => {
  const r = recorder();
  const b = new AgentBrowser('p1', 'a1', r.run);
  await b.go('https://a.example/', bounds);
  r.calls.length = 0;
  assert.equal(await b.popup('https://b.example/', bounds), true);
  assert.equal(b.active, 't2');
  assert.equal(b.paneOpen, true);
  assert.deepEqual(r.calls.map(([n]) => n), ['browser_open', 'browser_tabs_sync']);
  assert.deepEqual(r.calls[0][1], { projectId: 'p1', agentId: 'a1', tabId: 't2', url: 'https://b.example/', bounds, navigate: true });
  assert.deepEqual(r.calls[1][1].tabs.map((t) => [t.id, t.active]), [['t1', false], ['t2', true]]);
  // not shown: only listed, and opened when the pane shows it
  r.calls.length = 0;
  assert.equal(await b.popup('https://c.example/', null), true);
  assert.deepEqual(r.calls.map(([n]) => n), ['browser_tabs_sync']);
  await b.show(bounds);
  assert.deepEqual(r.calls[1], ['browser_open',
    { projectId: 'p1', agentId: 'a1', tabId: 't3', url: 'https://c.example/', bounds, navigate: false }]);
  assert.equal(await b.popup('', bounds), false);
});

test('the load state of a shown tab is read on its first draw; a tab not live reads null and keeps its flag', async () => {
  const r = recorder({ browser_load_state: { ok: true, value: { committed: false, loading: true, failed: false } } });
  const b = new AgentBrowser('p1', 'a1', r.run);
  b.tab().url = 'https://a.example/';
  await b.show(bounds);
  assert.equal(b.tab().loading, true);
  const n = new AgentBrowser('p1', 'a1', recorder({ browser_load_state: { ok: true, value: null } }).run);
  n.tab().url = 'https://a.example/';
  await n.show(bounds);
  assert.equal(n.tab().loading, false);
});

test('holds, notes, the driver and full screen', async () => {
  const r = recorder();
  const b = new AgentBrowser('p1', 'a1', r.run);
  assert.equal(b.hold({ agentId: 'a2', tabId: 't1', held: true, message: null }), false);
  assert.equal(b.hold({ agentId: 'a1', tabId: 't1', held: true, message: null }), true);
  assert.equal(b.held.has('t1'), true);
  b.hold({ agentId: 'a1', tabId: 't1', held: false, message: 'Logged in; over to you.' });
  assert.equal(b.held.has('t1'), false);
  assert.equal(b.note, 'Logged in; over to you.');
  b.hold({ agentId: 'a1', tabId: 't1', held: false, message: null });
  assert.equal(b.note, null);
  assert.equal(b.driven({ label: 'Laptop', self: false }), true);
  assert.deepEqual(b.driver, { label: 'Laptop', self: false });
  assert.equal(b.driven(null), false);
  // full screen tells the live view's page; a tab not shown has none to tell
  await b.setFullscreen(true);
  assert.equal(r.calls.length, 0);
  await b.go('https://a.example/', bounds);
  r.calls.length = 0;
  await b.setFullscreen(true);
  await b.setFullscreen(false);
  assert.deepEqual(r.calls, [
    ['browser_fullscreen_flag', { agentId: 'a1', tabId: 't1', on: true }],
    ['browser_fullscreen_flag', { agentId: 'a1', tabId: 't1', on: false }]]);
});

test('a key the page gave back: Escape pressed in full screen leaves it, and nothing else does', async () => {
  const key = (over) => ({
    agentId: 'a1', key: 'Escape', code: 'Escape', ctrlKey: false, metaKey: false, shiftKey: false, altKey: false,
    inEditable: false, released: false, ...over,
  });
  for (const [what, fullscreen, payload, leaves] of [
    ['Escape in full screen', true, key({}), true],
    ['its release', true, key({ released: true }), false],
    ['another agent\'s Escape', true, key({ agentId: 'a2' }), false],
    ['Escape out of full screen', false, key({}), false],
    ['a forwarded Cmd+K', true, key({ key: 'k', code: 'KeyK', metaKey: true }), false],
    ['no payload', true, null, false],
  ]) {
    const r = recorder();
    const b = new AgentBrowser('p1', 'a1', r.run);
    await b.go('https://a.example/', bounds);
    if (fullscreen) await b.setFullscreen(true);
    r.calls.length = 0;
    assert.equal(await b.key(payload), leaves, what);
    assert.equal(b.fullscreen, fullscreen && !leaves, what);
    assert.deepEqual(r.calls, leaves ? [['browser_fullscreen_flag', { agentId: 'a1', tabId: 't1', on: false }]] : [], what);
  }
  // the interface's own Escape goes by the same rule
  const b = new AgentBrowser('p1', 'a1', recorder().run);
  b.fullscreen = true;
  assert.equal(b.leavesFullscreen({ key: 'Escape' }), true);
  assert.equal(b.leavesFullscreen({ key: 'Enter' }), false);
});

test('a profile renamed, refused in words, removed and made the project\'s default', async () => {
  const answers = {
    browser_profiles_list: { ok: true, value: listed },
    browser_profile_rename: ({ id, name }) => (id === 'default' ? { ok: false, error: 'profileIsDefault' }
      : name === 'Default' ? { ok: false, error: 'profileNameTaken' } : { ok: true, value: { id, name } }),
    browser_profile_remove: ({ id }) => (id === 'stuck000' ? { ok: false, error: 'profileDeleteFailed' } : { ok: true, value: { storeWiped: true } }),
  };
  const r = recorder(answers);
  const b = new AgentBrowser('p1', 'a1', r.run);
  assert.equal(await b.renameProfile('ab12cd34', 'Home'), true);
  assert.deepEqual(r.calls[0], ['browser_profile_rename', { id: 'ab12cd34', name: 'Home' }]);
  assert.equal(r.calls[1][0], 'browser_profiles_list');
  for (const [id, name, said] of [
    ['default', 'Mine', 'The Default profile cannot be renamed or removed.'],
    ['ab12cd34', 'Default', 'A profile of that name exists already.'],
  ]) {
    assert.equal(await b.renameProfile(id, name), false);
    assert.equal(b.error, said);
  }
  // the agent's own profile removed: it is back on Default, its views gone with the profile's
  await b.go('https://a.example/', bounds);
  b.profile = 'ab12cd34';
  r.calls.length = 0;
  assert.equal(await b.removeProfile('ab12cd34'), true);
  assert.deepEqual(r.calls.map(([n]) => n), ['browser_profile_remove', 'browser_profiles_list']);
  assert.equal(b.profile, 'default');
  assert.equal(b.shown, false);
  assert.equal(b.tab().opened, false);
  assert.equal(await b.removeProfile('stuck000'), false);
  assert.equal(b.error, 'The profile could not be removed wholly; it is kept. Try again.');
  r.calls.length = 0;
  assert.equal(await b.setProjectDefault('ab12cd34'), true);
  assert.equal(await b.setProjectDefault('default'), true);
  assert.deepEqual(r.calls, [
    ['project_set_default_browser_profile', { projectId: 'p1', profileId: 'ab12cd34' }],
    ['project_set_default_browser_profile', { projectId: 'p1', profileId: null }]]);
});
