// Finding the bridge, reading the releases and getting an image, against a
// scripted stand-in for the window's bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, openWithBridge, waitText, text, noPageErrors, rel, ISO } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env.close(); });

test('a bridge that appears after 3 s is found and the wizard starts', async () => {
  const page = await openWithBridge(env, { appearAfter: 3000 });
  await waitText(page, 'Vesk Local v0.7', 10000);
  const seen = await page.evaluate(() => ({
    info: __tb.count('Info'),
    releases: __tb.count('Releases'),
    release: __tb.count('Release'),
    events: Object.keys(__tb.handlers).sort(),
    themes: __tb.themes
  }));
  assert.deepEqual(seen, { info: 1, releases: 1, release: 0, events: ['bytes', 'log', 'progress'], themes: ['system'] });
  assert.equal(await page.locator('.foot').innerText(), 'Vesk USB usb-v1.1');
  noPageErrors(page);
});

test('a bridge that never completes ends on the error screen with a diagnostic', async () => {
  const [never, broken] = await Promise.all([
    openWithBridge(env, { appearAfter: -1 }),
    openWithBridge(env, { runtimeOnly: true })
  ]);
  // Still waiting well before the ten seconds are up.
  await never.waitForTimeout(4000);
  assert.doesNotMatch(await text(never), /That didn't work/);

  await waitText(never, "That didn't work", 20000);
  const url = never.url();
  assert.equal(await never.locator('.errmsg').innerText(),
    `The app could not connect to its backend (bridge=none runtime=false transport=undefined page=${url}); please restart Vesk USB`);

  // Start over has no backend to go back to: it loads the page again to retry.
  await Promise.all([never.waitForEvent('load'), never.click('[data-do="again"]')]);

  await waitText(broken, "That didn't work", 20000);
  const logged = await broken.evaluate(() => ({ log: __tb.logErrors, calls: __tb.calls.length, subs: Object.keys(__tb.handlers) }));
  assert.deepEqual(logged, {
    log: [`Vesk USB: backend not found: bridge=none runtime=true transport=undefined page=${broken.url()}`],
    calls: 0,
    subs: []
  });
});

test('releases: the list is cut to three; an older pick changes the button and warns', async () => {
  const page = await openWithBridge(env, {
    answers: { Releases: { value: [rel('v0.9'), rel('v0.8', { date: undefined }), rel('v0.7'), rel('v0.6'), rel('v0.5')] } }
  });
  await waitText(page, 'Vesk Local v0.9');
  assert.equal(await page.locator('input[name="release"]').count(), 3);
  assert.equal(await page.locator('.rel-latest .pill').innerText(), 'LATEST');
  assert.equal(await page.locator('details.older').getAttribute('open'), null);

  await page.click('summary:has-text("Older versions")');
  await page.click('label.opt:has-text("Vesk Local v0.8")');
  // Without a date the sub-line is only the size.
  assert.equal(await page.locator('label.opt.sel .opt-sub').innerText(), '1.4 GB');
  assert.equal(await page.locator('[data-do="download"]').innerText(), 'Download v0.8 and continue');
  assert.match(await text(page), /v0\.8 is not the latest version\. Pick it only if the latest one does not work for you\./);
  assert.notEqual(await page.locator('details.older').getAttribute('open'), null);

  await page.click('[data-do="download"]');
  assert.deepEqual(await page.evaluate(() => __tb.args('Download')), [['v0.8']]);
});

test('releases: a failed list falls back to the latest; both failing leave the local file', async () => {
  const fallback = await openWithBridge(env, { answers: { Releases: { error: 'reading releases.json: not found' } } });
  await waitText(fallback, 'Vesk Local v0.7');
  assert.equal(await fallback.locator('.pill').count(), 0);
  assert.equal(await fallback.locator('details.older').count(), 0);
  assert.equal(await fallback.evaluate(() => __tb.count('Release')), 1);

  const none = await openWithBridge(env, {
    answers: { Releases: { error: 'offline' }, Release: { error: 'reading latest.json: could not resolve host' } }
  });
  await waitText(none, 'Could not check for the latest release');
  assert.match(await text(none),
    /Could not check for the latest release: Reading latest\.json: could not resolve host\nYou can still use an ISO file you downloaded before\./);
  assert.ok(await none.locator('[data-do="download"]').isDisabled());
  await none.click('[data-do="choose"]');
  assert.equal(await none.evaluate(() => __tb.count('ChooseISO')), 1);
});

test('download: progress facts, cancel without a message, a failure shown under the card', async () => {
  const page = await openWithBridge(env);
  await waitText(page, 'Vesk Local v0.7');
  await page.click('[data-do="download"]');
  await waitText(page, 'Downloading');
  assert.equal(await page.locator('#main .actions').innerText(), 'Cancel');

  // Within the first second of a phase there is no rate and no time left. A change
  // of phase restarts the clock, so this holds however slow the machine is.
  await page.evaluate(() => {
    __tb.emit('bytes', { done: 0, total: 14135296000, phase: 'check' });
    __tb.emit('bytes', { done: 500000000, total: 14135296000, phase: 'download' });
  });
  assert.equal(await page.locator('.rel-prog .facts').innerText(), 'Downloading · 500 MB of 14.1 GB');
  // Later: a rate, and the time left while more than 2 s remain.
  await page.waitForTimeout(1500);
  await page.evaluate(() => __tb.emit('bytes', { done: 700000000, total: 14135296000, phase: 'download' }));
  assert.match(await page.locator('.rel-prog .facts').innerText(), /^Downloading · 700 MB of 14\.1 GB · \d+ MB\/s · about \d+ (s|min) left$/);
  // Nearly done: no time left shown while 2 s or less remain.
  await page.evaluate(() => __tb.emit('bytes', { done: 14135000000, total: 14135296000, phase: 'download' }));
  assert.match(await page.locator('.rel-prog .facts').innerText(), /^Downloading · 14\.1 GB of 14\.1 GB · \d+ MB\/s$/);
  await page.evaluate(() => __tb.emit('bytes', { done: 1000000, total: 1413529600, phase: 'check' }));
  assert.equal(await page.locator('.rel-prog .facts').innerText(), 'Checking the file · 1 MB of 1.4 GB');

  await page.click('[data-do="cancel"]');
  assert.equal(await page.evaluate(() => __tb.count('Cancel')), 1);
  await page.evaluate(() => __tb.answer('Download', { error: 'cancelled' }));
  await page.waitForSelector('[data-do="download"]');
  assert.equal(await page.locator('.err').count(), 0);
  assert.equal(await page.locator('.rel-prog').count(), 0);

  await page.click('[data-do="download"]');
  await page.evaluate(() => __tb.answer('Download', { error: 'downloading v0.7: no space left on device' }));
  await waitText(page, 'Downloading v0.7: no space left on device');
  assert.equal(await page.locator('.err').innerText(), 'Downloading v0.7: no space left on device');

  // A late "bytes" event after the job ended draws nothing.
  await page.evaluate(() => __tb.emit('bytes', { done: 1, total: 2, phase: 'download' }));
  assert.equal(await page.locator('.rel-prog').count(), 0);
  noPageErrors(page);
});

test('choosing a file: a cancelled dialog leaves no trace; an image moves on to the drives', async () => {
  const page = await openWithBridge(env);
  await waitText(page, 'Vesk Local v0.7');
  await page.click('[data-do="choose"]');
  await waitText(page, 'Checking the file');
  await page.evaluate(() => __tb.answer('ChooseISO', { value: null }));
  await page.waitForSelector('[data-do="choose"]');
  assert.equal(await page.locator('.err').count(), 0);
  assert.equal(await page.locator('#chip').isHidden(), true);

  await page.click('[data-do="choose"]');
  await page.evaluate((iso) => __tb.answer('ChooseISO', { value: { ...iso, verified: false, version: 'build 7' } }), ISO);
  await waitText(page, 'Choose the USB stick');
  assert.equal(await page.locator('#chip').innerText(), 'build 7');
  assert.equal(await page.locator('#chip .mk-warn').count(), 1);
});
