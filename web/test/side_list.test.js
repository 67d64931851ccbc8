// The side list drawn again on the stand-in document: rows keep their
// elements by project and agent, a draw that shows the same touches nothing,
// and a change reaches only the row that shows it.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { build, patchChildren } from '../dom.js';
import { h } from '../render.js';
import { SideList, renderProjects } from '../side_list.js';
import { FakeDocument } from './fake_dom.js';

const agent = (id, label) => ({ id, kind: 'claude', label });
const projects = (...list) => list.map(([id, agents]) => ({ id, name: id, path: `/home/u/${id}`, agents }));

// A side list as app.js draws it, with the page's state it is drawn from.
function sideList() {
  const doc = new FakeDocument();
  const container = doc.createElement('div');
  const list = new SideList(container);
  const state = {
    projects: projects(['p1', [agent('a1', 'one'), agent('a2', 'two'), agent('a3', 'three')]], ['p2', [agent('b1', 'four')]]),
    statuses: new Map(),
    openAgent: null,
    folded: new Set(),
    errors: new Map(),
  };
  const draw = () => list.draw(renderProjects(state.projects, {
    statuses: state.statuses,
    openAgent: state.openAgent,
    waiting: () => false,
    error: (k) => state.errors.get(k) || null,
    folded: state.folded,
  }));
  draw();
  doc.take();
  const button = (id) => container.find('id', `agent-${id}`);
  const row = (id) => button(id).parentNode.parentNode;
  const shownIds = () => container.descendants().filter((el) => el.getAttribute('data-action') === 'open-agent')
    .map((el) => el.getAttribute('data-agent'));
  return { doc, container, state, draw, button, row, shownIds };
}

// Every change made lies inside `el`.
function onlyInside(el, changes) {
  for (const c of changes) assert.ok(el.contains(c.target), `${c.what} ${c.detail || ''} outside the row`);
}

describe('the side list drawn again', () => {
  test('the same list drawn again touches nothing and keeps every element', () => {
    const s = sideList();
    const before = s.container.descendants();
    s.draw();
    // a fresh tree of the same content, as a redraw for another part's event gives
    assert.deepEqual(s.doc.take(), { changes: [], made: 0 });
    const after = s.container.descendants();
    assert.equal(after.length, before.length);
    after.forEach((el, i) => assert.equal(el, before[i]));
  });

  test('a status word, the open agent or a refusal changes only the rows that show it, in place', () => {
    const cases = [
      {
        what: 'an agent turns busy',
        change: (st) => st.statuses.set('a2', 'busy'),
        rows: ['a2'],
        check: (s) => {
          assert.equal(s.button('a2').getAttribute('aria-label'), 'two, busy');
          assert.equal(s.button('a2').find('data-status', 'busy').getAttribute('class'), 'dot dot-busy');
        },
      },
      {
        what: 'another agent is opened',
        before: (st) => { st.openAgent = 'a1'; },
        change: (st) => { st.openAgent = 'b1'; },
        rows: ['a1', 'b1'],
        check: (s) => {
          assert.equal(s.button('a1').getAttribute('aria-current'), null);
          assert.equal(s.button('a1').getAttribute('class'), 'agent');
          assert.equal(s.button('b1').getAttribute('aria-current'), 'true');
          assert.equal(s.button('b1').getAttribute('class'), 'agent open');
        },
      },
      {
        what: "an agent's removal is refused",
        change: (st) => st.errors.set('agent-remove-a3', 'agentBusy'),
        rows: ['a3'],
        check: (s) => assert.equal(s.container.find('id', 'agent-error-a3').textContent, 'agentBusy'),
      },
    ];
    for (const c of cases) {
      const s = sideList();
      if (c.before) {
        c.before(s.state);
        s.draw();
        s.doc.take();
      }
      const elements = s.container.descendants();
      c.change(s.state);
      s.draw();
      const { changes } = s.doc.take();
      assert.ok(changes.length > 0, c.what);
      for (const change of changes) {
        assert.ok(c.rows.some((id) => s.row(id).contains(change.target)), `${c.what}: ${change.what} outside its rows`);
      }
      // nothing that was there was built again
      for (const el of elements) assert.ok(s.container.contains(el), `${c.what}: an element replaced`);
      c.check(s);
    }
  });

  test('rows put in another order are moved, not built again', () => {
    const s = sideList();
    const rows = ['a1', 'a2', 'a3', 'b1'].map((id) => [id, s.row(id), s.button(id)]);
    const [p1, p2] = s.state.projects;
    s.state.projects = [{ ...p2 }, { ...p1, agents: [p1.agents[2], p1.agents[0], p1.agents[1]] }];
    s.draw();
    const { changes, made } = s.doc.take();
    assert.equal(made, 0);
    // moved, and only their Move up and down turned on or off where a row
    // came to or left an end of its list
    const moveToggle = (c) => c.detail === 'disabled' && /^(agent|project)-(up|down)-/.test(c.target.getAttribute('id'));
    assert.ok(changes.every((c) => c.what === 'insert' || moveToggle(c)),
      changes.map((c) => `${c.what} ${c.detail || ''}`).join(' '));
    assert.ok(changes.some((c) => c.what === 'insert'));
    assert.deepEqual(s.shownIds(), ['b1', 'a3', 'a1', 'a2']);
    for (const [id, row, button] of rows) {
      assert.equal(s.row(id), row, id);
      assert.equal(s.button(id), button, id);
    }
  });

  test('an agent added is built alone, one removed goes alone, and the rest stay', () => {
    const s = sideList();
    const kept = { a1: s.button('a1'), a3: s.button('a3'), b1: s.button('b1') };
    const gone = s.row('a2');
    const [p1, p2] = s.state.projects;
    s.state.projects = [{ ...p1, agents: [agent('a4', 'new'), p1.agents[0], p1.agents[2]] }, p2];
    s.draw();
    const { made } = s.doc.take();
    assert.deepEqual(s.shownIds(), ['a4', 'a1', 'a3', 'b1']);
    for (const [id, button] of Object.entries(kept)) assert.equal(s.button(id), button, id);
    assert.equal(gone.parentNode, null);
    // the new row and nothing else: the li, its line, button, dot, label,
    // kind, actions and two upkeep buttons, with their texts
    const built = [s.row('a4'), ...s.row('a4').descendants()];
    const texts = built.flatMap((el) => el.childNodes.filter((n) => n.nodeType === 3));
    assert.equal(made, built.length + texts.length);

    // a project removed takes its rows; the other's stay
    s.state.projects = [s.state.projects[1]];
    s.draw();
    assert.deepEqual(s.shownIds(), ['b1']);
    assert.equal(s.button('b1'), kept.b1);
    assert.equal(s.doc.take().made, 0);
  });

  test("a fold hides the project's agents and keeps their elements", () => {
    const s = sideList();
    const agents = s.container.find('id', 'agents-p1');
    const button = s.button('a1');
    s.state.folded.add('p1');
    s.draw();
    assert.equal(agents.getAttribute('hidden'), '');
    assert.equal(s.container.find('id', 'fold-p1').getAttribute('aria-expanded'), 'false');
    s.state.folded.delete('p1');
    s.draw();
    assert.equal(agents.getAttribute('hidden'), null);
    assert.equal(s.button('a1'), button);
    assert.equal(s.doc.take().made, 0);  // the fold's arrow, ▸ and back to ▾, is the same text node
  });
});

describe('patchChildren', () => {
  const setUp = (trees) => {
    const doc = new FakeDocument();
    const parent = doc.createElement('div');
    patchChildren(parent, [], trees);
    doc.take();
    return { doc, parent };
  };

  test('a text changes in place; an element of another tag or a string in its place is built anew', () => {
    const { doc, parent } = setUp([h('p', { id: 'x' }, 'before'), h('span', {}, 'kept')]);
    const [p, span] = parent.childNodes;
    const text = p.firstChild;
    patchChildren(parent, [h('p', { id: 'x' }, 'before'), h('span', {}, 'kept')], [h('p', { id: 'x' }, 'after'), h('span', {}, 'kept')]);
    assert.equal(parent.childNodes[0], p);
    assert.equal(p.firstChild, text);
    assert.equal(text.data, 'after');
    assert.deepEqual(doc.take().changes.map((c) => c.what), ['data']);

    patchChildren(parent, [h('p', { id: 'x' }, 'after'), h('span', {}, 'kept')], [h('ul', { id: 'x' }), h('span', {}, 'kept')]);
    assert.equal(parent.childNodes[0].tagName, 'UL');
    assert.equal(parent.childNodes[1], span);
    assert.equal(p.parentNode, null);
  });

  test('an attribute that goes is removed, and an option picked again is picked whatever the user chose', () => {
    const pick = (value) => [h('select', {}, ['a', 'b'].map((v) => h('option', { value: v, selected: v === value }, v)))];
    const { doc, parent } = setUp(pick('a'));
    const [a, b] = parent.firstChild.childNodes;
    patchChildren(parent, pick('a'), pick('b'));
    assert.equal(a.getAttribute('selected'), null);
    assert.equal(b.getAttribute('selected'), '');
    assert.equal(b.selected, true);
    assert.deepEqual(doc.take().made, 0);
  });

  test('children changed by something else are built again from the trees', () => {
    const { doc, parent } = setUp([h('p', {}, 'one')]);
    parent.appendChild(doc.createElement('div'));
    patchChildren(parent, [h('p', {}, 'one')], [h('p', {}, 'two')]);
    assert.equal(parent.childNodes.length, 1);
    assert.equal(parent.textContent, 'two');
  });

  test('build is a one-argument callback: trees.map(build) builds every tree in the page\'s document', () => {
    const doc = new FakeDocument();
    const saved = globalThis.document;
    globalThis.document = doc;
    try {
      const built = [h('li', { class: 'r' }, 'one'), h('li', { class: 'r' }, 'two')].map(build);
      assert.deepEqual(built.map((el) => el.textContent), ['one', 'two']);
      assert.ok(built.every((el) => el.ownerDocument === doc));
    } finally {
      globalThis.document = saved;
    }
  });
});

test('an agent\'s line names the host it runs on and that host\'s link; an agent of this computer names none', async () => {
  const { findAll, textOf } = await import('../render.js');
  const list = projects(['p1', [{ ...agent('a1', 'one'), hostId: 'h1' }, agent('a2', 'two')]]);
  const links = new Map([['h1', null]]);
  const tree = () => renderProjects(list, {
    statuses: new Map(), openAgent: null, waiting: () => false, error: () => null,
    agentHost: (id) => ({ label: 'box', link: links.get(id) }),
  });
  const mark = (id) => findAll(tree(), (n) => n.attrs.id === `agent-host-${id}`)[0] || null;
  assert.equal(textOf(mark('a1')), 'on box');
  assert.equal(mark('a2'), null);
  links.set('h1', 'unavailable: the host\'s engine does not answer');
  assert.equal(textOf(mark('a1')), 'on box · unavailable: the host\'s engine does not answer');
  assert.equal(mark('a1').attrs.class, 'agent-host error');
});
