// The whole wizard with the keyboard alone, with a visible focus ring.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, openWithBridge, waitText, noPageErrors, drive, ISO } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env.close(); });

// Presses Tab until the focus is on `sel`.
async function tabTo(page, sel, max = 25) {
  for (let i = 0; i < max; i++) {
    await page.keyboard.press('Tab');
    if (await page.evaluate((s) => document.activeElement.matches(s), sel)) return;
  }
  throw new Error(`Tab never reached ${sel}; focus is on ${await page.evaluate(() => document.activeElement.outerHTML.slice(0, 120))}`);
}

const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return a.name ? `${a.name}=${a.value}` : a.getAttribute('data-do') || a.id || a.tagName;
});

// The ring of the focused control: on itself, or on the tick box or glyph
// that stands for a hidden input.
const ring = (page) => page.evaluate(() => {
  const a = document.activeElement;
  const el = a.classList.contains('vh') ? a.parentElement.querySelector('.box, .drv-icon, .rel-icon') : a;
  const cs = getComputedStyle(el);
  return `${cs.outlineStyle} ${cs.outlineWidth}`;
});

test('release → drive → confirm → write → done with keys only', async () => {
  const page = await openWithBridge(env, { answers: { Drives: { value: [drive('sdb'), drive('sdc')] } } });
  await waitText(page, 'Vesk Local v0.7');

  // An older version: open the fold, then the arrow keys; then the download.
  await tabTo(page, 'summary');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(page), 'release=0');
  await page.keyboard.press('ArrowDown');
  assert.equal(await focused(page), 'release=1');
  assert.equal(await ring(page), 'solid 2px');
  await tabTo(page, '[data-do="download"]');
  assert.equal(await ring(page), 'solid 2px');
  await page.keyboard.press('Enter');
  assert.deepEqual(await page.evaluate(() => __tb.args('Download')), [['v0.6']]);
  await page.evaluate((v) => __tb.answer('Download', { value: v }), ISO);
  await waitText(page, 'Stick sdc');

  // Two sticks: none is chosen for the user; the arrow keys choose one.
  await tabTo(page, 'input[name="drive"]');
  await page.keyboard.press('ArrowDown');
  assert.equal(await focused(page), 'drive=sdc');
  assert.ok(await page.locator('input[value="sdc"]').isChecked());
  await tabTo(page, '[data-do="next"]');
  await page.keyboard.press('Enter');
  await waitText(page, 'Erase “DATA”?');

  // Space ticks and unticks the acknowledgement; the focus stays on the box.
  await tabTo(page, 'input[name="ack"]');
  const erase = page.locator('[data-do="write"]');
  await page.keyboard.press('Space');
  assert.equal(await focused(page), 'ack=on');
  assert.equal(await ring(page), 'solid 2px');
  assert.ok(await erase.isEnabled());
  await page.keyboard.press('Space');
  assert.equal(await focused(page), 'ack=on');
  assert.ok(await erase.isDisabled());
  await page.keyboard.press('Space');
  await tabTo(page, '[data-do="write"]');
  await page.keyboard.press('Enter');
  await waitText(page, 'CREATING THE VESK STICK');
  assert.deepEqual(await page.evaluate(() => __tb.args('Prepare')), [[drive('sdc'), 'fresh']]);

  // The details fold opens with the keyboard too.
  await tabTo(page, 'summary');
  await page.keyboard.press('Enter');
  assert.notEqual(await page.locator('details.log').getAttribute('open'), null);
  await page.evaluate(() => __tb.answer('Prepare', { value: { ejected: true, ejectError: '' } }));
  await waitText(page, 'Your stick is ready');
  await tabTo(page, '[data-do="guide"]');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => __tb.count('OpenGuide') === 1);
  await tabTo(page, '[data-do="again"]');
  await page.keyboard.press('Enter');
  await waitText(page, 'Choose the USB stick');
  noPageErrors(page);
});
