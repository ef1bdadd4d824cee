// Shared tools of the page tests: a loopback server for the staged page,
// Debian's Chromium driven by playwright-core, and a scripted stand-in for
// the window's bridge that each test controls.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const pageDir = process.env.VESK_FRONTEND_DIR || path.resolve(here, '../../build-core/frontend');
export const artifacts = process.env.VESK_ARTIFACTS || path.resolve(here, '../../test-artifacts/page');

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml', '.ttf': 'font/ttf', '.txt': 'text/plain; charset=utf-8'
};

// Serves the staged page folder on a free loopback port.
export function serve(dir = pageDir) {
  if (!fs.existsSync(path.join(dir, 'index.html'))) {
    throw new Error(`no staged page in ${dir}: build the vesk_frontend target first`);
  }
  const root = path.resolve(dir);
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = path.resolve(root, '.' + (rel === '/' ? '/index.html' : rel));
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream', 'cache-control': 'no-store' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

export async function launch() {
  return chromium.launch({
    executablePath: process.env.VESK_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync']
  });
}

// Starts the server and the browser once per test file; close() ends both.
export async function setup() {
  const srv = await serve();
  const browser = await launch();
  return {
    url: srv.url,
    browser,
    async close() { await browser.close().catch(() => {}); await srv.close(); }
  };
}

// The stand-in bridge, run in the page before any of its scripts. `cfg`:
//   appearAfter: ms until window.vesk appears (absent: at once; -1: never)
//   runtimeOnly: the runtime services appear, the bound object never does
//   answers: { Op: reply | [reply, ...] } where reply is { value }, { error },
//            { error: null } (a failure without a value), { manual: true }
//            (settled later by __tb.answer) and may carry { delay } in ms.
//            A list is used in order; its last entry stays.
function testBridge(cfg) {
  const OPS = ['Info', 'Release', 'Releases', 'Download', 'ChooseISO', 'Drives', 'ConfirmErase', 'Prepare', 'Cancel', 'Steps', 'OpenGuide'];
  const tb = { calls: [], handlers: {}, logErrors: [], themes: [], answers: cfg.answers || {} };
  Object.defineProperty(window, '__tb', { value: tb });
  const settle = (c, reply) => {
    const go = () => {
      if (c.done) return;
      c.done = true;
      if ('error' in reply) c.reject(reply.error === null ? undefined : new Error(reply.error));
      else c.resolve(reply.value);
    };
    if (reply.delay) setTimeout(go, reply.delay); else go();
  };
  tb.answer = (op, reply) => {
    const c = tb.calls.find((x) => x.op === op && !x.done);
    if (!c) throw new Error('no open call of ' + op);
    settle(c, reply);
  };
  tb.open = (op) => tb.calls.filter((x) => x.op === op && !x.done).length;
  tb.count = (op) => tb.calls.filter((x) => x.op === op).length;
  tb.args = (op) => tb.calls.filter((x) => x.op === op).map((x) => x.args);
  tb.emit = (name, value) => (tb.handlers[name] || []).forEach((h) => h(value));
  const install = () => {
    const App = {};
    for (const op of OPS) {
      App[op] = (...args) => new Promise((resolve, reject) => {
        const c = { op, args: JSON.parse(JSON.stringify(args)), done: false, resolve, reject };
        tb.calls.push(c);
        let reply = tb.answers[op];
        if (Array.isArray(reply)) reply = reply.length > 1 ? reply.shift() : reply[0];
        if (reply === undefined) reply = { value: undefined };
        if (!reply.manual) settle(c, reply);
      });
    }
    window.vesk = {
      App,
      runtime: {
        EventsOn(name, h) {
          (tb.handlers[name] = tb.handlers[name] || []).push(h);
          return () => { tb.handlers[name] = tb.handlers[name].filter((x) => x !== h); };
        },
        LogError(text) { tb.logErrors.push(text); },
        WindowSetTheme(theme) { tb.themes.push(theme); }
      }
    };
  };
  if (cfg.runtimeOnly) {
    // A broken bridge: the runtime services without the bound object.
    install();
    delete window.vesk.App;
    return;
  }
  if (cfg.appearAfter === undefined) install();
  else if (cfg.appearAfter >= 0) setTimeout(install, cfg.appearAfter);
}

export const STEPS = ['Prepare the stick', 'Copy the installer', 'Verify the copy', 'Make it bootable', 'Finish'];
export const SHA = 'ab'.repeat(32);
export const rel = (version, extra = {}) => ({ version, url: `https://example.test/${version}.iso`, sha256: SHA, size: 1413529600, date: '2026-10-11', ...extra });
export const drive = (id, extra = {}) => ({
  id, device: `/dev/${id}`, name: `Stick ${id}`, size: 30752636928, bus: 'USB', serial: '', removable: true, sectorSize: 512,
  volumes: [{ label: 'DATA', fs: 'FAT32', mount: `/media/${id}`, size: 30752636928 }], veskStick: false, eligible: true, reason: '', ...extra
});
export const ISO = { path: '/tmp/vesk.iso', version: 'v0.7', sha256: SHA, size: 1413529600, verified: true, bios: true };

export const DEFAULT_ANSWERS = {
  Info: { value: { version: 'usb-v1.1', os: 'linux', guideUrl: 'https://example.test/guide', arm: false } },
  Releases: { value: [rel('v0.7'), rel('v0.6'), rel('v0.5')] },
  Release: { value: rel('v0.7') },
  Steps: { value: STEPS },
  Drives: { value: [] },
  ConfirmErase: { value: true },
  Download: { manual: true },
  ChooseISO: { manual: true },
  Prepare: { manual: true }
};

// Opens the page with the stand-in bridge. `answers` override the defaults.
export async function openWithBridge(env, { answers = {}, appearAfter, runtimeOnly, viewport, colorScheme = 'dark', hash = '' } = {}) {
  const context = await env.browser.newContext({ viewport: viewport || { width: 1040, height: 760 }, colorScheme });
  const page = await context.newPage();
  trackErrors(page);
  await page.addInitScript(testBridge, { appearAfter, runtimeOnly, answers: { ...DEFAULT_ANSWERS, ...answers } });
  await page.goto(env.url + hash);
  return page;
}

// Opens the design preview, `suffix` being what follows "?mock" (such as "#fail").
export async function openPreview(env, suffix = '', { viewport, colorScheme = 'dark' } = {}) {
  const context = await env.browser.newContext({ viewport: viewport || { width: 1040, height: 760 }, colorScheme });
  const page = await context.newPage();
  trackErrors(page);
  await page.goto(env.url + 'index.html?mock' + suffix);
  return page;
}

// Script errors of the page fail the test that caused them.
function trackErrors(page) {
  page.pageErrors = [];
  page.on('pageerror', (e) => page.pageErrors.push(e));
}

export function noPageErrors(page) {
  if (page.pageErrors.length) throw new Error('page errors: ' + page.pageErrors.map(String).join('; '));
}

export const tb = (page, fn, arg) => page.evaluate(fn, arg);
export const text = (page, sel = '#main') => page.locator(sel).first().innerText();

// Waits until the main area's text contains `s`.
export async function waitText(page, s, timeout = 10000) {
  await page.waitForFunction((x) => {
    const m = document.getElementById('main');
    return !!m && m.innerText.includes(x);
  }, s, { timeout });
}

export async function shot(page, name) {
  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, name + '.png') });
}

// axe-core's serious and critical findings on the page as it stands, one line each.
const AXE = path.resolve(here, '../../node_modules/axe-core/axe.min.js');
export async function axeProblems(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ path: AXE });
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
  return found;
}

// Contrast of a text as drawn: the element's pixels, with the page's glyphs
// hidden, reduced to its most common colour (the background) and the colour
// farthest from it (the text's full strokes). Decoded in a blank page of the
// same browser, so no image library is needed.
function ratioOfPixels(b64) {
  return (async () => {
    const blob = await (await fetch('data:image/png;base64,' + b64)).blob();
    const bmp = await createImageBitmap(blob);
    const c = new OffscreenCanvas(bmp.width, bmp.height);
    const g = c.getContext('2d');
    g.drawImage(bmp, 0, 0);
    const d = g.getImageData(0, 0, bmp.width, bmp.height).data;
    const lin = (v) => { v /= 255; return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    const lum = (i) => 0.2126 * lin(d[i]) + 0.7152 * lin(d[i + 1]) + 0.0722 * lin(d[i + 2]);
    const counts = new Map();
    for (let i = 0; i < d.length; i += 4) {
      const k = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
      counts.set(k, (counts.get(k) || 0) + 1);
    }
    let bgKey = 0; let most = -1;
    for (const [k, n] of counts) if (n > most) { most = n; bgKey = k; }
    const bgL = (() => { const v = [(bgKey >> 16) & 255, (bgKey >> 8) & 255, bgKey & 255].map(lin); return 0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2]; })();
    let best = 1;
    for (let i = 0; i < d.length; i += 4) {
      const l = lum(i);
      const r = (Math.max(l, bgL) + 0.05) / (Math.min(l, bgL) + 0.05);
      if (r > best) best = r;
    }
    return best;
  })();
}

export async function measureContrast(page, selectors) {
  const out = {};
  await page.addStyleTag({ content: '.contrast-probe svg { visibility: hidden !important; }' });
  await page.evaluate(() => document.body.classList.add('contrast-probe'));
  const decoder = await page.context().newPage();
  try {
    for (const sel of selectors) {
      // The element's box as shown, scrolled into the view; a shot of that
      // part of the window does not wait for a polling screen to hold still.
      const box = await page.evaluate((q) => {
        const e = [...document.querySelectorAll(q)].find((x) => x.textContent.trim() !== '' &&
          x.checkVisibility({ visibilityProperty: true, opacityProperty: true }));
        if (!e) return null;
        e.scrollIntoView({ block: 'nearest' });
        const r = e.getBoundingClientRect();
        const x = Math.max(0, r.left); const y = Math.max(0, r.top);
        const w = Math.min(innerWidth, r.right) - x; const h = Math.min(innerHeight, r.bottom) - y;
        return w >= 2 && h >= 2 ? { x, y, width: w, height: h } : null;
      }, sel);
      if (!box) continue;
      const png = await page.screenshot({ clip: box, animations: 'disabled' });
      out[sel] = await decoder.evaluate(ratioOfPixels, png.toString('base64'));
    }
  } finally {
    await decoder.close();
    await page.evaluate(() => document.body.classList.remove('contrast-probe'));
  }
  return out;
}
