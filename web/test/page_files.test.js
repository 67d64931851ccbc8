// The page's files as the shell's content policy and the DOM layer need them:
// no inline script or style, no markup built from text, nothing from outside,
// and every element the DOM layer looks up present in index.html.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { test } from 'node:test';

const dir = new URL('../', import.meta.url);
const read = (name) => readFileSync(new URL(name, dir), 'utf8');
const html = read('index.html');
const modules = readdirSync(dir).filter((f) => f.endsWith('.js'));
const cmake = read('CMakeLists.txt');
const built = cmake.match(/set\(vantory_web_files([^)]*)\)/)[1].split(/\s+/).filter(Boolean);
// The libraries' files: name in dist -> file below node_modules.
const libraries = new Map(cmake.match(/set\(vantory_web_libraries([^)]*)\)/)[1].split(/\s+/).filter(Boolean)
  .map((entry) => entry.split('=')));
const modulesDir = new URL('node_modules/', dir);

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

test('every module is built into the page, and every import is one of them or a bundled library', () => {
  for (const file of [...modules, 'index.html', 'app.css']) assert.ok(built.includes(file), `${file} is not in vantory_web_files`);
  for (const file of modules) {
    for (const [, target] of read(file).matchAll(/from '\.\/([^']+)'/g)) {
      assert.ok(modules.includes(target) || (libraries.has(target) && target.endsWith('.mjs')), `${file} imports ${target}`);
    }
  }
});

test('markdown-it is pinned, bundled whole, and carries the licences of everything bundled in it', () => {
  const pinned = JSON.parse(read('package.json')).dependencies;
  for (const [name, version] of Object.entries(pinned)) assert.match(version, /^\d+\.\d+\.\d+$/, `${name} ${version}`);
  const lock = JSON.parse(read('package-lock.json'));
  const installed = JSON.parse(readFileSync(new URL('markdown-it/package.json', modulesDir), 'utf8')).version;
  assert.equal(lock.packages['node_modules/markdown-it'].version, pinned['markdown-it']);
  assert.equal(installed, pinned['markdown-it'], 'web/node_modules is not what the lock file says: run scripts/setup');
  for (const [name, from] of libraries) {
    assert.ok(existsSync(new URL(from, modulesDir)), `${name}: node_modules/${from}`);
    assert.ok(!built.includes(name), `${name} is both a page file and a library`);
  }
  const bundle = [...libraries].find(([name]) => name.endsWith('.mjs'));
  assert.ok(bundle, 'no library module');
  const text = readFileSync(new URL(bundle[1], modulesDir), 'utf8');
  // one file: it imports nothing, so the page needs nothing more of it
  assert.doesNotMatch(text, /^\s*import\b|\bimport\s*\(|\brequire\s*\(/m);
  assert.match(text, /^export \{ \w+ as default \};$/m);
  // every package its source map names is markdown-it itself or one whose licence is beside it
  const map = JSON.parse(readFileSync(new URL(`${bundle[1]}.map`, modulesDir), 'utf8'));
  const bundled = new Set(['markdown-it']);
  for (const source of map.sources) {
    const found = source.match(/node_modules\/((?:@[^/]+\/)?[^/]+)\//);
    if (found) bundled.add(found[1]);
  }
  const licences = [...libraries].filter(([name]) => name.endsWith('.LICENSE.txt')).map(([, from]) => from.split('/')[0]);
  for (const pkg of bundled) assert.ok(licences.includes(pkg), `the licence of ${pkg}, bundled in ${bundle[0]}`);
  assert.ok(bundled.size > 1, 'the source map names no bundled dependency');
});

test('every element a part of the page looks up by id is in index.html', () => {
  const ids = new Set([...html.matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]));
  const used = new Set(modules.flatMap((file) => [...read(file).matchAll(/\$\('([^']+)'\)/g)].map((m) => m[1])));
  assert.ok(used.size > 10);
  for (const id of used) assert.ok(ids.has(id), `#${id}`);
  for (const [, label] of html.matchAll(/<label for="([^"]+)"/g)) assert.ok(ids.has(label), `label for #${label}`);
});

test('xterm.js and its fit add-on are pinned, installed as locked, and bundled whole with their licences', () => {
  const pinned = JSON.parse(read('package.json')).dependencies;
  const lock = JSON.parse(read('package-lock.json'));
  for (const [pkg, module, licence] of [
    ['@xterm/xterm', 'xterm.mjs', 'xterm.LICENSE.txt'], ['@xterm/addon-fit', 'addon-fit.mjs', 'addon-fit.LICENSE.txt'],
  ]) {
    const installed = JSON.parse(readFileSync(new URL(`${pkg}/package.json`, modulesDir), 'utf8')).version;
    assert.equal(lock.packages[`node_modules/${pkg}`].version, pinned[pkg], pkg);
    assert.equal(installed, pinned[pkg], `${pkg}: web/node_modules is not what the lock file says: run scripts/setup`);
    assert.ok(libraries.get(module)?.startsWith(`${pkg}/`), module);
    assert.equal(libraries.get(licence), `${pkg}/LICENSE`, licence);
    const text = readFileSync(new URL(libraries.get(module), modulesDir), 'utf8');
    assert.doesNotMatch(text, /^\s*import\b|\bimport\s*\(|\brequire\s*\(/m, module);
  }
  assert.equal(libraries.get('xterm.css'), '@xterm/xterm/css/xterm.css');
  assert.match(html, /<link rel="stylesheet" href="\/xterm\.css">/);
});

// The page's modules and what each imports of them (a bundled library is none of them).
const imports = new Map(modules.map((file) => [file,
  [...read(file).matchAll(/from '\.\/([^']+)'/g)].map((m) => m[1]).filter((target) => modules.includes(target))]));

// A part of the page is a module that reaches the page's shared state.
const isPart = (file) => file !== 'page.js' && file !== 'app.js' && imports.get(file).includes('page.js');

test('the page\'s modules import one way: no circle, nothing of app.js, no part of another part', () => {
  const circles = [];
  const state = new Map();  // file -> 'on the path' | 'done'
  const visit = (file, path) => {
    if (state.get(file) === 'done') return;
    if (state.get(file) === 'on the path') {
      circles.push([...path.slice(path.indexOf(file)), file].join(' -> '));
      return;
    }
    state.set(file, 'on the path');
    for (const target of imports.get(file)) visit(target, [...path, file]);
    state.set(file, 'done');
  };
  for (const file of modules) visit(file, []);
  assert.deepEqual(circles, [], 'import circles');
  assert.deepEqual(modules.filter((file) => imports.get(file).includes('app.js')), [], 'modules that import app.js');
  const crossings = modules.filter(isPart).flatMap((file) => imports.get(file).filter(isPart).map((target) => `${file} -> ${target}`));
  assert.deepEqual(crossings, [], 'parts that import another part');
  assert.ok(modules.filter(isPart).length > 10);
});

test('the Node tests load the page\'s modules as they are: no loader hook stands in for one', () => {
  const tests = readdirSync(new URL('test/', dir)).filter((f) => f.endsWith('.js'));
  for (const file of tests) {
    assert.doesNotMatch(readFileSync(new URL(`test/${file}`, dir), 'utf8'), /\bregister\s*\(|from ['"]node:module['"]/, file);
  }
});
