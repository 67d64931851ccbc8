// An assistant's text as Markdown, in render.js's plain trees ({tag, attrs,
// children}; a child is a tree or a string), built from markdown-it's tokens.
// markdown-it only parses here: its renderer, which writes an HTML string, is
// never used, and raw HTML in a reply is read as text (`html: false`). A link
// is kept only for an address the shell's opener takes (http, https,
// mailto); an image is shown as its Markdown, since the page loads nothing
// from outside. Nothing here touches the DOM.

// The tags a token may open as they are; any other block opens a div.
const tags = new Set([
  'p', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'ul', 'ol', 'li', 'blockquote',
  'table', 'thead', 'tbody', 'tr', 'th', 'td', 'em', 'strong', 's',
]);

// The address a link may take the user to, or null. The shell opens it
// outside the page: only what its opener allows, with what follows the
// scheme (a bare "http:" is no address).
export function linkTarget(href) {
  if (typeof href !== 'string') return null;
  if (/^https?:\/\/[^/\s]/i.test(href)) return href;
  if (/^mailto:\S/i.test(href)) return href;
  return null;
}

// The markdown-it instance the page parses with: `markdownit` is the
// library's default export (the page's bundled browser build, or the same
// file under Node).
export function markdownParser(markdownit) {
  return markdownit('default', { html: false, linkify: false, typographer: false });
}

function node(tag, attrs = {}) {
  return { tag, attrs, children: [] };
}

// Appends text to `children`, joined with a string before it.
function addText(children, text) {
  if (text === '') return;
  const last = children.length - 1;
  if (last >= 0 && typeof children[last] === 'string') children[last] += text;
  else children.push(text);
}

function addChild(children, child) {
  if (typeof child === 'string') addText(children, child);
  else children.push(child);
}

const alignClass = { 'text-align:left': 'align-left', 'text-align:right': 'align-right', 'text-align:center': 'align-center' };

function openAttrs(token) {
  const attrs = {};
  if (token.tag === 'ol') {
    const start = token.attrGet('start');
    if (start !== null && /^\d{1,9}$/.test(start)) attrs.start = start;
  }
  if (token.tag === 'th' || token.tag === 'td') {
    const cls = alignClass[token.attrGet('style')];
    if (cls) attrs.class = cls;
  }
  return attrs;
}

// The code's language, from a fence's info string: its first word, and
// only letters, digits and "+#.-_" of it.
function languageOf(info) {
  const word = String(info || '').trim().split(/\s+/)[0] || '';
  return /^[\w+#.-]{1,40}$/.test(word) ? word : '';
}

function codeBlock(content, info) {
  const lang = languageOf(info);
  const code = node('code', lang ? { class: `language-${lang}` } : {});
  // The fence's own line end is not part of the code.
  addText(code.children, content.endsWith('\n') ? content.slice(0, -1) : content);
  const pre = node('pre', lang ? { 'data-lang': lang } : {});
  pre.children.push(code);
  return pre;
}

// An image's Markdown as written, so that nothing is fetched for it.
function imageText(token) {
  const src = token.attrGet('src') || '';
  const title = token.attrGet('title');
  return `![${token.content}](${src}${title ? ` "${title}"` : ''})`;
}

// The inline tokens of one block into `into` (a children list).
function inline(tokens, into) {
  // frames of the elements open: {el, children, refused}
  const stack = [{ children: into }];
  const top = () => stack[stack.length - 1];
  for (const token of tokens) {
    const here = top().children;
    switch (token.type) {
      case 'text':
      case 'text_special':
      case 'html_inline':
        addText(here, token.content);
        break;
      case 'softbreak':
        addText(here, '\n');
        break;
      case 'hardbreak':
        here.push(node('br'));
        break;
      case 'code_inline': {
        const code = node('code');
        addText(code.children, token.content);
        here.push(code);
        break;
      }
      case 'image':
        addText(here, imageText(token));
        break;
      case 'link_open': {
        const href = token.attrGet('href') || '';
        const target = linkTarget(href);
        if (target) {
          const attrs = { href: target };
          const title = token.attrGet('title');
          if (title) attrs.title = title;
          const a = node('a', attrs);
          here.push(a);
          stack.push({ children: a.children });
        } else {
          // A link the opener would refuse is its text, and its address
          // beside it when that says something more.
          stack.push({ children: [], refused: href });
        }
        break;
      }
      case 'link_close': {
        if (stack.length === 1) break;
        const frame = stack.pop();
        if (frame.refused !== undefined) {
          const outer = top().children;
          for (const child of frame.children) addChild(outer, child);
          const label = frame.children.map((c) => (typeof c === 'string' ? c : '')).join('');
          if (frame.refused !== '' && frame.refused !== label) addText(outer, ` (${frame.refused})`);
        }
        break;
      }
      default:
        if (token.nesting === 1 && tags.has(token.tag)) {
          const el = node(token.tag);
          here.push(el);
          stack.push({ children: el.children });
        } else if (token.nesting === -1 && tags.has(token.tag)) {
          if (stack.length > 1) stack.pop();
        } else if (typeof token.content === 'string') {
          addText(here, token.content);
        }
    }
  }
}

// The trees of `text` as Markdown: the children of the element showing it.
export function markdownTrees(md, text) {
  const tokens = md.parse(String(text), {});
  const root = [];
  const stack = [root];
  for (const token of tokens) {
    const here = stack[stack.length - 1];
    if (token.type === 'inline') {
      inline(token.children || [], here);
    } else if (token.type === 'fence' || token.type === 'code_block') {
      here.push(codeBlock(token.content, token.type === 'fence' ? token.info : ''));
    } else if (token.type === 'hr') {
      here.push(node('hr'));
    } else if (token.nesting === 1) {
      // A tight list's paragraphs are hidden: their text sits in the item.
      if (token.hidden) {
        stack.push(here);
        continue;
      }
      const el = node(tags.has(token.tag) ? token.tag : 'div', openAttrs(token));
      here.push(el);
      stack.push(el.children);
    } else if (token.nesting === -1) {
      if (stack.length > 1) stack.pop();
    } else if (typeof token.content === 'string' && token.content !== '') {
      // a block markdown-it knows and this page does not: its text
      const p = node('p');
      addText(p.children, token.content);
      here.push(p);
    }
  }
  return root;
}

// Where a reply still streaming in may be cut, so that what came before is
// parsed once and only the rest again as deltas come: the start of a line
// after a blank line, outside a fenced code block, that goes on no block
// above it (no indent, no list item, quote or table row, which may belong to
// the list, quote, indented code or table before the blank). Only whole lines
// are looked at. A reply once complete is parsed whole, so what the cut may
// show otherwise while it streams (a reference link defined further on) is
// right in its end.
const fenceOpen = /^ {0,3}(`{3,}|~{3,})/;
const continuesAbove = /^(?:[ \t]|[-*+][ \t]|\d{1,9}[.)][ \t]|>|\|)/;

// The scan of a streaming text from `state.scanned` (a line's start) to its
// last whole line: answers the last place it may be cut at, or `state.cut`.
function lastCut(text, state) {
  let at = state.scanned;
  for (;;) {
    const end = text.indexOf('\n', at);
    if (end < 0) break;
    const line = text.slice(at, end);
    const blank = line.trim() === '';
    if (state.fence) {
      const close = fenceOpen.exec(line);
      if (close && close[1][0] === state.fence[0] && close[1].length >= state.fence.length &&
          line.trim() === close[1].trim()) {
        state.fence = null;
      }
    } else if (!blank) {
      if (state.afterBlank && !continuesAbove.test(line)) state.cut = at;
      const open = fenceOpen.exec(line);
      if (open && !(open[1][0] === '`' && line.slice(line.indexOf(open[1]) + open[1].length).includes('`'))) {
        state.fence = open[1];
      }
    }
    state.afterBlank = blank && !state.fence;
    at = end + 1;
  }
  state.scanned = at;
  return state.cut;
}

// What the page shows of assistant text blocks: each block's trees, parsed
// again only when its text changed. A reply streaming in (`live`) is parsed
// a part at a time: the parts before its last cut once each, the rest again
// at each draw of its row, whatever the number of deltas since.
export function markdownView(markdownit) {
  const md = markdownParser(markdownit);
  const parsed = new WeakMap();  // text block -> {text, trees}
  const streamed = new WeakMap();  // live text block -> {text, cut, scanned, fence, afterBlank, parts, tail}
  const whole = (block) => {
    const text = block.text;
    const kept = parsed.get(block);
    if (kept && kept.text === text) return kept.trees;
    const trees = markdownTrees(md, text);
    parsed.set(block, { text, trees });
    return trees;
  };
  return (block, live = false) => {
    if (!live) return whole(block);
    const text = String(block.text);
    let state = streamed.get(block);
    // a text that is not the one before it with more at its end starts again
    if (!state || !text.startsWith(state.text)) {
      state = { text: '', cut: 0, scanned: 0, fence: null, afterBlank: false, parts: [], tail: null };
      streamed.set(block, state);
    }
    if (state.text === text && state.tail) return state.tail.trees;
    const before = state.cut;
    const cut = lastCut(text, state);
    if (cut > before) state.parts.push(...markdownTrees(md, text.slice(before, cut)));
    const rest = text.slice(cut);
    state.text = text;
    state.tail = { trees: rest === '' ? state.parts.slice() : state.parts.concat(markdownTrees(md, rest)) };
    return state.tail.trees;
  };
}

// ---- paths a reply names ---------------------------------------------------------

// A word is cut at white space and at the marks that surround a path in prose.
const wordPattern = /[^\s`'"<>()[\]{}|*,;]+/g;
const leadingMarks = /^[([{'"]+/;
const trailingMarks = /[.,:;!?)\]}'"]+$/;
const lineSuffix = /:\d+(?::\d+)?$/;
const maxPathLength = 1024;

// The path a word names, or null: "~/…", "/…", "./…", "../…", a relative
// path with a "/", or a file name with an extension ("out.html"); never an
// address (a scheme and "://"), an option ("-x") or a bare number ("1.5"). A line
// number after it ("src/a.js:12") is not part of it.
export function pathOfWord(word) {
  if (typeof word !== 'string') return null;
  let p = word.replace(leadingMarks, '').replace(trailingMarks, '').replace(lineSuffix, '');
  if (p === '' || p.length > maxPathLength || p.includes('://') || p.startsWith('-') || p.includes('\0')) return null;
  if (!/[A-Za-z0-9]/.test(p)) return null;
  if (p.includes('/')) return p === '~' ? null : p;
  if (/^[\w@+\-.]*[A-Za-z0-9_-]\.[A-Za-z][A-Za-z0-9]{0,7}$/.test(p)) return p;
  return null;
}

// The words of `text` that may name paths, each once, in order of appearance.
export function pathCandidates(text) {
  const found = [];
  const seen = new Set();
  for (const match of String(text ?? '').matchAll(wordPattern)) {
    const p = pathOfWord(match[0]);
    if (p && !seen.has(p)) {
      seen.add(p);
      found.push(p);
    }
  }
  return found;
}

// What a named file offers besides Reveal: an HTML page opens, a video plays.
export function pathKind(path) {
  const ext = /\.([A-Za-z0-9]+)$/.exec(path)?.[1]?.toLowerCase() ?? '';
  if (ext === 'html' || ext === 'htm') return 'html';
  if (['mp4', 'm4v', 'webm', 'mov', 'ogv'].includes(ext)) return 'video';
  return 'file';
}

// A path shown as a link: its text, then the buttons of what it offers.
function pathNode(path, label) {
  const action = (name, text) => ({
    tag: 'button', attrs: { type: 'button', class: 'path-action', 'data-action': name, 'data-path': path }, children: [text],
  });
  const kind = pathKind(path);
  const children = [label, action('path-reveal', 'Reveal')];
  if (kind === 'html') children.push(action('path-open', 'Open'), action('path-browse', "Open in the agent's browser"));
  if (kind === 'video') children.push(action('path-play', 'Play'));
  return { tag: 'span', attrs: { class: 'path-link', 'data-path': path }, children };
}

// `text` with each word that names an existing path (`exists(path)` true)
// made a path node; the rest stays text.
function linkText(text, exists) {
  const out = [];
  let at = 0;
  for (const match of text.matchAll(wordPattern)) {
    const word = match[0];
    const p = pathOfWord(word);
    if (!p || !exists(p)) continue;
    const start = match.index + word.indexOf(p);
    if (start > at) out.push(text.slice(at, start));
    out.push(pathNode(p, p));
    at = start + p.length;
  }
  if (at === 0) return [text];
  if (at < text.length) out.push(text.slice(at));
  return out;
}

// The trees with the existing paths they name as links (markdownTrees'
// shape): in text and in inline code whose whole text is a path; never
// inside a link or a code block. Trees without such a path come back as
// they were. `memo`, when given, keeps what each top-level tree became, for
// the same `exists` (a streaming reply's settled parts are the same trees
// at every draw).
export function linkPaths(trees, exists, memo = null) {
  const walk = (children) => {
    let changed = false;
    const out = [];
    for (const child of children) {
      if (typeof child === 'string') {
        const parts = linkText(child, exists);
        if (parts.length !== 1 || parts[0] !== child) changed = true;
        out.push(...parts);
      } else if (child.tag === 'code' && child.children.length === 1 && typeof child.children[0] === 'string') {
        const p = pathOfWord(child.children[0].trim());
        if (p && p === child.children[0].trim() && exists(p)) {
          out.push(pathNode(p, child));
          changed = true;
        } else {
          out.push(child);
        }
      } else if (child.tag === 'a' || child.tag === 'pre') {
        out.push(child);
      } else {
        const inner = walk(child.children);
        if (inner !== child.children) changed = true;
        out.push(inner === child.children ? child : { ...child, children: inner });
      }
    }
    return changed ? out : children;
  };
  if (!memo) return walk(trees);
  let changed = false;
  const out = [];
  for (const tree of trees) {
    let linked = typeof tree === 'string' ? undefined : memo.get(tree);
    if (linked === undefined) {
      linked = walk([tree]);
      if (typeof tree !== 'string') memo.set(tree, linked);
    }
    if (linked.length !== 1 || linked[0] !== tree) changed = true;
    out.push(...linked);
  }
  return changed ? out : trees;
}
