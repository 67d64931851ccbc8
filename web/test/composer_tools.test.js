import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  newUploadId, slashKey, slashLabel, slashMatches, slashMove, slashPick, slashQuery, uploadHeaders, uploadRefusal,
  uploadedPath, withAttachments,
} from '../composer_tools.js';

describe('slash commands', () => {
  test('a query only while the message is a leading "/" and a name', () => {
    const cases = [['/', ''], ['/dep', 'dep'], ['/git:co', 'git:co'], ['/deploy now', null], ['deploy', null],
      [' /deploy', null], ['', null], [undefined, null], ['/a\nb', null]];
    for (const [text, want] of cases) assert.equal(slashQuery(text), want, JSON.stringify(text));
  });

  const commands = [
    { name: 'deploy', description: 'Ship it', scope: 'project' },
    { name: 'Debug', description: null, scope: 'user' },
    { name: 'git:commit', description: 'Commit', scope: 'project' },
  ];
  test('matches by prefix, case ignored, in the order given', () => {
    assert.deepEqual(slashMatches(commands, '').map((c) => c.name), ['deploy', 'Debug', 'git:commit']);
    assert.deepEqual(slashMatches(commands, 'de').map((c) => c.name), ['deploy', 'Debug']);
    assert.deepEqual(slashMatches(commands, 'GIT:').map((c) => c.name), ['git:commit']);
    assert.deepEqual(slashMatches(commands, 'x'), []);
    assert.deepEqual(slashMatches(commands, null), []);
    assert.deepEqual(slashMatches(commands, '', 2).length, 2);
    assert.deepEqual(slashMatches(null, ''), []);
  });

  test('keys, moves and what a pick writes', () => {
    assert.equal(slashKey({ key: 'Enter' }), 'pick');
    assert.equal(slashKey({ key: 'Enter', shiftKey: true }), null);
    assert.equal(slashKey({ key: 'Tab' }), 'pick');
    assert.equal(slashKey({ key: 'ArrowDown' }), 'down');
    assert.equal(slashKey({ key: 'ArrowUp' }), 'up');
    assert.equal(slashKey({ key: 'Escape' }), 'close');
    assert.equal(slashKey({ key: 'a' }), null);
    assert.equal(slashKey({ key: 'Enter', isComposing: true }), null);
    assert.equal(slashMove(0, 'down', 3), 1);
    assert.equal(slashMove(2, 'down', 3), 0);
    assert.equal(slashMove(0, 'up', 3), 2);
    assert.equal(slashMove(5, null, 3), 2);
    assert.equal(slashMove(0, 'down', 0), 0);
    assert.equal(slashPick('deploy'), '/deploy ');
    assert.equal(slashLabel(commands[0]), '/deploy — Ship it');
    assert.equal(slashLabel(commands[1]), '/Debug');
  });
});

describe('attachments', () => {
  test('upload ids are what the engine takes', () => {
    for (let i = 0; i < 50; i++) assert.match(newUploadId(), /^[A-Za-z0-9_-]{1,64}$/);
    assert.equal(newUploadId(() => 0.9999), `up-${'9'.repeat(20)}`);
    assert.deepEqual(uploadHeaders('a1', 'photo.png', 'up-1'),
      { 'x-vantory-agent-id': 'a1', 'x-vantory-filename': 'photo.png', 'x-vantory-upload-id': 'up-1' });
  });

  test('the frames that settle an upload', () => {
    assert.equal(uploadedPath({ type: 'uploaded', path: '/w/.git/vantory-pasted-images/a.png', uploadId: 'u1' }, 'u1'),
      '/w/.git/vantory-pasted-images/a.png');
    assert.equal(uploadedPath({ type: 'uploaded', path: '/x', uploadId: 'u2' }, 'u1'), null);
    assert.equal(uploadedPath({ type: 'event' }, 'u1'), null);
    assert.equal(uploadRefusal({ type: 'error', code: 'uploadFailed', message: 'unusable filename', uploadId: 'u1' }, 'u1'),
      'unusable filename');
    assert.equal(uploadRefusal({ type: 'error', code: 'x', uploadId: 'u2' }, 'u1'), null);
  });

  test('the message names each file, by its stored path once known', () => {
    assert.equal(withAttachments('look', []), 'look');
    assert.equal(withAttachments('look', [{ name: 'a.bin', path: '/w/a.bin' }, { name: 'b.txt' }]),
      'look\n\nAttached file: /w/a.bin\nAttached file: b.txt');
    assert.equal(withAttachments('  ', [{ name: 'a.bin' }]), 'Attached file: a.bin');
  });
});
