// What a part of the page asks of the others (page.js's `actions`), set for
// a test that loads the part on its own: each action named records its call
// in the list answered, as {name, args}, and answers at once; `given` sets
// others to the functions a test hands (the page's own ones, say).
import { actions } from '../page.js';

export function recordActions(names, given = {}) {
  const called = [];
  for (const name of names) {
    actions[name] = async (...args) => {
      called.push({ name, args });
    };
  }
  Object.assign(actions, given);
  return called;
}
