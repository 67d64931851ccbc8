// Turns the trees of render.js into elements: attributes set one by one and
// text as text nodes, so nothing a record holds is ever read as markup.
export function build(node) {
  if (typeof node === 'string') return document.createTextNode(node);
  const el = document.createElement(node.tag);
  for (const [name, value] of Object.entries(node.attrs)) {
    if (value === null || value === undefined || value === false) continue;
    el.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of node.children) el.appendChild(build(child));
  return el;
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
