// How the page's composition root (app.js) makes its parts: each part is
// declared with the parts it calls (`needs`, by name) and made of exactly
// those, handed in as `uses`; a part is made only after every part it
// needs, so no part is handed a function of a part that is handed one of
// it. DOM-free, so the Node tests check the rule on its own.

// A part as the root declares it: the names of the parts it calls, and how
// it is made of them (`make(uses)`, `uses` holding those parts by name).
export const part = (needs, make) => ({ needs, make });

// The circles among `declared` (name -> part(...)): each as "a -> b -> a".
export function callCircles(declared) {
  const circles = [];
  const state = new Map();  // name -> 'on the path' | 'done'
  const visit = (name, path) => {
    if (state.get(name) === 'done' || !declared[name]) return;
    if (state.get(name) === 'on the path') {
      circles.push([...path.slice(path.indexOf(name)), name].join(' -> '));
      return;
    }
    state.set(name, 'on the path');
    for (const need of declared[name].needs) visit(need, [...path, name]);
    state.set(name, 'done');
  };
  for (const name of Object.keys(declared)) visit(name, []);
  return circles;
}

// Makes the parts in the order declared and answers them by name. A part
// that needs one not declared, or declared after it (which is how a circle
// is written), is refused before anything is made.
export function composeParts(declared) {
  const names = Object.keys(declared);
  const faults = [];
  for (const [at, name] of names.entries()) {
    for (const need of declared[name].needs) {
      if (!names.includes(need)) faults.push(`${name} needs ${need}, which is no part`);
      else if (names.indexOf(need) >= at) faults.push(`${name} needs ${need}, which is made after it`);
    }
  }
  const circles = callCircles(declared);
  if (circles.length > 0) faults.push(`call circles: ${circles.join('; ')}`);
  if (faults.length > 0) throw new Error(`the page's parts: ${faults.join('; ')}`);
  const made = {};
  for (const name of names) {
    const uses = Object.freeze(Object.fromEntries(declared[name].needs.map((need) => [need, made[need]])));
    made[name] = declared[name].make(uses);
  }
  return Object.freeze(made);
}
