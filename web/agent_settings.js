// The open agent's settings in the conversation's head: Provider, Runs on,
// Show as terminal (and Back to conversation in the terminal's head), Take
// over when another Vantory runs it, Sign in where it runs, and its
// provider's settings panel (Codex, Muse; Claude Code's is app.js's). What
// it shows is a plain tree (`tree`, DOM-free, from agent_controls.js's
// logic), drawn by patching, so a field being typed in keeps its element.
import {
  expiryText, harnessChange, museKeys, museValue, offersTerminal, placeName, providerOptions, refusalCode, refusalText,
  settingsPanel, signInBegin, signInCancel, signInSubmit, takeText, targetChange, targetOptions,
} from './agent_controls.js';
import { inactive, keepFocus, patchChildren } from './dom.js';
import { agentKindName } from './payloads.js';
import { rejectedText } from './providers.js';
import { h } from './render.js';

// The call keys of the part, per agent ("<verb>:<agent>", shown in the conversation).
const verbs = ['harness', 'target', 'surface', 'take', 'signin', 'signin-submit', 'signin-cancel', 'codex-config',
  'muse-config'];
const key = (verb, agentId) => `${verb}:${agentId}`;

// The refusals of the open's own calls that this part answers with a control.
const openKeys = ['spawn', 'send', 'settle', 'hydrate'];

function option(o) {
  return h('option', { value: o.value, selected: o.selected, disabled: o.disabled || false }, o.label);
}

function button(id, action, text, waiting, extra = {}) {
  return h('button', {
    type: 'button', id, 'data-action': action, 'aria-busy': waiting ? 'true' : 'false',
    ...(waiting ? { 'aria-disabled': 'true' } : {}), ...extra,
  }, text);
}

export class AgentSettingsPart {
  // `deps`: calls (Calls), providers (ProvidersState), hosts() (the
  // workspace's hosts), stored(projectId, record) (an agent record answered:
  // the workspace follows it), redraw(), openUrl(url). What its presses do
  // is AgentSettingsPresses's.
  constructor(deps) {
    this.deps = deps;
    this.capabilities = null;
    this.takes = new Map();     // agent id -> the last take-over's words
    this.expiry = new Map();    // agent id -> "sign-in expires in …" or null
    this.codex = new Map();     // agent id -> the Codex features listed
    this.muse = new Map();      // agent id -> the Muse entries by key
    this.codes = new Map();     // agent id -> the sign-in code typed so far
    this.shown = [];
    this.termShown = [];
    this.container = null;
    this.termContainer = null;
  }

  async loadCapabilities() {
    const got = await this.deps.calls.run('capabilities', 'gui_capabilities', {});
    if (got.ok) this.capabilities = got.value;
    return got.ok;
  }

  // What an open loads once: Claude Code's sign-in expiry for a local,
  // not bare Claude Code agent; the Codex or Muse settings.
  async opened(open, agent) {
    if (!agent) return;
    const id = open.agentId;
    if ((agent.kind || 'claude') === 'claude' && !agent.hostId && !agent.bare) {
      const got = await this.deps.calls.run(key('expiry', id), 'gui_login_expiry', {});
      this.expiry.set(id, got.ok ? expiryText(got.value) : null);
    }
  }

  async loadPanel(open, agent) {
    const id = open.agentId;
    const args = { projectId: open.projectId, agentId: id };
    const panel = settingsPanel(agent.kind);
    if (panel === 'codex') {
      const got = await this.deps.calls.run(key('codex-config', id), 'gui_codex_config', args);
      // Codex's settings are its running child's: none yet is no refusal
      if (!got.ok && got.error === 'noChild') {
        this.deps.calls.clearError(key('codex-config', id));
        return;
      }
      this.codex.set(id, got.ok && Array.isArray(got.value) ? got.value : []);
    } else if (panel === 'muse') {
      const got = await this.deps.calls.run(key('muse-config', id), 'gui_muse_config', { ...args, keys: museKeys });
      const entries = got.ok && Array.isArray(got.value) ? got.value : [];
      this.muse.set(id, new Map(entries.map((e) => [e.key, e.value])));
    }
  }

  // The refusal that asks for a control of this part: "agentOwnedElsewhere"
  // (Take over) or "harnessLoginRequired" (Sign in).
  openRefusal(agentId) {
    for (const k of openKeys) {
      const e = this.deps.calls.error(key(k, agentId));
      const code = refusalCode(e);
      if (code === 'agentOwnedElsewhere' || code === 'harnessLoginRequired') return e;
    }
    return null;
  }

  tree(open, agent) {
    if (!open || !agent) return null;
    const calls = this.deps.calls;
    const id = open.agentId;
    const kind = agent.kind || 'claude';
    const waiting = (verb) => calls.isWaiting(key(verb, id));
    const moving = waiting('harness') || waiting('target') || waiting('surface');
    // bound to its provider and place since its first message
    const locked = agent.targetLocked === true ? { title: refusalText('threadTargetLocked') } : {};
    const line = [
      h('label', { for: 'agent-provider' }, 'Provider'),
      h('select', {
        id: 'agent-provider', 'data-action': 'provider', 'aria-busy': waiting('harness') ? 'true' : 'false',
        disabled: moving || agent.bare === true || agent.targetLocked === true, ...locked,
      }, providerOptions(this.capabilities, kind).map(option)),
      h('label', { for: 'agent-target' }, 'Runs on'),
      h('select', {
        id: 'agent-target', 'data-action': 'target', 'aria-busy': waiting('target') ? 'true' : 'false',
        disabled: moving || agent.targetLocked === true, ...locked,
      }, targetOptions(this.deps.hosts(), agent.hostId || null).map(option)),
    ];
    if (offersTerminal(this.capabilities, agent)) {
      line.push(button('agent-show-terminal', 'to-terminal', waiting('surface') ? 'Switching…' : 'Show as terminal',
        waiting('surface')));
    }
    if (waiting('target')) line.push(h('span', { class: 'waiting', role: 'status' }, 'Moving the agent…'));
    const parts = [h('div', { class: 'agent-settings-line' }, line)];

    const refusal = this.openRefusal(id);
    const refused = refusalCode(refusal);
    if (refused === 'agentOwnedElsewhere' || this.takes.has(id)) {
      const take = [];
      if (refused === 'agentOwnedElsewhere') {
        take.push(h('span', {}, refusalText(refusal)));
        take.push(button('agent-take', 'take', waiting('take') ? 'Taking over…' : 'Take over', waiting('take')));
      }
      if (this.takes.has(id)) take.push(h('span', { id: 'agent-take-outcome', role: 'status' }, this.takes.get(id)));
      parts.push(h('p', { class: 'agent-take' }, take));
    }
    const signIn = this.deps.providers.agents.get(id) || null;
    if (refused === 'harnessLoginRequired' || signIn) parts.push(this.signInTree(id, kind, signIn, waiting));
    const expiry = this.expiry.get(id);
    if (expiry) parts.push(h('p', { id: 'agent-expiry', class: 'agent-expiry', role: 'status' }, expiry));

    const panel = settingsPanel(kind);
    if (panel === 'codex' && this.codex.has(id)) parts.push(this.codexTree(id, waiting('codex-config')));
    if (panel === 'muse' && this.muse.has(id)) parts.push(this.museTree(id, waiting('muse-config')));

    const error = verbs.map((v) => calls.error(key(v, id))).find(Boolean);
    if (error) parts.push(h('p', { id: 'agent-settings-error', class: 'error', role: 'alert' }, refusalText(error)));
    return h('div', { class: 'agent-settings', 'data-agent': id, 'data-kind': kind }, parts);
  }

  signInTree(id, kind, signIn, waiting) {
    const label = agentKindName(kind);
    if (!signIn || (!signIn.url && !signIn.checking)) {
      return h('div', { id: 'agent-sign-in', class: 'provider-sign-in' },
        h('span', {}, signIn && signIn.outcome ? signIn.outcome : `Sign in to ${label} where this agent runs.`),
        button('agent-sign-in-begin', 'sign-in', waiting('signin') ? 'Starting…' : 'Sign in', waiting('signin')));
    }
    const parts = [h('p', { class: 'provider-url' }, 'Sign in at ',
      h('a', { id: 'agent-sign-in-url', class: 'url', href: signIn.url, 'data-action': 'sign-in-open' }, signIn.url))];
    if (signIn.confirmCode) parts.push(h('p', { id: 'agent-sign-in-confirm' }, 'Confirm the code ', signIn.confirmCode));
    if (kind !== 'codex') {
      parts.push(h('label', { for: 'agent-sign-in-code' }, 'Code'));
      parts.push(h('input', { id: 'agent-sign-in-code', type: 'text', spellcheck: 'false', autocomplete: 'off',
        'data-action': 'sign-in-code' }));
      parts.push(button('agent-sign-in-submit', 'sign-in-submit', waiting('signin-submit') ? 'Submitting…' : 'Submit',
        waiting('signin-submit')));
    }
    parts.push(button('agent-sign-in-cancel', 'sign-in-cancel', 'Cancel', waiting('signin-cancel')));
    if (signIn.checking) parts.push(h('p', { id: 'agent-sign-in-checking', class: 'waiting', role: 'status' }, 'Checking the code…'));
    if (signIn.rejected) parts.push(h('p', { id: 'agent-sign-in-rejected', class: 'error', role: 'alert' }, rejectedText(signIn, label)));
    return h('div', { id: 'agent-sign-in', class: 'provider-sign-in' }, parts);
  }

  codexTree(id, waiting) {
    const features = this.codex.get(id) || [];
    return h('details', { id: 'codex-settings', class: 'claude-settings' }, h('summary', {}, 'Codex settings'),
      features.length === 0 ? h('p', {}, 'No features listed.') : h('ul', { class: 'claude-settings-rows' },
        features.map((f) => h('li', {}, h('label', { title: f.description || '' },
          h('input', { type: 'checkbox', 'data-action': 'codex-feature', 'data-name': f.name, checked: f.enabled === true,
            disabled: waiting }),
          `${f.displayName || f.name} (${f.stage || '?'})`)))));
  }

  museTree(id, waiting) {
    const values = this.muse.get(id) || new Map();
    return h('details', { id: 'muse-settings', class: 'claude-settings' }, h('summary', {}, 'Muse settings'),
      h('ul', { class: 'claude-settings-rows' }, museKeys.map((k) => h('li', {}, h('label', {}, k,
        h('input', { type: 'text', name: k, 'data-action': 'muse-key', spellcheck: 'false', disabled: waiting,
          value: values.has(k) ? (typeof values.get(k) === 'string' ? values.get(k) : JSON.stringify(values.get(k))) : '' }))))));
  }

  // The conversation head's part for `open` (null: none).
  draw(container, open, agent) {
    this.container = container;
    const now = open && agent ? [this.tree(open, agent)] : [];
    const code = container.querySelector('#agent-sign-in-code');
    keepFocus(container, () => patchChildren(container, this.shown, now));
    this.shown = now;
    // a pick that did not move the agent shows where it runs again
    const target = container.querySelector('#agent-target');
    if (target && agent && !this.deps.calls.isWaiting(key('target', open.agentId))) target.value = agent.hostId || '';
    const field = container.querySelector('#agent-sign-in-code');
    if (field && field !== code && open) field.value = this.codes.get(open.agentId) || '';
  }

  // The terminal's head: Back to conversation for a terminal agent.
  drawTerminal(container, term, agent) {
    const calls = this.deps.calls;
    const now = term && agent && agent.uiMode === 'terminal' && !agent.hostId ? [h('span', {},
      button('agent-reopen-gui', 'to-gui', calls.isWaiting(key('surface', term.agentId)) ? 'Switching…' : 'Back to conversation',
        calls.isWaiting(key('surface', term.agentId))),
      calls.error(key('surface', term.agentId))
        ? h('span', { class: 'error', role: 'alert' }, refusalText(calls.error(key('surface', term.agentId)))) : null)] : [];
    patchChildren(container, this.termShown, now);
    this.termShown = now;
  }
}

// The presses in the agent settings part (`settings`, the AgentSettingsPart
// whose state they change). A part of their own: the agent's open loads what
// the settings show, and the presses start or open the agent again, so they
// are made after the open and the settings before it.
export class AgentSettingsPresses {
  // `deps`: restart(open) (the open agent started again), reopen(projectId,
  // agentId) (the agent opened again in its surface), askMove(projectId,
  // agent, move) (the removal dialog's question for a move that would lose
  // work: "moved" or null); the others are the settings part's.
  constructor(settings, deps) {
    this.settings = settings;
    this.deps = { ...settings.deps, ...deps };
  }

  // Clicks and picks in the part; `current()` answers {open, agent} of the
  // agent shown (the conversation's or the terminal's).
  wire(container, termContainer, current) {
    container.addEventListener('change', (e) => {
      const { open, agent } = current();
      if (!open || !agent) return;
      const action = e.target.dataset && e.target.dataset.action;
      if (action === 'provider') this.setHarness(open, agent, e.target.value);
      else if (action === 'target') this.setTarget(open, agent, e.target.value);
      else if (action === 'codex-feature') this.setCodex(open, agent, e.target.dataset.name, e.target.checked);
      else if (action === 'muse-key') this.setMuse(open, agent, e.target.name, e.target.value);
    });
    container.addEventListener('input', (e) => {
      const { open } = current();
      if (open && e.target.id === 'agent-sign-in-code') this.settings.codes.set(open.agentId, e.target.value);
    });
    container.addEventListener('keydown', (e) => {
      if (e.target.id === 'agent-sign-in-code' && e.key === 'Enter') {
        e.preventDefault();
        const { open, agent } = current();
        if (open && agent) this.submit(open, agent);
      }
    });
    const click = (e) => {
      const el = e.target.closest('[data-action]');
      if (!el) return;
      const { open, agent } = current();
      if (!open || !agent) return;
      if (el.dataset.action === 'sign-in-open') {
        e.preventDefault();
        this.deps.openUrl(el.getAttribute('href'));
        return;
      }
      if (el.tagName !== 'BUTTON' || inactive(el)) return;
      switch (el.dataset.action) {
        case 'to-terminal': this.surface(open, agent, 'gui_switch_to_terminal'); break;
        case 'to-gui': this.surface(open, agent, 'gui_reopen_as_gui'); break;
        case 'take': this.take(open); break;
        case 'sign-in': this.signIn(open, agent); break;
        case 'sign-in-submit': this.submit(open, agent); break;
        case 'sign-in-cancel': this.cancel(open, agent); break;
        default: break;
      }
    };
    container.addEventListener('click', click);
    termContainer.addEventListener('click', click);
  }

  async setHarness(open, agent, kind) {
    const args = harnessChange(agent, kind);
    if (!args) return;
    const got = await this.deps.calls.run(key('harness', open.agentId), 'gui_set_harness', args);
    if (!got.ok) return this.deps.redraw();
    this.deps.stored(open.projectId, got.value);
    this.settings.codex.delete(open.agentId);
    this.settings.muse.delete(open.agentId);
    // the next send or spawn launches the new provider
    await this.deps.restart(open);
  }

  async setTarget(open, agent, value) {
    const args = targetChange(agent, open.projectId, value);
    if (!args) return;
    // The agent's events come from the engine where it runs: the view of it
    // on the engine it leaves ends, and the start subscribes at its new place
    // (before, the page stayed subscribed to the old engine only, and a moved
    // agent's replies never showed).
    await this.deps.calls.run(key('target', open.agentId), 'gui_unsubscribe', { agentId: open.agentId });
    open.subscribed = false;
    const got = await this.deps.calls.run(key('target', open.agentId), 'gui_set_target', args);
    if (!got.ok) {
      await this.deps.restart(open);
      this.deps.redraw();
      if (refusalCode(got.error) === 'moveLosesWork') await this.askMove(open, agent, args);
      return this.deps.redraw();
    }
    this.deps.stored(open.projectId, got.value);
    await this.deps.restart(open);
  }

  // The move refused for the work its clone holds: the removal dialog asks
  // what to keep and whether to lose the rest, and the move is sent again
  // with the answer. Declined, the agent stays where it runs.
  async askMove(open, agent, args) {
    const hosts = this.deps.hosts();
    let left = false;  // the agent's view on its engine ended for a move that was then refused
    const move = {
      from: placeName(hosts, agent.hostId || null),
      to: placeName(hosts, args.hostId || null),
      send: async (run, consent) => {
        await run('gui_unsubscribe', { agentId: open.agentId });
        open.subscribed = false;
        const got = await run('gui_set_target', { ...args, ...consent });
        left = !got.ok;
        if (got.ok) {
          this.deps.calls.clearError(key('target', open.agentId));
          this.deps.stored(open.projectId, got.value);
        }
        return got;
      },
    };
    const outcome = await this.deps.askMove(open.projectId, agent, move);
    if (outcome === 'moved' || left) await this.deps.restart(open);
  }

  async surface(open, agent, command) {
    const got = await this.deps.calls.run(key('surface', open.agentId), command,
      { projectId: open.projectId, agentId: open.agentId });
    if (!got.ok) return this.deps.redraw();
    this.deps.stored(open.projectId, got.value);
    await this.deps.reopen(open.projectId, open.agentId);
  }

  async take(open) {
    const got = await this.deps.calls.run(key('take', open.agentId), 'gui_take_thread', { agentId: open.agentId });
    if (!got.ok) return this.deps.redraw();
    this.settings.takes.set(open.agentId, takeText(got.value));
    if (got.value && got.value.outcome === 'taken') await this.deps.restart(open);
    else this.deps.redraw();
  }

  async signIn(open, agent) {
    const { command, args } = signInBegin(agent.kind, open.projectId, open.agentId);
    const got = await this.deps.calls.run(key('signin', open.agentId), command, args);
    if (!got.ok || typeof got.value !== 'string') return this.deps.redraw();
    this.deps.providers.agentBegan(open.agentId, agent.kind || 'claude', got.value);
    this.settings.codes.delete(open.agentId);
    this.deps.redraw();
    await this.deps.openUrl(got.value);
  }

  async submit(open, agent) {
    const call = signInSubmit(agent.kind, open.agentId, this.settings.codes.get(open.agentId));
    if (!call) return;
    this.deps.providers.agentSubmitting(open.agentId);
    this.deps.redraw();
    const got = await this.deps.calls.run(key('signin-submit', open.agentId), call.command, call.args);
    if (!got.ok) this.deps.providers.agentSubmitFailed(open.agentId);
    this.deps.redraw();
  }

  async cancel(open, agent) {
    const { command, args } = signInCancel(agent.kind, open.agentId);
    const got = await this.deps.calls.run(key('signin-cancel', open.agentId), command, args);
    if (got.ok) {
      this.deps.providers.agentEnded(open.agentId);
      this.settings.codes.delete(open.agentId);
    }
    this.deps.redraw();
  }

  // The agent signed in where it runs: its refusal is gone, it starts again.
  async signedIn(open) {
    for (const k of openKeys) this.deps.calls.clearError(key(k, open.agentId));
    this.settings.codes.delete(open.agentId);
    await this.deps.restart(open);
  }

  async setCodex(open, agent, name, enabled) {
    const got = await this.deps.calls.run(key('codex-config', open.agentId), 'gui_codex_config_set',
      { projectId: open.projectId, agentId: open.agentId, key: `features.${name}`, enabled });
    if (got.ok) await this.settings.loadPanel(open, agent);
    this.deps.redraw();
  }

  async setMuse(open, agent, name, text) {
    const got = await this.deps.calls.run(key('muse-config', open.agentId), 'gui_muse_config_set',
      { projectId: open.projectId, agentId: open.agentId, changes: { [name]: museValue(text) } });
    if (got.ok) await this.settings.loadPanel(open, agent);
    this.deps.redraw();
  }
}
