// Sizes, times and messages as the page writes them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { size, fmtLeft, stickName, errText, bytesLine } from '../../../frontend/format.js';

test('sizes are decimal, GB with one decimal from 10^9 bytes, MB rounded halves up', () => {
  const cases = [
    [30752636928, '30.8 GB'], [1e9, '1.0 GB'], [999999999, '1000 MB'], [1500000, '2 MB'],
    [1499999, '1 MB'], [0, '0 MB'], ['12', '0 MB'], [NaN, '0 MB'], [undefined, '0 MB']
  ];
  for (const [n, want] of cases) assert.equal(size(n), want, String(n));
});

test('time left: seconds below a minute, whole minutes after', () => {
  assert.deepEqual([0.4, 59.4, 59.6, 60, 89, 90, 3600].map(fmtLeft), ['0 s', '59 s', '60 s', '1 min', '1 min', '2 min', '60 min']);
});

test('a stick is named by its labels, else by its name', () => {
  assert.equal(stickName({ name: 'Kingston', volumes: [{ label: 'VESKBOOT' }, { label: '' }, null, { label: 'VESK' }] }), '“VESKBOOT” and “VESK”');
  assert.equal(stickName({ name: 'Kingston', volumes: null }), 'Kingston');
  assert.equal(stickName(null), '');
});

test('messages get a capital; a failure without a message still reads as one', () => {
  const cases = [
    [new Error('erasing was not confirmed'), 'Erasing was not confirmed'],
    [undefined, 'Unknown error'], [null, 'Unknown error'], [new Error(''), 'Error'],
    ['plain text', 'Plain text'], [{ message: 42 }, '[object Object]'], [{ toString: () => '' }, 'Unknown error']
  ];
  for (const [e, want] of cases) assert.equal(errText(e), want);
});

test('the byte line shows the rate when known and the time left while more than 2 s remain', () => {
  assert.equal(bytesLine(412e6, 1413529600, 0), '412 MB of 1.4 GB');
  assert.equal(bytesLine(412e6, 1413529600, 25e6), '412 MB of 1.4 GB · 25 MB/s · about 40 s left');
  assert.equal(bytesLine(400e6, 4e9, 10e6), '400 MB of 4.0 GB · 10 MB/s · about 6 min left');
  assert.equal(bytesLine(1400e6, 1413529600, 25e6), '1.4 GB of 1.4 GB · 25 MB/s');
  // More done than the total (a late total) never shows a negative time.
  assert.equal(bytesLine(2e9, 1e9, 25e6), '2.0 GB of 1.0 GB · 25 MB/s');
});
