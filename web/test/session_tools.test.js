import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { Calls } from '../calls.js';
import { findAll, textOf } from '../render.js';
import { mcpActions, mcpAnswer, mcpOp, SessionToolsPart, workflowOf, workflowText } from '../session_tools.js';

// A Muse workflow item as the engine relays it inside an `event` frame.
function workflowFrame(method, status, extra = {}) {
  return {
    type: 'event',
    payload: {
      jsonrpc: '2.0', method,
      params: { sessionId: 's1', item: { kind: 'workflow', id: 'wf1-item', workflowRunId: 'wf1', status,
        children: [{ childId: 'c1', attempt: 1, label: 'Survey', phase: 'plan' }], ...extra } },
    },
  };
}

function controlResponse(requestId, inner) {
  return { type: 'event', payload: { type: 'control_response', response: { subtype: 'success', request_id: requestId, ...inner } } };
}

// A part over a stand-in bridge that records each call and answers from
// `answers`; its deadlines are kept in `timers` (id -> {fn, ms}) to be run by hand.
function rig(answers = {}) {
  const sent = [];
  const calls = new Calls(async (name, args) => {
    sent.push([name.replace('plugin:agents|', ''), args]);
    const a = answers[name.replace('plugin:agents|', '')];
    if (a instanceof Error) throw a.message;
    return typeof a === 'function' ? a(args) : (a ?? null);
  });
  const timers = new Map();
  let serial = 0;
  const part = new SessionToolsPart({
    calls, redraw: () => {}, openUrl: (u) => sent.push(['openUrl', u]),
    setTimer: (fn, ms) => { serial += 1; timers.set(serial, { fn, ms }); return serial; },
    clearTimer: (t) => timers.delete(t),
  });
  return { part, sent, calls, timers };
}

const byId = (tree, id) => findAll(tree, (n) => n.attrs && n.attrs.id === id)[0] || null;

describe('a Muse workflow', () => {
  test('its items are read from the relayed notifications; it runs until completed', () => {
    const started = workflowOf(workflowFrame('item/started', 'queued', { entryId: 'fix-tests' }));
    assert.equal(started.runId, 'wf1');
    assert.equal(started.running, true);
    assert.equal(workflowText(started), 'Workflow fix-tests: queued · Survey');
    assert.equal(workflowOf(workflowFrame('item/updated', 'inProgress')).running, true);
    for (const [method, status] of [['item/completed', 'completed'], ['item/completed', 'inProgress'],
      ['item/updated', 'cancelled'], ['item/updated', 'failed']]) {
      assert.equal(workflowOf(workflowFrame(method, status)).running, false, `${method} ${status}`);
    }
    // other items, frames and shapes are no workflow
    assert.equal(workflowOf({ type: 'event', payload: { method: 'item/completed', params: { item: { kind: 'agentMessage' } } } }), null);
    assert.equal(workflowOf(workflowFrame('item/delta', 'inProgress')), null);
    assert.equal(workflowOf(workflowFrame('item/started', 'queued', { workflowRunId: '' })), null);
    assert.equal(workflowOf({ type: 'hydrated', records: [] }), null);
  });

  test('Cancel sends the run, waits, and goes once the workflow ends', async () => {
    const { part, sent, calls } = rig();
    const open = { projectId: 'p1', agentId: 'm1' };
    const muse = { id: 'm1', kind: 'muse' };
    assert.equal(part.frame('m1', workflowFrame('item/updated', 'inProgress')), true);
    let tree = part.workflowTree(open, muse);
    assert.equal(textOf(byId(tree, 'workflow-cancel')), 'Cancel');
    assert.equal(byId(tree, 'workflow-script'), null, 'no script named: no Script');

    await part.cancelWorkflow(open);
    assert.deepEqual(sent, [['gui_workflow_cancel', { agentId: 'm1', runId: 'wf1' }]]);
    tree = part.workflowTree(open, muse);
    assert.equal(textOf(byId(tree, 'workflow-cancel')), 'Cancelling…', 'until the workflow says it ended');
    assert.equal(byId(tree, 'workflow-cancel').attrs['aria-disabled'], 'true');

    part.frame('m1', workflowFrame('item/completed', 'cancelled'));
    tree = part.workflowTree(open, muse);
    assert.equal(byId(tree, 'workflow-cancel'), null);
    assert.match(textOf(byId(tree, 'workflow-state')), /cancelled/);
    // a Claude Code agent's view shows none of it
    assert.equal(part.workflowTree(open, { id: 'm1', kind: 'claude' }), null);
    assert.equal(calls.error('workflow:m1'), null);
  });

  test('a refused Cancel says why and leaves Cancel offered', async () => {
    const { part } = rig({ gui_workflow_cancel: new Error('museWorkflowUnsupported') });
    const open = { projectId: 'p1', agentId: 'm1' };
    part.frame('m1', workflowFrame('item/updated', 'inProgress'));
    await part.cancelWorkflow(open);
    const tree = part.workflowTree(open, { id: 'm1', kind: 'muse' });
    assert.equal(textOf(byId(tree, 'workflow-cancel')), 'Cancel');
    assert.equal(textOf(byId(tree, 'workflow-error')), 'museWorkflowUnsupported');
  });

  test('Script reads the file the workflow names, kept across its later items; null says it cannot be shown', async () => {
    const { part, sent } = rig({ gui_workflow_script: (a) => (a.path.endsWith('ok.ts') ? 'export const steps = 2;\n' : null) });
    const open = { projectId: 'p1', agentId: 'm1' };
    const muse = { id: 'm1', kind: 'muse' };
    part.frame('m1', workflowFrame('item/started', 'queued', { scriptPath: '/clone/.muse/ok.ts' }));
    part.frame('m1', workflowFrame('item/updated', 'inProgress'));  // names no script
    await part.showScript(open);
    assert.deepEqual(sent.at(-1), ['gui_workflow_script', { projectId: 'p1', agentId: 'm1', path: '/clone/.muse/ok.ts' }]);
    assert.equal(textOf(byId(part.workflowTree(open, muse), 'workflow-script-text')), 'export const steps = 2;\n');
    await part.showScript(open);
    assert.equal(byId(part.workflowTree(open, muse), 'workflow-script-text'), null, 'a second click hides it');

    // another run: its own script, which the command refuses
    part.frame('m1', workflowFrame('item/started', 'queued', { workflowRunId: 'wf2', scriptPath: '/elsewhere/x.ts' }));
    assert.equal(byId(part.workflowTree(open, muse), 'workflow-script-text'), null, 'the last run\'s script went with it');
    await part.showScript(open);
    assert.match(textOf(byId(part.workflowTree(open, muse), 'workflow-script-text')), /cannot be shown/);
  });
});

describe('the MCP servers', () => {
  test('operations as gui_mcp takes them', () => {
    assert.deepEqual(mcpOp('status'), { kind: 'status' });
    assert.deepEqual(mcpOp('enable', 'docs'), { kind: 'toggle', serverName: 'docs', enabled: true });
    assert.deepEqual(mcpOp('disable', 'docs'), { kind: 'toggle', serverName: 'docs', enabled: false });
    assert.deepEqual(mcpOp('submitCallback', 'docs', 'http://127.0.0.1:9/cb'),
      { kind: 'submitCallback', serverName: 'docs', callbackUrl: 'http://127.0.0.1:9/cb' });
    assert.equal(mcpOp('nonsense', 'docs'), null);
    assert.deepEqual(mcpActions({ status: 'needs-auth' }).map(([a]) => a), ['authenticate', 'reconnect', 'disable', 'clearAuth']);
    assert.deepEqual(mcpActions({ status: 'disabled' }).map(([a]) => a), ['enable', 'clearAuth']);
  });

  test('answers are the control responses of the request ids sent; others are not this part\'s', () => {
    assert.deepEqual(mcpAnswer(controlResponse('r1', { response: { mcpServers: [{ name: 'docs', status: 'connected' }, 7] } })),
      { requestId: 'r1', servers: [{ name: 'docs', status: 'connected' }], error: null, authUrl: null });
    assert.deepEqual(mcpAnswer({ type: 'event', payload: { type: 'control_response',
      response: { subtype: 'error', request_id: 'r2', error: 'this action is not available on a Codex thread' } } }),
    { requestId: 'r2', servers: null, error: 'this action is not available on a Codex thread', authUrl: null });
    assert.equal(mcpAnswer({ type: 'event', payload: { type: 'assistant' } }), null);
    assert.equal(mcpAnswer({ type: 'turnIdle' }), null);
  });

  test('the list comes from the status answer; an action lists again once answered, a refusal shows at its server', async () => {
    const { part, sent } = rig();
    const open = { projectId: 'p1', agentId: 'a1' };
    const agent = { id: 'a1', kind: 'claude' };
    await part.askStatus(open);
    const [name, args] = sent[0];
    assert.equal(name, 'gui_mcp');
    assert.deepEqual(args.op, { kind: 'status' });
    assert.ok(args.requestId && !args.requestId.startsWith('vantory-') && args.requestId.length <= 128);
    assert.equal(textOf(byId(part.mcpTree(open, agent), 'mcp-refresh')), 'Asking…', 'until its answer comes');

    // a response to someone else's request changes nothing
    assert.equal(part.frame('a1', controlResponse('other', { response: { mcpServers: [] } })), false);
    part.frame('a1', controlResponse(args.requestId, { response: { mcpServers: [
      { name: 'docs', status: 'connected', transport: 'http', host: 'https://docs.example', toolCount: 3 },
      { name: 'tracker', status: 'needs-auth' },
    ] } }));
    let tree = part.mcpTree(open, agent);
    assert.equal(textOf(byId(tree, 'mcp-refresh')), 'Refresh');
    const rows = findAll(tree, (n) => n.tag === 'li');
    assert.deepEqual(rows.map((r) => textOf(findAll(r, (n) => n.attrs && n.attrs.class === 'mcp-state')[0])),
      ['docs: connected · http · https://docs.example · 3 tools', 'tracker: needs sign-in']);

    // Turn off docs: sent, then listed again once the provider answered it
    await part.act(open, 'docs', 'disable');
    const toggle = sent.at(-1)[1];
    assert.deepEqual(toggle.op, { kind: 'toggle', serverName: 'docs', enabled: false });
    part.frame('a1', controlResponse(toggle.requestId, {}));
    assert.deepEqual(sent.at(-1)[1].op, { kind: 'status' }, 'listed again');

    // Sign in to tracker: the provider's address opened, the callback field offered
    await part.act(open, 'tracker', 'authenticate');
    const auth = sent.at(-1)[1];
    part.frame('a1', controlResponse(auth.requestId, { response: { authUrl: 'https://auth.example/x' } }));
    assert.ok(sent.some(([n, u]) => n === 'openUrl' && u === 'https://auth.example/x'));
    tree = part.mcpTree(open, agent);
    assert.equal(findAll(tree, (n) => n.tag === 'input' && n.attrs['data-server'] === 'tracker').length, 1);

    // Reconnect refused by the provider: its words at the server
    await part.act(open, 'docs', 'reconnect');
    const reconnect = sent.at(-1)[1];
    part.frame('a1', { type: 'event', payload: { type: 'control_response',
      response: { subtype: 'error', request_id: reconnect.requestId, error: 'Server docs not found' } } });
    tree = part.mcpTree(open, agent);
    const docs = findAll(tree, (n) => n.tag === 'li' && n.attrs['data-server'] === 'docs')[0];
    assert.match(textOf(docs), /Server docs not found/);
  });

  test('an answer that never comes ends its wait in words at the deadline; one that came leaves no deadline', async () => {
    const { part, sent, timers } = rig();
    const open = { projectId: 'p1', agentId: 'a1' };
    const agent = { id: 'a1', kind: 'claude' };
    await part.askStatus(open);
    assert.equal(timers.size, 1);
    const [deadline] = timers.values();
    assert.ok(deadline.ms >= 30000, 'long enough for a reconnect to time out by itself');
    deadline.fn();
    let tree = part.mcpTree(open, agent);
    assert.equal(textOf(byId(tree, 'mcp-refresh')), 'Refresh', 'asked again at will');
    assert.equal(textOf(byId(tree, 'mcp-error')), 'The provider did not answer.');

    // listed after all; an action whose answer is lost frees its server's buttons
    timers.clear();
    await part.askStatus(open);
    part.frame('a1', controlResponse(sent.at(-1)[1].requestId, { response: { mcpServers: [{ name: 'docs', status: 'connected' }] } }));
    assert.equal(timers.size, 0, 'the answer cleared its deadline');
    assert.equal(byId(part.mcpTree(open, agent), 'mcp-error'), null);
    await part.act(open, 'docs', 'reconnect');
    const busy = (t) => findAll(t, (n) => n.tag === 'button' && n.attrs['data-server'] === 'docs')
      .every((b) => b.attrs['aria-busy'] === 'true');
    assert.ok(busy(part.mcpTree(open, agent)));
    [...timers.values()].at(-1).fn();
    tree = part.mcpTree(open, agent);
    assert.ok(!findAll(tree, (n) => n.tag === 'button' && n.attrs['data-server'] === 'docs').some((b) => b.attrs['aria-busy'] === 'true'));
    assert.match(textOf(findAll(tree, (n) => n.tag === 'li')[0]), /The provider did not answer\./);
    // a late answer changes nothing more
    assert.equal(part.frame('a1', controlResponse(sent.at(-1)[1].requestId, {})), false);
  });

  test('a refused call shows in words and waits for nothing; a Muse agent has no MCP part', async () => {
    const { part } = rig({ gui_mcp: new Error('mcpUnsupported') });
    const open = { projectId: 'p1', agentId: 'a1' };
    await part.askStatus(open);
    const tree = part.mcpTree(open, { id: 'a1', kind: 'codex' });
    assert.equal(textOf(byId(tree, 'mcp-refresh')), 'Refresh');
    assert.equal(textOf(byId(tree, 'mcp-error')), 'mcpUnsupported');
    assert.equal(part.mcpTree(open, { id: 'a1', kind: 'muse' }), null);
  });
});
