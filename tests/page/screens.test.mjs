// Every screen and state in both colour sets at the window's start size and
// its minimum, saved as test artefacts with one contact sheet of them all: a
// check that nothing spills out sideways or is cut without an ellipsis, that
// axe-core finds nothing serious, and that the texts that matter have the
// contrast they need as drawn.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setup, openWithBridge, waitText, text, shot, noPageErrors, drive, rel, ISO, artifacts, axeProblems, measureContrast } from './harness.mjs';

let env;
const shots = [];
const contrast = {}; // selector on a screen -> { dark, light }
before(async () => { env = await setup(); });
after(async () => {
  await env.close();
  const rows = Object.entries(contrast).map(([k, v]) => `${k.padEnd(44)} light ${(v.light || 0).toFixed(2)}  dark ${(v.dark || 0).toFixed(2)}`);
  fs.writeFileSync(path.join(artifacts, 'contrast.txt'), rows.join('\n') + '\n');
  // One sheet of every screenshot, for review at a glance, each under its name
  // when fontconfig can name a font for the labels.
  let font = [];
  try { font = ['-font', execFileSync('fc-match', ['-f', '%{file}', 'sans'], { encoding: 'utf8' }), '-label', '%t', '-pointsize', '13']; } catch { font = []; }
  execFileSync('montage', [...font, '-background', '#d8d8d8', '-tile', '8x', '-geometry', '360x+6+6',
    ...shots.map((n) => path.join(artifacts, n + '.png')), path.join(artifacts, 'contact-sheet.png')]);
});

// Texts whose contrast is measured wherever they show, with the ratio each needs.
const LARGE = new Set(['h1', '.hero']);
const TEXTS = ['h1', '.hero', '.eyebrow', '.muted', '.rel-sub', '.sha', '.foot', '.older > summary', '.btn.link', '.warnline',
  '.err', '[data-do="retry"]', '.rel-prog .facts', '.drv.off .opt-why', '.drv.off .pill', '.drv:not(.off) .opt-sub', '.pill.ok',
  '.switch .opt-sub', '.waiting .opt-sub', '.opt-title', '.st', '.run .facts .fb', '.run .facts .fd', '.keep', '.tracker li:not(.cur) .lbl',
  '.logbox', '.done-list li', '.errmsg', '.btn.danger:enabled', '.btn.ember:enabled', '#chip'];

// Checks and saves one screen: layout, axe-core, and (at the start size) contrast.
async function snapIt(page, name, tag, colorScheme, measure) {
  await page.waitForTimeout(250); // let the fade finish
  assert.deepEqual(await page.evaluate(clipped), [], `${name} ${tag}`);
  assert.deepEqual(await axeProblems(page), [], `axe-core on ${name} ${tag}`);
  await shot(page, `${name}-${tag}`);
  shots.push(`${name}-${tag}`);
  if (measure) {
    const got = await measureContrast(page, TEXTS);
    const low = [];
    for (const [sel, ratio] of Object.entries(got)) {
      const key = `${name} ${sel}`;
      (contrast[key] = contrast[key] || {})[colorScheme] = ratio;
      if (ratio < (LARGE.has(sel) ? 3 : 4.5)) low.push(`${key}: ${ratio.toFixed(2)}:1`);
    }
    assert.deepEqual(low, [], `contrast on ${name} ${tag}`);
    await page.evaluate(() => { document.getElementById('main').scrollTop = 0; });
  }
}

const SIZES = [{ width: 1040, height: 760 }, { width: 720, height: 600 }];
const SCHEMES = ['dark', 'light'];

const DRIVES = [
  drive('disk3', { name: 'SanDisk Ultra USB 3.0', volumes: [{ label: 'PHOTOS', fs: 'msdos', mount: '/Volumes/PHOTOS', size: 30752636928 }] }),
  drive('disk4', {
    name: 'Kingston DataTraveler 3.0', size: 15502147584, veskStick: true,
    volumes: [{ label: 'VESKBOOT', fs: 'msdos', mount: '/Volumes/VESKBOOT', size: 4294967296 }, { label: 'VESK', fs: 'exfat', mount: '/Volumes/VESK', size: 11206131712 }]
  }),
  drive('disk5', { name: 'Generic Flash Disk', size: 7998537728, volumes: null, eligible: false, reason: 'Too small: at least 16 GB is needed (this drive has 8.0 GB)' })
];

// Elements that are wider than their box and hide the rest without an ellipsis.
function clipped() {
  const out = [];
  for (const el of document.querySelectorAll('.top *, #main *')) {
    const cs = getComputedStyle(el);
    if (cs.display === 'none' || el.closest('svg') || el.classList.contains('vh') || el.classList.contains('logbox')) continue;
    if (el.scrollWidth > el.clientWidth + 1 && cs.overflowX !== 'visible' && cs.textOverflow !== 'ellipsis' && el.clientWidth > 0) {
      out.push(el.className || el.tagName);
    }
  }
  const main = document.getElementById('main');
  if (main.scrollWidth > main.clientWidth) out.push('main scrolls sideways');
  const top = document.querySelector('.top');
  if (top.scrollWidth > top.clientWidth) out.push('header overflows');
  return out;
}

for (const viewport of SIZES) {
  for (const colorScheme of SCHEMES) {
    const tag = `${colorScheme}-${viewport.width}x${viewport.height}`;
    test(`every screen, ${tag}`, async () => {
      const page = await openWithBridge(env, {
        viewport, colorScheme,
        answers: {
          Info: { value: { version: 'usb-v1.1', os: 'darwin', guideUrl: 'https://example.test/guide', arm: true } },
          Releases: { value: [rel('v0.7'), rel('v0.6'), rel('v0.5', { size: 1406533632, date: '2026-10-10' })] },
          Drives: { value: DRIVES }
        }
      });
      const snap = (name) => snapIt(page, name, tag, colorScheme, viewport.width === SIZES[0].width);

      await waitText(page, 'Vesk Local v0.7');
      await page.click('summary:has-text("Older versions")');
      await page.click('label.opt:has-text("Vesk Local v0.6")');
      await snap('release');

      await page.click('[data-do="download"]');
      await page.evaluate(() => __tb.emit('bytes', { done: 412000000, total: 1413529600, phase: 'download' }));
      await snap('release-download');

      await page.evaluate((iso) => __tb.answer('Download', { value: { ...iso, version: 'v0.6', verified: false, bios: false } }), ISO);
      await waitText(page, 'Generic Flash Disk');
      await page.click('label.drv:has-text("SanDisk")');
      await snap('drives');

      await page.click('[data-do="next"]');
      await page.click('label.opt:has(input[name="ack"])');
      await snap('confirm');

      await page.click('[data-do="back"]');
      await page.click('label.drv:has-text("Kingston")');
      await page.click('[data-do="next"]');
      await snap('confirm-update');

      await page.click('[data-do="write"]');
      await waitText(page, 'UPDATING THE VESK STICK');
      await page.evaluate(() => {
        ['Prepare the stick', 'Removed the old installer from VESKBOOT', 'Copy the installer'].forEach((l) => __tb.emit('log', l));
        __tb.emit('progress', { step: 1, fraction: 0.42, overall: 0.3712, detail: 'live/filesystem.squashfs', done: 594000000, total: 1413529600 });
      });
      await page.click('summary:has-text("Show details")');
      await snap('run');

      await page.evaluate(() => __tb.answer('Prepare', { value: { ejected: false, ejectError: 'the disk tool could not unmount /Volumes/VESK: resource busy' } }));
      await waitText(page, 'Your stick is ready');
      assert.match(await text(page), /resource busy\. Close any windows showing the stick, then use “Eject” in the Finder\./);
      await snap('done');

      await page.click('[data-do="again"]');
      await waitText(page, 'Kingston');
      await page.click('label.drv:has-text("Kingston")');
      await page.click('[data-do="next"]');
      await page.click('[data-do="write"]');
      await waitText(page, 'UPDATING THE VESK STICK');
      await page.evaluate(() => __tb.answer('Prepare', { error: 'writing live/filesystem.squashfs to the stick: input/output error' }));
      await waitText(page, "That didn't work");
      await snap('error');
      noPageErrors(page);
      await page.context().close();
    });
  }
}

// The states between the screens: loading, a failed release list with its
// retry, a missing stick with a failing poll, and a failed connection.
for (const colorScheme of SCHEMES) {
  const viewport = SIZES[0];
  const tag = `${colorScheme}-${viewport.width}x${viewport.height}`;
  test(`states, ${tag}`, async () => {
    const page = await openWithBridge(env, {
      viewport, colorScheme,
      answers: { Releases: { error: 'offline' }, Release: [{ manual: true }], Drives: [{ value: [] }, { error: 'lsblk: exit status 1' }] }
    });
    await page.waitForSelector('.skel');
    await snapIt(page, 'release-loading', tag, colorScheme, true);
    await page.evaluate(() => __tb.answer('Release', { error: 'reading latest.json: could not resolve host' }));
    await waitText(page, 'Could not check for the latest release');
    await snapIt(page, 'release-failed', tag, colorScheme, true);

    await page.click('[data-do="choose"]');
    await page.evaluate((iso) => __tb.answer('ChooseISO', { value: iso }), ISO);
    await waitText(page, 'Waiting for a USB stick');
    await waitText(page, 'Lsblk: exit status 1', 10000);
    await snapIt(page, 'drives-none', tag, colorScheme, true);
    noPageErrors(page);
    await page.context().close();

    const lost = await openWithBridge(env, { viewport, colorScheme, appearAfter: -1 });
    await waitText(lost, "That didn't work", 20000);
    await snapIt(lost, 'no-backend', tag, colorScheme, true);
    await lost.context().close();
  });
}
