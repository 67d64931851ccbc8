// The Browser pane beside the open conversation: the agent's tabs, each a
// view of the application laid over the pane's view area, an address field,
// back, forward, reload and stop. The pane's rectangle goes to the
// application on each change of the layout; leaving an agent parks its tab,
// coming back adopts it with its page. Tabs the agent opened itself (its
// browser tools, a page's new-tab request) join the strip from the
// application's tab list. The pane is open only while it is used: the person
// opened it, or a tab of the agent's own showed up. Nothing here touches the
// DOM, so Node tests drive it with a recording `run`.

// What a refused address shows.
const refusals = {
  unsafeScheme: 'Only http and https addresses open in the browser.',
  ownOrigin: "The application's own pages do not open in the browser.",
  unknownAgent: 'This agent is not in the workspace.',
  profilesUnsupported: 'Browser profiles are not available here.',
  profileUnknown: "The agent's browser profile is gone.",
  noMainWindow: 'The browser needs the main window.',
  createFailed: 'The browser view could not be made.',
  profileNameEmpty: 'A profile needs a name.',
  profileNameTooLong: 'A profile name has at most 40 characters.',
  profileNameTaken: 'A profile of that name exists already.',
  profileDeleting: 'That profile is being removed.',
  profileIsDefault: 'The Default profile cannot be renamed or removed.',
  profileDeleteFailed: 'The profile could not be removed wholly; it is kept. Try again.',
  'project not found': 'This project is not in the workspace.',
  'agent not found': 'This agent is not in the workspace.',
  agentOwnedElsewhere: 'A terminal agent has no browser profile.',
};

export function refusalText(code) {
  return refusals[code] || `The address did not open: ${code}`;
}

// This computer's own addresses: served over plain http by what runs here.
function loopbackHost(text) {
  const end = text.search(/[/?#]/);
  const place = (end < 0 ? text : text.slice(0, end)).toLowerCase();
  const host = place.startsWith('[') ? place.slice(0, place.indexOf(']') + 1) : place.replace(/:\d*$/, '');
  return host === 'localhost' || host.endsWith('.localhost') || host === '[::1]' ||
    /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
}

// The URL of what was typed: as it is when it names a scheme; else http for
// a loopback host (localhost:3000, 127.0.0.1, [::1]:8080), https for others.
export function addressUrl(text) {
  const t = String(text ?? '').trim();
  if (!t) return null;
  if (/^[a-z][a-z0-9+.-]*:/i.test(t) && !/^[^:/]+:\d+([/?#]|$)/.test(t)) return t;
  return `${loopbackHost(t) ? 'http' : 'https'}://${t}`;
}

// The address field beside the view: it follows the tab's URL, except while
// the person types there and the tab stays on the URL it showed then. A new
// URL of the view (a click in the page, the agent's navigation) wins over the
// typing. `field` is {value, url (the URL last shown), typing}.
export function followAddress(field, url) {
  const shown = url || '';
  if (field.typing && field.url === shown) return field;
  return { value: shown, url: shown, typing: false };
}

// A DOMRect as the commands take it, in whole pixels of the window: its
// edges rounded, so the view ends where the area ends (a width of 774.5 from
// 1055.5 is 774 from 1056, never one past the window's edge).
export function boundsOf(rect) {
  const x = Math.round(rect.left);
  const y = Math.round(rect.top);
  return { x, y, width: Math.round(rect.left + rect.width) - x, height: Math.round(rect.top + rect.height) - y };
}

function sameBounds(a, b) {
  return Boolean(a && b) && a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;
}

function newTab(id) {
  // passkeyRefused: the tab's page asked for a passkey and was refused
  return { id, url: '', title: '', loading: false, canGoBack: false, canGoForward: false, opened: false,
    passkeyRefused: false };
}

// The number of a tab id the page made ("t3"), else 0.
function tabNumber(id) {
  const m = /^t(\d+)$/.exec(id);
  return m ? Number(m[1]) : 0;
}

export class AgentBrowser {
  // `run(name, args)` answers {ok, value} or {ok: false, error}.
  constructor(projectId, agentId, run) {
    this.projectId = projectId;
    this.agentId = agentId;
    this.run = run;
    this.tabs = [newTab('t1')];
    this.active = 't1';
    this.next = 2;
    this.error = null;
    this.bounds = null;   // the rectangle last sent
    this.shown = false;   // a tab of the agent is the window's live view
    this.profiles = [{ id: 'default', name: 'Default' }];
    this.profile = 'default';  // the agent's chosen browser profile
    this.paneOpen = false;  // the pane takes its room beside the conversation
    this.held = new Set();  // ids of the tabs the agent holds
    this.note = null;       // the agent's note on the tab it released last
    this.driver = null;     // {label, self}: the window whose agent drives the browser
    this.fullscreen = false;
  }

  tab(id = this.active) {
    return this.tabs.find((t) => t.id === id) || null;
  }

  // The shown tab's page asked for a passkey and was refused.
  get passkeyRefused() {
    return Boolean(this.tab()?.passkeyRefused);
  }

  async open(tab, url, bounds, navigate) {
    this.bounds = bounds;
    const got = await this.run('browser_open', {
      projectId: this.projectId, agentId: this.agentId, tabId: tab.id, url, bounds, navigate,
    });
    if (!got.ok) {
      this.error = refusalText(got.error);
      return false;
    }
    this.error = null;
    tab.opened = true;
    this.shown = true;
    return true;
  }

  // The address typed into the field, in the active tab.
  async go(text, bounds) {
    const url = addressUrl(text);
    const tab = this.tab();
    if (!url || !tab) return false;
    const opened = await this.open(tab, url, bounds, true);
    if (opened) {
      tab.url = url;
      await this.sync();
    }
    return opened;
  }

  // The pane shows again: its active tab's view comes back with its page.
  async show(bounds) {
    const tab = this.tab();
    if (!tab || !(tab.opened || tab.url)) return false;
    if (!(await this.open(tab, tab.url, bounds, false))) return false;
    await this.loadState(tab);
    return true;
  }

  // The live view's load state, once a tab is shown: a view adopted while it
  // loads shows its stop button from the first draw.
  async loadState(tab) {
    const got = await this.run('browser_load_state', { agentId: this.agentId, tabId: tab.id });
    if (got.ok && got.value && typeof got.value === 'object') tab.loading = Boolean(got.value.loading);
  }

  // The pane goes (another agent opens, or none): the view is parked.
  async hide(reason = 'paneInactive') {
    if (!this.shown) return;
    this.shown = false;
    this.bounds = null;
    await this.run('browser_unload', { agentId: this.agentId, reason });
  }

  async place(bounds) {
    if (!this.shown || sameBounds(bounds, this.bounds)) return;
    this.bounds = bounds;
    await this.run('browser_set_bounds', { agentId: this.agentId, bounds });
  }

  async step(delta) {
    await this.run('browser_history', { agentId: this.agentId, tabId: this.active, delta });
  }

  async reload() {
    await this.run('browser_reload', { agentId: this.agentId, tabId: this.active });
  }

  async stop() {
    await this.run('browser_stop', { agentId: this.agentId, tabId: this.active });
  }

  async addTab(bounds) {
    const tab = newTab(`t${this.next++}`);
    this.tabs.push(tab);
    return this.select(tab.id, bounds);
  }

  // Another tab of the agent shown: the one before is parked by the open.
  async select(id, bounds) {
    const tab = this.tab(id);
    if (!tab) return false;
    this.active = id;
    this.error = null;
    await this.sync();
    if (tab.opened || tab.url) return this.show(bounds);
    if (this.shown) await this.hide('tabSwitch');
    return true;
  }

  // A page of the agent's view asked for a new tab: it opens at that URL
  // (shown when the pane shows this agent, else when it next does).
  async popup(url, bounds) {
    if (typeof url !== 'string' || !url) return false;
    const tab = newTab(`t${this.next++}`);
    tab.url = url;
    this.tabs.push(tab);
    this.active = tab.id;
    this.paneOpen = true;
    this.error = null;
    if (!bounds) {
      await this.sync();
      return true;
    }
    const opened = await this.open(tab, url, bounds, true);
    await this.sync();
    return opened;
  }

  // The application's list of the agent's tabs, which holds the tabs its
  // tools opened: those join the strip (the active one shown), the page's
  // own empty tab that nothing ever opened goes. True when a tab came.
  async adopt() {
    const got = await this.run('browser_tabs_snapshot', { agentId: this.agentId });
    if (!got.ok || !got.value || !Array.isArray(got.value.tabs)) return false;
    return this.merge(got.value);
  }

  merge(snapshot) {
    const listed = snapshot.tabs.filter((t) => t && typeof t.id === 'string' && t.id);
    this.held = new Set(Array.isArray(snapshot.held) ? snapshot.held : []);
    const ours = new Map(this.tabs.map((t) => [t.id, t]));
    const came = listed.filter((t) => !ours.has(t.id));
    if (listed.length === 0) return false;
    const tabs = listed.map((s) => {
      const tab = ours.get(s.id) || { ...newTab(s.id), opened: true };
      if (typeof s.url === 'string' && s.url) tab.url = s.url;
      if (typeof s.title === 'string' && s.title) tab.title = s.title;
      return tab;
    });
    for (const t of this.tabs) {
      if (!listed.some((s) => s.id === t.id) && (t.opened || t.url)) tabs.push(t);
    }
    this.tabs = tabs;
    this.next = Math.max(this.next, ...tabs.map((t) => tabNumber(t.id) + 1));
    const active = listed.find((s) => s.active === true);
    if (active) this.active = active.id;
    else if (!this.tab()) this.active = tabs[0].id;
    if (came.length) this.paneOpen = true;
    return came.length > 0;
  }

  // ---- what the agent does in its tabs ----

  // A `browser:hold`: the agent took a tab, or let it go (with its note).
  hold(payload) {
    if (!payload || payload.agentId !== this.agentId || typeof payload.tabId !== 'string') return false;
    if (payload.held) {
      this.held.add(payload.tabId);
      this.note = null;
    } else {
      this.held.delete(payload.tabId);
      this.note = typeof payload.message === 'string' && payload.message ? payload.message : null;
    }
    return true;
  }

  // A `browser:driver:<agent>`: which window's connection drives the agent's browser.
  driven(payload) {
    if (!payload || typeof payload.label !== 'string') return false;
    this.driver = { label: payload.label, self: payload.self === true };
    return true;
  }

  // The pane full screen, or back: the live view's page is told, so that
  // Escape there leaves full screen rather than going to the page.
  async setFullscreen(on) {
    this.fullscreen = Boolean(on);
    const tab = this.tab();
    if (!tab || !this.shown) return;
    await this.run('browser_fullscreen_flag', { agentId: this.agentId, tabId: tab.id, on: this.fullscreen });
  }

  // Whether a key leaves full screen: Escape pressed (not its release) while
  // the pane is full screen, in the interface or in the agent's page.
  leavesFullscreen(key) {
    return this.fullscreen && Boolean(key) && key.key === 'Escape' && !key.released;
  }

  // A `browser:key`: a key the agent's page gave to the interface instead
  // of taking it (Escape in full screen, outside a field). It does what the
  // same key does in the interface; true when that changed what shows.
  async key(payload) {
    if (!payload || payload.agentId !== this.agentId || !this.leavesFullscreen(payload)) return false;
    await this.setFullscreen(false);
    return true;
  }

  // A `browser:passkey`: the page of one of the agent's tabs (the one shown
  // when the payload names none) asked for a passkey, which this browser
  // refuses; the pane says so under that tab until its page is left.
  passkey(payload) {
    if (!payload || payload.agentId !== this.agentId) return false;
    const tab = this.tab(typeof payload.tabId === 'string' ? payload.tabId : this.active);
    if (!tab) return false;
    tab.passkeyRefused = true;
    return tab.id === this.active;
  }

  // A `browser:state` of one of the agent's tabs; true when it changed what
  // shows. A state of a tab the page does not know is of one the agent
  // opened: the caller adopts the application's list (`adopt`).
  state(payload) {
    if (!payload || payload.agentId !== this.agentId) return false;
    const tab = this.tab(payload.tabId);
    if (!tab) return false;
    if (payload.url !== tab.url) tab.passkeyRefused = false;
    Object.assign(tab, {
      url: payload.url, title: payload.title, loading: Boolean(payload.loading),
      canGoBack: Boolean(payload.canGoBack), canGoForward: Boolean(payload.canGoForward),
    });
    return true;
  }

  // ---- the profile picker ----

  async loadProfiles() {
    const got = await this.run('browser_profiles_list', {});
    if (got.ok && Array.isArray(got.value)) this.profiles = got.value;
    return this.profiles;
  }

  // A new profile of that name; null (with the reason shown) when refused.
  async addProfile(name) {
    const got = await this.run('browser_profile_add', { name });
    if (!got.ok) {
      this.error = refusalText(got.error);
      return null;
    }
    this.error = null;
    await this.loadProfiles();
    return got.value;
  }

  // The chosen profile's new name; false (with the reason shown) when refused.
  async renameProfile(id, name) {
    const got = await this.run('browser_profile_rename', { id, name });
    if (!got.ok) {
      this.error = refusalText(got.error);
      return false;
    }
    this.error = null;
    await this.loadProfiles();
    return true;
  }

  // The profile gone with its cookies and data; the agent's views on it
  // closed by the application, the agent back on the default profile.
  async removeProfile(id) {
    const got = await this.run('browser_profile_remove', { id });
    if (!got.ok) {
      this.error = refusalText(got.error);
      return false;
    }
    this.error = null;
    if (this.profile === id) {
      this.profile = 'default';
      for (const t of this.tabs) t.opened = false;
      this.shown = false;
      this.bounds = null;
    }
    await this.loadProfiles();
    return true;
  }

  // The project's agents without a profile of their own open in this one.
  async setProjectDefault(profileId) {
    const got = await this.run('project_set_default_browser_profile', {
      projectId: this.projectId, profileId: profileId === 'default' ? null : profileId,
    });
    if (!got.ok) {
      this.error = refusalText(got.error);
      return false;
    }
    this.error = null;
    return true;
  }

  // The agent's profile chosen: its views close, and the active tab opens
  // again on its page, now in the chosen profile's own store.
  async chooseProfile(profileId, bounds) {
    const got = await this.run('gui_set_browser_profile', {
      projectId: this.projectId, agentId: this.agentId, profileId,
    });
    if (!got.ok) {
      this.error = refusalText(got.error);
      return false;
    }
    this.error = null;
    this.profile = profileId;
    await this.run('browser_close_all', { agentId: this.agentId });
    for (const t of this.tabs) t.opened = false;
    this.shown = false;
    this.bounds = null;
    const tab = this.tab();
    if (!tab || !tab.url) return true;
    const opened = await this.open(tab, tab.url, bounds, false);
    if (opened) await this.sync();
    return opened;
  }

  async sync() {
    const tabs = this.tabs.map((t) => ({ id: t.id, url: t.url, title: t.title, active: t.id === this.active }));
    await this.run('browser_tabs_sync', { agentId: this.agentId, projectId: this.projectId, tabs });
  }
}
