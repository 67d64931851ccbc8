// A small stand-in for the page's document, enough for dom.js's build and
// patchChildren and for a part of the page drawn and clicked on its own:
// elements with attributes and children, text nodes, the properties the
// parts set (hidden, value, disabled, dataset, classList), their listeners,
// the simple selectors the parts look up, and a record of every change made
// to them (what a draw touched) and of every node made.
class FakeNode {
  constructor(doc, nodeType) {
    this.ownerDocument = doc;
    this.nodeType = nodeType;
    this.parentNode = null;
    this.childNodes = [];
  }

  get firstChild() {
    return this.childNodes[0] || null;
  }

  get nextSibling() {
    if (!this.parentNode) return null;
    const siblings = this.parentNode.childNodes;
    return siblings[siblings.indexOf(this) + 1] || null;
  }

  contains(node) {
    for (let n = node; n; n = n.parentNode) if (n === this) return true;
    return false;
  }

  insertBefore(node, ref) {
    if (node.parentNode) node.parentNode.detach(node);
    const at = ref ? this.childNodes.indexOf(ref) : this.childNodes.length;
    if (at < 0) throw new Error('insertBefore: the reference is no child');
    this.childNodes.splice(at, 0, node);
    node.parentNode = this;
    this.ownerDocument.touched('insert', this, node);
    return node;
  }

  appendChild(node) {
    return this.insertBefore(node, null);
  }

  // nodes and texts put at the end, as a browser's append does
  append(...nodes) {
    for (const node of nodes) this.appendChild(typeof node === 'string' ? this.ownerDocument.createTextNode(node) : node);
  }

  removeChild(node) {
    if (node.parentNode !== this) throw new Error('removeChild: not a child');
    this.detach(node);
    this.ownerDocument.touched('remove', this, node);
    return node;
  }

  replaceChildren(...nodes) {
    for (const child of [...this.childNodes]) this.detach(child);
    for (const node of nodes) {
      if (node.parentNode) node.parentNode.detach(node);
      this.childNodes.push(node);
      node.parentNode = this;
    }
    this.ownerDocument.touched('replaceChildren', this);
  }

  detach(node) {
    this.childNodes.splice(this.childNodes.indexOf(node), 1);
    node.parentNode = null;
  }
}

class FakeText extends FakeNode {
  constructor(doc, text) {
    super(doc, 3);
    this.text = text;
  }

  get data() {
    return this.text;
  }

  set data(text) {
    this.text = text;
    this.ownerDocument.touched('data', this);
  }

  get textContent() {
    return this.text;
  }
}

class FakeElement extends FakeNode {
  constructor(doc, tag) {
    super(doc, 1);
    this.tagName = tag.toUpperCase();
    this.attributes = new Map();
    this.selectedness = false;
    // what layout would give: each element a line high, nothing scrolled
    this.style = {};
    this.offsetHeight = 24;
    this.scrollTop = 0;
    this.scrollHeight = 0;
    this.clientHeight = 0;
  }

  getAttribute(name) {
    return this.attributes.has(name) ? this.attributes.get(name) : null;
  }

  hasAttribute(name) {
    return this.attributes.has(name);
  }

  setAttribute(name, value) {
    this.attributes.set(name, String(value));
    this.ownerDocument.touched('setAttribute', this, name);
  }

  removeAttribute(name) {
    this.attributes.delete(name);
    this.ownerDocument.touched('removeAttribute', this, name);
  }

  // an option's picked state, apart from its attribute as in a browser
  get selected() {
    return this.selectedness;
  }

  set selected(on) {
    this.selectedness = Boolean(on);
    this.ownerDocument.touched('selected', this);
  }

  get textContent() {
    return this.childNodes.map((c) => c.textContent).join('');
  }

  set textContent(text) {
    this.replaceChildren(...(text === '' ? [] : [this.ownerDocument.createTextNode(String(text))]));
  }

  get id() {
    return this.getAttribute('id') || '';
  }

  get className() {
    return this.getAttribute('class') || '';
  }

  set className(name) {
    this.setAttribute('class', name);
  }

  // a field's text, apart from its attribute as in a browser
  get value() {
    return this.fieldValue ?? '';
  }

  set value(text) {
    this.fieldValue = String(text);
    // the caret goes to the end, as a browser puts it
    this.selectionStart = this.selectionEnd = this.fieldValue.length;
    this.ownerDocument.touched('value', this);
  }

  setSelectionRange(start, end) {
    this.selectionStart = start;
    this.selectionEnd = end;
  }

  get hidden() {
    return this.hasAttribute('hidden');
  }

  set hidden(on) {
    if (on) this.setAttribute('hidden', '');
    else if (this.hasAttribute('hidden')) this.removeAttribute('hidden');
  }

  get disabled() {
    return this.hasAttribute('disabled');
  }

  set disabled(on) {
    if (on) this.setAttribute('disabled', '');
    else if (this.hasAttribute('disabled')) this.removeAttribute('disabled');
  }

  // data-* attributes by their camelCase names, as a browser gives them
  get dataset() {
    const el = this;
    const attr = (key) => `data-${String(key).replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`)}`;
    return new Proxy({}, {
      get: (_, key) => (typeof key === 'string' && el.hasAttribute(attr(key)) ? el.getAttribute(attr(key)) : undefined),
      set: (_, key, value) => {
        el.setAttribute(attr(key), value);
        return true;
      },
      deleteProperty: (_, key) => {
        el.removeAttribute(attr(key));
        return true;
      },
    });
  }

  get classList() {
    const el = this;
    const names = () => el.className.split(/\s+/).filter(Boolean);
    const set = (list) => el.setAttribute('class', list.join(' '));
    return {
      contains: (name) => names().includes(name),
      add: (...added) => set([...new Set([...names(), ...added])]),
      remove: (...removed) => set(names().filter((n) => !removed.includes(n))),
      toggle: (name, on = !names().includes(name)) => {
        if (on) set([...new Set([...names(), name])]);
        else set(names().filter((n) => n !== name));
        return on;
      },
    };
  }

  addEventListener(type, fn) {
    if (!this.listeners) this.listeners = new Map();
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push(fn);
  }

  // Sends an event of `type` from this element up through its parents, as a
  // browser bubbles it; answers whether a listener prevented its default.
  dispatch(type, props = {}) {
    const event = {
      type, target: this, defaultPrevented: false, ...props,
      preventDefault() { this.defaultPrevented = true; },
      stopPropagation() { this.stopped = true; },
    };
    for (let n = this; n && !event.stopped; n = n.parentNode) {
      for (const fn of n.listeners?.get(type) ?? []) fn(event);
    }
    // on from the body to the document
    if (!event.stopped && this.ownerDocument.body.contains(this)) {
      for (const fn of this.ownerDocument.listeners.get(type) ?? []) fn(event);
    }
    return event.defaultPrevented;
  }

  click() {
    return this.dispatch('click');
  }

  focus() {
    this.ownerDocument.activeElement = this;
  }

  // a field's text picked whole (no selection is kept)
  select() {}

  // a laid-out box: the stand-in lays nothing out
  getBoundingClientRect() {
    return { left: 0, top: 0, width: 0, height: 0, right: 0, bottom: 0, x: 0, y: 0 };
  }

  // a dialog's open state, shown modal or closed
  get open() {
    return this.hasAttribute('open');
  }

  set open(on) {
    if (on) this.setAttribute('open', '');
    else if (this.hasAttribute('open')) this.removeAttribute('open');
  }

  showModal() {
    this.open = true;
  }

  close() {
    this.open = false;
  }

  // Whether the element matches `selector`: a comma list of a tag, #id,
  // .class and [attr] or [attr="value"] parts, without combinators.
  matches(selector) {
    return selector.split(',').some((one) => {
      const text = one.trim();
      const tag = text.match(/^[a-z][a-z0-9-]*/i);
      if (tag && tag[0].toUpperCase() !== this.tagName) return false;
      for (const [, id] of text.matchAll(/#([\w-]+)/g)) if (this.id !== id) return false;
      for (const [, name] of text.matchAll(/\.([\w-]+)/g)) if (!this.classList.contains(name)) return false;
      for (const [, name, value] of text.matchAll(/\[([\w-]+)(?:="([^"]*)")?\]/g)) {
        if (!this.hasAttribute(name) || (value !== undefined && this.getAttribute(name) !== value)) return false;
      }
      return true;
    });
  }

  closest(selector) {
    for (let n = this; n && n.nodeType === 1; n = n.parentNode) if (n.matches(selector)) return n;
    return null;
  }

  querySelector(selector) {
    return this.descendants().find((el) => el.matches(selector)) || null;
  }

  querySelectorAll(selector) {
    return this.descendants().filter((el) => el.matches(selector));
  }

  // the elements below this one, in document order
  descendants(out = []) {
    for (const child of this.childNodes) {
      if (child.nodeType !== 1) continue;
      out.push(child);
      child.descendants(out);
    }
    return out;
  }

  // the first element below this one whose attribute `name` is `value`
  find(name, value) {
    return this.descendants().find((el) => el.getAttribute(name) === value) || null;
  }
}

export class FakeDocument {
  constructor() {
    this.activeElement = null;
    this.changes = [];  // {what, target, detail}: every change to a node since the last take
    this.made = 0;      // nodes made
    this.body = new FakeElement(this, 'body');
    this.listeners = new Map();  // the document's own, heard after the body's
  }

  addEventListener(type, fn) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push(fn);
  }

  getElementById(id) {
    return this.body.find('id', id);
  }

  // Elements with these ids (`tag#id`, or a bare id for a div) put in the body.
  withIds(...wanted) {
    for (const one of wanted) {
      const [tag, id] = one.includes('#') ? one.split('#') : ['div', one];
      const el = this.createElement(tag);
      el.setAttribute('id', id);
      this.body.appendChild(el);
    }
    this.take();
    return this;
  }

  // The same, put in the element of id `parentId` (one withIds made).
  withIdsIn(parentId, ...wanted) {
    const parent = this.getElementById(parentId);
    for (const one of wanted) {
      const [tag, id] = one.includes('#') ? one.split('#') : ['div', one];
      const el = this.createElement(tag);
      el.setAttribute('id', id);
      parent.appendChild(el);
    }
    this.take();
    return this;
  }

  createElement(tag) {
    this.made += 1;
    return new FakeElement(this, tag);
  }

  createTextNode(text) {
    this.made += 1;
    return new FakeText(this, text);
  }

  touched(what, target, detail = null) {
    this.changes.push({ what, target, detail });
  }

  // The changes and the count of nodes made since the last take.
  take() {
    const got = { changes: this.changes, made: this.made };
    this.changes = [];
    this.made = 0;
    return got;
  }
}
