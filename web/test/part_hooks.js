// Module hooks for a part of the page loaded in Node (see load_part.js): a
// page module's import of app.js or agent_open.js reaches stand_in_app.js,
// and a bundled library named as it is in the page's dist folder is read from
// web/node_modules, where the build copies it from.
import { readFileSync } from 'node:fs';

const web = new URL('../', import.meta.url);
const cmake = readFileSync(new URL('CMakeLists.txt', web), 'utf8');
const libraries = new Map(cmake.match(/set\(vantory_web_libraries([^)]*)\)/)[1].split(/\s+/).filter(Boolean)
  .map((entry) => entry.split('=')));

// The page's modules a part reaches that cannot load in Node, and what stands in for each.
const standIns = new Map([['./app.js', 'stand_in_app.js'], ['./agent_open.js', 'stand_in_app.js']]);

export async function resolve(specifier, context, nextResolve) {
  const parent = context.parentURL || '';
  const fromPage = parent.startsWith(web.href) && !parent.startsWith(new URL('test/', web).href);
  if (fromPage && standIns.has(specifier)) {
    return { url: new URL(standIns.get(specifier), import.meta.url).href, shortCircuit: true };
  }
  const name = specifier.replace(/^\.\//, '');
  if (fromPage && specifier.startsWith('./') && libraries.has(name)) {
    return { url: new URL(`node_modules/${libraries.get(name)}`, web).href, shortCircuit: true };
  }
  return nextResolve(specifier, context);
}
