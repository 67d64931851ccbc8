// The Browser pane beside the conversation: the open agent's tabs, its
// address bar and buttons, its browser profiles, notes and downloads, with
// the active tab's live view laid over the pane's view area (browser.js and
// browser_pane.js decide what each shows), and the shell's browser events.
import { AgentBrowser, boundsOf, followAddress } from './browser.js';
import { Downloads } from './browser_downloads.js';
import { drawPaneParts, profileControls } from './browser_pane.js';
import { showText } from './dom.js';
import { $, afterDraw, listen, page, redraw } from './page.js';
import { findAgent } from './workspace.js';

// The parts this one calls, by name (agentSettings): app.js makes the part
// with them (browserPart).
export function browserPart(uses) {
  function browserBounds() {
    return boundsOf($('browser-view').getBoundingClientRect());
  }

  // The downloads of every agent's views; the pane lists its agent's.
  const browserDownloads = new Downloads((name, args) => page.calls.run('browser-downloads', name, args));
  let downloadPoll = null;

  // The open agent's tabs; a tab it showed before comes back with its page.
  // The pane takes its room only once it is used (`paneOpen`).
  function showBrowser(projectId, agentId) {
    let b = page.browsers.get(agentId);
    if (!b) {
      b = new AgentBrowser(projectId, agentId, (name, args) => page.calls.run(`browser:${agentId}`, name, args));
      b.profile = findAgent(page.projects, agentId)?.agent.browserProfileId ||
        page.projects.find((p) => p.id === projectId)?.defaultBrowserProfileId || 'default';
      page.browsers.set(agentId, b);
      listen(`browser:driver:${agentId}`, (payload) => {
        if (b.driven(payload)) redraw({});
      });
    }
    b.loadProfiles().then(() => redraw());
    page.browser = b;
    // the tabs the agent's tools opened meanwhile join the strip
    adoptAgentTabs(b);
    if (b.paneOpen) openPane(b);
  }

  // The pane shown beside the conversation, its active tab's view laid over it.
  async function openPane(b) {
    b.paneOpen = true;
    redraw();
    await afterDraw();
    if (page.browser !== b || !b.paneOpen) return;
    await b.show(browserBounds());
    redraw();
  }

  // The pane closed: its view parked, the room given back to the conversation.
  async function closePane(b) {
    b.paneOpen = false;
    if (b.fullscreen) await b.setFullscreen(false);
    redraw();
    await b.hide('paneInactive');
  }

  async function adoptAgentTabs(b) {
    if (b.adopting) return;
    b.adopting = true;
    try {
      if (await b.adopt()) {
        redraw();
        if (page.browser === b) await openPane(b);
      }
    } finally {
      b.adopting = false;
    }
    redraw();
  }

  async function hideBrowser() {
    const b = page.browser;
    page.browser = null;
    $('browser-pane').hidden = true;
    if (b) await b.hide('paneInactive');
  }

  function placeBrowser() {
    const b = page.browser;
    if (b && !$('browser-pane').hidden) b.place(browserBounds());
  }

  function pollDownloads() {
    if (downloadPoll) return;
    downloadPoll = setInterval(async () => {
      if (browserDownloads.running().length === 0) {
        clearInterval(downloadPoll);
        downloadPoll = null;
        return;
      }
      if (await browserDownloads.progress()) redraw({});
    }, 400);
  }

  function drawBrowser() {
    const b = page.browser;
    const pane = $('browser-pane');
    $('browser-toggle').setAttribute('aria-pressed', b && b.paneOpen ? 'true' : 'false');
    if (!b || !b.paneOpen) {
      pane.hidden = true;
      return;
    }
    pane.hidden = false;
    pane.classList.toggle('fullscreen', b.fullscreen);
    $('browser-fullscreen').setAttribute('aria-pressed', b.fullscreen ? 'true' : 'false');
    const tab = b.tab();
    const address = $('browser-address');
    const field = followAddress({ value: address.value, url: b.addressUrl ?? null, typing: Boolean(b.addressTyping) },
      tab ? tab.url : '');
    if (address.value !== field.value) address.value = field.value;
    b.addressUrl = field.url;
    b.addressTyping = field.typing;
    $('browser-back').disabled = !tab || !tab.canGoBack;
    $('browser-forward').disabled = !tab || !tab.canGoForward;
    $('browser-reload').disabled = !tab || !tab.opened;
    $('browser-stop').disabled = !tab || !tab.loading;
    pane.dataset.loading = tab && tab.loading ? 'true' : 'false';
    showText($('browser-error'), b.error);
    const picker = $('browser-profile');
    const listed = b.profiles.map((p) => `${p.id}|${p.name}`).join('\n');
    if (picker.dataset.drawn !== listed) {
      picker.dataset.drawn = listed;
      picker.replaceChildren(...b.profiles.map((p) => {
        const option = document.createElement('option');
        option.value = p.id;
        option.textContent = p.name;
        return option;
      }));
    }
    if (picker.value !== b.profile) picker.value = b.profile;
    const project = page.projects.find((p) => p.id === b.projectId);
    const controls = profileControls(b, {
      isolated: uses.agentSettings.capabilities?.browserProfilesIsolated !== false,
      projectDefault: project?.defaultBrowserProfileId,
    });
    for (const id of ['browser-profile-form', 'browser-profile']) $(id).hidden = !controls.shown;
    $('browser-profile-rename').hidden = !controls.shown || !controls.rename;
    $('browser-profile-remove').hidden = !controls.shown || !controls.remove;
    const projectDefault = $('browser-profile-project-default');
    projectDefault.hidden = !controls.shown;
    projectDefault.setAttribute('aria-pressed', controls.projectDefault ? 'true' : 'false');
    const confirming = controls.shown && b.confirmRemove === b.profile && controls.remove;
    $('browser-profile-confirm').hidden = !confirming;
    if (confirming) {
      const name = b.profiles.find((p) => p.id === b.profile)?.name || b.profile;
      showText($('browser-profile-confirm-text'), `Remove the profile ${name}, with its cookies and site data?`);
    }
    drawPaneParts({ notes: $('browser-notes'), downloads: $('browser-downloads') }, b, browserDownloads.of(b.agentId));
    const strip = $('browser-tabs');
    const wanted = b.tabs.map((t) => `${t.id}|${t.title || t.url || 'New tab'}|${t.id === b.active}|${b.held.has(t.id)}`).join('\n');
    if (strip.dataset.drawn !== wanted) {
      strip.dataset.drawn = wanted;
      strip.replaceChildren(...b.tabs.map((t) => {
        const button = document.createElement('button');
        button.type = 'button';
        button.className = 'browser-tab';
        button.dataset.tab = t.id;
        button.setAttribute('role', 'tab');
        button.setAttribute('aria-selected', t.id === b.active ? 'true' : 'false');
        if (b.held.has(t.id)) button.dataset.held = 'true';
        button.textContent = t.title || t.url || 'New tab';
        return button;
      }));
    }
    placeBrowser();
  }

  async function browserAct(act) {
    const b = page.browser;
    if (!b) return;
    await act(b);
    redraw();
  }

  // The profiles of the pane's browser read again (the workspace changed).
  async function loadProfiles() {
    const b = page.browser;
    if (!b) return;
    await b.loadProfiles();
    redraw();
  }

  // A page opened in the open agent's pane, which takes its room first when
  // it had none.
  function openInPane(url) {
    return browserAct(async (b) => {
      if (!b.paneOpen) {
        b.paneOpen = true;
        redraw();
        await afterDraw();
      }
      return b.go(url, browserBounds());
    });
  }

  function wireBrowser() {
    $('browser-bar').addEventListener('submit', (e) => {
      e.preventDefault();
      const text = $('browser-address').value;
      browserAct((b) => {
        b.addressTyping = false;
        return b.go(text, browserBounds());
      });
    });
    $('browser-address').addEventListener('input', () => {
      if (page.browser) page.browser.addressTyping = true;
    });
    $('browser-toggle').addEventListener('click', () => {
      const b = page.browser;
      if (!b) return;
      if (b.paneOpen) closePane(b);
      else openPane(b);
    });
    $('browser-close').addEventListener('click', () => {
      if (page.browser) closePane(page.browser);
    });
    $('browser-fullscreen').addEventListener('click', () => browserAct((b) => b.setFullscreen(!b.fullscreen)));
    document.addEventListener('keydown', (e) => {
      if (page.browser && page.browser.leavesFullscreen(e)) browserAct((b) => b.setFullscreen(false));
    });
    $('browser-profile-rename').addEventListener('click', () => {
      const input = $('browser-profile-name');
      const name = input.value;
      browserAct(async (b) => {
        if (await b.renameProfile(b.profile, name)) input.value = '';
      });
    });
    $('browser-profile-remove').addEventListener('click', () => browserAct((b) => {
      b.confirmRemove = b.profile;
    }));
    $('browser-profile-remove-cancel').addEventListener('click', () => browserAct((b) => {
      b.confirmRemove = null;
    }));
    $('browser-profile-remove-confirm').addEventListener('click', () => browserAct(async (b) => {
      const id = b.confirmRemove;
      b.confirmRemove = null;
      if (id) await b.removeProfile(id);
    }));
    $('browser-profile-project-default').addEventListener('click', () => browserAct(async (b) => {
      const project = page.projects.find((p) => p.id === b.projectId);
      const chosen = (project?.defaultBrowserProfileId || 'default') === b.profile ? 'default' : b.profile;
      if (await b.setProjectDefault(chosen) && project) project.defaultBrowserProfileId = chosen === 'default' ? null : chosen;
    }));
    $('browser-downloads').addEventListener('click', (e) => {
      const button = e.target.closest('button[data-action="download-allow"]');
      if (button) browserDownloads.allow(button.dataset.line).then(() => redraw({}));
    });
    $('browser-back').addEventListener('click', () => browserAct((b) => b.step(-1)));
    $('browser-forward').addEventListener('click', () => browserAct((b) => b.step(1)));
    $('browser-reload').addEventListener('click', () => browserAct((b) => b.reload()));
    $('browser-stop').addEventListener('click', () => browserAct((b) => b.stop()));
    $('browser-new-tab').addEventListener('click', () => browserAct((b) => b.addTab(browserBounds())));
    $('browser-tabs').addEventListener('click', (e) => {
      const button = e.target.closest('button[data-tab]');
      if (button) browserAct((b) => b.select(button.dataset.tab, browserBounds()));
    });
    $('browser-profile').addEventListener('change', (e) => {
      const id = e.target.value;
      browserAct((b) => b.chooseProfile(id, browserBounds()));
    });
    $('browser-profile-form').addEventListener('submit', (e) => {
      e.preventDefault();
      const input = $('browser-profile-name');
      const name = input.value;
      browserAct(async (b) => {
        if (await b.addProfile(name)) input.value = '';
      });
    });
    // every change of the view area's place or size goes to the live view
    new ResizeObserver(() => placeBrowser()).observe($('browser-view'));
    window.addEventListener('resize', () => placeBrowser());
  }


  // ---- the shell's browser events ----------------------------------------------------

  // The state of an agent's tab changed, or a tab its tools opened appeared.
  function browserState(payload) {
    const b = payload && page.browsers.get(payload.agentId);
    if (!b) return;
    if (b.state(payload)) redraw({});
    // a tab the agent's tools opened
    else if (typeof payload.tabId === 'string' && !b.tab(payload.tabId)) adoptAgentTabs(b);
  }

  // A page of the agent's opened a window: a tab of the pane, shown.
  async function browserPopup(payload) {
    const b = payload && page.browsers.get(payload.agentId);
    if (!b || typeof payload.url !== 'string') return;
    const shown = page.browser === b;
    b.paneOpen = true;
    if (shown) {
      redraw();
      await afterDraw();
    }
    await b.popup(payload.url, shown && page.browser === b ? browserBounds() : null);
    redraw();
  }

  // the keys the agent's page gives back: Escape in full screen
  async function browserKey(payload) {
    const b = payload && page.browsers.get(payload.agentId);
    if (b && await b.key(payload)) redraw();
  }

  // a passkey the agent's page asked for and was refused: the pane says so
  function browserPasskey(payload) {
    const b = payload && page.browsers.get(payload.agentId);
    if (b && b.passkey(payload)) redraw({});
  }

  function browserHold(payload) {
    const b = payload && page.browsers.get(payload.agentId);
    if (b && b.hold(payload)) redraw({});
  }

  function browserDownload(payload) {
    if (!browserDownloads.event(payload)) return;
    redraw({});
    pollDownloads();
  }

  return {
    showBrowser, hideBrowser, drawBrowser, openInPane, loadProfiles, wire: wireBrowser, browserState, browserPopup, browserKey,
    browserPasskey, browserHold, browserDownload,
  };
}
