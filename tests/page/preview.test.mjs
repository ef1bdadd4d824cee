// The design preview: the made-up backend behind "?mock", end to end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, openPreview, waitText, text, noPageErrors } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env.close(); });

async function toConfirm(page, driveName) {
  await waitText(page, 'Older versions');
  await page.click('[data-do="download"]');
  await waitText(page, 'Choose the USB stick', 10000);
  await waitText(page, driveName);
  await page.click(`label.drv:has-text("${driveName}")`);
  await page.click('[data-do="next"]');
  await waitText(page, 'Step 3 of 3'.toUpperCase());
}

test('the whole road: release, drives, confirm, run, done', async () => {
  const page = await openPreview(env);
  assert.equal(await page.locator('.dev').innerText(), 'DESIGN PREVIEW · FAKE DRIVES · NOTHING IS WRITTEN');
  await waitText(page, 'Vesk Local v0.7');
  assert.match(await text(page), /1\.4 GB · .*2026 · download\.quarn\.org · checked with SHA256 [0-9a-f]{8}/);
  assert.equal(await page.locator('.foot').innerText(), 'Vesk USB 1.1');

  await page.click('[data-do="download"]');
  await waitText(page, 'Downloading');
  assert.equal(await page.locator('#main .actions').innerText(), 'Cancel');
  await waitText(page, 'Choose the USB stick', 10000);
  assert.match(await page.locator('#chip').innerText(), /v0\.7/);

  // Three drives: the second a Vesk stick, the third unusable; two eligible, so none chosen.
  await waitText(page, 'Generic Flash Disk');
  assert.equal(await page.locator('label.drv').count(), 3);
  assert.equal(await page.locator('label.drv').nth(1).locator('.pill').innerText(), 'VESK STICK');
  assert.ok(await page.locator('input[name="drive"][value="5"]').isDisabled());
  assert.ok(await page.locator('[data-do="next"]').isDisabled());

  await page.click('label.drv:has-text("SanDisk")');
  await page.click('[data-do="next"]');
  await waitText(page, 'Erase “PHOTOS”?');
  const confirm = await text(page);
  assert.match(confirm, /SanDisk Ultra USB 3\.0 · 30\.8 GB · USB\nInstaller: v0\.7/);
  assert.match(confirm, /Everything on SanDisk Ultra USB 3\.0 \(30\.8 GB\) will be erased: E: “PHOTOS”\. This cannot be undone\./);
  assert.match(confirm, /26\.5 GB · backups, logs, certificates/);

  await page.click('label.opt:has(input[name="ack"])');
  let question = '';
  page.once('dialog', (d) => { question = d.message(); d.accept(); });
  await page.click('[data-do="write"]');
  await waitText(page, 'CREATING THE VESK STICK');
  assert.equal(question, 'Erase “PHOTOS” (SanDisk Ultra USB 3.0)?');
  // The copy step names the file being copied, under its bytes, rate and time left.
  await page.waitForFunction(() => document.querySelector('.st').textContent === 'Copy the installer' &&
    / MB\/s · about \d+ s left$/.test(document.querySelector('[data-part="facts"] .fb').textContent) &&
    document.querySelector('[data-part="facts"] .fd').textContent === 'live/filesystem.squashfs', null, { timeout: 10000, polling: 'raf' });
  assert.match(await page.locator('[data-part="facts"] .fb').innerText(), /^\d+ (MB|GB) of 1\.4 GB · \d+ MB\/s · about \d+ s left$/);
  await waitText(page, 'Your stick is ready', 60000);
  assert.match(await text(page), /It has been ejected; you can unplug it now\./);
  await page.click('summary:has-text("Show details")');
  assert.deepEqual((await page.locator('.logbox').innerText()).split('\n'),
    ['Prepare the stick', 'Copy the installer', 'Verify the copy', 'Make it bootable', 'Finish']);

  // Another stick: the drive screen again, the image kept, a fresh list.
  await page.click('[data-do="again"]');
  await waitText(page, 'Choose the USB stick');
  assert.match(await page.locator('#chip').innerText(), /v0\.7/);
  noPageErrors(page);
});

test('#fail stops during the copy and shows the failure', async () => {
  const page = await openPreview(env, '#fail');
  await toConfirm(page, 'Kingston');
  // A Vesk stick starts in update mode: no erase warning, no dialog.
  assert.doesNotMatch(await text(page), /will be erased/);
  assert.match(await text(page), /4\.3 GB · installer · replaced/);
  page.once('dialog', () => assert.fail('update must not ask to erase'));
  await page.click('[data-do="write"]');
  await waitText(page, 'UPDATING THE VESK STICK');
  await waitText(page, "That didn't work", 60000);
  assert.equal(await page.locator('.errmsg').innerText(),
    'Writing live/filesystem.squashfs to the stick: the device is not ready');
  assert.match(await page.locator('.logbox').textContent(),
    /Copy the installer\nError: Writing live\/filesystem\.squashfs to the stick: the device is not ready$/);
  await page.click('[data-do="again"]');
  await waitText(page, 'Choose the USB stick');
});

test('#noeject finishes with the eject warning', async () => {
  const page = await openPreview(env, '#noeject');
  await toConfirm(page, 'Kingston');
  await page.click('[data-do="write"]');
  await waitText(page, 'Your stick is ready', 60000);
  assert.match(await text(page), /Eject it before unplugging\. Everything is written and checked, but Windows could not eject it because a program is using it \(explorer\.exe\)\. Close any windows/);
});

test('#one offers only the latest release; #empty waits for a stick; #arm warns; #offline can try again', async () => {
  const one = await openPreview(env, '#one');
  await waitText(one, 'Vesk Local v0.7');
  assert.equal(await one.locator('.pill').count(), 0);
  assert.equal(await one.locator('details.older').count(), 0);
  assert.equal(await one.locator('.box').count(), 0);

  const empty = await openPreview(env, '#empty');
  await waitText(empty, 'Vesk Local v0.7');
  await empty.click('[data-do="choose"]');
  await waitText(empty, 'Waiting for a USB stick');
  assert.match(await text(empty), /Plug in a USB stick of 16 GB or more\. Not listed\? Try “Show all drives”\./);
  assert.match(await empty.locator('#chip').innerText(), /build 20261005-09:29/);
  assert.equal(await empty.locator('#chip .mk-warn').count(), 1);

  const arm = await openPreview(env, '#arm');
  await waitText(arm, "This computer has an ARM processor, so it can't start the installer.");

  // #offline: the list fails once; Try again brings it.
  const offline = await openPreview(env, '#offline');
  await waitText(offline, 'Could not check for the latest release: Reading releases.json: could not resolve host');
  await offline.click('[data-do="retry"]');
  await waitText(offline, 'Older versions');
});

test('?mock&screen=drives opens the drive screen without the banner', async () => {
  const page = await openPreview(env, '&screen=drives');
  await waitText(page, 'SanDisk Ultra USB 3.0');
  assert.equal(await page.locator('.dev').count(), 0);
  assert.ok(await page.locator('input[name="drive"][value="3"]').isChecked());
  assert.ok(await page.locator('[data-do="next"]').isEnabled());
  assert.match(await page.locator('#chip').innerText(), /v0\.5/);
});

test('cancelling the made-up download leaves no message; declining the erase dialog writes nothing', async () => {
  const page = await openPreview(env);
  await waitText(page, 'Older versions');
  await page.click('[data-do="download"]');
  await waitText(page, 'Downloading');
  await page.click('[data-do="cancel"]');
  await page.waitForSelector('[data-do="download"]');
  assert.equal(await page.locator('.err').count(), 0);
  assert.equal(await page.locator('.rel-prog').count(), 0);

  await page.click('[data-do="download"]');
  await waitText(page, 'Choose the USB stick', 10000);
  await waitText(page, 'SanDisk');
  await page.click('label.drv:has-text("SanDisk")');
  await page.click('[data-do="next"]');
  await page.click('label.opt:has(input[name="ack"])');
  page.once('dialog', (d) => d.dismiss());
  await page.click('[data-do="write"]');
  await page.waitForTimeout(300);
  assert.match(await text(page), /Erase “PHOTOS”\?/);
  assert.ok(await page.locator('input[name="ack"]').isChecked());
});
