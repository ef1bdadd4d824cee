// The appearance switch: stored choice, the first frame, following the system.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setup, openWithBridge, waitText, pageDir } from './harness.mjs';

let env;
before(async () => { env = await setup(); });
after(async () => { await env.close(); });

const bg = (page) => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--bg').trim());
const checkedLook = (page) => page.evaluate(() => document.querySelector('[data-do="look"][aria-checked="true"]').dataset.v);

test('with nothing stored the page follows the system, also while open', async () => {
  const page = await openWithBridge(env, { colorScheme: 'light' });
  await waitText(page, 'Vesk Local v0.7');
  assert.equal(await bg(page), '#ffffff');
  assert.equal(await checkedLook(page), 'system');
  await page.emulateMedia({ colorScheme: 'dark' });
  assert.equal(await bg(page), '#08090b');
});

test('a stored choice is saved, told to the window and painted from the first frame after a reload', async () => {
  const page = await openWithBridge(env, { colorScheme: 'light' });
  await waitText(page, 'Vesk Local v0.7');
  await page.click('[data-do="look"][data-v="dark"]');
  assert.equal(await bg(page), '#08090b');
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('look'), __tb.themes.at(-1)]), ['dark', 'dark']);

  // Reload with the page script held back: the head script alone paints dark.
  await page.route('**/main.js', (r) => r.abort());
  await page.reload();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.look), 'dark');
  assert.equal(await bg(page), '#08090b');
  await page.unroute('**/main.js');
  await page.reload();
  await waitText(page, 'Vesk Local v0.7');
  assert.equal(await checkedLook(page), 'dark');

  // Light forced on a dark system, then back to following the system.
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.click('[data-do="look"][data-v="light"]');
  assert.equal(await bg(page), '#ffffff');
  await page.click('[data-do="look"][data-v="system"]');
  assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-look')), false);
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('look'), __tb.themes.at(-1)]), ['system', 'system']);
  assert.equal(await bg(page), '#08090b');
});

test('an unknown stored value counts as the system', async () => {
  const page = await openWithBridge(env, { colorScheme: 'light' });
  await page.evaluate(() => localStorage.setItem('look', 'sepia'));
  await page.reload();
  await waitText(page, 'Vesk Local v0.7');
  assert.equal(await checkedLook(page), 'system');
  assert.equal(await bg(page), '#ffffff');
});

test('without local storage the switch still works for the session', async () => {
  const context = await env.browser.newContext({ colorScheme: 'light' });
  const page = await context.newPage();
  await page.addInitScript(() => {
    Object.defineProperty(window, 'localStorage', { get() { throw new Error('storage disabled'); } });
  });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(env.url + 'index.html?mock');
  await waitText(page, 'Vesk Local v0.7');
  await page.click('[data-do="look"][data-v="dark"]');
  assert.equal(await bg(page), '#08090b');
  assert.deepEqual(errors, []);
  await context.close();
});

test('only the log and the error message can be selected', async () => {
  const page = await openWithBridge(env, { appearAfter: -1 });
  const selectable = (sel) => page.locator(sel).first().evaluate((e) => getComputedStyle(e).userSelect);
  await page.waitForSelector('.errmsg', { timeout: 15000 });
  assert.equal(await selectable('h1'), 'none');
  assert.equal(await selectable('.brand-name'), 'none');
  assert.equal(await selectable('.errmsg'), 'text');
  assert.equal(await selectable('.logbox'), 'text');
});

test('the five Barlow faces load from the staged folder', async () => {
  const page = await openWithBridge(env);
  await waitText(page, 'Vesk Local v0.7');
  const faces = await page.evaluate(async () => {
    const want = [['Barlow Semi Condensed', 400], ['Barlow Semi Condensed', 500], ['Barlow Semi Condensed', 600],
      ['Barlow Condensed', 300], ['Barlow Condensed', 400]];
    const out = [];
    for (const [family, weight] of want) {
      const got = await document.fonts.load(`${weight} 20px "${family}"`);
      out.push(`${family} ${weight}: ${got.length ? got[0].status : 'missing'}`);
    }
    return out;
  });
  assert.deepEqual(faces, [
    'Barlow Semi Condensed 400: loaded', 'Barlow Semi Condensed 500: loaded', 'Barlow Semi Condensed 600: loaded',
    'Barlow Condensed 300: loaded', 'Barlow Condensed 400: loaded'
  ]);
});

test('the style sheets use nothing the installer\'s WebKit cannot render', async () => {
  for (const sheet of ['app.css', 'usb.css']) {
    const css = fs.readFileSync(path.join(pageDir, sheet), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');
    assert.doesNotMatch(css, /:has\(|color-mix\(|@container|container-type/, sheet);
  }
});
