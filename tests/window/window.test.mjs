// The real vesk-usb window under Xvfb, driven over the DevTools protocol of
// its web view: the page, the bridge and the shell exactly as users get them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { promisify } from 'node:util';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';

const run = promisify(execFile);
const here = path.dirname(new URL(import.meta.url).pathname);
const BIN = process.env.VESK_USB_BIN;
const CLI = process.env.VESK_USB_CLI_BIN;
const ARTIFACTS = process.env.VESK_TEST_ARTIFACTS || path.join(here, '../../test-artifacts');
const TITLE = 'Vesk USB';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function startXvfb() {
  return new Promise((resolve, reject) => {
    const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    let out = '';
    proc.stdio[3].on('data', (d) => {
      out += d;
      const m = out.match(/^(\d+)\n/);
      if (m) resolve({ proc, display: `:${m[1]}` });
    });
    proc.on('error', reject);
    proc.on('exit', (code) => reject(new Error(`Xvfb ended with status ${code}`)));
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function until(what, fn, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch {
      /* not yet */
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// One DevTools session on the page.
function devtools(url) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    const waiting = new Map();
    let next = 1;
    ws.on('message', (data) => {
      const msg = JSON.parse(data);
      const w = waiting.get(msg.id);
      if (!w) return;
      waiting.delete(msg.id);
      msg.error ? w.reject(new Error(msg.error.message)) : w.resolve(msg.result);
    });
    ws.on('error', reject);
    ws.on('open', () => {
      const send = (method, params = {}) =>
        new Promise((res, rej) => {
          const id = next++;
          waiting.set(id, { resolve: res, reject: rej });
          ws.send(JSON.stringify({ id, method, params }));
        });
      const evaluate = async (expression) => {
        const r = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
        if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description ?? r.exceptionDetails.text);
        return r.result.value;
      };
      resolve({ send, evaluate, close: () => ws.close() });
    });
  });
}

let xvfb;
let tmp;

// Starts vesk-usb with its own home (and so its own stored page data) and
// waits until the page has its bridge.
async function launch(home, args = []) {
  const port = await freePort();
  const env = {
    ...process.env,
    DISPLAY: xvfb.display,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    // The stand-in browser records what the window hands to it.
    PATH: `${path.join(tmp, 'bin')}:${process.env.PATH}`,
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    VESK_USB_TEST_HOOKS: '1',
  };
  for (const k of ['WAYLAND_DISPLAY', 'XDG_CURRENT_DESKTOP', 'DESKTOP_SESSION', 'QT_QPA_PLATFORM']) delete env[k];
  const proc = spawn(BIN, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal, stderr })));
  try {
    const target = await until('the page', async () => {
      const res = await fetch(`http://127.0.0.1:${port}/json/list`);
      return (await res.json()).find((t) => t.type === 'page' && t.url === 'vesk://app/index.html');
    });
    const page = await devtools(target.webSocketDebuggerUrl);
    await until('the bridge', () => page.evaluate('!!(window.vesk && window.vesk.App && window.vesk.runtime)'));
    return { proc, exited, page };
  } catch (e) {
    proc.kill('SIGKILL');
    throw new Error(`${e.message}; vesk-usb said: ${stderr}`);
  }
}

async function x11(command, title = TITLE, ...rest) {
  const { stdout } = await run('/usr/bin/python3', [path.join(here, 'x11.py'), command, title, ...rest], {
    env: { ...process.env, DISPLAY: xvfb.display },
  });
  return stdout ? JSON.parse(stdout) : undefined;
}

function browserCalls() {
  const f = path.join(tmp, 'browser.log');
  return fs.existsSync(f) ? fs.readFileSync(f, 'utf8').split('\n').filter(Boolean) : [];
}

let app;
const home = () => path.join(tmp, 'home');

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-window-'));
  fs.mkdirSync(path.join(tmp, 'bin'));
  fs.mkdirSync(home());
  const fake = path.join(tmp, 'bin', 'xdg-open');
  fs.writeFileSync(fake, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${path.join(tmp, 'browser.log')}'\n`);
  fs.chmodSync(fake, 0o755);
  xvfb = await startXvfb();
  app = await launch(home());
});

after(async () => {
  app?.page.close();
  app?.proc.kill('SIGKILL');
  xvfb?.proc.kill();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

test('the window opens centred at 1040 x 760 with its title and a 720 x 600 minimum', async () => {
  const w = await x11('info');
  assert.deepEqual(
    { title: w.title, width: w.width, height: w.height, minWidth: w.minWidth, minHeight: w.minHeight },
    { title: TITLE, width: 1040, height: 760, minWidth: 720, minHeight: 600 },
  );
  assert.ok(Math.abs(w.x - (w.screenWidth - w.width) / 2) <= 1, `x ${w.x}`);
  assert.ok(Math.abs(w.y - (w.screenHeight - w.height) / 2) <= 1, `y ${w.y}`);

  // The page's modules load from the program's resources and draw the first screen.
  await until('the first screen', () => app.page.evaluate(`(document.querySelector('#main h1') || {}).textContent === 'Get the installer'`), 15000);
  const shot = await app.page.send('Page.captureScreenshot', { format: 'png' });
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  fs.writeFileSync(path.join(ARTIFACTS, 'window.png'), Buffer.from(shot.data, 'base64'));
});

test('operations answer through the bridge with their value, nothing, or the backend text', async () => {
  const r = await app.page.evaluate(`(async () => {
    const App = window.vesk.App;
    const failure = await App.Prepare({ id: 'no-such-disk' }, 'fresh').then(
      () => null, (e) => ({ isError: e instanceof Error, message: e.message }));
    return {
      names: Object.keys(App).filter((n) => !n.startsWith('Test')).sort(),
      info: await App.Info(),
      steps: await App.Steps(),
      cancelIsUndefined: (await App.Cancel()) === undefined,
      failure,
    };
  })()`);
  assert.deepEqual(r.names, [
    'Cancel', 'ChooseISO', 'ConfirmErase', 'Download', 'Drives', 'Info', 'OpenGuide', 'Prepare', 'Release',
    'Releases', 'Steps',
  ]);
  assert.equal(r.info.version, 'usb-v1.1');
  assert.deepEqual(Object.keys(r.info), ['version', 'os', 'guideUrl', 'arm']);
  assert.deepEqual(r.steps, ['Prepare the stick', 'Copy the installer', 'Verify the copy', 'Make it bootable', 'Finish']);
  assert.equal(r.cancelIsUndefined, true);

  // The page gets exactly the text the same backend gives in a terminal.
  const cli = await run(CLI, ['Prepare', '[{"id":"no-such-disk"},"fresh"]']).then(
    () => assert.fail('Prepare succeeded without an image'),
    (e) => e.stderr.trimEnd(),
  );
  assert.ok(cli.length > 0);
  assert.deepEqual(r.failure, { isError: true, message: cli });
});

test('events reach every subscriber in emission order, ahead of the answer, until unsubscribed', async () => {
  const r = await app.page.evaluate(`(async () => {
    const rt = window.vesk.runtime, App = window.vesk.App;
    const a = [], b = [], other = [];
    const offA = rt.EventsOn('log', (v) => a.push(v));
    rt.EventsOn('log', (v) => b.push(v));
    rt.EventsOn('progress', (v) => other.push(v));
    const answer = await App.TestEmit('log', 500);
    const seenBeforeAnswer = a.length;
    offA();
    await App.TestEmit('log', 3);
    return { answer, seenBeforeAnswer, a, b, other };
  })()`);
  const upTo = (n) => Array.from({ length: n }, (_, i) => i);
  assert.equal(r.answer, 500);
  assert.equal(r.seenBeforeAnswer, 500);
  assert.deepEqual(r.a, upTo(500));
  assert.deepEqual(r.b, [...upTo(500), ...upTo(3)]);
  assert.deepEqual(r.other, []);
});

test('each call runs on a thread of its own: others are answered while one blocks', async () => {
  const order = await app.page.evaluate(`(async () => {
    const App = window.vesk.App, order = [];
    const blocked = App.TestWait().then(() => order.push('wait'));
    await App.Steps().then(() => order.push('steps'));
    await App.Drives(false).then(() => order.push('drives'), () => order.push('drives'));
    await App.TestOpen();
    await blocked;
    return order;
  })()`);
  assert.deepEqual(order, ['steps', 'drives', 'wait']);
});

test('dialogs asked for by the backend run in the window and answer with the choice', async () => {
  const ask = (q) => app.page.evaluate(`window.__answer = window.vesk.App.TestAsk(${JSON.stringify(q)}); true`);
  const answer = () => app.page.evaluate('window.__answer.then((v) => v, (e) => "failed: " + e.message)');
  const q = { title: 'Pick one', message: 'Which?', buttons: ['One', 'Two', 'Three'], defaultButton: 'Two', cancelButton: 'Three' };
  for (const [key, expected] of [['Return', 'Two'], ['Escape', 'Three']]) {
    await ask(q);
    await until('the question', () => x11('info', 'Pick one'), 10000);
    // The page is served while the dialog waits for the user.
    assert.equal((await app.page.evaluate('window.vesk.App.Steps()')).length, 5);
    await x11('type', 'Pick one', '', key);
    assert.equal(await answer(), expected, `after ${key}`);
  }

  const dir = fs.mkdtempSync(path.join(tmp, 'images-'));
  const iso = path.join(dir, 'vesk-local-live.iso');
  fs.writeFileSync(iso, 'not really an image');
  const f = { title: 'Choose vesk-local-live.iso', directory: dir, filterName: 'ISO images (*.iso)', filterPattern: '*.iso' };
  const choose = () => app.page.evaluate(`window.__answer = window.vesk.App.TestChooseFile(${JSON.stringify(f)}); true`);
  await choose();
  await until('the file dialog', () => x11('info', f.title), 10000);
  await x11('type', f.title, iso, 'Return');
  assert.equal(await answer(), iso);
  await choose();
  await until('the file dialog', () => x11('info', f.title), 10000);
  await x11('type', f.title, '', 'Escape');
  assert.equal(await answer(), null);
});

test('the file dialog opens in the folder asked for when it exists, else at home, with an empty name box', async () => {
  const answer = () => app.page.evaluate('window.__answer.then((v) => v, (e) => "failed: " + e.message)');
  const downloads = path.join(home(), 'Downloads');
  fs.rmSync(downloads, { recursive: true, force: true });
  const title = 'Choose vesk-local-live.iso';
  // A name typed after End lands in an empty box only: a folder name put there
  // by the dialog would make it "Downloadsmine.iso", which does not exist.
  for (const [made, folder] of [[false, home()], [true, downloads]]) {
    if (made) fs.mkdirSync(downloads);
    fs.writeFileSync(path.join(folder, 'mine.iso'), 'x');
    const f = { title, directory: downloads, filterName: 'ISO images (*.iso)', filterPattern: '*.iso' };
    await app.page.evaluate(`window.__answer = window.vesk.App.TestChooseFile(${JSON.stringify(f)}); true`);
    await until('the file dialog', () => x11('info', title), 10000);
    await x11('type', title, '', 'End');
    await x11('type', title, 'mine.iso', 'Return');
    const got = await Promise.race([answer(), sleep(5000).then(() => 'still open')]);
    if (got === 'still open') await x11('type', title, '', 'Escape', 'Escape').catch(() => {});
    assert.equal(got, path.join(folder, 'mine.iso'));
  }
});

test('the view stays on the built-in page, loads nothing remote and hands web links to the browser', async () => {
  // Any connection counts, https attempts included.
  const hits = [];
  const server = http.createServer((req, res) => res.end('<p>remote</p>'));
  server.on('connection', () => hits.push('connection'));
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const remote = `http://127.0.0.1:${server.address().port}`;
  const secure = `https://127.0.0.1:${server.address().port}`;
  try {
    // The page's own files, and nothing else, come from the program (this
    // WebEngine has no fetch() for its own schemes; the page does not use it).
    const files = await app.page.evaluate(`Object.fromEntries(
      ['index.html', 'bridge.js', 'no-such-file.js', '../../index.html', '%2e%2e/index.html'].map((f) => {
        const x = new XMLHttpRequest();
        x.open('GET', f, false);
        try { x.send(); return [f, x.status === 200 && x.getResponseHeader('content-type')]; } catch { return [f, false]; }
      }))`);
    assert.deepEqual(files, {
      'index.html': 'text/html; charset=utf-8',
      'bridge.js': 'text/javascript; charset=utf-8',
      'no-such-file.js': false,
      '../../index.html': 'text/html; charset=utf-8', // resolves to /index.html
      '%2e%2e/index.html': 'text/html; charset=utf-8',
    });

    await app.page.evaluate('window.__stillHere = true');
    const fetched = await app.page.evaluate(`Promise.all(['${remote}', '${secure}'].map((u) =>
      fetch(u + '/fetch').then(() => 'loaded', () => 'refused')))`);
    assert.deepEqual(fetched, ['refused', 'refused']);
    await app.page.evaluate(`(() => {
      for (const src of ['${remote}/img', '${secure}/img']) {
        const img = document.createElement('img'); img.src = src; document.body.appendChild(img);
      }
      const style = document.createElement('link'); style.rel = 'stylesheet'; style.href = '${secure}/style.css';
      document.head.appendChild(style);
      const frame = document.createElement('iframe'); frame.src = '${remote}/frame'; document.body.appendChild(frame);
    })()`);
    for (const target of [`${remote}/navigate`, 'file:///etc/hostname', 'data:text/html,<p>elsewhere</p>']) {
      await app.page.evaluate(`location.href = ${JSON.stringify(target)}`);
      await sleep(300);
      assert.deepEqual(
        await app.page.evaluate('({ url: location.href, same: window.__stillHere === true })'),
        { url: 'vesk://app/index.html', same: true },
        `after navigating to ${target}`,
      );
    }
    // about:blank slips past the navigation check: the window brings the page back.
    await app.page.evaluate(`location.href = 'about:blank'`);
    await until('the page again', () =>
      app.page.evaluate(`location.href === 'vesk://app/index.html' && !!window.vesk`), 10000);

    // Web addresses the page goes to (by script, a clicked link in place or in
    // a new window, the guide) open in the browser instead.
    await app.page.evaluate(`(() => {
      for (const [href, target] of [['https://example.org/in-place', ''], ['https://example.org/new-window', '_blank']]) {
        const a = document.createElement('a'); a.href = href; a.target = target; a.textContent = href;
        document.body.appendChild(a); a.click();
      }
    })()`);
    const guide = await app.page.evaluate('window.vesk.App.OpenGuide().then(() => window.vesk.App.Info()).then((i) => i.guideUrl)');
    const expected = [`${remote}/navigate`, 'https://example.org/in-place', 'https://example.org/new-window', guide];
    await until('the browser', () => browserCalls().length >= expected.length, 10000);
    await sleep(300);
    assert.deepEqual(browserCalls().sort(), expected.sort());
    assert.equal(await app.page.evaluate('location.href'), 'vesk://app/index.html');
    assert.deepEqual(hits, []);
  } finally {
    server.close();
  }
});

test('closing the idle window exits with status 0 at once; page log lines reach the log; page storage survives a restart', async () => {
  await app.page.evaluate(`(() => {
    localStorage.setItem('look', 'light');
    for (const theme of ['dark', 'light', 'system', 'bogus']) window.vesk.runtime.WindowSetTheme(theme);
    window.vesk.runtime.LogError('Vesk USB: a line for the log');
  })()`);
  // A call still running (it would block for half a minute) does not hold the exit up.
  await app.page.evaluate('window.vesk.App.TestWait(); true');
  await sleep(200);
  app.page.close();
  await x11('close');
  const ended = await Promise.race([app.exited, sleep(10000).then(() => ({ code: 'still running' }))]);
  assert.deepEqual({ code: ended.code, signal: ended.signal }, { code: 0, signal: null }, ended.stderr);
  assert.match(ended.stderr, /^Vesk USB: a line for the log$/m);

  // Only an exact first argument selects the helper; anything else is the wizard.
  app = await launch(home(), ['--WRITE-BOOTCODE', '--write-bootcode']);
  assert.equal(await app.page.evaluate(`localStorage.getItem('look')`), 'light');
});

test('without a display the window fails with status 1 and says why', async () => {
  const env = { ...process.env };
  for (const k of ['DISPLAY', 'WAYLAND_DISPLAY', 'QT_QPA_PLATFORM']) delete env[k];
  const r = await run(BIN, [], { env }).then(
    () => assert.fail('vesk-usb ran without a display'),
    (e) => ({ code: e.code, stderr: e.stderr }),
  );
  assert.equal(r.code, 1);
  assert.match(r.stderr, /^cannot open the window: no display/);
});
