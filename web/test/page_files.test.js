// The page's files as the shell's content policy and the DOM layer need them:
// no inline script or style, no markup built from text, nothing from outside,
// and every element the DOM layer looks up present in index.html.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { test } from 'node:test';

import { callCircles, composeParts, part } from '../compose.js';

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

// What a module's text imports of the page's own files, however the import
// is written: `from './x.js'` or `from "./x.js"`, a bare `import './x.js'`,
// a dynamic `import('./x.js')`.
const importedBy = (text) => [...text.matchAll(/(?:\bfrom|\bimport)\s*\(?\s*(['"`])\.\/([^'"`]+)\1/g)].map((m) => m[2]);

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
    for (const target of importedBy(read(file))) {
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

test('an element a part looks up by id is that part\'s own: another part reaches it through the part', () => {
  // The composer sits in the conversation's pane: Escape anywhere in it
  // stops the turn, and the focus falls back to its scroller while the
  // input is locked. The root (app.js) wires elements of every part.
  const shared = new Map([['conversation', ['composer_view.js', 'conversation_view.js']],
    ['conversation-scroll', ['composer_view.js', 'conversation_view.js']]]);
  const lookers = new Map();
  for (const file of modules.filter((f) => f !== 'app.js')) {
    for (const [, id] of read(file).matchAll(/\$\('([^']+)'\)/g)) {
      lookers.set(id, [...new Set([...(lookers.get(id) || []), file])]);
    }
  }
  assert.deepEqual(lookers.get('composer-input'), ['composer_view.js']);
  for (const [id, files] of lookers) {
    if (files.length > 1) assert.deepEqual(files.sort(), shared.get(id), `#${id} is looked up by ${files.join(', ')}`);
  }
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
const imports = new Map(modules.map((file) => [file, importedBy(read(file)).filter((target) => modules.includes(target))]));

// The import circles of `graph` (file -> the files it imports), each as "a -> b -> a".
function importCircles(graph) {
  const circles = [];
  const state = new Map();  // file -> 'on the path' | 'done'
  const visit = (file, path) => {
    if (state.get(file) === 'done') return;
    if (state.get(file) === 'on the path') {
      circles.push([...path.slice(path.indexOf(file)), file].join(' -> '));
      return;
    }
    state.set(file, 'on the path');
    for (const target of graph.get(file) || []) visit(target, [...path, file]);
    state.set(file, 'done');
  };
  for (const file of graph.keys()) visit(file, []);
  return circles;
}

// What `text` imports by name of the page's own files: name -> file.
const namesImported = (text) => new Map([...text.matchAll(/\bimport\s*\{([^}]*)\}\s*from\s*(['"`])\.\/([^'"`]+)\2/g)]
  .flatMap(([, names, , file]) => names.split(',').map((n) => n.trim().split(/\s+as\s+/).pop()).filter(Boolean)
    .map((name) => [name, file])));

// The parts among `texts` (file -> text): `reaching`, the modules that reach
// the page's shared state, and `makers`, what app.js's makeParts() makes a
// part of (`new SideList(`, `sidePart(`): name -> its module.
function partsOf(texts) {
  const reaching = new Set([...texts.keys()].filter((file) => file !== 'page.js' && file !== 'app.js' &&
    importedBy(texts.get(file)).includes('page.js')));
  const app = texts.get('app.js') || '';
  const root = app.slice(app.indexOf('function makeParts()'), app.indexOf('// ---- events'));
  const named = namesImported(app);
  const makers = new Map([...root.matchAll(/\bnew\s+(\w+)\(|\b(\w+Part)\(/g)].map((m) => m[1] || m[2])
    .filter((name) => named.has(name)).map((name) => [name, named.get(name)]));
  return { reaching, makers };
}

// Each part of `texts` reaching another part, as "a.js -> b.js": importing a
// module that reaches the page's state, or by name what the root makes a
// part of (a module's DOM-free helpers beside its part are not the part).
function partCrossings(texts) {
  const { reaching, makers } = partsOf(texts);
  const parts = new Set([...reaching, ...makers.values()]);
  return [...parts].flatMap((file) => {
    const text = texts.get(file);
    const named = namesImported(text);
    return importedBy(text).filter((target) => target !== file &&
      (reaching.has(target) || [...named].some(([name, from]) => from === target && makers.get(name) === target)))
      .map((target) => `${file} -> ${target}`);
  });
}

const texts = new Map(modules.map((file) => [file, read(file)]));
const isPart = (file) => partsOf(texts).reaching.has(file);

test('an import circle is found however its imports are written', () => {
  const written = {
    'a.js': 'import { b } from "./b.js";',
    'b.js': "import './c.js';\nexport const b = 1;",
    'c.js': "const a = await import('./a.js');",
  };
  const graph = new Map(Object.entries(written).map(([file, text]) => [file, importedBy(text)]));
  assert.deepEqual(importCircles(graph), ['a.js -> b.js -> c.js -> a.js']);
  for (const text of ['import x from "./d.js";', "import   './d.js';", 'import("./d.js")', 'import { x } from `./d.js`']) {
    assert.deepEqual(importedBy(text), ['d.js'], text);
  }
});

test('a part importing another part\'s module is found, whether that module reaches the page\'s state or not', () => {
  const written = new Map(Object.entries({
    'app.js': [
      "import { SideList } from './side_list.js';", "import { tasksPart } from './tasks.js';",
      "import { findAgent } from './workspace.js';", 'function makeParts() {',
      "  sideList: part([], () => new SideList($('projects'))),",
      "  tasks: part([], () => tasksPart({ found: (id) => findAgent([], id) })),", '}', '// ---- events',
    ].join('\n'),
    'page.js': '',
    'side_list.js': "import { PatchedPart } from './dom.js';",
    'tasks.js': "import { page } from './page.js';\nimport { SideList } from './side_list.js';\nimport { findAgent } from './workspace.js';",
    'workspace.js': '',
    'dom.js': '',
  }));
  assert.deepEqual([...partsOf(written).makers], [['SideList', 'side_list.js'], ['tasksPart', 'tasks.js']]);
  assert.deepEqual(partCrossings(written), ['tasks.js -> side_list.js']);
  // a helper beside the part in its module is not the part
  written.set('tasks.js', "import { page } from './page.js';\nimport { renderProjects } from './side_list.js';");
  assert.deepEqual(partCrossings(written), []);
  written.set('tasks.js', "import { page } from './page.js';\nimport { PatchedPart } from './dom.js';");
  assert.deepEqual(partCrossings(written), []);
});

test('the page\'s modules import one way: no circle, nothing of app.js, no part of another part', () => {
  assert.deepEqual(importCircles(imports), [], 'import circles');
  assert.deepEqual(modules.filter((file) => imports.get(file).includes('app.js')), [], 'modules that import app.js');
  assert.deepEqual(partCrossings(texts), [], 'parts that import another part');
  assert.ok(modules.filter(isPart).length > 10);
});

// The parts app.js makes, as its entries declare them (`name: part([needs], make)`).
const declaredIn = (text) => Object.fromEntries([...text.matchAll(/^\s+(\w+): part\(\[([^\]]*)\]/gm)]
  .map(([, name, needs]) => [name, part([...needs.matchAll(/'(\w+)'/g)].map((m) => m[1]), () => ({}))]));

test('a call circle between parts is refused, whether app.js writes it in or the parts are made of it', () => {
  const written = `
    tasks: part(['ask', 'side'], (uses) => new TasksPart(uses)),
    side: part(['tasks'], (uses) => sidePart(uses)),
    ask: part([], () => askPart()),`;
  const declared = declaredIn(written);
  assert.deepEqual(Object.keys(declared), ['tasks', 'side', 'ask']);
  assert.deepEqual(callCircles(declared), ['tasks -> side -> tasks']);
  assert.throws(() => composeParts(declared), /tasks needs side, which is made after it.*call circles: tasks -> side -> tasks/);
  // a part is handed exactly what it declares, made before it
  const made = composeParts({
    ask: part([], () => ({ ask: () => 'asked' })),
    side: part(['ask'], (uses) => ({ uses })),
  });
  assert.deepEqual(Object.keys(made.side.uses), ['ask']);
  assert.equal(made.side.uses.ask.ask(), 'asked');
  assert.throws(() => composeParts({ side: part(['tasks'], () => ({})) }), /side needs tasks, which is no part/);
});

test('app.js makes each part of the parts it declares, with no call circle among them', () => {
  const app = read('app.js');
  const root = app.slice(app.indexOf('function makeParts()'), app.indexOf('// ---- events'));
  const declared = declaredIn(root);
  assert.ok(Object.keys(declared).length > 20, Object.keys(declared).join(' '));
  assert.deepEqual(callCircles(declared), []);
  assert.doesNotThrow(() => composeParts(declared));
  // an entry reaches another part only through the parts it was handed
  assert.doesNotMatch(root, /\bparts\b/);
  // a part's module is its factory, a closure over the parts it is handed:
  // no `uses` kept beside it and set later, no export callable before the
  // part is made
  for (const file of modules) {
    const text = read(file);
    assert.doesNotMatch(text, /^(let|var|const) uses\b/m, `${file} keeps a module-level uses`);
    assert.doesNotMatch(text, /^\s*uses\s*=[^=>]/m, `${file} sets uses`);
    assert.doesNotMatch(text, /^export (let|var) /m, file);
    if (!isPart(file)) continue;
    const exported = [...text.matchAll(/^export (?:async )?(?:function|class|const) (\w+)/gm)].map((m) => m[1]);
    if (exported.some((name) => /Part$/.test(name) && new RegExp(`^export function ${name}\\(`, 'm').test(text))) {
      assert.equal(exported.length, 1, `${file} exports ${exported.join(', ')} beside its factory`);
    }
  }
});

test('the page\'s shared state holds no part and no function of one', async () => {
  const shared = await import('../page.js');
  for (const [name, value] of Object.entries(shared)) {
    if (typeof value === 'function') continue;
    assert.equal(name, 'page', `page.js exports ${name}`);
  }
  for (const [key, value] of Object.entries(shared.page)) assert.notEqual(typeof value, 'function', `page.${key}`);
  for (const file of modules) {
    assert.doesNotMatch(read(file), /\bpage\.\w+\s*=\s*(async\s*)?(\([^)]*\)|\w+)\s*=>/, `${file} puts a function into the page's state`);
  }
});

test('the Node tests load the page\'s modules as they are: no loader hook stands in for one', () => {
  const tests = readdirSync(new URL('test/', dir)).filter((f) => f.endsWith('.js'));
  for (const file of tests) {
    assert.doesNotMatch(readFileSync(new URL(`test/${file}`, dir), 'utf8'), /\bregister\s*\(|from ['"]node:module['"]/, file);
  }
});
