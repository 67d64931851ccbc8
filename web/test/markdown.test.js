// markdown-it's tokens as the page's plain trees, parsed by the same bundled
// browser build the page loads.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import markdownit from '../node_modules/markdown-it/dist/browser/markdown-it.esm.min.mjs';
import { applyFrame, createConversation } from '../conversation.js';
import { linkTarget, markdownParser, markdownTrees, markdownView } from '../markdown.js';
import { findAll, renderEntry, textOf } from '../render.js';

const md = markdownParser(markdownit);

// A tree in one line: text as it is, an element as tag{attr=value,…}[children].
function compact(node) {
  if (typeof node === 'string') return node;
  const attrs = Object.entries(node.attrs).map(([k, v]) => `${k}=${v}`).join(',');
  return `${node.tag}${attrs ? `{${attrs}}` : ''}[${node.children.map(compact).join('')}]`;
}
const shown = (text) => markdownTrees(md, text).map(compact).join('');

describe('Markdown as plain trees', () => {
  const cases = [
    ['a paragraph', 'Hello there.', 'p[Hello there.]'],
    ['paragraphs, a soft break kept as a line end', 'one\ntwo\n\nthree', 'p[one\ntwo]p[three]'],
    ['a hard break', 'one  \ntwo', 'p[onebr[]two]'],
    ['headings of each level', '# One\n\n### Three *em*\n\n###### Six', 'h1[One]h3[Three em[em]]h6[Six]'],
    ['a setext heading', 'Title\n=====', 'h1[Title]'],
    ['a tight list', '- a\n- b', 'ul[li[a]li[b]]'],
    ['a loose list keeps its paragraphs', '- a\n\n- b', 'ul[li[p[a]]li[p[b]]]'],
    ['a nested list', '1. one\n   - inner\n   - more\n2. two', 'ol[li[oneul[li[inner]li[more]]]li[two]]'],
    ['an ordered list from 3', '3. c\n4. d', 'ol{start=3}[li[c]li[d]]'],
    ['emphasis, strong, struck', '*em*, **strong**, ~~gone~~', 'p[em[em], strong[strong], s[gone]]'],
    ['inline code keeps its characters', 'run `ls <dir> *x*`', 'p[run code[ls <dir> *x*]]'],
    ['a fenced block with its language', '```js\nconst a = 1 < 2;\nnext();\n```',
      'pre{data-lang=js}[code{class=language-js}[const a = 1 < 2;\nnext();]]'],
    ['a fence whose info is no language', '```{bad} x\ny\n```', 'pre[code[y]]'],
    ['an indented code block', '    x = 1', 'pre[code[x = 1]]'],
    ['an unfinished fence while streaming', 'Here:\n\n```py\nprint(1',
      'p[Here:]pre{data-lang=py}[code{class=language-py}[print(1]]'],
    ['a fence just opened while streaming', 'Here:\n\n```', 'p[Here:]pre[code[]]'],
    ['a quote and a rule', '> said\n\n---', 'blockquote[p[said]]hr[]'],
    ['an https link with its title', '[docs](https://example.test/a?b=1 "The docs")',
      'p[a{href=https://example.test/a?b=1,title=The docs}[docs]]'],
    ['an http link and an autolink', '[x](http://h.test) <https://q.test>',
      'p[a{href=http://h.test}[x] a{href=https://q.test}[https://q.test]]'],
    ['a mailto link', '[mail](mailto:me@h.test)', 'p[a{href=mailto:me@h.test}[mail]]'],
    ['a link of another scheme is its text and address', '[f](ftp://h.test/f) and [**b**](file:///etc/passwd)',
      'p[f (ftp://h.test/f) and [strong[b]](file:///etc/passwd)]'],
    ['a script link is not a link', '[j](javascript:alert(1))', 'p[[j](javascript:alert(1))]'],
    ['a relative link is its text and address', '[notes](notes.md) [p](//h.test/x)', 'p[notes (notes.md) p (//h.test/x)]'],
    ['an autolink of another scheme is its text once', '<ftp://h.test>', 'p[ftp://h.test]'],
    ['an image is its Markdown, fetched from nowhere', 'see ![a cat](https://h.test/cat.png "Cat")',
      'p[see ![a cat](https://h.test/cat.png "Cat")]'],
    ['raw HTML inline stays text', 'x <img src=x onerror=alert(1)> y', 'p[x <img src=x onerror=alert(1)> y]'],
    ['raw HTML as a block stays text', '<div>\n<script>alert(1)</script>\n</div>',
      'p[<div>\n<script>alert(1)</script>\n</div>]'],
    ['entities are their characters', 'a &amp; b &lt;i&gt;', 'p[a & b <i>]'],
    ['a table with its alignments', '| a | b |\n|:-|-:|\n| 1 | 2 |',
      'table[thead[tr[th{class=align-left}[a]th{class=align-right}[b]]]tbody[tr[td{class=align-left}[1]td{class=align-right}[2]]]]'],
  ];
  for (const [name, text, want] of cases) {
    test(name, () => assert.equal(shown(text), want));
  }

  test('hostile text builds only known elements with known attributes, links only to what the opener takes', () => {
    const tags = new Set(['p', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'ul', 'ol', 'li', 'blockquote', 'table', 'thead',
      'tbody', 'tr', 'th', 'td', 'em', 'strong', 's', 'a', 'code', 'pre', 'br', 'hr']);
    const attrs = new Set(['href', 'title', 'class', 'start', 'data-lang']);
    const texts = [
      '<a href="javascript:alert(1)">x</a>', '<svg onload=alert(1)>', '[x](JaVaScRiPt:alert(1))',
      '[x](data:text/html,<b>)', '[x](vbscript:x)', '[x](http:no-slashes)', '[x]( https://h.test )',
      '[x][r]\n\n[r]: javascript:alert(1)', '![x](javascript:alert(1))', '```<script>\nx\n```',
      '| <b> | x |\n|-|-|\n| <i> | y |', '<!-- c -->', '<style>*{}</style>', '***[**x**](https://h.test)***',
      '> - [a](mailto:) `b`', '[x](https://h.test" onclick="alert(1))', '1. <iframe src=x>',
    ];
    for (const text of texts) {
      for (const el of findAll({ tag: 'root', attrs: {}, children: markdownTrees(md, text) }, (n) => n.tag !== 'root')) {
        assert.ok(tags.has(el.tag), `${text}: <${el.tag}>`);
        for (const name of Object.keys(el.attrs)) assert.ok(attrs.has(name), `${text}: ${el.tag} ${name}`);
        if (el.tag === 'a') assert.equal(linkTarget(el.attrs.href), el.attrs.href, text);
      }
    }
  });

  test('links the opener takes, and those it does not', () => {
    for (const href of ['https://h.test', 'http://h.test/a b', 'HTTPS://H.TEST', 'mailto:a@h.test']) {
      assert.equal(linkTarget(href), href);
    }
    for (const href of ['ftp://h.test', 'javascript:alert(1)', 'https://', 'https:///x', 'mailto:', '//h.test',
      'notes.md', 'tel:1', '', null]) {
      assert.equal(linkTarget(href), null, String(href));
    }
  });
});

describe('an assistant row as Markdown', () => {
  // markdown-it's default export, counting the parses of the instances it makes.
  function counted() {
    const count = { parses: 0, chars: 0 };
    const factory = (...args) => {
      const made = markdownit(...args);
      const parse = made.parse.bind(made);
      made.parse = (...a) => {
        count.parses += 1;
        count.chars += String(a[0]).length;
        return parse(...a);
      };
      return made;
    };
    return { factory, count };
  }

  const delta = (text) => ({ type: 'event', payload: { type: 'stream_event', event: {
    type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } } } });

  test('a streaming reply parses what came before its last cut once, and only the rest at each draw', () => {
    const { factory, count } = counted();
    const view = { markdown: markdownView(factory) };
    const conv = createConversation('a1');
    applyFrame(conv, { type: 'event', payload: { type: 'stream_event', event: { type: 'message_start', message: { id: 'm1' } } } });
    applyFrame(conv, { type: 'event', payload: { type: 'stream_event', event: {
      type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } } } });
    // many deltas between two draws
    for (const piece of ['# Plan\n\n', '- one\n', '- two\n\n', '```sh\n', 'ls -l']) applyFrame(conv, delta(piece));
    const entry = conv.entries[0];
    let tree = renderEntry(conv, entry, view);
    assert.equal(count.chars, entry.blocks[0].text.length, 'the text parsed once, in its parts');
    assert.equal(findAll(tree, (n) => n.tag === 'h1').length, 1);
    assert.equal(findAll(tree, (n) => n.tag === 'li').length, 2);
    assert.equal(textOf(findAll(tree, (n) => n.tag === 'pre')[0]), 'ls -l');
    // a tool's result touches the row; its text is not parsed again
    applyFrame(conv, { type: 'event', payload: { type: 'stream_event', event: {
      type: 'content_block_start', index: 1, content_block: { type: 'tool_use', id: 't1', name: 'Bash', input: {} } } } });
    const parsed = count.chars;
    renderEntry(conv, entry, view);
    assert.equal(count.chars, parsed);
    // the heading and the list are before the cut: only the code block and what follows are parsed again
    applyFrame(conv, delta('\n```\n\nDone.'));
    tree = renderEntry(conv, entry, view);
    assert.equal(count.chars - parsed, '```sh\nls -l\n```\n\nDone.'.length);
    assert.equal(textOf(findAll(tree, (n) => n.tag === 'pre')[0]), 'ls -l');
    const body = findAll(tree, (n) => n.attrs.class === 'text markdown');
    assert.equal(body.length, 1);
    assert.match(textOf(body[0]), /Done\.$/);
  });

  test('a reply streamed in pieces shows at every draw what the text so far shows parsed whole', () => {
    const texts = [
      ['paragraphs and a heading', '# Title\n\nOne paragraph\nwith two lines.\n\nAnother one.\n\n## Next\n\nEnd.'],
      ['a loose list, its items apart', '- one\n\n- two\n\n  more of two\n\n- three\n\nAfter.'],
      ['an ordered list, loose', '1. first\n\n2. second\n\n10. tenth\n\nAfter.'],
      ['a fence with blank lines and a fence-looking line inside', 'Code:\n\n```js\nconst a = 1;\n\n~~~\n\nconst b = 2;\n```\n\nAfter.'],
      ['a longer fence closed by a longer one', '````\n```\n\nnot closed yet\n`````\n\nAfter.'],
      ['indented code over blank lines', 'Code:\n\n    line one\n\n    line two\n\nAfter.'],
      ['a quote over blank lines', '> one\n\n> two\n\nAfter.'],
      ['a table after a blank line', 'Table:\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nAfter.'],
      ['a backtick line that opens no fence', '```not `a fence`\n\nText.\n\nMore.'],
    ];
    for (const [name, text] of texts) {
      for (const size of [1, 3, 7, 40]) {
        const view = markdownView(markdownit);
        const block = { type: 'text', text: '' };
        for (let at = 0; at < text.length; at += size) {
          block.text = text.slice(0, at + size);
          assert.equal(view(block, true).map(compact).join(''), shown(block.text), `${name}, pieces of ${size}, at ${at}`);
        }
      }
    }
  });

  test('a streaming text replaced by another (a replay from its start) is parsed anew', () => {
    const view = markdownView(markdownit);
    const block = { type: 'text', text: 'First part.\n\nSecond part.\n\nThird' };
    view(block, true);
    block.text = 'Other start.\n\nAnd';
    assert.equal(view(block, true).map(compact).join(''), shown(block.text));
  });

  test('raw HTML in a reply is shown as its characters; thinking stays plain text', () => {
    const view = { markdown: markdownView(markdownit) };
    const conv = createConversation('a1');
    const text = '**Look**: <img src=x onerror="alert(1)"> & <b>bold</b>';
    applyFrame(conv, { type: 'event', payload: { type: 'assistant', message: { id: 'm', content: [
      { type: 'thinking', thinking: '*not* markdown' }, { type: 'text', text }] } } });
    const tree = renderEntry(conv, conv.entries[0], view);
    assert.equal(findAll(tree, (n) => n.tag === 'img' || n.tag === 'b').length, 0);
    assert.equal(textOf(findAll(tree, (n) => n.attrs.class === 'text markdown')[0]),
      'Look: <img src=x onerror="alert(1)"> & <b>bold</b>');
    assert.deepEqual(findAll(tree, (n) => n.attrs.class === 'thinking')[0].children, ['*not* markdown']);
  });
});
