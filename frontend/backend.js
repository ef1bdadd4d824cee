// The connection to the window's backend: waiting for the bridge that the
// window installs as window.vesk, calling its operations and subscribing to
// its events. In the design preview the made-up backend stands in.
import { preview } from './store.js';
import { mockBackend } from './preview.js';

let App = null; // the bound service object
let subscribe = null; // function (name, handler)

export const connected = () => App !== null;

function bridgeComplete() {
  const v = window.vesk;
  if (!v || typeof v !== 'object') return false;
  const rt = v.runtime;
  return !!v.App && typeof v.App === 'object' && !!rt &&
    typeof rt.EventsOn === 'function' && typeof rt.LogError === 'function' &&
    typeof rt.WindowSetTheme === 'function';
}

function diagnostic() {
  const v = window.vesk;
  let names = [];
  try { if (v && typeof v === 'object') names = Object.keys(v).filter((k) => k !== 'runtime'); } catch { names = []; }
  let rt = false;
  try {
    rt = !!(v && v.runtime && typeof v.runtime.EventsOn === 'function' &&
      typeof v.runtime.LogError === 'function' && typeof v.runtime.WindowSetTheme === 'function');
  } catch { rt = false; }
  let hook = 'undefined';
  try { hook = typeof (window.qt && window.qt.webChannelTransport); } catch { hook = 'unknown'; }
  return `bridge=${names.length ? names.join(',') : 'none'} runtime=${rt} transport=${hook} page=${window.location.href}`;
}

// Calls a shell service whose failure does not matter.
function quietly(fn) {
  try {
    const p = fn();
    if (p && typeof p.catch === 'function') p.catch(() => {});
  } catch { /* not connected, or the service is missing */ }
}

export function connect() {
  if (preview) {
    const m = mockBackend();
    App = m.App;
    subscribe = m.on;
    return Promise.resolve();
  }
  let tries = 0;
  return new Promise((resolve, reject) => {
    (function check() {
      if (bridgeComplete()) {
        App = window.vesk.App;
        const rt = window.vesk.runtime;
        subscribe = (name, h) => rt.EventsOn(name, h);
        resolve();
        return;
      }
      if (tries >= 200) {
        const d = diagnostic();
        quietly(() => window.vesk.runtime.LogError('Vesk USB: backend not found: ' + d));
        reject(new Error(`the app could not connect to its backend (${d}); please restart Vesk USB`));
        return;
      }
      tries++;
      setTimeout(check, 50);
    })();
  });
}

export function on(name, handler) {
  try { subscribe(name, handler); } catch { /* the run goes on without this event */ }
}

// Every backend call goes through here, so a missing operation or one that
// throws becomes a failed call like any other.
export function call(op, ...args) {
  return new Promise((resolve, reject) => {
    const fn = App && App[op];
    if (typeof fn !== 'function') { reject(new Error(op + ' is not available')); return; }
    Promise.resolve(fn.apply(App, args)).then(resolve, reject);
  });
}

export function setWindowTheme(v) {
  if (!preview) quietly(() => window.vesk.runtime.WindowSetTheme(v));
}
