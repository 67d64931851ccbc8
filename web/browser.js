// The Browser pane beside the open conversation: the agent's tabs, each a
// view of the application laid over the pane's view area, an address field,
// back, forward, reload and stop. The pane's rectangle goes to the
// application on each change of the layout; leaving an agent parks its tab,
// coming back adopts it with its page. Nothing here touches the DOM, so Node
// tests drive it with a recording `run`.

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
};

export function refusalText(code) {
  return refusals[code] || `The address did not open: ${code}`;
}

// The scheme a typed address without one gets.
const typedScheme = 'https';

// The URL of what was typed: as it is when it names a scheme, else https.
export function addressUrl(text) {
  const t = String(text ?? '').trim();
  if (!t) return null;
  if (/^[a-z][a-z0-9+.-]*:/i.test(t) && !/^[^:/]+:\d+(\/|$)/.test(t)) return t;
  return `${typedScheme}://${t}`;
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
  return { id, url: '', title: '', loading: false, canGoBack: false, canGoForward: false, opened: false };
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
  }

  tab(id = this.active) {
    return this.tabs.find((t) => t.id === id) || null;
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
    if (!tab || !tab.opened) return false;
    return this.open(tab, tab.url, bounds, false);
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
    if (tab.opened) return this.open(tab, tab.url, bounds, false);
    if (this.shown) await this.hide('tabSwitch');
    return true;
  }

  // A `browser:state` of one of the agent's tabs; true when it changed what shows.
  state(payload) {
    if (!payload || payload.agentId !== this.agentId) return false;
    const tab = this.tab(payload.tabId);
    if (!tab) return false;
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
