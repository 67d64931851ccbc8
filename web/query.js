// What a harness that loads the page sets in its address: a timing knob as
// "index.html?<name>=<n>", n a whole number of milliseconds.

// The milliseconds `name` sets in the query `search`, when they are from 1 to
// `max`; else `fallback`.
export function msFromQuery(search, name, max, fallback) {
  const raw = new URLSearchParams(typeof search === 'string' ? search : '').get(name);
  if (raw === null || !/^[0-9]+$/.test(raw)) return fallback;
  const ms = Number(raw);
  return ms >= 1 && ms <= max ? ms : fallback;
}
