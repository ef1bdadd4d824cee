// The wizard's state changes: the rate window, a resumed download, drive
// selection and the choices locked while a download runs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createUi, track, rateOf, startBytes, applyBytes, applyProgress, runBytes, applyDrives, applyInput } from '../../../frontend/state.js';

const feed = (samples, points) => { for (const [t, done] of points) track(samples, t, done); return samples; };

test('the rate follows the last seconds, not the average since the start', () => {
  // 10 s at 100 MB/s, then 6 s at 20 MB/s: the window sees only the slow part.
  const pts = [];
  for (let t = 0; t <= 10000; t += 100) pts.push([t, t * 1e5]);
  for (let t = 10100; t <= 16000; t += 100) pts.push([t, 1e9 + (t - 10000) * 2e4]);
  const s = feed([], pts);
  assert.ok(Math.abs(rateOf(s) - 20e6) < 1e5, String(rateOf(s)));
  assert.ok(s.length <= 52, 'old samples are dropped');
});

test('no rate within the first second; a pass that starts over starts a fresh window', () => {
  assert.equal(rateOf(feed([], [[0, 0], [900, 9e7]])), 0);
  assert.equal(rateOf(feed([], [[0, 0], [1000, 5e7]])), 5e7);
  const s = feed([], [[0, 0], [2000, 4e8], [2100, 1e6]]);
  assert.deepEqual(s, [{ t: 2100, done: 1e6 }]);
  assert.equal(rateOf(s), 0);
});

test('a resumed download: bytes checked again are not counted as received', () => {
  const ui = createUi('');
  startBytes(ui, 'download', 0);
  // The kept 168 MB are re-hashed fast, then 25 MB/s arrive from the server.
  applyBytes(ui, { done: 0, total: 316e6, phase: 'resume' }, 0);
  applyBytes(ui, { done: 168e6, total: 316e6, phase: 'resume' }, 1100);
  assert.ok(rateOf(ui.bytes.samples) > 100e6);
  applyBytes(ui, { done: 168e6, total: 316e6, phase: 'download' }, 1200);
  assert.equal(ui.bytes.t0, 1200);
  applyBytes(ui, { done: 193e6, total: 316e6, phase: 'download' }, 2200);
  applyBytes(ui, { done: 218e6, total: 316e6, phase: 'download' }, 3200);
  assert.equal(rateOf(ui.bytes.samples), 25e6);
  // Events without a download running, or without a value, change nothing.
  const idle = createUi('');
  assert.equal(applyBytes(idle, { done: 1, total: 2, phase: 'download' }, 0), false);
  assert.equal(applyBytes(ui, null, 0), false);
});

test('run progress: each step with bytes has its own rate; steps without bytes show none', () => {
  const ui = createUi('');
  applyProgress(ui, { step: 1, overall: 0.2, done: 0, total: 1e9 }, 0);
  applyProgress(ui, { step: 1, overall: 0.3, done: 3e8, total: 1e9 }, 2000);
  assert.deepEqual(runBytes(ui), { done: 3e8, total: 1e9, rate: 1.5e8 });
  // The verify pass reads the same bytes again: its rate starts from nothing.
  applyProgress(ui, { step: 2, overall: 0.6, done: 0, total: 1e9 }, 2100);
  assert.equal(runBytes(ui).rate, 0);
  applyProgress(ui, { step: 3, overall: 0.8, detail: 'x' }, 2200);
  assert.equal(runBytes(ui), null);
  applyProgress(ui, { step: 3, overall: 0.8, done: 'many', total: 0 }, 2300);
  assert.equal(runBytes(ui), null);
  applyProgress(ui, undefined, 2400);
  assert.equal(ui.progress, null);
});

test('drive selection: kept while usable, the one usable drive picked alone', () => {
  const d = (id, eligible = true) => ({ id, eligible });
  const cases = [
    // [selection before, list, selection after]
    ['', [d('a')], 'a'],
    ['', [d('a'), d('b')], ''],
    ['', [d('a'), d('b', false)], 'a'],
    ['a', [d('a'), d('b')], 'a'],
    ['a', [d('b'), d('c')], ''],
    ['a', [d('a', false), d('b')], 'b'],
    ['a', null, '']
  ];
  for (const [before, list, after] of cases) {
    const ui = createUi('');
    ui.sel = before;
    applyDrives(ui, list);
    assert.equal(ui.sel, after, JSON.stringify([before, list]));
    assert.ok(Array.isArray(ui.drives));
  }
});

test('inputs: the release and the mode are locked while a download runs', () => {
  const ui = createUi('');
  ui.releases = [{ version: 'v3' }, { version: 'v2' }, { version: 'v1' }];
  ui.release = ui.releases[0];
  assert.equal(applyInput(ui, 'release', '2'), true);
  assert.deepEqual([ui.pick, ui.release.version, ui.olderOpen], [2, 'v1', true]);
  assert.equal(applyInput(ui, 'release', '7'), false);
  assert.equal(ui.pick, 2);

  startBytes(ui, 'download', 0);
  ui.mode = 'update';
  applyInput(ui, 'release', '0');
  applyInput(ui, 'mode', 'fresh');
  assert.deepEqual([ui.pick, ui.release.version, ui.mode], [2, 'v1', 'update']);
  ui.bytes = null;

  ui.ack = true;
  applyInput(ui, 'mode', 'fresh');
  assert.deepEqual([ui.mode, ui.ack], ['fresh', false]);
  applyInput(ui, 'ack', 'on', true);
  assert.equal(ui.ack, true);
  assert.equal(applyInput(ui, 'other', 'x'), false);
});
