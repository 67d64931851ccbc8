import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { applyNote, fallbackKeys, fileKeys, settingChange, settingsKeys, settingsRows, sourceLabel, valueText } from '../claude_settings.js';
import { mentionLabel, mentionPick, mentionQuery } from '../composer_tools.js';

describe('Claude Code settings view', () => {
  test('keys and storage paths come from the schema, else the fallback', () => {
    const schema = [
      { key: 'model', options: null, label: 'Model', storage: null, default: null },
      { key: 'x', options: ['a', 'b'], label: null, storage: ['a', 'b'], default: 'a' },
      { key: '', options: null },
    ];
    const got = settingsKeys(schema);
    assert.deepEqual(got.keys, ['model', 'x', ...fileKeys]);
    assert.deepEqual(settingsKeys([{ key: 'tips' }]).keys, ['tips', 'outputStyle', 'reduceMotion', 'autoContinueAtUsageLimit']);
    assert.deepEqual(got.storage, { x: ['a', 'b'] });
    for (const none of [null, [], [{ nokey: 1 }]]) assert.deepEqual(settingsKeys(none).keys, fallbackKeys);
  });

  test('rows carry the found value as text and its file, in the schema order', () => {
    const rows = settingsRows([{ key: 'a', label: 'A' }, { key: 'b', default: 'x' }, { key: 'c', options: ['1'] }], [
      { key: 'c', value: 3, source: 'project' }, { key: 'a', value: 'opus', source: 'user' }]);
    assert.deepEqual(rows.map((r) => [r.key, r.label, r.value, r.source]),
      [['a', 'A', 'opus', 'user'], ['b', 'b', '', null], ['c', 'c', '3', 'project']]);
    assert.equal(rows[1].placeholder, 'x');
    assert.deepEqual(rows[2].options, ['1']);
    assert.deepEqual([valueText(true), valueText({ a: 1 }), valueText(null)], ['true', '{"a":1}', '']);
  });

  test('an edit sends one change only when the value differs', () => {
    const row = { key: 'model', value: 'opus' };
    assert.deepEqual(settingChange(row, 'sonnet'), [['model', 'sonnet']]);
    assert.equal(settingChange(row, 'opus'), null);
    assert.equal(settingChange(null, 'x'), null);
  });

  test('the note after an apply names what went to Claude Code', () => {
    assert.equal(applyNote({ forCli: [], persisted: true }), 'Saved');
    assert.equal(applyNote({ forCli: ['model'], persisted: true }), 'Handed to Claude Code: model');
    assert.equal(applyNote({ forCli: ['model'], persisted: false }), 'Claude Code did not take model');
    assert.equal(sourceLabel('legacy'), '.claude.json');
    assert.equal(sourceLabel(null), 'not set');
  });
});

describe('files named with "@"', () => {
  test('a query only in an "@" word that ends at the caret', () => {
    const cases = [
      ['@', 1, ''], ['@rea', 4, 'rea'], ['see @src/ma', 11, 'src/ma'], ['mail@host', 9, null], ['@rea now', 8, null],
      ['@rea now', 4, 'rea'], ['no at', 5, null], ['a\n@x', 4, 'x'], [undefined, 0, null],
    ];
    for (const [text, caret, want] of cases) assert.equal(mentionQuery(text, caret), want, JSON.stringify([text, caret]));
  });

  test('a pick replaces the word and puts the caret after it', () => {
    assert.deepEqual(mentionPick('look at @rea', 12, 'README.md'), { text: 'look at @README.md ', caret: 19 });
    assert.deepEqual(mentionPick('@re and more', 3, 'README.md'), { text: '@README.md and more', caret: 11 });
    assert.equal(mentionLabel({ path: 'docs', isDir: true }), 'docs/');
    assert.equal(mentionLabel({ path: 'a.md', isDir: false }), 'a.md');
  });
});
