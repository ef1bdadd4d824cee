// Rates and times left on the download and the write screen, the resumed
// download's own phase, and the release list fetched again after a failure.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, openWithBridge, waitText, text, noPageErrors, drive, rel, ISO } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env.close(); });

// Sends one event at a given page time, so that rates come out exactly.
async function at(page, ms, name, value) {
  await page.clock.setFixedTime(1_800_000_000_000 + ms);
  await page.evaluate(([n, v]) => __tb.emit(n, v), [name, value]);
}

async function toRun(answers = {}) {
  const page = await openWithBridge(env, { answers: { Drives: { value: [drive('sdb')] }, ...answers } });
  await waitText(page, 'Vesk Local v0.7');
  await page.click('[data-do="choose"]');
  await page.evaluate((v) => __tb.answer('ChooseISO', { value: v }), ISO);
  await waitText(page, 'Stick sdb');
  await page.click('[data-do="next"]');
  await page.click('label.opt:has(input[name="ack"])');
  await page.click('[data-do="write"]');
  await waitText(page, 'CREATING THE VESK STICK');
  return page;
}

test('write screen: bytes, a rate over the last seconds and the time left, for the copy and then the verify', async () => {
  const page = await toRun();
  const facts = () => page.locator('[data-part="facts"]').innerText();
  const total = 3_000_000_000;
  await at(page, 0, 'progress', { step: 1, fraction: 0, overall: 0.1, detail: 'live/filesystem.squashfs', done: 0, total });
  assert.equal(await facts(), '0 MB of 3.0 GB\nlive/filesystem.squashfs');
  // 40 MB/s for 10 s, then the stick slows to 10 MB/s: after 5 s at that
  // speed the rate shows it, where the average since the start would not.
  for (let s = 1; s <= 10; s++) await at(page, s * 1000, 'progress', { step: 1, fraction: 0, overall: 0.2, detail: 'live/filesystem.squashfs', done: s * 40e6, total });
  assert.equal(await facts(), '400 MB of 3.0 GB · 40 MB/s · about 1 min left\nlive/filesystem.squashfs');
  for (let s = 1; s <= 5; s++) await at(page, 10000 + s * 1000, 'progress', { step: 1, fraction: 0, overall: 0.3, detail: 'live/filesystem.squashfs', done: 400e6 + s * 10e6, total });
  assert.equal(await facts(), '450 MB of 3.0 GB · 10 MB/s · about 4 min left\nlive/filesystem.squashfs');

  // The verify step starts its own measure: no rate in its first second.
  await at(page, 16000, 'progress', { step: 2, fraction: 0, overall: 0.6, detail: '', done: 0, total });
  assert.equal(await facts(), '0 MB of 3.0 GB');
  await at(page, 18000, 'progress', { step: 2, fraction: 0.05, overall: 0.62, detail: '', done: 150e6, total });
  assert.equal(await facts(), '150 MB of 3.0 GB · 75 MB/s · about 38 s left');
  // A step without bytes shows its detail alone.
  await at(page, 19000, 'progress', { step: 3, fraction: -1, overall: 0.9, detail: 'writing the boot code' });
  assert.equal(await facts(), 'writing the boot code');
  noPageErrors(page);
});

test('a resumed download checks the kept part in its own words, then counts only new bytes', async () => {
  const page = await openWithBridge(env);
  await waitText(page, 'Vesk Local v0.7');
  await page.click('[data-do="download"]');
  const facts = () => page.locator('.rel-prog .facts').innerText();
  const total = 316_000_000;
  // Another program downloads the same version first: a word, no figures.
  await at(page, 0, 'bytes', { done: 0, total, phase: 'wait' });
  assert.equal(await facts(), 'Waiting for another download of this version to end');
  await at(page, 0, 'bytes', { done: 0, total, phase: 'resume' });
  await at(page, 1500, 'bytes', { done: 168_000_000, total, phase: 'resume' });
  assert.match(await facts(), /^Checking the part already downloaded · 168 MB of 316 MB/);
  await at(page, 1600, 'bytes', { done: 168_000_000, total, phase: 'download' });
  assert.equal(await facts(), 'Downloading · 168 MB of 316 MB');
  for (let s = 1; s <= 3; s++) await at(page, 1600 + s * 1000, 'bytes', { done: 168_000_000 + s * 25_000_000, total, phase: 'download' });
  // 25 MB/s from the server, not the 168 MB read back from the disk.
  assert.equal(await facts(), 'Downloading · 243 MB of 316 MB · 25 MB/s · about 3 s left');
  noPageErrors(page);
});

test('a failed release list can be fetched again, and a second failure says so again', async () => {
  const page = await openWithBridge(env, {
    answers: {
      Releases: [{ error: 'offline' }, { error: 'offline' }, { value: [rel('v0.7'), rel('v0.6')] }],
      Release: [{ error: 'reading latest.json: could not resolve host' }, { error: 'reading latest.json: timed out', delay: 2000 }]
    }
  });
  await waitText(page, 'Could not check for the latest release: Reading latest.json: could not resolve host');
  assert.ok(await page.locator('[data-do="download"]').isDisabled());

  await page.click('[data-do="retry"]');
  // The list's placeholder shows while the second answer is on its way.
  await page.locator('.skel').first().waitFor({ state: 'visible', timeout: 1500 });
  assert.equal(await page.locator('.skel').count(), 1);
  await waitText(page, 'Reading latest.json: timed out');
  await page.click('[data-do="retry"]');
  await waitText(page, 'Older versions');
  assert.ok(await page.locator('[data-do="download"]').isEnabled());
  assert.equal(await page.locator('[data-do="retry"]').count(), 0);
  assert.deepEqual(await page.evaluate(() => [__tb.count('Releases'), __tb.count('Release')]), [3, 2]);
});

test('while a download runs the release choice is locked; it opens again when the download ends', async () => {
  const page = await openWithBridge(env);
  await waitText(page, 'Vesk Local v0.7');
  await page.click('summary:has-text("Older versions")');
  await page.click('label.opt:has-text("Vesk Local v0.6")');
  await page.click('[data-do="download"]');
  await waitText(page, 'Downloading');
  const radios = page.locator('input[name="release"]');
  assert.deepEqual(await radios.evaluateAll((l) => l.map((r) => r.disabled)), [true, true, true]);
  // A click on another version changes nothing.
  await page.click('label.opt:has-text("Vesk Local v0.5")', { force: true });
  assert.ok(await page.locator('input[name="release"][value="1"]').isChecked());
  assert.match(await text(page), /v0\.6 is not the latest version/);

  await page.click('[data-do="cancel"]');
  await page.evaluate(() => __tb.answer('Download', { error: 'cancelled' }));
  await page.waitForSelector('[data-do="download"]');
  assert.deepEqual(await radios.evaluateAll((l) => l.map((r) => r.disabled)), [false, false, false]);
  await page.click('label.opt:has-text("Vesk Local v0.5")');
  assert.equal(await page.locator('[data-do="download"]').innerText(), 'Download v0.5 and continue');
  assert.deepEqual(await page.evaluate(() => __tb.args('Download')), [['v0.6']]);
});
