// Drive polling, the confirm screen, the run and its end, against a scripted
// stand-in for the window's bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, openWithBridge, waitText, text, noPageErrors, drive, ISO } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env.close(); });

// Opens the page and gets an image through the file action, landing on the drive screen.
async function toDrives(answers, iso = ISO) {
  const page = await openWithBridge(env, { answers });
  await waitText(page, 'Vesk Local v0.7');
  await page.click('[data-do="choose"]');
  await page.evaluate((v) => __tb.answer('ChooseISO', { value: v }), iso);
  await waitText(page, 'Choose the USB stick');
  return page;
}

const setDrives = (page, list) => page.evaluate((l) => { __tb.answers.Drives = { value: l }; }, list);
const nextPoll = async (page) => {
  const n = await page.evaluate(() => __tb.count('Drives'));
  await page.waitForFunction((k) => __tb.count('Drives') > k && __tb.open('Drives') === 0, n, { timeout: 10000 });
};
const checked = (page) => page.evaluate(() => {
  const i = document.querySelector('input[name="drive"]:checked');
  return i ? i.value : '';
});

test('a poll slower than 2 s is never overlapped', async () => {
  const page = await toDrives({ Drives: { manual: true } });
  assert.ok(await page.locator('.skel').isVisible());
  await page.waitForTimeout(4500);
  assert.deepEqual(await page.evaluate(() => [__tb.count('Drives'), __tb.open('Drives')]), [1, 1]);
  await page.evaluate((d) => __tb.answer('Drives', { value: [d] }), drive('sdb'));
  await waitText(page, 'Stick sdb');
  await page.waitForFunction(() => __tb.count('Drives') === 2, null, { timeout: 10000 });
  assert.equal(await page.evaluate(() => __tb.open('Drives')), 1);
});

test('selection: one eligible drive is chosen alone, two are not; unplugging clears it', async () => {
  const page = await toDrives({ Drives: { value: [drive('sdb'), drive('sdc', { eligible: false, reason: 'Too big' })] } });
  await waitText(page, 'Stick sdc');
  assert.equal(await checked(page), 'sdb');
  assert.ok(await page.locator('[data-do="next"]').isEnabled());

  // A second eligible drive does not move a selection already made.
  await setDrives(page, [drive('sdb'), drive('sdc'), drive('sdd')]);
  await waitText(page, 'Stick sdd', 10000);
  assert.equal(await checked(page), 'sdb');

  // The same list again draws nothing: the rows are the very same nodes.
  await page.evaluate(() => { document.querySelector('label.drv').dataset.mark = 'kept'; });
  await nextPoll(page);
  assert.equal(await page.locator('label.drv[data-mark="kept"]').count(), 1);

  await setDrives(page, [drive('sdc'), drive('sdd')]);
  await page.waitForFunction(() => !document.querySelector('input[name="drive"][value="sdb"]'), null, { timeout: 10000 });
  assert.equal(await checked(page), '');
  assert.ok(await page.locator('[data-do="next"]').isDisabled());

  // Two eligible again: nothing is chosen for the user.
  await page.click('label.drv:has-text("Stick sdd")');
  assert.ok(await page.locator('[data-do="next"]').isEnabled());
  // The chosen drive turns ineligible: the selection goes to the one eligible drive left.
  await setDrives(page, [drive('sdc'), drive('sdd', { eligible: false, reason: 'Busy' })]);
  await waitText(page, 'Busy', 10000);
  assert.equal(await checked(page), 'sdc');
});

test('failing polls show the message and keep polling; Show all drives starts afresh', async () => {
  const page = await toDrives({ Drives: [{ value: [drive('sdb')] }, { error: 'lsblk: exit status 1' }] });
  await waitText(page, 'Lsblk: exit status 1', 10000);
  await nextPoll(page);
  assert.equal(await page.locator('.err').innerText(), 'Lsblk: exit status 1');
  assert.match(await text(page), /Stick sdb/);

  await setDrives(page, [drive('sdb')]);
  await page.waitForFunction(() => !document.querySelector('#main .err'), null, { timeout: 10000 });

  // No drive while the switch is off: the hint to show all.
  await page.evaluate(() => { __tb.answers.Drives = { manual: true }; });
  await nextPollStarted(page);
  await page.evaluate(() => __tb.answer('Drives', { value: [] }));
  await waitText(page, 'Not listed? Try “Show all drives”.');

  // Flipped while a poll for the old setting is still out: its answer is dropped.
  await nextPollStarted(page);
  await page.click('[data-do="showall"]');
  assert.ok(await page.locator('.skel').isVisible());
  assert.equal(await page.locator('[data-do="showall"]').getAttribute('aria-checked'), 'true');
  await page.evaluate((d) => __tb.answer('Drives', { value: [d] }), drive('sdb'));
  await page.waitForFunction(() => __tb.open('Drives') === 1, null, { timeout: 10000 });
  assert.ok(await page.locator('.skel').isVisible());
  assert.deepEqual(await page.evaluate(() => __tb.args('Drives').slice(-2)), [[false], [true]]);
  await page.evaluate(() => __tb.answer('Drives', { value: [] }));
  await waitText(page, 'Waiting for a USB stick');
  assert.doesNotMatch(await text(page), /Not listed\?/);
});

async function nextPollStarted(page) {
  await page.waitForFunction(() => __tb.open('Drives') === 1, null, { timeout: 10000 });
}

test('text from the backend is shown as text, never run as markup', async () => {
  const evil = '<img src=x onerror=alert(1)>';
  const page = await toDrives({
    Drives: { value: [drive('sdb', { name: evil, bus: 'U"S\'B&', volumes: [{ label: '<b>x</b>', fs: '', mount: '', size: 1 }] }), drive('sdc')] }
  }, { ...ISO, version: '<i>v1</i>' });
  let dialogs = 0;
  page.on('dialog', (d) => { dialogs++; d.dismiss(); });
  await waitText(page, evil);
  assert.match(await text(page), /30\.8 GB · U"S'B& · <b>x<\/b>/);
  assert.equal(await page.locator('#chip').innerText(), '<i>v1</i>');
  assert.equal(await page.locator('#main img, #main b:text("x"), #chip i').count(), 0);

  await page.click('label.drv:has-text("<img")');
  await page.click('[data-do="next"]');
  await waitText(page, 'Erase “<b>x</b>”?');
  await page.click('label.opt:has(input[name="ack"])');
  await page.click('[data-do="write"]');
  await waitText(page, 'CREATING THE VESK STICK');
  await page.evaluate((e) => __tb.emit('log', e), evil);
  await page.evaluate(() => __tb.emit('progress', { step: 0, fraction: 0.5, overall: 0.1, detail: '<img src=y onerror=alert(3)>' }));
  assert.equal(await page.locator('[data-part="facts"]').innerText(), '<img src=y onerror=alert(3)>');
  assert.equal(await page.locator('.logbox').textContent(), evil);
  await page.evaluate(() => __tb.answer('Prepare', { error: '<script>alert(2)</script> failed' }));
  await waitText(page, "That didn't work");
  assert.equal(await page.locator('.errmsg').innerText(), '<script>alert(2)</script> failed');
  assert.equal(await page.locator('#main img, #main script').count(), 0);
  assert.equal(dialogs, 0);
  noPageErrors(page);
});

test('confirm: the erase button follows the acknowledgement and the mode', async () => {
  const vesk = drive('sdb', {
    name: 'Kingston', veskStick: true,
    volumes: [{ label: 'VESKBOOT', fs: 'msdos', mount: '/media/a', size: 4294967296 }, { label: 'VESK', fs: 'exfat', mount: '', size: 26000000000 }]
  });
  const page = await toDrives({ Drives: { value: [vesk] }, ConfirmErase: [{ value: false }, { value: true }] });
  await waitText(page, 'Kingston');
  await page.click('[data-do="next"]');
  await waitText(page, 'Update this Vesk stick');
  assert.doesNotMatch(await text(page), /will be erased|I have copied/);
  assert.match(await text(page), /4\.3 GB · installer · replaced/);
  assert.match(await text(page), /26\.5 GB · backups, logs, certificates · kept/);

  const erase = page.locator('[data-do="write"].danger');
  await page.click('label.opt:has(input[value="fresh"])');
  await waitText(page, 'Erase “VESKBOOT” and “VESK”?');
  assert.match(await text(page), /will be erased: \/media\/a “VESKBOOT”, “VESK”\. This cannot be undone\./);
  assert.ok(await erase.isDisabled());
  await page.click('label.opt:has(input[name="ack"])');
  assert.ok(await erase.isEnabled());
  await page.click('label.opt:has(input[value="update"])');
  await page.click('label.opt:has(input[value="fresh"])');
  assert.ok(await erase.isDisabled());
  await page.click('label.opt:has(input[name="ack"])');

  // The system dialog said no: nothing changes, nothing is written.
  await erase.click();
  await page.waitForFunction(() => __tb.count('ConfirmErase') === 1);
  await page.waitForTimeout(200);
  assert.ok(await erase.isEnabled());
  assert.equal(await page.evaluate(() => __tb.count('Prepare')), 0);

  await erase.click();
  await waitText(page, 'CREATING THE VESK STICK');
  const [[confirmed], [prepared]] = await page.evaluate(() => [__tb.args('ConfirmErase').at(-1), __tb.args('Prepare')]);
  assert.deepEqual(confirmed, vesk);
  assert.deepEqual(prepared, [vesk, 'fresh']);
});

test('update runs without the erase dialog', async () => {
  const vesk = drive('sdb', { veskStick: true });
  const page = await toDrives({ Drives: { value: [vesk] } });
  await waitText(page, 'Stick sdb');
  await page.click('[data-do="next"]');
  await page.click('[data-do="write"]');
  await waitText(page, 'UPDATING THE VESK STICK');
  assert.deepEqual(await page.evaluate(() => [__tb.count('ConfirmErase'), __tb.args('Prepare')]), [0, [[vesk, 'update']]]);
});

test('run: live parts, an unknown step, a log that keeps its place, and the end', async () => {
  const page = await toDrives({ Drives: { value: [drive('sdb')] }, ConfirmErase: { value: true } });
  await waitText(page, 'Stick sdb');
  await page.click('[data-do="next"]');
  await page.click('label.opt:has(input[name="ack"])');
  await page.click('[data-do="write"]');
  await waitText(page, 'CREATING THE VESK STICK');
  assert.equal(await page.locator('.hero').innerText(), '0%');

  await page.evaluate(() => __tb.emit('progress', { step: 2, fraction: 0.5, overall: 0.567, detail: 'live/vmlinuz' }));
  assert.equal(await page.locator('.hero').innerText(), '56%');
  assert.equal(await page.locator('.st').innerText(), 'VERIFY THE COPY');
  assert.deepEqual(await page.locator('.tracker li').evaluateAll((l) => l.map((x) => x.className)), ['done', 'done', 'cur', '', '']);
  await page.evaluate(() => __tb.emit('progress', { step: 7, fraction: -1, overall: 0.9, detail: '' }));
  assert.equal(await page.locator('.st').innerText(), 'WORKING');

  // Fill the log, read back up, and get new lines: the box stays put.
  await page.click('summary:has-text("Show details")');
  await page.evaluate(() => { for (let i = 0; i < 80; i++) __tb.emit('log', 'line ' + i); });
  const box = page.locator('.logbox');
  const atEnd = () => box.evaluate((b) => b.scrollHeight - b.scrollTop - b.clientHeight < 2);
  assert.ok(await atEnd());
  await box.evaluate((b) => { b.scrollTop = 100; });
  await page.evaluate(() => __tb.emit('log', 'line 80'));
  assert.equal(await box.evaluate((b) => b.scrollTop), 100);
  // Within 40 px of the end it follows the new lines.
  await box.evaluate((b) => { b.scrollTop = b.scrollHeight - b.clientHeight - 30; });
  await page.evaluate(() => __tb.emit('log', 'line 81'));
  assert.ok(await atEnd());
  // The fold stays open through progress: the run screen is never redrawn.
  await page.evaluate(() => __tb.emit('progress', { step: 3, fraction: 0.1, overall: 0.7, detail: '' }));
  assert.notEqual(await page.locator('details.log').getAttribute('open'), null);

  await page.evaluate(() => __tb.answer('Prepare', { value: { ejected: false, ejectError: '' } }));
  await waitText(page, 'Your stick is ready');
  assert.match(await text(page), /Everything is written and checked, but the stick could not be ejected automatically\. Close any windows showing the stick, then use “Eject” in your file manager\./);
  assert.match(await box.textContent(), /line 81$/);

  await page.click('[data-do="guide"]');
  await page.waitForFunction(() => __tb.count('OpenGuide') === 1);
  noPageErrors(page);
});

test('failures: an empty failure is "Unknown error"; a refused erase dialog goes to the error screen', async () => {
  const page = await toDrives({ Drives: { value: [drive('sdb')] }, Prepare: { error: null } });
  await waitText(page, 'Stick sdb');
  await page.click('[data-do="next"]');
  await page.click('label.opt:has(input[name="ack"])');
  await page.click('[data-do="write"]');
  await waitText(page, "That didn't work");
  assert.equal(await page.locator('.errmsg').innerText(), 'Unknown error');
  assert.equal(await page.locator('.logbox').textContent(), 'Error: Unknown error');

  // Start over: the drive screen with a fresh list, the image kept.
  await page.click('[data-do="again"]');
  await waitText(page, 'Choose the USB stick');
  assert.equal(await page.locator('#chip').innerText(), 'v0.7');

  await page.evaluate(() => { __tb.answers.ConfirmErase = { error: 'erasing was not confirmed' }; });
  await waitText(page, 'Stick sdb');
  await page.click('[data-do="next"]');
  await page.click('label.opt:has(input[name="ack"])');
  await page.click('[data-do="write"]');
  await waitText(page, "That didn't work");
  assert.equal(await page.locator('.errmsg').innerText(), 'Erasing was not confirmed');
  assert.equal(await page.evaluate(() => __tb.count('Prepare')), 1);
});
