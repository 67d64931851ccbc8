// Stand-ins for the parts a part under test is made with: each function
// named records its call in `called` as {name, args} and answers at once.
export function recordingPart(called, names) {
  return Object.fromEntries(names.map((name) => [name, async (...args) => {
    called.push({ name, args });
  }]));
}
