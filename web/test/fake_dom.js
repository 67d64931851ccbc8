// A small stand-in for the page's document, enough for dom.js's build and
// patchChildren: elements with attributes and children, text nodes, and a
// record of every change made to them (what a draw touched) and of every
// node made.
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
