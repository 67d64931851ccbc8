// The paths a reply names: which words are taken for paths, how existing
// ones become links in the Markdown trees (never inside links or code
// blocks), which replies are checked, and what a dropped file becomes.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import markdownit from 'markdown-it';

import {
  droppedAction, droppedPaths, isDroppedImage, takeDroppedFiles, unconvertedPhoto, unreadyAttachment,
} from '../composer_tools.js';
import { applyFrame, createConversation } from '../conversation.js';
import { attachedImages, modStatusText, pathsToCheck } from '../conversation_tools.js';
import { linkPaths, markdownParser, markdownTrees, pathCandidates, pathKind, pathOfWord } from '../markdown.js';
import { findAll, textOf } from '../render.js';

test('words taken for paths, and words that are not', () => {
  const cases = [
    ['out.html', 'out.html'],
    ['`out.html`.', null],  // backticks are cut by the word pattern, not here
    ['(src/app.js),', 'src/app.js'],
    ['src/app.js:12', 'src/app.js'],
    ['src/app.js:12:4.', 'src/app.js'],
    ['~/notes/plan.md', '~/notes/plan.md'],
    ['/etc/hosts', '/etc/hosts'],
    ['../beside/x.txt', '../beside/x.txt'],
    ['"README.md"', 'README.md'],
    ['https://example.com/a.html', null],
    ['-rf', null],
    ['1.5', null],
    ['v2.0', null],
    ['~', null],
    ['e.g.', 'e.g'],  // a candidate: the check of the tree answers false
    ['word', null],
    ['//', null],
    ['a'.repeat(1030) + '/b', null],
  ];
  for (const [word, want] of cases) assert.equal(pathOfWord(word), want, word);
  assert.deepEqual(pathCandidates('Wrote `out.html` and out.html, see src/a.js:3 or https://x.io/y.html.'),
    ['out.html', 'src/a.js']);
  assert.deepEqual(['a.HTML', 'b.htm', 'c.mp4', 'd.WebM', 'e.txt', 'f'].map(pathKind),
    ['html', 'html', 'video', 'video', 'file', 'file']);
});

const md = markdownParser(markdownit);
const links = (trees) => findAll({ tag: 'div', attrs: {}, children: trees }, (n) => n.attrs && n.attrs.class === 'path-link');

test('existing paths become links with their actions; the text around them stays', () => {
  const text = 'I wrote out.html and `site/index.html`; missing.html is gone.\n\n'
    + '```\nout.html\n```\n\n[out.html](https://example.com/out.html) and a video clip.mp4';
  const exists = (p) => ['out.html', 'site/index.html', 'clip.mp4'].includes(p);
  const before = markdownTrees(md, text);
  const trees = linkPaths(before, exists);
  const found = links(trees);
  assert.deepEqual(found.map((n) => n.attrs['data-path']), ['out.html', 'site/index.html', 'clip.mp4']);
  const actions = (n) => n.children.filter((c) => c.tag === 'button').map((b) => b.attrs['data-action']);
  assert.deepEqual(actions(found[0]), ['path-reveal', 'path-open', 'path-browse']);
  assert.deepEqual(actions(found[2]), ['path-reveal', 'path-play']);
  // inline code keeps its element inside the link
  assert.equal(found[1].children[0].tag, 'code');
  // the text reads as before, buttons aside
  const plain = (trees) => trees.map((t) => textOf(typeof t === 'string' ? t : {
    ...t, children: t.children.filter((c) => typeof c === 'string' || c.tag !== 'button'),
  })).join('');
  const strip = (n) => (typeof n === 'string' ? n : { ...n, children: n.children.filter((c) => c.tag !== 'button').map(strip) });
  assert.equal(plain(trees.map(strip)), plain(before));
  // a code block and a Markdown link are left alone
  const pre = findAll({ tag: 'div', attrs: {}, children: trees }, (n) => n.tag === 'pre')[0];
  assert.equal(links(pre.children).length, 0);
  // without an existing path the very trees come back
  assert.equal(linkPaths(before, () => false), before);
});

test('only settled replies are checked, each revision once, each path once', () => {
  const conv = createConversation('a1');
  const reply = (id, text) => applyFrame(conv, { type: 'event', payload: {
    type: 'assistant', message: { id, role: 'assistant', content: [{ type: 'text', text }] } } });
  reply('m1', 'see out.html and src/a.js');
  reply('m2', 'out.html again, and b.txt');
  const known = new Map();
  const seen = new Map();
  const first = pathsToCheck(conv, known, seen);
  // the latest reply first
  assert.deepEqual(first.paths, ['out.html', 'b.txt', 'src/a.js']);
  assert.equal(pathsToCheck(conv, known, seen, 1).entries.length, 1);
  assert.equal(first.entries.length, 2);
  for (const e of first.entries) seen.set(e.key, e.rev);
  for (const p of first.paths) known.set(p, true);
  assert.deepEqual(pathsToCheck(conv, known, seen), { entries: [], paths: [] });
});

test('the images a message sent are its stored uploads', () => {
  const text = 'look\n\nAttached file: /w/c/.git/vantory-pasted-images/IMG_1.jpg\nAttached file: /home/me/notes.txt\n'
    + 'Attached file: /w/c/.git/vantory-pasted-images/doc.pdf';
  assert.deepEqual(attachedImages(text), ['/w/c/.git/vantory-pasted-images/IMG_1.jpg']);
  assert.equal(modStatusText([{ plugin: 'fmt', state: 'ready' }, { plugin: 'lint', state: 'error', message: 'no node' }]),
    'fmt: ready · lint: failed (no node)');
  assert.equal(modStatusText(null), '');
});

test('what a dropped file becomes', () => {
  assert.deepEqual(droppedPaths({ paths: ['/a/b.png', 'relative.png', 3], position: { x: 1, y: 2 } }), ['/a/b.png']);
  assert.deepEqual(droppedPaths(null), []);
  const cases = [
    ['/a/IMG.HEIC', { isDir: false }, false, 'attach'],
    ['/a/shot.png', { isDir: false }, false, 'attach'],
    ['/a/shot.png', { isDir: false }, true, 'upload'],
    ['/a/notes.txt', { isDir: false }, false, 'name'],
    ['/a/pics.png', { isDir: true }, false, 'name'],
    ['/a/shot.tif', { isDir: false }, false, 'name'],  // not an image kind the commands take
  ];
  for (const [path, facts, remote, want] of cases) assert.equal(droppedAction(path, facts, remote), want, path);
  assert.ok(droppedAction('/a/notes.txt', { isDir: false }, true).refused);
  assert.equal(isDroppedImage('/x/y.JPEG'), true);
});

test('a message waits for a dropped file still being read, converted or stored', () => {
  const reading = { name: 'photo.heic', uploadId: 'u1', state: 'uploading', path: null };
  const stored = { name: 'photo.jpg', uploadId: 'u1', state: 'sent', path: null };
  const landed = { name: 'photo.jpg', uploadId: 'u1', state: 'stored', path: '/clone/.git/vantory-pasted-images/photo.jpg' };
  const named = { name: 'notes.txt', path: '/home/me/notes.txt', state: 'stored' };
  const cases = [
    [[], null],
    [[named], null],
    [[named, reading], reading],
    [[stored], stored],  // the engine has not said where it put it yet
    [[landed, named], null],
    [[{ ...reading, gone: true }], null],
  ];
  for (const [files, want] of cases) assert.equal(unreadyAttachment(files), want, JSON.stringify(files));
});

test('a dropped photo that could not be converted goes as it came, and the composer says so', async () => {
  // what the commands answer for the photo, locally and for an agent on a host
  const drop = async (path, answer, remote = false) => {
    const said = [];
    const files = [];
    await takeDroppedFiles({ agentId: 'a1' }, { paths: [path] }, {
      run: async (key, name) => {
        if (name === 'stat_dropped_file') return { ok: true, value: { size: 10, isDir: false } };
        return { ok: true, value: answer };
      },
      remote,
      addFile: (entry) => files.push(entry),
      fail: (text) => said.push(text),
      changed: () => {},
    });
    return { said, files };
  };
  const words = 'IMG_7.HEIC: this photo could not be converted to JPEG; it goes as it came.';
  const kept = await drop('/p/IMG_7.HEIC', { filename: 'IMG_7.heic', thumbnail: [] });
  assert.deepEqual(kept.said, [words]);
  assert.equal(kept.files[0].name, 'IMG_7.heic');
  assert.equal(kept.files[0].gone, undefined);  // it still goes with the message
  assert.deepEqual((await drop('/p/IMG_7.HEIC', { filename: 'IMG_7.jpg', thumbnail: [] })).said, []);
  assert.deepEqual((await drop('/p/shot.png', { filename: 'shot.png', thumbnail: [] })).said, []);
  const host = await drop('/p/IMG_7.HEIC', '/clone/.git/vantory-pasted-images/1.heic', true);
  assert.deepEqual(host.said, [words]);
  assert.deepEqual((await drop('/p/IMG_7.HEIC', '/clone/.git/vantory-pasted-images/1.jpg', true)).said, []);
  assert.equal(unconvertedPhoto('a.heif', 'a.HEIF'), 'a.heif: this photo could not be converted to JPEG; it goes as it came.');
  assert.equal(unconvertedPhoto('a.heic', undefined), null);
});
