// The page's files as the shell's content policy and the DOM layer need them:
// no inline script or style, no markup built from text, nothing from outside,
// and every element the DOM layer looks up present in index.html.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { test } from 'node:test';

const dir = new URL('../', import.meta.url);
const read = (name) => readFileSync(new URL(name, dir), 'utf8');
const html = read('index.html');
const modules = readdirSync(dir).filter((f) => f.endsWith('.js'));
const built = read('CMakeLists.txt').match(/set\(vantory_web_files([^)]*)\)/)[1].split(/\s+/).filter(Boolean);

test('index.html has no inline script, style or handler', () => {
  assert.doesNotMatch(html, /\sstyle\s*=/i);
  assert.doesNotMatch(html, /<style/i);
  assert.doesNotMatch(html, /\son[a-z]+\s*=/i);
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
  assert.ok(scripts.length > 0);
  for (const [, attrs, body] of scripts) {
    assert.match(attrs, /\bsrc="\/[a-z]+\.js"/);
    assert.match(attrs, /\btype="module"/);
    assert.equal(body.trim(), '');
  }
});

test('no module evaluates text, builds markup from it, or reaches outside', () => {
  const forbidden = [
    /\beval\s*\(/, /new\s+Function\b/, /\binnerHTML\b/, /\bouterHTML\b/, /insertAdjacentHTML/, /document\.write/,
    /setAttribute\(\s*['"]style['"]/, /https?:\/\//, /\bfetch\s*\(/, /\bimport\s*\(/, /\bXMLHttpRequest\b/,
  ];
  for (const file of modules) {
    const text = read(file);
    for (const pattern of forbidden) assert.doesNotMatch(text, pattern, `${file}: ${pattern}`);
  }
});

test('every module is built into the page, and every import is one of them', () => {
  for (const file of [...modules, 'index.html', 'app.css']) assert.ok(built.includes(file), `${file} is not in vantory_web_files`);
  for (const file of modules) {
    for (const [, target] of read(file).matchAll(/from '\.\/([^']+)'/g)) {
      assert.ok(modules.includes(target), `${file} imports ${target}`);
    }
  }
});

test('every element the DOM layer looks up by id is in index.html', () => {
  const ids = new Set([...html.matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]));
  const used = new Set([...read('app.js').matchAll(/\$\('([^']+)'\)/g)].map((m) => m[1]));
  assert.ok(used.size > 10);
  for (const id of used) assert.ok(ids.has(id), `#${id}`);
  for (const [, label] of html.matchAll(/<label for="([^"]+)"/g)) assert.ok(ids.has(label), `label for #${label}`);
});
