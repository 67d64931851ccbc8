// The page agent: the browser tools' hands in an agent's page. It reads the
// page as an outline with numbered references, acts on it (click, type,
// press, scroll, fill), answers presence probes, and records the page's
// console output and requests into two bounded rings that the tools read
// with filters, and evaluates the tools' scripts. It runs in the page
// script's world, which shares only the document with the page; its global
// is window["vantoryPageAgent_" + nonce] of that world; every method answers a plain JSON
// object whose texts are cut in the page (with a `truncated` flag) before
// they cross to the application. Filter patterns run on a matcher of
// its own, linear in the text and bounded per call, never on the page's
// regular-expression engine.
(function () {
  var W = window;
  var D = document;
  var NAME = "vantoryPageAgent_" + __VANTORY_NONCE__;
  try { if (W[NAME]) return; } catch (e) { return; }

  var MARKER_HOST = "vantory-marker.invalid";
  var CAP = 500;
  var TEXT_MAX = 2000;
  var PATTERN_MAX_UNITS = 200;
  var PROGRAM_MAX = 2000;
  var VISITS_MAX = 8000;
  var STEPS_MAX = __VANTORY_STEPS_MAX__;
  var PENDING_MS = __VANTORY_PENDING_MS__;
  // The most UTF-16 code units of text one answer carries: the application's
  // 20,480-byte page and one unit more (a unit is at least one byte), so the
  // application's own cut is the exact one and sees that more came.
  var ANSWER_MAX = 20481;
  // What its keys (their units) and its other leaves and objects (one each)
  // may take besides: an answer of many keys is cut too.
  var KEYS_ROOM = 4096;

  // ---- install-time captures ----------------------------------------------------
  var globalEval = W.eval;
  var isArray = Array.isArray;
  var keysOf = Object.keys;
  // the built-ins the answers use, taken now and only called through these:
  // a page that replaces String.prototype.slice or JSON.stringify later
  // neither sees nor changes what the agent does
  var applyOf = Reflect.apply;
  var toText = String;
  var toJson = JSON.stringify;
  var sliceOwn = String.prototype.slice;
  var replaceOwn = String.prototype.replace;
  var charCodeOwn = String.prototype.charCodeAt;
  var eachOwn = Array.prototype.forEach;
  var defineOwn = Object.defineProperty;
  var createOwn = Object.create;
  var protoOwn = Object.setPrototypeOf;
  function textSlice(s, from, to) { return applyOf(sliceOwn, s, to === undefined ? [from] : [from, to]); }
  function textReplace(s, pattern, by) { return applyOf(replaceOwn, s, [pattern, by]); }
  function codeAt(s, i) { return applyOf(charCodeOwn, s, [i]); }
  // Items are defined on the list, never set: a plain store (and push) runs
  // a setter the page put on Array.prototype at that index. The descriptor
  // has no prototype either, or an Object.prototype.get would be read in it.
  function listPut(list, v) {
    defineOwn(list, list.length, {__proto__: null, value: v, writable: true, enumerable: true, configurable: true});
  }
  function listPush(list, a, b) {
    listPut(list, a);
    if (arguments.length > 2) listPut(list, b);
    return list.length;
  }
  function listEach(list, fn) { applyOf(eachOwn, list, [fn]); }

  // ---- per-document state -------------------------------------------------------
  var refs = new Map();
  var nextRef = 1;
  var stale = false;
  var lineIndex = [];
  var LAYOUT = false;
  try {
    var rootBox = D.documentElement && D.documentElement.getBoundingClientRect();
    LAYOUT = !!rootBox && (rootBox.width !== 0 || rootBox.height !== 0);
  } catch (e) {}

  var consoleBuf = [];
  var networkBuf = [];
  var consoleSeq = 0;
  var networkSeq = 0;
  var docGen = Math.random().toString(36).slice(2);

  function newGeneration() {
    refs = new Map();
    nextRef = 1;
    stale = false;
    lineIndex = [];
  }
  function addRef(el) {
    var n = nextRef++;
    refs.set(n, el);
    return n;
  }

  // ---- text, visibility, roles, names ---------------------------------------------
  function collapse(t) {
    if (t === null || t === undefined) return "";
    return textReplace(toText(t), /\s+/g, " ").trim();
  }
  function isHtml(el) { return typeof HTMLElement !== "undefined" && el instanceof HTMLElement; }
  function attr(el, name) {
    try { return el.getAttribute(name); } catch (e) { return null; }
  }
  function hidden(el) {
    if (attr(el, "aria-hidden") === "true") return true;
    if (attr(el, "data-vantory-shield") !== null) return true;
    try {
      var cs = W.getComputedStyle(el);
      if (cs && (cs.display === "none" || cs.visibility === "hidden")) return true;
    } catch (e) {}
    if (LAYOUT) {
      try {
        var r = el.getBoundingClientRect();
        if (r.width === 0 && r.height === 0) return true;
      } catch (e) {}
    }
    return false;
  }
  var NOT_TEXT = ["button", "submit", "reset", "checkbox", "radio", "range", "color", "file", "image", "hidden"];
  function inputType(el) { return String(attr(el, "type") || "text").toLowerCase(); }
  function isEditable(el) {
    if (!el || !isHtml(el)) return false;
    if (el.isContentEditable) return true;
    if (el.tagName === "TEXTAREA") return true;
    if (el.tagName === "INPUT") return NOT_TEXT.indexOf(inputType(el)) < 0;
    return false;
  }
  function isRich(el) {
    return !!el && isHtml(el) && el.isContentEditable && el.tagName !== "INPUT" && el.tagName !== "TEXTAREA";
  }
  function isTextControl(el) {
    if (!el || (el.tagName !== "INPUT" && el.tagName !== "TEXTAREA")) return false;
    return isEditable(el) && !el.readOnly && !el.disabled;
  }

  var ROLE_ATTRS = ["textbox", "button", "link", "checkbox", "combobox", "heading", "listitem", "img", "image"];
  var INTERACTIVE = ["link", "button", "textbox", "checkbox", "combobox"];
  // The element's role; "text" for a container, null for none (left out with its subtree).
  function roleOf(el) {
    var explicit = attr(el, "role");
    if (explicit) {
      var first = explicit.trim().split(/\s+/)[0];
      if (ROLE_ATTRS.indexOf(first) >= 0) return first === "img" ? "image" : first;
    }
    var tag = el.tagName;
    if (/^H[1-6]$/.test(tag)) return "heading";
    switch (tag) {
      case "A": case "AREA": return "link";
      case "BUTTON": return "button";
      case "SELECT": return "combobox";
      case "IMG": case "SVG": return "image";
      case "LI": return "listitem";
      case "TEXTAREA": return "textbox";
      case "INPUT": {
        var t = inputType(el);
        if (t === "checkbox" || t === "radio") return "checkbox";
        if (t === "button" || t === "submit" || t === "reset" || t === "image") return "button";
        if (t === "hidden" || t === "file") return null;
        return "textbox";
      }
    }
    return "text";
  }
  function accName(el) {
    var v = attr(el, "aria-label");
    if (v) return v;
    var ids = attr(el, "aria-labelledby");
    if (ids) {
      var parts = [];
      listEach(ids.split(/\s+/), function (id) {
        if (!id) return;
        var named = D.getElementById(id);
        if (named) listPush(parts, collapse(named.textContent));
      });
      var joined = parts.join(" ");
      if (joined) return joined;
    }
    var label = "";
    if (el.id) {
      try {
        var lab = D.querySelector('label[for="' + textReplace(toText(el.id), /(["\\])/g, "\\$1") + '"]');
        if (lab) label = collapse(lab.textContent);
      } catch (e) {}
    }
    if (!label) {
      var up = el.closest ? el.closest("label") : null;
      if (up) label = collapse(up.textContent);
    }
    if (label) return label;
    var names = ["alt", "title", "placeholder"];
    for (var i = 0; i < names.length; i++) {
      var a = attr(el, names[i]);
      if (a) return a;
    }
    return collapse(el.textContent);
  }
  function flagsOf(el, role) {
    var f = [];
    if ((role === "checkbox" && el.checked) || attr(el, "aria-checked") === "true") listPush(f, "checked");
    if (el.disabled || attr(el, "aria-disabled") === "true") listPush(f, "disabled");
    return f.length ? " " + f.join(",") : "";
  }
  function frameHost(el) {
    var src = attr(el, "src");
    if (!src) return "frame";
    try {
      var h = new URL(src, D.baseURI).host;
      return h || "frame";
    } catch (e) {
      return "frame";
    }
  }
  function endsWith(s, tail) { return s.length >= tail.length && textSlice(s, s.length - tail.length) === tail; }

  // ---- the outline ------------------------------------------------------------------
  var SKIPPED = {SCRIPT: 1, STYLE: 1, NOSCRIPT: 1, TEMPLATE: 1, HEAD: 1, META: 1, LINK: 1};
  var NAMES_OWN_TEXT = /^(BUTTON|A|LI|H[1-6]|OPTION|LABEL)$/;

  function walk(root, mode, depth, st) {
    var kids = root.childNodes;
    for (var i = 0; i < kids.length; i++) {
      var n = kids[i];
      if (n.nodeType === 3) {
        var t = collapse(n.nodeValue);
        if (!t) continue;
        var p = n.parentElement;
        if (mode === "interactive" && p && NAMES_OWN_TEXT.test(p.tagName)) continue;
        listPush(st.lines, {ref: addRef(p || D.body), depth: depth, role: "text", name: t, flags: "", text: t});
        continue;
      }
      if (n.nodeType !== 1) continue;
      if (SKIPPED[n.tagName]) continue;
      if (n.tagName === "IFRAME") {
        var host = frameHost(n);
        if (endsWith(host, MARKER_HOST)) continue;
        var reachable = false;
        try { reachable = !!n.contentDocument; } catch (e) {}
        if (!reachable) {
          listPush(st.lines, {ref: addRef(n), depth: depth, role: "frame", name: host, flags: "", text: ""});
          continue;
        }
      }
      if (hidden(n)) continue;
      var role = roleOf(n);
      if (role === null) continue;
      if (role === "text") {
        walk(n, mode, depth + 1, st);
        continue;
      }
      var name = accName(n);
      if (mode === "interactive" && role !== "image" && !name) {
        walk(n, mode, depth + 1, st);
        continue;
      }
      var ref = addRef(n);
      if (INTERACTIVE.indexOf(role) >= 0) st.interactive++;
      listPush(st.lines, {ref: ref, depth: depth, role: role, name: name, flags: flagsOf(n, role), text: collapse(n.textContent)});
      walk(n, mode, depth + 1, st);
    }
  }
  function indent(depth) {
    var s = "";
    for (var i = 0; i < Math.min(depth, 8); i++) s += "  ";
    return s;
  }

  function outline(mode, selector) {
    newGeneration();
    mode = mode === null || mode === undefined ? "interactive" : String(mode);
    var root = D.body || D.documentElement;
    if (mode === "selector") {
      root = null;
      try { root = D.querySelector(selector); } catch (e) {}
      if (!root) return "(no matches)";
    }
    var st = {lines: [], interactive: 0};
    if (root) walk(root, mode, 0, st);
    if (!st.lines.length) return "(empty page)";
    lineIndex = st.lines.map(function (l) { return {ref: l.ref, role: l.role, name: l.name, text: l.text || ""}; });
    var out = st.lines.map(function (l) {
      return indent(l.depth) + "[" + l.ref + "] " + l.role + ' "' + textReplace(l.name, /"/g, "'") + '"' + l.flags;
    });
    if (!st.interactive && mode !== "selector") listPush(out, "(no interactive elements)");
    return out.join("\n");
  }
  // The outline from its UTF-8 byte `cursor` on (moved to the next
  // character), and the byte where that is: the application pages through
  // the outline by bytes, and only its page leaves the page.
  function read(mode, selector, cursor) {
    var tree = outline(mode, selector);
    var from = Math.max(0, Number(cursor) || 0);
    var i = 0, bytes = 0;
    while (i < tree.length && bytes < from) {
      var c = tree.charCodeAt(i);
      if (c < 0x80) {
        bytes += 1;
      } else if (c < 0x800) {
        bytes += 2;
      } else if (c >= 0xD800 && c < 0xDC00 && i + 1 < tree.length && (tree.charCodeAt(i + 1) & 0xFC00) === 0xDC00) {
        bytes += 4;
        i++;
      } else {
        bytes += 3;
      }
      i++;
    }
    return {tree: textSlice(tree, i), start: bytes};
  }

  function resolve(ref) {
    if (stale) return {stale: true};
    var n = typeof ref === "number" ? ref : -1;
    var el = refs.get(n);
    if (!el || !el.isConnected) return {error: "Unknown ref"};
    return {el: el};
  }
  function hitLine(ref, el) { return "[" + ref + "] " + (roleOf(el) || "text") + ' "' + accName(el) + '"'; }

  function find(query) {
    var q = query === null || query === undefined ? "" : String(query);
    var hits = [];
    if (q.indexOf("css:") === 0) {
      if (stale) newGeneration();
      var found = [];
      try { found = D.querySelectorAll(textSlice(q, 4)); } catch (e) {}
      for (var i = 0; i < found.length; i++) listPush(hits, hitLine(addRef(found[i]), found[i]));
      return {hits: hits.join("\n")};
    }
    q = q.toLowerCase();
    if (!lineIndex.length && !refs.size) outline("interactive");
    listEach(lineIndex, function (l) {
      if (l.name.toLowerCase().indexOf(q) >= 0 || l.text.toLowerCase().indexOf(q) >= 0) {
        listPush(hits, "[" + l.ref + "] " + l.role + ' "' + l.name + '"');
      }
    });
    return {hits: hits.join("\n")};
  }

  // ---- events -------------------------------------------------------------------------
  function fire(el, type) {
    var ev;
    try {
      ev = new MouseEvent(type, {bubbles: true, cancelable: true, view: W});
    } catch (e) {
      ev = new Event(type, {bubbles: true, cancelable: true});
    }
    return el.dispatchEvent(ev);
  }
  function inputEvent(el, type, data, kind) {
    var ev;
    try {
      ev = new InputEvent(type, {bubbles: true, cancelable: true, data: data, inputType: kind || ""});
    } catch (e) {
      ev = new Event(type, {bubbles: true, cancelable: true});
    }
    return el.dispatchEvent(ev);
  }
  function plainEvent(el, type) { return el.dispatchEvent(new Event(type, {bubbles: true, cancelable: true})); }
  function setValue(el, v) {
    try {
      var proto = el.tagName === "TEXTAREA" ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
      var desc = Object.getOwnPropertyDescriptor(proto, "value");
      if (desc && desc.set) {
        desc.set.call(el, v);
        return;
      }
    } catch (e) {}
    el.value = v;
  }
  function submitForm(el) {
    var form = el.form || (el.closest ? el.closest("form") : null);
    if (!form) return;
    if (typeof form.requestSubmit === "function") {
      try {
        form.requestSubmit();
        return;
      } catch (e) {}
    }
    form.dispatchEvent(new Event("submit", {bubbles: true, cancelable: true}));
  }

  // ---- acting -------------------------------------------------------------------------
  function click(ref) {
    var r = resolve(ref);
    if (!r.el) return r;
    var el = r.el;
    try { el.scrollIntoView({block: "nearest", inline: "nearest"}); } catch (e) {}
    if (typeof D.elementFromPoint === "function") {
      try {
        var b = el.getBoundingClientRect();
        var hit, ok;
        if (LAYOUT) {
          hit = D.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
          ok = !!hit && (hit === el || el.contains(hit));
        } else {
          hit = D.elementFromPoint(b.left, b.top);
          ok = !!hit && (hit === el || el.contains(hit) || hit.contains(el));
        }
        if (!ok) return {error: "Element not clickable"};
      } catch (e) {}
    }
    fire(el, "pointerdown");
    fire(el, "mousedown");
    try { el.focus(); } catch (e) {}
    fire(el, "mouseup");
    fire(el, "click");
    return {ok: true, label: hitLine(ref, el)};
  }

  function type(ref, text, submit) {
    var r = resolve(ref);
    if (!r.el) return r;
    var el = r.el;
    if (!isEditable(el)) return {error: "Not editable"};
    text = text === null || text === undefined ? "" : String(text);
    try { el.focus(); } catch (e) {}
    if (isRich(el)) {
      el.textContent = (el.textContent || "") + text;
      inputEvent(el, "input", text, "");
    } else {
      var value = String(el.value || "");
      listEach(Array.from(text), function (ch) {
        try { inputEvent(el, "beforeinput", ch, "insertText"); } catch (e) {}
        value += ch;
        setValue(el, value);
        inputEvent(el, "input", ch, "insertText");
      });
    }
    try { plainEvent(el, "change"); } catch (e) {}
    if (submit === true) submitForm(el);
    return {ok: true};
  }

  function scrollY() {
    if (typeof W.scrollY === "number") return W.scrollY;
    if (D.documentElement) return D.documentElement.scrollTop || 0;
    return 0;
  }
  function scroll(direction, amount, ref) {
    if (ref !== null && ref !== undefined) {
      var r = resolve(ref);
      if (!r.el) return r;
      try { r.el.scrollIntoView({block: "nearest", inline: "nearest"}); } catch (e) {}
      return {text: "Scrolled ref " + ref + " into view"};
    }
    var delta = Math.abs(Number(amount) || 0) || 800;
    if (direction === "up") delta = -delta;
    var before = scrollY();
    try { W.scrollBy(0, delta); } catch (e) {}
    if (scrollY() === before && D.documentElement) D.documentElement.scrollTop = before + delta;
    return {text: "Scrolled to y=" + Math.round(scrollY())};
  }

  function fill(fields) {
    if (!Array.isArray(fields)) return {error: "Invalid fields"};
    var count = 0;
    for (var i = 0; i < fields.length; i++) {
      var f = fields[i] || {};
      var r = resolve(f.ref);
      if (!r.el) return r;
      var el = r.el;
      var v = f.value;
      var text = v === null || v === undefined ? "" : String(v);
      if (el.tagName === "INPUT" && inputType(el) === "checkbox") {
        el.checked = !!v;
        plainEvent(el, "input");
        plainEvent(el, "change");
      } else if (el.tagName === "SELECT") {
        el.value = text;
        plainEvent(el, "change");
      } else if (isRich(el)) {
        el.textContent = text;
        inputEvent(el, "input", text, "");
      } else if (isEditable(el)) {
        setValue(el, text);
        inputEvent(el, "input", text, "");
        plainEvent(el, "change");
      } else {
        return {error: "Not editable"};
      }
      count++;
    }
    return {ok: true, count: count};
  }

  // ---- keys -----------------------------------------------------------------------------
  var segmenter = null;
  try { if (typeof Intl === "object" && Intl.Segmenter) segmenter = new Intl.Segmenter(); } catch (e) {}
  // [start, end) of each grapheme of s.
  function graphemes(s) {
    var out = [];
    if (segmenter) {
      var it = segmenter.segment(s)[Symbol.iterator]();
      for (var x = it.next(); !x.done; x = it.next()) listPush(out, [x.value.index, x.value.index + x.value.segment.length]);
      return out;
    }
    var at = 0;
    listEach(Array.from(s), function (cp) {
      listPush(out, [at, at + cp.length]);
      at += cp.length;
    });
    return out;
  }
  function graphemeBefore(s, pos) {
    var g = graphemes(s);
    var start = 0;
    for (var i = 0; i < g.length && g[i][0] < pos; i++) start = g[i][0];
    return start;
  }
  function graphemeAfter(s, pos) {
    var g = graphemes(s);
    for (var i = 0; i < g.length; i++) if (g[i][1] > pos) return g[i][1];
    return s.length;
  }

  function textNodes(el) {
    var out = [];
    var w = D.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (var n = w.nextNode(); n; n = w.nextNode()) listPush(out, n);
    return out;
  }
  // The text-node position of a flattened offset of el.
  function richPoint(el, offset) {
    var nodes = textNodes(el);
    var acc = 0;
    for (var i = 0; i < nodes.length; i++) {
      var len = nodes[i].nodeValue.length;
      if (offset <= acc + len) return [nodes[i], offset - acc];
      acc += len;
    }
    if (nodes.length) {
      var last = nodes[nodes.length - 1];
      return [last, last.nodeValue.length];
    }
    return [el, el.childNodes.length];
  }
  function richOffset(el, node, offset) {
    var r = D.createRange();
    r.setStart(el, 0);
    r.setEnd(node, offset);
    return r.toString().length;
  }
  // The key's edit target: its text, selection and kind; null when none.
  function editTarget(el) {
    if (isTextControl(el)) {
      var v = String(el.value || "");
      var s = null, e = null;
      try {
        s = el.selectionStart;
        e = el.selectionEnd;
      } catch (x) {}
      var has = typeof s === "number" && typeof e === "number";
      return {el: el, rich: false, text: v, start: has ? s : v.length, end: has ? e : v.length, hasSelection: has};
    }
    if (isRich(el)) {
      var t = el.textContent || "";
      var start = t.length, end = t.length;
      try {
        var sel = W.getSelection();
        if (sel && sel.rangeCount) {
          var r = sel.getRangeAt(0);
          if (el.contains(r.startContainer) && el.contains(r.endContainer)) {
            start = richOffset(el, r.startContainer, r.startOffset);
            end = richOffset(el, r.endContainer, r.endOffset);
          }
        }
      } catch (x) {}
      return {el: el, rich: true, text: t, start: start, end: end, hasSelection: true};
    }
    return null;
  }
  function edit(t, start, end, text, kind) {
    if (!inputEvent(t.el, "beforeinput", text || null, kind)) return;
    var caret = start + text.length;
    if (t.rich) {
      var a = richPoint(t.el, start), b = richPoint(t.el, end);
      var r = D.createRange();
      r.setStart(a[0], a[1]);
      r.setEnd(b[0], b[1]);
      r.deleteContents();
      if (text) r.insertNode(D.createTextNode(text));
      try {
        var c = richPoint(t.el, caret);
        var sel = W.getSelection();
        var cr = D.createRange();
        cr.setStart(c[0], c[1]);
        cr.collapse(true);
        sel.removeAllRanges();
        sel.addRange(cr);
      } catch (x) {}
    } else {
      setValue(t.el, textSlice(t.text, 0, start) + text + textSlice(t.text, end));
      try { t.el.setSelectionRange(caret, caret); } catch (x) {}
    }
    inputEvent(t.el, "input", text || null, kind);
  }
  var TAB_SELECTOR = "a[href], area[href], button, input, select, textarea, iframe, summary, [tabindex], [contenteditable]";
  function tabOrder() {
    var all = [];
    try { all = Array.from(D.querySelectorAll(TAB_SELECTOR)); } catch (e) {}
    var ok = all.filter(function (el) {
      if (!isHtml(el) || el.tabIndex < 0) return false;
      try { if (el.matches(":disabled")) return false; } catch (e) {}
      if (el.closest("[inert]")) return false;
      if (el.tagName === "INPUT" && inputType(el) === "hidden") return false;
      return !hidden(el);
    });
    var positive = ok.filter(function (el) { return el.tabIndex > 0; });
    positive.sort(function (a, b) { return a.tabIndex - b.tabIndex; });  // stable: document order among equals
    return positive.concat(ok.filter(function (el) { return el.tabIndex === 0; }));
  }
  function tabMove(target, back) {
    var order = tabOrder();
    if (!order.length) return false;
    var n = order.length;
    var at = order.indexOf(target);
    var first = at >= 0 ? (at + (back ? -1 : 1) + n) % n : (back ? n - 1 : 0);
    for (var k = 0; k < n; k++) {
      var el = order[(first + (back ? -k : k) + n * 2) % n];
      try { el.focus(); } catch (e) {}
      if (D.activeElement === el) {
        if (isTextControl(el)) {
          try { el.select(); } catch (e) {}
        }
        return true;
      }
    }
    return false;
  }
  function keyDefault(key, target, chord, shift) {
    if (key === "Enter") {
      if (target.tagName === "INPUT" && isEditable(target)) submitForm(target);
      return true;
    }
    if (key === "Escape") return true;
    if (key === "Tab") return !chord && tabMove(target, shift);
    if (key === "Backspace" || key === "Delete") {
      if (chord || shift) return false;
      var t = editTarget(target);
      if (!t) return false;
      if (t.start !== t.end) {
        edit(t, t.start, t.end, "", key === "Backspace" ? "deleteContentBackward" : "deleteContentForward");
      } else if (key === "Backspace" && t.start > 0) {
        edit(t, graphemeBefore(t.text, t.start), t.start, "", "deleteContentBackward");
      } else if (key === "Delete" && t.start < t.text.length) {
        edit(t, t.start, graphemeAfter(t.text, t.start), "", "deleteContentForward");
      }
      return true;
    }
    if (key === "ArrowLeft" || key === "ArrowRight") {
      if (chord || shift || !isTextControl(target)) return false;
      var c = editTarget(target);
      if (!c.hasSelection) return false;
      var to;
      if (c.start !== c.end) to = key === "ArrowLeft" ? c.start : c.end;
      else to = key === "ArrowLeft" ? graphemeBefore(c.text, c.start) : graphemeAfter(c.text, c.start);
      try { target.setSelectionRange(to, to); } catch (e) {}
      return true;
    }
    if (graphemes(key).length === 1) {
      if (chord) return true;
      var et = editTarget(target);
      if (!et) return key !== " ";
      edit(et, et.start, et.end, key, "insertText");
      return true;
    }
    return false;
  }
  function keyEvent(target, type, key, m) {
    var ev;
    try {
      ev = new KeyboardEvent(type, {key: key, bubbles: true, cancelable: true, ctrlKey: m.ctrl, metaKey: m.meta,
        shiftKey: m.shift, altKey: m.alt});
    } catch (e) {
      ev = new Event(type, {bubbles: true, cancelable: true});
    }
    return target.dispatchEvent(ev);
  }
  function press(key, modifiers) {
    var list = modifiers === null || modifiers === undefined ? [] : Array.isArray(modifiers) ? modifiers : [modifiers];
    var m = {
      ctrl: list.indexOf("ctrl") >= 0, meta: list.indexOf("meta") >= 0,
      shift: list.indexOf("shift") >= 0, alt: list.indexOf("alt") >= 0
    };
    key = String(key);
    var target = D.activeElement || D.body || D.documentElement;
    var down = keyEvent(target, "keydown", key, m);
    var pressed = keyEvent(target, "keypress", key, m);
    var handled = !down || !pressed;
    var performed = handled || keyDefault(key, target, m.ctrl || m.meta || m.alt, m.shift);
    keyEvent(target, "keyup", key, m);
    if (!performed) return {error: "unsupported key: " + key};
    return {ok: true};
  }

  // ---- recording ------------------------------------------------------------------------
  function addTo(buf, entry) {
    listPush(buf, entry);
    if (buf.length > CAP) buf.splice(0, buf.length - CAP);
  }
  function firstLine(t) { return collapse(String(t).split("\n")[0]); }
  // Every field of a record is cut: the page makes records as it can log.
  var URL_MAX = 8192;
  function field(v, n) { return cutUnits(toText(v), n); }
  function recordConsole(level, text, source, line) {
    text = String(text);
    if (text.length > TEXT_MAX) text = textSlice(text, 0, TEXT_MAX) + "\u2026";
    addTo(consoleBuf, {seq: ++consoleSeq, level: level, text: text, source: field(source || "", URL_MAX), line: line || 0});
  }
  function urlForm(u) {
    var s = field(u, URL_MAX);
    if (/^data:/i.test(s)) return textSlice(s, 0, 37);
    try {
      var x = new URL(s, D.baseURI);
      return field(x.host + x.pathname, URL_MAX);
    } catch (e) {
      return s.split("?")[0];
    }
  }
  function newRequest(method, url, kind) {
    var seq = ++networkSeq;
    var e = {seq: seq, rev: seq, method: field(method, 32).toUpperCase(), url: urlForm(url), status: null, kind: kind,
      ms: 0, bytes: 0, pending: true, started: Date.now()};
    addTo(networkBuf, e);
    return e;
  }
  function settle(e, status, bytes) {
    if (!e || !e.pending) return;
    e.pending = false;
    e.status = status;
    e.ms = Date.now() - e.started;
    e.bytes = bytes || 0;
    e.rev = ++networkSeq;
  }
  // The page's console lines and requests, as the recorder in the page's own
  // world hands them over (the page can make such records as it can log). A
  // record longer than any the recorder makes (its texts escaped) is not
  // read; a text is taken no longer than the recorder cuts it.
  var RECORD = "vantoryRecord_" + __VANTORY_NONCE__;
  var RECORD_MAX = 131072;
  var RECORD_TEXT = 4001;
  var LEVELS = {__proto__: null, log: true, info: true, warn: true, error: true};
  var requests = new Map();
  function num(v) { return typeof v === "number" && v === v ? v : 0; }
  W.addEventListener(RECORD, function (ev) {
    try {
      var d = ev.detail;
      if (typeof d !== "string" || d.length > RECORD_MAX) return;
      var r = JSON.parse(d);
      if (!r || typeof r !== "object") return;
      if (r.t === "c" && LEVELS[r.level] === true) {
        var text = field(r.text, RECORD_TEXT);
        if (r.shape === "first") text = firstLine(text);
        else if (r.shape === "collapse") text = collapse(text) || "script error";
        recordConsole(r.level, text, typeof r.source === "string" ? r.source : "", num(r.line));
      } else if (r.t === "q" && typeof r.id === "number") {
        // a recorder's requests that never settle leave no more than the ring
        if (requests.size >= CAP) requests.delete(requests.keys().next().value);
        requests.set(r.id, newRequest(r.method, r.url, r.kind === "xhr" ? "xhr" : "fetch"));
      } else if (r.t === "s") {
        var e = requests.get(r.id);
        requests.delete(r.id);
        settle(e, num(r.status), num(r.bytes));
      }
    } catch (x) {}
  }, true);

  try {
    if (typeof PerformanceObserver === "function") {
      new PerformanceObserver(function (list) {
        listEach(list.getEntries(), function (t) {
          try {
            var it = t.initiatorType;
            if (it === "fetch" || it === "xmlhttprequest") return;
            if (String(t.name).indexOf(MARKER_HOST) >= 0) return;
            var seq = ++networkSeq;
            addTo(networkBuf, {seq: seq, rev: seq, method: "GET", url: urlForm(t.name), kind: it || "resource",
              status: typeof t.responseStatus === "number" && t.responseStatus > 0 ? t.responseStatus : null,
              ms: Math.round(t.duration || 0), bytes: Math.round(t.transferSize || t.encodedBodySize || 0),
              pending: false, started: Date.now()});
          } catch (x) {}
        });
      }).observe({type: "resource", buffered: true});
    }
  } catch (e) {}

  // the document's own leaving, not an event the page dispatches
  W.addEventListener("pagehide", function (e) {
    if (!e.isTrusted) return;
    stale = true;
    consoleBuf.length = 0;
    networkBuf.length = 0;
  });

//@vantory-part page_agent_patterns.js

  // ---- logs -----------------------------------------------------------------------------
  function statusClass(s) {
    if (s === null || s === undefined) return "unknown";
    if (s === 0) return "failed";
    if (s >= 200 && s <= 299) return "2xx";
    if (s >= 300 && s <= 399) return "3xx";
    if (s >= 400 && s <= 499) return "4xx";
    return "5xx";
  }
  function consoleLog(level, pattern, sinceSeq) {
    var m = matcherFor(pattern);
    if (m.error) return {error: m.error};
    var since = Number(sinceSeq) || 0;
    var lines = [];
    for (var i = 0; i < consoleBuf.length; i++) {
      var e = consoleBuf[i];
      if (since !== 0 && e.seq <= since) continue;
      if (level !== null && level !== undefined && e.level !== level) continue;
      if (m.test) {
        var hit = m.test(e.text);
        if (hit === null) return {error: EXPENSIVE};
        if (!hit) continue;
      }
      listPush(lines, "[" + e.level + "] " + e.text + " (" + (e.source || "page") + ":" + (e.line || 0) + ")");
    }
    return {lines: lines, nextSeq: consoleSeq, gen: docGen};
  }
  function networkLog(status, hostPattern, sinceSeq) {
    var m = matcherFor(hostPattern);
    if (m.error) return {error: m.error};
    var now = Date.now();
    var since = Number(sinceSeq) || 0;
    var lines = [];
    for (var i = 0; i < networkBuf.length; i++) {
      var e = networkBuf[i];
      if (since !== 0 && e.rev <= since) continue;
      var overdue = e.pending && now - e.started > PENDING_MS;
      if (e.pending && !overdue) continue;
      var cls = e.pending ? "pending" : statusClass(e.status);
      if (status !== null && status !== undefined && cls !== status && !(status === "failed" && overdue)) continue;
      if (m.test) {
        var hit = m.test(e.url);
        if (hit === null) return {error: EXPENSIVE};
        if (!hit) continue;
      }
      var st = e.pending ? null : e.status;
      listPush(lines, e.pending ? e.method + " " + e.url + " pending"
        : e.method + " " + e.url + " " + (st === null ? "unknown" : st) + " " + e.kind + " " + e.ms + "ms " + e.bytes + "B");
    }
    return {lines: lines, nextSeq: networkSeq, gen: docGen};
  }

  // ---- answers --------------------------------------------------------------------------
  // s cut to at most n code units, never between the two halves of a pair.
  function cutUnits(s, n) {
    if (s.length <= n) return s;
    var c = codeAt(s, n - 1);
    return textSlice(s, 0, c >= 0xD800 && c < 0xDC00 ? n - 1 : n);
  }
  // Every answer leaves the page through here: its texts together are cut to
  // ANSWER_MAX code units (each item of a list counting one more), what is
  // past that is left out, and `truncated` is set when anything was, so no
  // page pushes a long text through the application's main thread. The copy
  // it makes has no prototypes, objects and lists alike: storing into it
  // runs no setter of the page's, and the application's JSON text of it
  // finds no toJSON of the page's, so what crosses is what was cut.
  function bounded(answer) {
    var left = ANSWER_MAX, room = KEYS_ROOM, cut = false;
    function take(v) {
      if (typeof v === "string") {
        if (v.length > left) {
          cut = true;
          v = cutUnits(v, left);
        }
        left -= v.length;
        return v;
      }
      if (room <= 0) {
        cut = true;
        return null;
      }
      room--;
      if (isArray(v)) {
        var list = protoOwn([], null);
        for (var i = 0; i < v.length; i++) {
          if (left <= 0) {
            cut = true;
            break;
          }
          left--;
          list[i] = take(v[i]);
        }
        return list;
      }
      if (v !== null && typeof v === "object") {
        var o = createOwn(null);
        var keys = keysOf(v);
        for (var j = 0; j < keys.length; j++) {
          var k = toText(keys[j]);
          if (k.length >= room) {
            cut = true;
            break;
          }
          room -= k.length;
          o[k] = take(v[k]);
        }
        return o;
      }
      return v;
    }
    var out = take(answer);
    if (cut && out !== null && typeof out === "object" && !isArray(out)) out.truncated = true;
    return out;
  }

  // A script in the page's global scope: a string value as it is, another as
  // its JSON text, undefined and null as the empty text.
  function evaluate(expression) {
    try {
      var v = globalEval(String(expression));
      var s = typeof v === "string" ? v : toJson(v);
      return {value: s === null || s === undefined ? "" : toText(s)};
    } catch (e) {
      return {error: toText((e && e.message) || e)};
    }
  }

  var methods = {
    read: read,
    find: find,
    click: click,
    type: type,
    press: press,
    scroll: scroll,
    fill: fill,
    title: function () { return {title: D.title}; },
    text_present: function (text) {
      var body = (D.body && D.body.textContent) || "";
      return {present: body.indexOf(text === null || text === undefined ? "" : String(text)) >= 0};
    },
    selector_present: function (selector) {
      try {
        return {present: !!D.querySelector(selector)};
      } catch (e) {
        return {present: false};
      }
    },
    console: consoleLog,
    network: networkLog,
    evaluate: evaluate
  };
  // neither listed among the window's properties nor replaceable by the page
  var api = {};
  listEach(keysOf(methods), function (k) {
    var method = methods[k];
    api[k] = function () { return bounded(applyOf(method, null, arguments)); };
  });
  try {
    Object.defineProperty(W, NAME, {value: Object.freeze(api), enumerable: false, writable: false, configurable: false});
  } catch (e) {}
})();
//@vantory-page-world
  // ---- the page's own world ---------------------------------------------------------
  // Its console and requests are only seen here: this part wraps them and
  // hands each record to the agent as an event, and it evaluates the tools'
  // scripts (the window's own eval, taken now) under a name of its own.
  // What it hands over the application cuts again (vantoryJson).
  var W = window;
  var RECORD = "vantoryRecord_" + __VANTORY_NONCE__;
  var EVAL_NAME = "vantoryPageEval_" + __VANTORY_NONCE__;
  var TEXT_CUT = 4001;
  var URL_CUT = 8192;
  var applyOf = Reflect.apply;
  var toText = String;
  var toJson = JSON.stringify;
  var sliceOwn = String.prototype.slice;
  var dispatchOwn = EventTarget.prototype.dispatchEvent;
  var CustomOwn = CustomEvent;
  var defineOwn = Object.defineProperty;
  var freezeOwn = Object.freeze;
  var keysOwn = Object.keys;
  var globalEval = W.eval;
  function cut(s, n) {
    s = toText(s);
    return s.length > n ? applyOf(sliceOwn, s, [0, n]) : s;
  }
  function hand(r) {
    try { applyOf(dispatchOwn, W, [new CustomOwn(RECORD, {detail: toJson(r)})]); } catch (e) {}
  }
  function recordConsole(level, text, source, line, shape) {
    hand({t: "c", level: level, text: cut(text, TEXT_CUT), source: cut(source || "", URL_CUT), line: line || 0,
      shape: shape || ""});
  }
  var ids = 0;
  function newRequest(method, url, kind) {
    var e = {id: ++ids, pending: true};
    hand({t: "q", id: e.id, method: cut(method, 32), url: cut(url, URL_CUT), kind: kind});
    return e;
  }
  function settle(e, status, bytes) {
    if (!e || !e.pending) return;
    e.pending = false;
    hand({t: "s", id: e.id, status: status, bytes: bytes || 0});
  }
  var ownFetch = null;
  try { if (typeof W.fetch === "function") ownFetch = W.fetch.bind(W); } catch (e) {}
  var con = null;
  try { con = W.console; } catch (e) {}
  var saved = {};
  ["log", "info", "warn", "error"].forEach(function (k) {
    try {
      saved[k] = con && typeof con[k] === "function" ? con[k] : con && con.log;
    } catch (e) {}
  });
  function argText(a) {
    if (typeof a === "string") return a;
    try {
      var j = toJson(a);
      return j === undefined ? toText(a) : j;
    } catch (e) {
      return toText(a);
    }
  }
  ["log", "info", "warn", "error"].forEach(function (k) {
    var own = saved[k];
    if (!con || typeof own !== "function") return;
    try {
      con[k] = function () {
        try {
          var text = "";
          for (var i = 0; i < arguments.length && text.length <= TEXT_CUT; i++) text += (i ? " " : "") + argText(arguments[i]);
          recordConsole(k, text, "", 0);
        } catch (e) {}
        return applyOf(own, this, arguments);
      };
    } catch (e) {}
  });
  try {
    W.addEventListener("error", function (e) {
      try {
        var err = e.error;
        if (err && err.stack) recordConsole("error", err.stack, e.filename || "", e.lineno || 0, "first");
        else recordConsole("error", e.message, e.filename || "", e.lineno || 0, "collapse");
      } catch (x) {}
    });
    W.addEventListener("unhandledrejection", function (e) {
      try {
        var r = e.reason;
        recordConsole("error", r && (r.stack || r.message) ? r.stack || r.message : toText(r), "", 0, "first");
      } catch (x) {}
    });
  } catch (e) {}
  if (ownFetch) {
    try {
      W.fetch = function (input, init) {
        var e = null;
        try {
          var url = typeof input === "string" ? input : (input && input.url) || "";
          var method = (init && init.method) || (input && typeof input === "object" && input.method) || "GET";
          e = newRequest(method, url, "fetch");
        } catch (x) {}
        var p;
        try {
          p = ownFetch(input, init);
        } catch (err) {
          settle(e, 0, 0);
          throw err;
        }
        return p.then(function (r) {
          try { settle(e, r.status, parseInt(r.headers.get("content-length"), 10) || 0); } catch (x) {}
          return r;
        }, function (err) {
          settle(e, 0, 0);
          throw err;
        });
      };
    } catch (e) {}
  }
  try {
    var XP = W.XMLHttpRequest && W.XMLHttpRequest.prototype;
    if (XP) {
      var xOpen = XP.open, xSend = XP.send, xAbort = XP.abort;
      var current = new WeakMap();
      var settleFrom = function (x) {
        var e = current.get(x);
        if (!e) return;
        current.delete(x);
        var status = 0, bytes = 0;
        try { status = x.status || 0; } catch (er) {}
        try { bytes = String(x.responseText || "").length; } catch (er) {}
        settle(e, status, bytes);
      };
      XP.open = function () {
        try {
          this.vantoryTrapMethod = arguments[0];
          this.vantoryTrapUrl = arguments[1];
          if (this.readyState === 4) settleFrom(this);
        } catch (er) {}
        var out = xOpen.apply(this, arguments);
        try {
          var left = current.get(this);
          if (left) {
            current.delete(this);
            settle(left, 0, 0);
          }
        } catch (er) {}
        return out;
      };
      XP.abort = function () {
        try { if (this.readyState === 4) settleFrom(this); } catch (er) {}
        return xAbort.apply(this, arguments);
      };
      XP.send = function () {
        var x = this, e = null, prev, listener = null;
        try {
          e = newRequest(x.vantoryTrapMethod || "GET", x.vantoryTrapUrl || "", "xhr");
          prev = current.get(x);
          current.set(x, e);
          listener = function () {
            if (current.get(x) !== e) {
              x.removeEventListener("loadend", listener);
              return;
            }
            if (x.readyState !== 4) return;  // an earlier request's, reopened from its own handler
            x.removeEventListener("loadend", listener);
            settleFrom(x);
          };
          x.addEventListener("loadend", listener);
        } catch (er) {}
        try {
          return xSend.apply(this, arguments);
        } catch (err) {
          try {
            if (listener) x.removeEventListener("loadend", listener);
            if (prev) current.set(x, prev); else current.delete(x);
            settle(e, 0, 0);
          } catch (er) {}
          throw err;
        }
      };
    }
  } catch (e) {}

  // A script in the page's global scope: a string value as it is, another as
  // its JSON text (cut: vantoryJson; the empty text where JSON gives none),
  // undefined and null as the empty text, an exception as the start of its
  // text (vantoryThrown).
  function evaluate(expression) {
    try {
      var v = globalEval(toText(expression));
      if (v === undefined || v === null) return {__proto__: null, value: ""};
      if (typeof v === "string") return {__proto__: null, value: v};
      return {__proto__: null, value: vantoryJson(v, __VANTORY_ANSWER_BUDGET__ + 64, true, keysOwn).text};
    } catch (e) {
      return {__proto__: null, error: vantoryThrown(e)};
    }
  }
  try {
    defineOwn(W, EVAL_NAME, {value: freezeOwn({evaluate: evaluate}), enumerable: false, writable: false, configurable: false});
  } catch (e) {}
