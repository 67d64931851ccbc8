// The page's calls over a stand-in for the shell: each call is recorded in
// `made` as {name, args}, by the command's own name (without the plug-in's
// prefix), and answered by `answer(name, args)`; a throw or a rejection is
// the command's refusal.
import { Calls } from '../calls.js';

export function standInCalls(made, answer) {
  return new Calls(async (command, args) => {
    const name = command.replace(/^plugin:[a-z]+\|/, '');
    made.push({ name, args });
    return answer(name, args);
  });
}
