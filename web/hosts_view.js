// The SSH hosts: Add host with the configuration's aliases offered under
// its field, each host's row with its probe, removal, terminal, setup and
// sign-in, and what the page asks about each host once it is listed
// (hosts.js and host_setup.js decide what each row shows).
import { PatchedPart, inactive, showBusy, showText } from './dom.js';
import { checkReady } from './host_setup.js';
import { addCallKey, findHostAction, hostAddArgs, hostCallKey, renderAliasOptions, renderHosts } from './hosts.js';
import { $, listen, page, redraw } from './page.js';
import { startTailnet } from './tailnet.js';

// The parts this one calls, by name (agentOpen, terminal), and what app.js
// hands it beside them: `actions`, the actions each host's line shows after
// its own buttons (hosts.js), over `setup` (host_setup.js's HostSetupState)
// and `tailnet` (tailnet.js's TailnetState).
export function hostsPart(uses) {
  let hostRows;     // the hosts' rows (PatchedPart), once the page is wired
  let aliasesPart;  // the configuration's aliases offered under the field (PatchedPart)

  // A host's row keeps its elements while a status event, a probe or another
  // host changes what the part shows: a click on its buttons, or a code typed
  // into its field, is never lost to a redraw.
  function drawHosts() {
    const calls = page.calls;
    const adding = calls.isWaiting(addCallKey);
    showBusy($('host-add'), adding, 'Add host', 'Adding…');
    showText($('host-add-error'), calls.error(addCallKey));
    aliasesPart.draw(renderAliasOptions(page.hosts));
    const view = { waiting: (k) => calls.isWaiting(k), error: (k) => calls.error(k) };
    hostRows.draw(renderHosts(page.hosts, view, uses.actions));
    const loading = page.hosts.loading > 0 ? 'true' : 'false';
    if ($('host-list').getAttribute('aria-busy') !== loading) $('host-list').setAttribute('aria-busy', loading);
  }

  async function loadHosts() {
    page.hosts.loading += 1;
    const got = await page.calls.run('hosts', 'host_list', {});
    const listed = got.ok && page.hosts.setHosts(got.value);
    if (listed) redraw({ side: true });
    try {
      if (listed) await loadHostFacts();
    } finally {
      page.hosts.loading -= 1;
      redraw({ side: true });
    }
  }

  async function loadHostAliases() {
    const got = await page.calls.run('host-aliases', 'host_ssh_aliases', {});
    if (got.ok && page.hosts.setAliases(got.value)) redraw({ side: true });
  }

  async function addHost() {
    const alias = $('host-alias').value;
    const got = await page.calls.run(addCallKey, 'host_add', hostAddArgs(alias, $('host-label').value));
    if (!got.ok) {
      $('host-alias').focus();
      return;
    }
    page.hosts.added(got.value);
    $('host-alias').value = '';
    $('host-label').value = '';
    redraw({ side: true });
  }

  // What a registered host action is handed besides its host.
  const hostPage = {
    get calls() {
      return page.calls;
    },
    redraw: () => redraw({ side: true }),
    reload: () => loadHosts(),
    listen: (event, fn) => listen(event, fn),
    field: (id) => document.getElementById(id),
    openTerminal: (hostId, command, title, key) => uses.agentOpen.openHostTerminal(hostId, command, title, key),
    closeTerminal: async (key) => {
      if (page.term && page.term.host && page.term.agentId === key) await uses.terminal.closeTerminal();
    },
  };

  // Each host's engine link, whether its past sessions are searchable, and
  // whether Claude Code is signed in there (asked once a page per host).
  async function loadHostFacts() {
    const hosts = page.hosts.hosts;
    const links = hosts.map(async (host) => {
      const got = await page.calls.run(`host-link-${host.id}`, 'gui_corrald_status', { hostId: host.id });
      // an event that came meanwhile is newer than this answer
      if (got.ok && !page.hosts.links.has(host.id) && page.hosts.linked(got.value)) redraw({ side: true });
    });
    const asked = page.hosts.readyAsked;
    const ready = hosts.filter((host) => host.provisioned && !asked.has(host.id)).map((host) => {
      asked.add(host.id);
      return checkReady(uses.setup, host, hostPage);
    });
    await Promise.all([...links, ...ready, loadHostHistory()]);
  }

  async function loadHostHistory() {
    const got = await page.calls.run('host-history', 'host_history_status', {});
    if (got.ok && page.hosts.setHistory(got.value)) redraw({ side: true });
  }

  async function hostAction(button) {
    const hostId = button.dataset.host;
    const host = page.hosts.hosts.find((x) => x.id === hostId);
    if (!host) return;
    switch (button.dataset.action) {
      case 'host-probe': {
        const got = await page.calls.run(hostCallKey('probe', hostId), 'host_probe', { hostId });
        if (got.ok && page.hosts.probed(hostId, got.value)) redraw({ side: true });
        if (got.ok) loadHosts();
        return;
      }
      case 'host-remove': {
        const got = await page.calls.run(hostCallKey('remove', hostId), 'host_remove', { hostId });
        if (got.ok) {
          page.hosts.removed(hostId);
          redraw({ side: true });
          loadHosts();
        }
        return;
      }
      case 'host-action': {
        const action = findHostAction(uses.actions, button.dataset.hostAction);
        if (action && typeof action.run === 'function') {
          await action.run(host, button.dataset, hostPage);
        }
        return;
      }
      default:
    }
  }


  // The hosts' lines and the aliases, and the tailnet's line of each host.
  function startHosts() {
    return Promise.all([loadHosts(), loadHostAliases(), startTailnet(hostPage, uses.tailnet)]);
  }

  // Add host, an alias offered picked into the field, and a press on a host's button.
  function wireHosts() {
    hostRows = new PatchedPart($('host-list'));
    aliasesPart = new PatchedPart($('host-aliases'));
    $('host-form').addEventListener('submit', (e) => {
      e.preventDefault();
      addHost();
    });
    $('host-alias').addEventListener('input', () => page.calls.clearError(addCallKey));
    $('host-aliases').addEventListener('click', (e) => {
      const button = e.target.closest('button[data-action="host-offer"]');
      if (!button) return;
      $('host-alias').value = button.dataset.alias;
      page.calls.clearError(addCallKey);
      $('host-alias').focus();
    });
    $('host-list').addEventListener('click', (e) => {
      const button = e.target.closest('button[data-action]');
      if (!button || inactive(button)) return;
      hostAction(button);
    });
  }

  return { drawHosts, loadHosts, loadHostHistory, startHosts, wire: wireHosts };
}
