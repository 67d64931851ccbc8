// The Claude Code settings view of an open agent: the keys the installed
// Claude Code declares (a few well-known ones when it declares none), their
// values and the file each comes from, and the change one edited value
// makes. Nothing here touches the DOM.

// The keys the application writes into the user's settings file itself:
// shown whether or not the schema declares them.
export const fileKeys = ['outputStyle', 'tips', 'reduceMotion', 'autoContinueAtUsageLimit'];
// Shown when the schema cannot be had.
export const fallbackKeys = ['model', ...fileKeys];

// The keys to ask for and their storage paths, from the schema rows, the
// file keys it lacks after them.
export function settingsKeys(schema) {
  const declared = Array.isArray(schema) ? schema.filter((r) => r && typeof r.key === 'string' && r.key !== '') : [];
  if (declared.length === 0) return { keys: [...fallbackKeys], storage: {}, rows: fallbackKeys.map((key) => ({ key })) };
  const rows = [...declared, ...fileKeys.filter((k) => !declared.some((r) => r.key === k)).map((key) => ({ key }))];
  const storage = {};
  for (const r of rows) if (Array.isArray(r.storage) && r.storage.length > 0) storage[r.key] = r.storage;
  return { keys: rows.map((r) => r.key), storage, rows };
}

// A stored value as the field shows it.
export function valueText(value) {
  if (value === undefined || value === null) return '';
  return typeof value === 'string' ? value : JSON.stringify(value);
}

// One row per key, in the schema's order, with the value found and its file.
export function settingsRows(schemaRows, entries) {
  const found = new Map((Array.isArray(entries) ? entries : []).map((e) => [e.key, e]));
  return schemaRows.map((r) => {
    const entry = found.get(r.key);
    return {
      key: r.key,
      label: r.label || r.key,
      options: Array.isArray(r.options) ? r.options : null,
      value: entry ? valueText(entry.value) : '',
      placeholder: r.default ?? '',
      source: entry ? entry.source : null,
    };
  });
}

// The changes to send for `key` edited to `text`: none when nothing changed.
export function settingChange(row, text) {
  if (!row || typeof text !== 'string' || text === row.value) return null;
  return [[row.key, text]];
}

// What the view says after an apply.
export function applyNote(outcome) {
  if (!outcome || typeof outcome !== 'object') return 'Saved';
  const cli = Array.isArray(outcome.forCli) ? outcome.forCli : [];
  if (outcome.persisted === false) return `Claude Code did not take ${cli.join(', ')}`;
  return cli.length > 0 ? `Handed to Claude Code: ${cli.join(', ')}` : 'Saved';
}

// The label of a value's file.
export function sourceLabel(source) {
  switch (source) {
    case 'projectLocal': return 'project (local)';
    case 'project': return 'project';
    case 'user': return 'user';
    case 'legacy': return '.claude.json';
    default: return 'not set';
  }
}
