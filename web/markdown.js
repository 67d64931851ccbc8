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

// What the page shows of assistant text blocks: each block's trees, parsed
// again only when its text changed. A reply streaming in is parsed once a
// draw of its row, whatever the number of deltas since.
export function markdownView(markdownit) {
  const md = markdownParser(markdownit);
  const parsed = new WeakMap();  // text block -> {text, trees}
  return (block) => {
    const text = block.text;
    const kept = parsed.get(block);
    if (kept && kept.text === text) return kept.trees;
    const trees = markdownTrees(md, text);
    parsed.set(block, { text, trees });
    return trees;
  };
}
