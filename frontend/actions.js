// What the user's actions and the backend's answers and events do.
import { errText } from './format.js';
import { selected, startBytes, applyBytes, applyProgress, applyDrives, applyInput } from './state.js';
import { call, connected } from './backend.js';
import { look } from './look.js';
import { render, updateRun, drawBytes } from './view.js';
import { ui } from './store.js';

let pollTimer = null;
let polling = false; // a Drives call is in flight
let writing = false; // a preparation has been asked for and not yet ended

/* ---------- events ---------- */

export function onBytes(ev) {
  if (!applyBytes(ui, ev, Date.now())) return;
  if (ui.view === 'release') drawBytes();
}

export function onProgress(p) {
  applyProgress(ui, p, Date.now());
  if (ui.view === 'run') updateRun();
}

export function onLog(line) {
  ui.log.push(String(line === null || line === undefined ? '' : line));
  if (ui.view === 'run') updateRun();
}

/* ---------- work ---------- */

export function loadReleases() {
  ui.releaseLoading = true;
  render();
  return call('Releases').then((list) => (Array.isArray(list) ? list.slice(0, 3) : []), () => []).then((list) => {
    ui.releases = list;
    const next = list.length ? Promise.resolve(list[0]) : call('Release');
    return next.then((rel) => {
      ui.release = rel || null;
      ui.pick = 0;
      ui.releaseErr = '';
      if (!ui.release) { ui.releases = []; ui.releaseErr = errText(new Error('no release was found')); }
    }, (e) => {
      ui.pick = 0;
      ui.release = null;
      ui.releases = [];
      ui.releaseErr = errText(e);
    });
  }).then(() => {
    ui.releaseLoading = false;
    render();
  });
}

function getImage(how) {
  if (ui.bytes) return;
  if (how === 'download' && !ui.release) return;
  startBytes(ui, how, Date.now());
  render();
  const p = how === 'download' ? call('Download', String(ui.release.version || '')) : call('ChooseISO');
  p.then((iso) => {
    ui.bytes = null;
    if (iso === null || iso === undefined) { render(); return; }
    ui.iso = iso;
    show('drives');
  }, (e) => {
    ui.bytes = null;
    const t = errText(e);
    ui.isoErr = t === 'Cancelled' ? '' : t;
    render();
  });
}

export function show(view) {
  ui.view = view;
  if (pollTimer !== null) { clearInterval(pollTimer); pollTimer = null; }
  if (view === 'drives') {
    refreshDrives();
    pollTimer = setInterval(refreshDrives, 2000);
  }
  render();
}

function refreshDrives() {
  if (polling) return;
  polling = true;
  const asked = ui.showAll;
  call('Drives', asked).then((list) => {
    // An answer to the other setting of the switch is stale: drop it and ask again.
    if (asked !== ui.showAll) return true;
    const before = JSON.stringify(ui.drives) + '\n' + ui.sel + '\n' + ui.drivesErr;
    applyDrives(ui, list);
    const after = JSON.stringify(ui.drives) + '\n' + ui.sel + '\n' + ui.drivesErr;
    if (ui.view === 'drives' && after !== before) render();
    return false;
  }, (e) => {
    ui.drivesErr = errText(e);
    if (ui.view === 'drives') render();
    return false;
  }).then((again) => {
    polling = false;
    if (again && ui.view === 'drives') refreshDrives();
  });
}

function write() {
  if (writing) return;
  const d = selected(ui);
  if (!d) return;
  const mode = d.veskStick ? ui.mode : 'fresh';
  ui.mode = mode;
  writing = true;
  const confirmed = mode === 'fresh' ? call('ConfirmErase', d) : Promise.resolve(true);
  confirmed.then((yes) => {
    if (yes !== true) { writing = false; return; }
    ui.progress = null;
    ui.runRate = null;
    ui.log = [];
    return call('Steps').then((s) => s, () => []).then((steps) => {
      ui.steps = Array.isArray(steps) ? steps : [];
      show('run');
      return call('Prepare', d, mode).then((r) => {
        ui.result = r && typeof r === 'object' ? r : { ejected: false, ejectError: '' };
        writing = false;
        show('done');
      }, (e) => {
        ui.error = errText(e);
        ui.log.push('Error: ' + ui.error);
        writing = false;
        show('error');
      });
    });
  }, (e) => {
    writing = false;
    ui.error = errText(e);
    show('error');
  });
}

function act(what, el) {
  switch (what) {
    case 'look': look(el.getAttribute('data-v')); break;
    case 'download': getImage('download'); break;
    case 'choose': getImage('choose'); break;
    case 'cancel': call('Cancel').catch(() => {}); break;
    case 'retry': if (!ui.releaseLoading && !ui.bytes) loadReleases(); break;
    case 'showall':
      ui.showAll = !ui.showAll;
      ui.sel = '';
      ui.drives = null;
      refreshDrives();
      render();
      break;
    case 'back': show(ui.view === 'confirm' ? 'drives' : 'release'); break;
    case 'next': {
      const d = selected(ui);
      if (!d || !d.eligible) return;
      ui.mode = d.veskStick ? 'update' : 'fresh';
      ui.ack = false;
      show('confirm');
      break;
    }
    case 'write': write(); break;
    case 'guide': call('OpenGuide').catch(() => {}); break;
    case 'again':
      // Without a backend there is nothing to start over with: try connecting again.
      if (!connected()) { window.location.reload(); return; }
      ui.sel = '';
      ui.drives = null;
      show(ui.iso ? 'drives' : 'release');
      break;
  }
}

/* ---------- input ---------- */

export function listen() {
  document.addEventListener('click', (ev) => {
    const t = ev.target;
    if (!t || !t.closest) return;
    const el = t.closest('[data-do]');
    if (!el || el.disabled || el.getAttribute('aria-disabled') === 'true') return;
    act(el.getAttribute('data-do'), el);
  });

  document.addEventListener('change', (ev) => {
    const t = ev.target;
    if (t && applyInput(ui, t.name, t.value, t.checked)) render();
  });

  // Folds: noted without drawing. Toggle does not bubble, so catch it on the way down.
  document.addEventListener('toggle', (ev) => {
    const t = ev.target;
    if (!t || !t.getAttribute) return;
    const f = t.getAttribute('data-fold');
    if (f === 'log') {
      ui.logOpen = t.open;
      const box = t.querySelector('.logbox');
      if (t.open && box) box.scrollTop = box.scrollHeight;
    } else if (f === 'older') {
      ui.olderOpen = t.open;
    }
  }, true);
}
