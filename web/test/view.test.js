import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { composerKey } from '../keys.js';
import { engineBadge, findAll, partsShowing, textOf, toolSummary } from '../render.js';
import { renderProjects, statusDot } from '../side_list.js';
import { atBottom, coversView, layOut, rowEstimate, scrollSlack, totalHeight, visibleRange } from '../windowing.js';
import {
  agentMove, agentsInOrder, compatText, projectMove, projectsOf, withAgent, withAgentOrder, withProject, withProjectOrder,
} from '../workspace.js';

// A workspace record as agents.json stores it (keys of the store's writer).
const workspace = {
  schemaVersion: 2,
  projects: [
    {
      id: 'p1', name: 'app', path: '/home/u/app', createdAt: 1765990000,
      agents: [
        { id: 'a1', kind: 'claude', label: 'agent 1', createdAt: 1765990001, clonePath: '/c/a1', portSlot: null },
        { id: 'a2', kind: 'claude', label: 'agent 2', createdAt: 1765990000, clonePath: '/c/a2', portSlot: null },
      ],
      available: true, tasks: [],
    },
    { id: 'p2', name: 'empty', path: '/home/u/empty', agents: [] },
    { name: 'no id', agents: [] },
  ],
  tasks: [], hosts: [], settings: {}, browserProfiles: [],
};

describe('the left column', () => {
  test('projects with their agents, a dot each, and Add agent', () => {
    const projects = projectsOf(workspace);
    assert.deepEqual(projects.map((p) => [p.id, p.agents.map((a) => a.label)]), [['p1', ['agent 1', 'agent 2']], ['p2', []]]);
    const tree = renderProjects(projects, {
      statuses: new Map([['a1', 'busy'], ['a2', 'attention']]),
      openAgent: 'a2',
      waiting: (k) => k === 'agent-add:p2',
      error: (k) => (k === 'agent-add:p1' ? 'notBuilt' : null),
    });
    const agents = findAll(tree, (n) => n.attrs['data-action'] === 'open-agent');
    assert.deepEqual(agents.map((a) => [a.attrs.id, a.attrs['aria-label'], a.attrs['aria-current'] ?? null]), [
      ['agent-a1', 'agent 1, busy', null],
      ['agent-a2', 'agent 2, needs attention', 'true'],
    ]);
    const adds = findAll(tree, (n) => n.attrs['data-action'] === 'add-agent');
    assert.deepEqual(adds.map((b) => [b.attrs.id, textOf(b), b.attrs['aria-disabled'] === 'true']), [
      ['add-agent-p1', 'Add agent', false],
      ['add-agent-p2', 'Adding agent…', true],
    ]);
    assert.deepEqual(findAll(tree, (n) => n.attrs.role === 'alert').map(textOf), ['notBuilt']);
  });

  // A folded project keeps its row, its fold control and Add agent, and
  // hides its agents; every agent row names its provider; the provider
  // picked for the next agent is the one the select shows.
  test('a folded project hides its agents; each agent shows its provider', () => {
    const projects = projectsOf({
      projects: [
        { id: 'p1', name: 'app', path: '/a', agents: [{ id: 'a1', kind: 'codex', label: 'agent 1' }, { id: 'a2', label: 'agent 2' }] },
        { id: 'p2', name: 'web', path: '/w', agents: [{ id: 'a3', kind: 'muse', label: 'agent 1' }] },
      ],
    });
    const tree = renderProjects(projects, {
      statuses: new Map(),
      openAgent: null,
      waiting: () => false,
      error: () => null,
      folded: new Set(['p2']),
      addKind: (id) => (id === 'p1' ? 'muse' : 'claude'),
    });
    const folds = findAll(tree, (n) => n.attrs['data-action'] === 'fold-project');
    assert.deepEqual(folds.map((b) => [b.tag, b.attrs.id, b.attrs['aria-expanded'], b.attrs['aria-controls']]), [
      ['button', 'fold-p1', 'true', 'agents-p1'],
      ['button', 'fold-p2', 'false', 'agents-p2'],
    ]);
    const lists = findAll(tree, (n) => n.attrs.class === 'agents');
    assert.deepEqual(lists.map((l) => [l.attrs.id, l.attrs.hidden === true]), [['agents-p1', false], ['agents-p2', true]]);
    const kinds = findAll(tree, (n) => n.attrs.class === 'agent-kind');
    assert.deepEqual(kinds.map((k) => [k.attrs.id, textOf(k)]),
      [['agent-kind-a1', 'Codex'], ['agent-kind-a2', 'Claude Code'], ['agent-kind-a3', 'Muse']]);
    const agents = findAll(tree, (n) => n.attrs['data-action'] === 'open-agent');
    assert.deepEqual(agents.map((a) => a.attrs['aria-describedby']), ['agent-kind-a1', 'agent-kind-a2', 'agent-kind-a3']);
    const selects = findAll(tree, (n) => n.tag === 'select');
    assert.deepEqual(selects.map((s) => [s.attrs.id, s.attrs['data-project'],
      findAll(s, (n) => n.tag === 'option').map((o) => [o.attrs.value, textOf(o), o.attrs.selected === true])]), [
      ['agent-kind-of-p1', 'p1', [['claude', 'Claude Code', false], ['codex', 'Codex', false], ['muse', 'Muse', true]]],
      ['agent-kind-of-p2', 'p2', [['claude', 'Claude Code', true], ['codex', 'Codex', false], ['muse', 'Muse', false]]],
    ]);
    // Add agent stays on a folded project
    assert.deepEqual(findAll(tree, (n) => n.attrs['data-action'] === 'add-agent').map((b) => b.attrs.id),
      ['add-agent-p1', 'add-agent-p2']);
  });

  // With hosts listed, Add agent offers "on this computer" and "on <host>";
  // a host picked shows Claude Code, the provider of agents on hosts.
  test('the next agent can be added on a host', () => {
    const projects = projectsOf({
      projects: [{ id: 'p1', name: 'app', path: '/a', agents: [] }, { id: 'p2', name: 'web', path: '/w', agents: [] }],
    });
    const view = {
      statuses: new Map(),
      openAgent: null,
      waiting: () => false,
      error: () => null,
      addKind: () => 'codex',
      hosts: [{ id: 'h1', label: 'build box' }, { id: 'h2', label: '' }],
      addHost: (id) => (id === 'p1' ? 'h1' : ''),
    };
    const places = findAll(renderProjects(projects, view), (n) => n.attrs['data-action'] === 'pick-place');
    assert.deepEqual(places.map((s) => [s.attrs.id, s.attrs['data-project'],
      findAll(s, (n) => n.tag === 'option').map((o) => [o.attrs.value, textOf(o), o.attrs.selected === true])]), [
      ['agent-place-of-p1', 'p1', [['', 'on this computer', false], ['h1', 'on build box', true], ['h2', 'on h2', false]]],
      ['agent-place-of-p2', 'p2', [['', 'on this computer', true], ['h1', 'on build box', false], ['h2', 'on h2', false]]],
    ]);
    const kinds = findAll(renderProjects(projects, view), (n) => n.attrs['data-action'] === 'pick-kind');
    assert.deepEqual(kinds.map((k) => [k.attrs.disabled === true,
      findAll(k, (n) => n.tag === 'option' && n.attrs.selected === true).map((o) => o.attrs.value)]),
    [[true, ['claude']], [false, ['codex']]]);
    // No hosts: no place to pick.
    assert.deepEqual(findAll(renderProjects(projects, { ...view, hosts: [] }), (n) => n.attrs['data-action'] === 'pick-place'), []);
  });

  test('status words to dots', () => {
    assert.deepEqual(['idle', 'done', 'busy', 'attention', 'limited', 'finished', undefined].map(statusDot),
      ['idle', 'idle', 'busy', 'attention', 'attention', 'done', 'idle']);
  });

  const badges = [
    [{ kind: 'ready', daemonVersion: '0.14.2' }, 'ready', 'Engine ready · 0.14.2'],
    [{ kind: 'connecting' }, 'connecting', 'Engine connecting…'],
    [{ kind: 'unavailable', reason: 'keeper not running' }, 'unavailable', 'Engine unavailable: keeper not running'],
    [{ kind: 'idle' }, 'idle', 'Engine not started'],
    ['notBuilt', 'error', 'notBuilt'],
  ];
  for (const [status, kind, text] of badges) {
    test(`engine badge for ${JSON.stringify(status)}`, () => assert.deepEqual(engineBadge(status), { kind, text }));
  }

  test('project and agent records join the list where the workspace keeps them', () => {
    let projects = projectsOf(workspace);
    projects = withProject(projects, { id: 'p3', name: 'new', path: '/n', agents: [{ id: 'a9', label: 'agent 1' }] });
    projects = withAgent(projects, 'p3', { id: 'a10', label: 'agent 2' });
    projects = withAgent(projects, 'p3', { id: 'a10', label: 'agent 2b' });
    assert.deepEqual(projects.map((p) => p.agents.map((a) => a.label)), [['agent 2b', 'agent 1'], ['agent 1', 'agent 2'], []]);
  });

  test('agents are listed as the workspace orders them: important first, then by place, larger first', () => {
    const a = (id, fields) => ({ id, important: false, order: null, createdAt: null, ...fields });
    const cases = [
      ['by creation, newest first', [a('x', { createdAt: 1 }), a('y', { createdAt: 3 }), a('z', { createdAt: 2 })], ['y', 'z', 'x']],
      ['an order before a creation time', [a('x', { createdAt: 1700000000 }), a('y', { order: 2, createdAt: 1 })], ['x', 'y']],
      ['important first whatever its place', [a('x', { order: 9 }), a('y', { important: true })], ['y', 'x']],
      ['equal places as listed (created in one second)', [a('b', { createdAt: 7 }), a('a', { createdAt: 7 })], ['b', 'a']],
      ['without a place last, as listed', [a('n2', {}), a('x', { createdAt: 1 }), a('n1', {})], ['x', 'n2', 'n1']],
    ];
    for (const [what, agents, ids] of cases) assert.deepEqual(agentsInOrder(agents).map((x) => x.id), ids, what);
    // the records' own keys are read
    const read = projectsOf({ projects: [{ id: 'p', agents: [
      { id: 'x', createdAt: 5 }, { id: 'y', createdAt: 4, important: true }, { id: 'z', createdAt: 3, order: 'soon' },
    ] }] })[0].agents;
    assert.deepEqual(read.map((x) => [x.id, x.important]), [['y', true], ['x', false], ['z', false]]);
  });

  test('a move sends the whole list in its new order, and the list shows it as the command keeps it', () => {
    const project = projectsOf({ projects: [{ id: 'p', agents: [
      { id: 'i1', createdAt: 1, important: true }, { id: 'i2', createdAt: 2, important: true },
      { id: 'x', createdAt: 5 }, { id: 'y', createdAt: 4 }, { id: 'z', createdAt: 3 },
    ] }] })[0];
    assert.deepEqual(project.agents.map((x) => x.id), ['i2', 'i1', 'x', 'y', 'z']);
    assert.deepEqual(agentMove(project, 'y', -1), ['i2', 'i1', 'y', 'x', 'z']);
    assert.deepEqual(agentMove(project, 'y', 1), ['i2', 'i1', 'x', 'z', 'y']);
    // an agent does not cross the line between important and not
    assert.equal(agentMove(project, 'x', -1), null);
    assert.equal(agentMove(project, 'i1', 1), null);
    assert.equal(agentMove(project, 'i2', -1), null);
    assert.equal(agentMove(project, 'z', 1), null);
    assert.equal(agentMove(project, 'gone', 1), null);
    const [moved] = withAgentOrder([project], 'p', agentMove(project, 'z', -1));
    assert.deepEqual(moved.agents.map((x) => [x.id, x.order]), [['i2', 5], ['i1', 4], ['x', 3], ['z', 2], ['y', 1]]);

    const projects = [{ id: 'a' }, { id: 'b' }, { id: 'c' }];
    assert.deepEqual(projectMove(projects, 'b', -1), ['b', 'a', 'c']);
    assert.deepEqual(projectMove(projects, 'b', 1), ['a', 'c', 'b']);
    assert.equal(projectMove(projects, 'a', -1), null);
    assert.equal(projectMove(projects, 'c', 1), null);
    assert.deepEqual(withProjectOrder(projects, ['c', 'a']).map((p) => p.id), ['c', 'a', 'b']);
  });

  test('workspace compatibility lines', () => {
    assert.equal(compatText({ state: 'ok' }), null);
    assert.match(compatText({ state: 'newerSchema', found: 3, readable: 2 }), /version 3.*up to 2/);
    assert.match(compatText({ state: 'readOnly', reason: 'locked by pid 7' }), /read-only: locked by pid 7\. Changes are not saved\.$/);
    assert.equal(compatText({ state: 'readOnly', reason: 'held' }),
      'The workspace is open read-only: a rollback of the engine\'s store put it on hold but did not write agents.json back. Changes are not saved.');
    assert.match(compatText({ state: 'readOnly', reason: 'unstampedVersion2' }), /read-only: agents\.json says version 2.*names no engine\./);
    // with no agents.json the backup is what could not be read, and the line says how to get out
    assert.equal(compatText({ state: 'readOnly', reason: 'workspaceUnreadable' }),
      'The workspace is open read-only: agents.json could not be read. Changes are not saved.');
    assert.equal(compatText({ state: 'readOnly', reason: 'workspaceBackupUnreadable' }),
      'The workspace is open read-only: there is no readable agents.json, and its backup ~/.vantory/workspace-backup.json '
      + 'could not be read either. Put agents.json back, or mend the backup or move it aside, then start again. '
      + 'Changes are not saved.');
  });
});

test('tool lines', () => {
  assert.equal(toolSummary('Bash', { command: 'ls -la\n  /tmp' }), 'Bash: ls -la /tmp');
  assert.equal(toolSummary('Read', { file_path: '/a/b.txt' }), 'Read: /a/b.txt');
  assert.equal(toolSummary('Odd', { n: 1 }), 'Odd: {"n":1}');
  assert.equal(toolSummary('Empty', {}), 'Empty');
  assert.equal(toolSummary('Bash', { command: 'x'.repeat(500) }).length, 'Bash: '.length + 120);
});

describe('the windowed list', () => {
  const heights = Array.from({ length: 10000 }, (_, i) => (i % 3 === 0 ? 120 : undefined));

  test('of 10,000 rows only those near the viewport are laid out, and the spaces add up', () => {
    for (const scrollTop of [0, 5000, 300000]) {
      const r = visibleRange(heights, scrollTop, 800);
      assert.ok(r.end - r.start < 60, `${r.end - r.start} rows at ${scrollTop}`);
      let laid = 0;
      for (let i = r.start; i < r.end; i += 1) laid += heights[i] ?? 64;
      assert.equal(r.before + laid + r.after, r.total);
      assert.ok(r.before <= Math.max(0, scrollTop - 600) + 120);
    }
  });

  test('the end of the list includes the last row', () => {
    const total = visibleRange(heights, 0, 0, { overscan: 0 }).total;
    const r = visibleRange(heights, total - 800, 800);
    assert.equal(r.end, heights.length);
    assert.equal(r.after, 0);
    assert.equal(atBottom(total - 800, 800, total), true);
    assert.equal(atBottom(total - 900, 800, total), false);
  });

  test('an empty list', () => {
    assert.deepEqual(visibleRange([], 0, 800), { start: 0, end: 0, before: 0, after: 0, total: 0 });
    assert.equal(totalHeight([]), 0);
    assert.deepEqual(visibleRange([], 0, 800, { total: 0 }), { start: 0, end: 0, before: 0, after: 0, total: 0 });
  });

  test('a known total gives the same range as one added up', () => {
    const total = totalHeight(heights);
    assert.equal(total, visibleRange(heights, 0, 0, { overscan: 0 }).total);
    for (const [scrollTop, viewport, options] of [
      [0, 800, {}], [5000, 800, {}], [300000, 800, {}], [total - 800, 800, {}], [total + 5000, 800, {}],
      [0, 0, { overscan: 0 }], [1234, 600, { overscan: 0 }], [40000, 900, { estimate: 30 }],
    ]) {
      const known = options.estimate === undefined ? total : totalHeight(heights, options.estimate);
      assert.deepEqual(visibleRange(heights, scrollTop, viewport, { ...options, total: known }),
        visibleRange(heights, scrollTop, viewport, options), `at ${scrollTop}`);
    }
  });
});

// A list whose rows are of many heights, none of them the estimate, laid
// out the way the page does it: `place` answers the rows' own heights.
describe('laying out a windowed list', () => {
  const n = 10000;
  const own = Array.from({ length: n }, (_, i) => 24 + ((i * 37) % 50));
  const viewport = 900;
  const place = (placed) => (range) => {
    placed.push(range);
    return own.slice(range.start, range.end);
  };
  const y = (heights, i) => totalHeight(heights.slice(0, i));
  // The first row meeting the view's top, and how far below that top it starts.
  const inView = (heights, top) => {
    let at = 0;
    let i = 0;
    while (i < heights.length && at + (heights[i] ?? rowEstimate) <= top) at += heights[i++] ?? rowEstimate;
    return { i, offset: at - top };
  };

  test('rows measured above the row in view leave it where it is shown', () => {
    const heights = new Array(n).fill(undefined);
    let top = 200000;
    let measuredAbove = 0;
    for (const step of [0, -300, -300, -2000, 120, 5000]) {
      top += step;
      const seen = inView(heights, top);
      const drawn = layOut(heights, { scrollTop: top, viewport }, place([]));
      if (drawn.changed.some((i) => i < seen.i)) measuredAbove += 1;
      assert.equal(y(heights, seen.i) - drawn.top, seen.offset, `row ${seen.i} after a step of ${step}`);
      assert.equal(drawn.total, totalHeight(heights));
      top = drawn.top;
    }
    assert.ok(measuredAbove >= 4, `rows above the one in view were measured in ${measuredAbove} draws`);
  });

  test('a wheel through rows never shown lays them out again only near the edge of those laid out', () => {
    const heights = new Array(n).fill(undefined);
    const placed = [];
    let drawn = layOut(heights, { scrollTop: 300000, viewport }, place(placed));
    let top = drawn.top;
    let draws = 1;
    for (let k = 0; k < 200; k += 1) {
      top -= 120;
      if (coversView(drawn.laid, top, viewport)) continue;
      drawn = layOut(heights, { scrollTop: top, viewport }, place(placed));
      top = drawn.top;
      draws += 1;
      assert.ok(coversView(drawn.laid, top, viewport), `the view at ${top} is laid out with room to spare`);
    }
    assert.ok(draws <= 200 / 4, `${draws} draws for 200 steps`);
    const most = Math.max(...placed.map((r) => r.end - r.start));
    assert.ok(most <= 64, `${most} rows laid out at once`);
  });

  test('rows far shorter than the estimate are laid out again until they fill the view', () => {
    const short = (range) => new Array(range.end - range.start).fill(rowEstimate / 2);
    const heights = new Array(n).fill(undefined);
    const drawn = layOut(heights, { scrollTop: 100000, viewport }, short);
    assert.ok(coversView(drawn.laid, drawn.top, viewport), JSON.stringify(drawn.laid));
  });

  test('held at the end, the last row is laid out and the view ends with it', () => {
    const heights = new Array(n).fill(undefined);
    const drawn = layOut(heights, { scrollTop: 0, viewport, stick: true }, place([]));
    assert.equal(drawn.laid.end, n);
    assert.equal(drawn.top, totalHeight(heights) - viewport);
    assert.equal(drawn.laid.bottom, totalHeight(heights));
  });

  test('the ends of the list need no room past them', () => {
    const laid = { start: 0, end: 40, top: 0, bottom: 2000, count: 40 };
    assert.equal(coversView(laid, 0, 900), true);
    assert.equal(coversView(laid, 1100, 900), true);
    const middle = { start: 100, end: 140, top: 5000, bottom: 7000, count: 400 };
    assert.equal(coversView(middle, 5000 + scrollSlack, 900), true);
    assert.equal(coversView(middle, 5000 + scrollSlack - 1, 900), false);
    assert.equal(coversView(middle, 7000 - 900 - scrollSlack + 1, 900), false);
    assert.equal(coversView(null, 0, 900), false);
  });
});

test('a call\'s waiting and refusal redraw the part that shows them', () => {
  const side = { side: true };
  const agent = { conversation: true, composer: true };
  for (const [key, parts] of [
    ['workspace', side], ['project-add', side], ['observe', side], ['engine', side], ['agent-add:p1', side],
    ['spawn:a1', agent], ['settle:a1', agent], ['subscribe:a1', agent], ['hydrate:a1', agent],
    ['send:a1', agent], ['interrupt:a1', agent], ['unsubscribe:a1', agent], ['prompt:req-1', agent],
    ['terminal:agent_attach:a1', { terminal: true }],
  ]) {
    assert.deepEqual(partsShowing(key), parts, key);
  }
});

test('composer keys', () => {
  const cases = [
    [{ key: 'Enter' }, 'send'],
    [{ key: 'Enter', shiftKey: true }, null],
    [{ key: 'Enter', isComposing: true }, null],
    [{ key: 'Enter', keyCode: 229 }, null],
    [{ key: 'Enter', ctrlKey: true }, null],
    [{ key: 'Escape' }, 'interrupt'],
    [{ key: 'a' }, null],
  ];
  for (const [event, action] of cases) assert.equal(composerKey(event), action, JSON.stringify(event));
});
