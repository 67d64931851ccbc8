// What every part of the page shares: the page's state, the draw of the
// parts asked for once a frame, and the shell's events listened to once a
// page. It holds no part and calls none by name: app.js makes each part with
// the parts it calls (compose.js). Nothing here runs when the module loads,
// so a part's module can be loaded on its own (in the Node tests, on a
// stand-in document). A part imports this module and its own logic, never
// another part.
import { HostsState } from './hosts.js';
import { DiskState } from './disk.js';
import { commandName, logEventArgs } from './payloads.js';
import { ProvidersState } from './providers.js';
import { RestartGate } from './restart_gate.js';
import { UpdateState } from './update.js';

export const $ = (id) => document.getElementById(id);

export const page = {
  bridge: null,
  calls: null,
  projects: [],
  workspaceLoaded: false,
  workspaceAsked: 0,    // workspace_load asks made: the answer to an older one is not shown
  compat: null,
  statuses: new Map(),  // agent id -> status word
  engine: { kind: 'connecting' },
  engineEvents: 0,      // corrald:status events taken: a status answer read before one is stale
  engineLost: false,    // the engine's link was lost since it was last ready
  open: null,           // {projectId, agentId, conv}
  term: null,           // the Terminal view's agent: {projectId, agentId, link, screen, fit}
  listened: new Set(),  // event names listened to
  unlistens: new Map(),  // listened key -> the bridge's unlisten, once it answered
  notice: null,
  folded: new Set(),     // ids of the projects whose agents are folded away, while the page lives
  addKinds: new Map(),   // project id -> the provider picked for its next agent
  addHosts: new Map(),   // project id -> the host picked for its next agent ('' or none: this computer)
  defaultKind: 'claude', // the workspace's default harness
  update: new UpdateState(),  // the self-update's status
  providers: new ProvidersState(),  // the provider programs on this computer
  codeDrafts: new Map(),  // provider name -> the sign-in code typed so far
  hosts: new HostsState(),  // the workspace's SSH hosts
  history: { result: null, asked: 0, timer: null },  // the past-session search's last answer
  browsers: new Map(),  // agent id -> its Browser pane's tabs (AgentBrowser)
  browser: null,        // the AgentBrowser the pane shows
  restart: new RestartGate(),  // the restart question while it is open
  disk: new DiskState(),  // the Disk part's figures and orphan clones
  syncReports: new Map(),  // project id -> the line its last sync to origin left
  findReports: new Map(),  // project id -> the line a Find that found nothing left
  asking: null,         // the question the ask dialog shows: {resolve}
  effortDefaults: new Map(),  // model -> its recommended effort level
  reportsApplied: false,  // the harness asked to hear the frames applied (see reportApplied)
  reopening: null,      // the agent the window had open, opened again once the workspace lists it
  claudeSchema: undefined,  // the installed Claude Code's settings keys (undefined: not asked yet; null: being asked)
  settingsShownFor: null,   // the open whose Claude Code settings the part shows
  workspace: null,      // the last workspace_load answer shown (the Tasks part reads its tasks there)
  stickToEnd: false,    // the conversation's next draw shows its end (a message was just sent)
};

// The workspace's projects as a change left them (`projects`, what the
// page's list becomes), drawn at once in the parts `drawn` (null: when they
// draw next). A change that did more than this reads the workspace again
// itself, after.
export function putProjects(projects, { drawn = { side: true } } = {}) {
  page.projects = projects;
  if (drawn) redraw(drawn);
}

// ---- page errors --------------------------------------------------------------

let logging = false;
export function logError(event, detail) {
  if (!page.bridge || logging) return;
  logging = true;
  page.bridge.invoke(commandName('log_event'), logEventArgs('error', event, detail)).catch(() => {}).finally(() => {
    logging = false;
  });
}

// ---- drawing, once a frame -------------------------------------------------------

// What draws each part, handed over by app.js (`drawWith`), each a drawer
// or a list of them drawn in turn: `side` (the column's parts),
// `conversation` (the view and the parts in its head), `scroll` (the
// conversation scrolled and nothing else changed), `composer` and `terminal`
// when asked for, `always` at every draw.
const drawers = { side: [], conversation: [], scroll: [], composer: [], terminal: [], always: [] };

export function drawWith(given) {
  for (const [name, drawn] of Object.entries(given)) drawers[name] = [drawn].flat();
}

const drawAll = (list) => {
  for (const draw of list) draw();
};

const dirty = { side: true, conversation: true, composer: true, scroll: false, terminal: true };
let frameAsked = false;

export function redraw(asked = { side: true, conversation: true, composer: true, terminal: true }) {
  Object.assign(dirty, asked);
  if (frameAsked) return;
  frameAsked = true;
  requestAnimationFrame(() => {
    frameAsked = false;
    try {
      if (dirty.side) drawAll(drawers.side);
      if (dirty.conversation) drawAll(drawers.conversation);
      else if (dirty.scroll) drawAll(drawers.scroll);
      if (dirty.composer) drawAll(drawers.composer);
      if (dirty.terminal) drawAll(drawers.terminal);
      drawAll(drawers.always);
    } catch (err) {
      logError('page.draw', err && err.stack ? err.stack : err);
    }
    dirty.side = dirty.conversation = dirty.composer = dirty.scroll = dirty.terminal = false;
    reportApplied();
  });
}

// Resolves once the page has drawn what was asked before (a part's place is
// then its own, not that of the layout before it opened).
export const afterDraw = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));

// A harness that loads the page as "index.html?report-applied" hears, after
// each draw, how many frames of the open agent the page has applied so far:
// log_event "page.applied" with "<agent> <count>". Nothing is sent otherwise.
const reported = { open: null, applied: 0 };

function reportApplied() {
  const open = page.open;
  if (!page.reportsApplied || !open || (reported.open === open && reported.applied === open.applied)) return;
  reported.open = open;
  reported.applied = open.applied;
  page.bridge.invoke(commandName('log_event'), logEventArgs('info', 'page.applied', `${open.agentId} ${open.applied}`))
    .catch(() => {});
}

// ---- events ---------------------------------------------------------------------

// Listens to `event` once a page: a later listen to it is a no-op. A part of
// the page that hears an event the page hears too names itself as `owner`,
// so both are heard.
export async function listen(event, fn, owner = '') {
  const key = owner ? `${owner}\n${event}` : event;
  if (page.listened.has(key)) return true;
  page.listened.add(key);
  try {
    const unlisten = await page.bridge.listen(event, ({ payload }) => {
      try {
        fn(payload);
      } catch (err) {
        logError('page.event', `${event}: ${err && err.stack ? err.stack : err}`);
      }
    });
    // forgotten while the listen was out
    if (!page.listened.has(key)) unlistenWith(event, unlisten);
    else if (typeof unlisten === 'function') page.unlistens.set(key, unlisten);
    return true;
  } catch (err) {
    page.listened.delete(key);
    logError('page.listen', `${event}: ${err}`);
    return false;
  }
}

function unlistenWith(event, unlisten) {
  if (typeof unlisten !== 'function') return;
  Promise.resolve().then(unlisten).catch((err) => logError('page.unlisten', `${event}: ${err}`));
}

// An agent gone from the workspace: its events ("<kind>:<agent id>", of every
// part that listened) are no longer heard and its Browser pane's tabs go, so
// nothing of it outlives it in the page.
export function forgetAgent(agentId) {
  const suffix = `:${agentId}`;
  for (const key of [...page.listened]) {
    const event = key.slice(key.indexOf('\n') + 1);
    if (!event.endsWith(suffix)) continue;
    page.listened.delete(key);
    unlistenWith(event, page.unlistens.get(key));
    page.unlistens.delete(key);
  }
  page.browsers.delete(agentId);
}
