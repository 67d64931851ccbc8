// Turns the trees of render.js into elements: attributes set one by one and
// text as text nodes, so nothing a record holds is ever read as markup. One
// argument only, so `trees.map(build)` stays right.
export function build(node) {
  return buildIn(node, document);
}

// The same with the nodes made by `doc` (a stand-in document in the tests).
export function buildIn(node, doc) {
  if (typeof node === 'string') return doc.createTextNode(node);
  const el = doc.createElement(node.tag);
  for (const [name, value] of Object.entries(node.attrs)) {
    const text = attrText(value);
    if (text !== null) el.setAttribute(name, text);
  }
  for (const child of node.children) el.appendChild(buildIn(child, doc));
  return el;
}

// An attribute's value as the element carries it; null: no such attribute.
function attrText(value) {
  if (value === null || value === undefined || value === false) return null;
  return value === true ? '' : String(value);
}

// What a child is known by from one draw to the next: the key its tree was
// given (render.js's keyed), else its id, else its tag and its place among
// its siblings of that tag known by neither (a text among the texts).
function childKeys(children) {
  const counts = new Map();
  return children.map((child) => {
    if (typeof child !== 'string') {
      if (child.key !== undefined) return `key ${child.key}`;
      if (child.attrs.id !== undefined && child.attrs.id !== null) return `id ${child.attrs.id}`;
    }
    const kind = typeof child === 'string' ? '#text' : child.tag;
    const n = counts.get(kind) || 0;
    counts.set(kind, n + 1);
    return `${kind} ${n}`;
  });
}

function patchAttrs(el, was, now) {
  for (const name of Object.keys(was)) {
    if (attrText(was[name]) !== null && attrText(now[name]) === null) el.removeAttribute(name);
  }
  for (const [name, value] of Object.entries(now)) {
    const text = attrText(value);
    if (text === null || text === attrText(was[name])) continue;
    el.setAttribute(name, text);
    // an option the user picked no longer follows its attribute
    if (name === 'selected' && el.tagName === 'OPTION') el.selected = true;
  }
}

// The node that shows `tree` in place of `node`, which shows `was`: the same
// node, changed where the two differ, or a new one when it cannot become it.
function patchNode(node, was, tree, doc) {
  if (typeof tree === 'string') {
    if (typeof was !== 'string') return buildIn(tree, doc);
    if (was !== tree) node.data = tree;
    return node;
  }
  if (typeof was === 'string' || was.tag !== tree.tag) return buildIn(tree, doc);
  patchAttrs(node, was.attrs, tree.attrs);
  patchChildren(node, was.children, tree.children);
  return node;
}

// Sets an element's text only when it changes: a redraw that replaces a
// button's text node between a press and its release loses the click, and a
// text node replaced by the same text still has the line laid out and
// painted again.
export function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

// A line that shows `text`, hidden while there is none.
export function showText(el, text) {
  if (!el) return;
  setText(el, text || '');
  el.hidden = !text;
}

// Makes `parent`, whose children were built (or patched) from the trees
// `was`, show the trees `now`, keeping every node that can stay: a child is
// matched to the one its key names in `was`, changed in place where it
// differs and moved where its place changed; a child of no match is built,
// and one matched by none removed. A child that shows what it showed is not
// touched.
export function patchChildren(parent, was, now) {
  const doc = parent.ownerDocument;
  const nodes = [...parent.childNodes];
  // children put in or taken out by anything else: nothing to match against
  if (nodes.length !== was.length) {
    parent.replaceChildren(...now.map((tree) => buildIn(tree, doc)));
    return;
  }
  const found = new Map();
  childKeys(was).forEach((key, i) => {
    if (!found.has(key)) found.set(key, i);
  });
  const wanted = childKeys(now).map((key, i) => {
    const at = found.get(key);
    if (at === undefined) return buildIn(now[i], doc);
    found.delete(key);
    return patchNode(nodes[at], was[at], now[i], doc);
  });
  reconcile(parent, wanted);
}

// A part of the page drawn again and again from its trees (render.js's):
// each draw changes only what shows something else, so a row that shows the
// same (and each of its buttons and fields) stays the element it was, and a
// click or a typed text is never lost to a draw made for another change.
// `fallback` takes the focus when the control it was on is gone.
export class PatchedPart {
  constructor(container, fallback = null) {
    this.container = container;
    this.fallback = fallback;
    this.shown = [];  // the trees the container's children show
  }

  // Shows `tree` (null: nothing; an array: each of its trees in turn).
  draw(tree) {
    const now = Array.isArray(tree) ? tree : tree ? [tree] : [];
    keepFocus(this.container, () => patchChildren(this.container, this.shown, now), this.fallback);
    this.shown = now;
  }
}

// A part of the page built anew from its tree, but only when the tree shows
// something else than the one last built (the two compared serialised): a
// draw asked for by another part's change leaves its elements as they are.
// `fallback` takes the focus when the control it was on is gone.
export class RebuiltPart {
  constructor(container, fallback = null) {
    this.container = container;
    this.fallback = fallback;
    this.drawn = null;  // the tree last built, serialised
  }

  // Shows `tree`; `filled` runs once its elements are in. True when it was built anew.
  draw(tree, filled = null) {
    const text = JSON.stringify(tree);
    if (text === this.drawn) return false;
    this.drawn = text;
    keepFocus(this.container, () => {
      this.container.replaceChildren(build(tree));
      if (filled) filled();
    }, this.fallback);
    return true;
  }

  // The next draw builds the part anew, whatever it shows.
  forget() {
    this.drawn = null;
  }
}

// A button whose call is out says so in its words (`busy`) and takes no press.
export function showBusy(button, waiting, idle, busy) {
  button.setAttribute('aria-disabled', waiting ? 'true' : 'false');
  button.setAttribute('aria-busy', waiting ? 'true' : 'false');
  setText(button, waiting ? busy : idle);
}

// Makes `parent`'s children exactly `wanted`, moving only what is out of place.
export function reconcile(parent, wanted) {
  let cur = parent.firstChild;
  for (const el of wanted) {
    if (cur === el) {
      cur = cur.nextSibling;
      continue;
    }
    parent.insertBefore(el, cur);
  }
  while (cur) {
    const next = cur.nextSibling;
    parent.removeChild(cur);
    cur = next;
  }
}

// Redraws `within` and puts the focus back on the control it was on, or on
// `fallback` when that control is gone (a node moved or built anew loses it).
export function keepFocus(within, draw, fallback = null) {
  const doc = within.ownerDocument;
  const active = doc.activeElement;
  const inside = active && within.contains(active);
  const selector = inside ? focusSelector(active) : null;
  draw();
  if (!inside || within.contains(doc.activeElement)) return;
  const again = selector ? within.querySelector(selector) : null;
  if (again && !again.disabled) again.focus();
  else if (fallback) fallback.focus();
}

// A button whose call is out, or that is switched off: a click on it does nothing.
export const inactive = (button) => button.disabled || button.getAttribute('aria-disabled') === 'true';

// A selector that finds the focused control again once its row is rebuilt.
export function focusSelector(el) {
  if (!el || el === document.body) return null;
  if (el.id) return `#${CSS.escape(el.id)}`;
  const action = el.getAttribute('data-action');
  if (action) {
    let sel = `[data-action="${CSS.escape(action)}"]`;
    for (const name of ['data-request', 'data-agent', 'data-project']) {
      const v = el.getAttribute(name);
      if (v !== null) sel += `[${name}="${CSS.escape(v)}"]`;
    }
    return sel;
  }
  if (el.tagName === 'SUMMARY' && el.parentElement && el.parentElement.hasAttribute('data-tool')) {
    return `details[data-tool="${CSS.escape(el.parentElement.getAttribute('data-tool'))}"] > summary`;
  }
  return null;
}
