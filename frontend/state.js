// The wizard's one state record and the changes made to it. Pure: the page's
// drawing and the backend live elsewhere, so these run under node as well.
import { num } from './format.js';

export function createUi(guideUrl) {
  return {
    view: 'release',
    info: { guideUrl },
    release: null,
    releaseErr: '',
    releaseLoading: true,
    releases: [],
    pick: 0,
    olderOpen: false,
    iso: null,
    isoErr: '',
    bytes: null,
    drives: null,
    drivesErr: '',
    showAll: false,
    sel: '',
    mode: 'fresh',
    ack: false,
    steps: [],
    progress: null,
    runRate: null,
    log: [],
    logOpen: false,
    error: '',
    result: { ejected: false, ejectError: '' }
  };
}

export function selected(ui) {
  if (!Array.isArray(ui.drives)) return null;
  return ui.drives.find((d) => d && d.id === ui.sel) || null;
}

// The rate follows the last few seconds only, so that it tracks the device's
// speed now rather than the average since the start of the pass.
export const RATE_WINDOW_MS = 5000;
const RATE_MIN_SPAN_MS = 1000;

export function track(samples, t, done) {
  const last = samples[samples.length - 1];
  if (last && (done < last.done || t < last.t)) samples.length = 0;
  samples.push({ t, done });
  // Keep one sample at or before the window's start as its anchor.
  while (samples.length > 2 && samples[1].t <= t - RATE_WINDOW_MS) samples.shift();
}

// Bytes per second over the window; 0 while it spans less than a second.
export function rateOf(samples) {
  if (samples.length < 2) return 0;
  const a = samples[0];
  const b = samples[samples.length - 1];
  const span = b.t - a.t;
  if (span < RATE_MIN_SPAN_MS) return 0;
  return Math.max(0, (b.done - a.done) * 1000 / span);
}

export const PHASE_WORDS = {
  download: 'Downloading',
  resume: 'Checking the part already downloaded',
  wait: 'Waiting for another download of this version to end'
};
export const phaseWord = (phase) => PHASE_WORDS[phase] || 'Checking the file';

export function startBytes(ui, how, now) {
  ui.isoErr = '';
  ui.bytes = { done: 0, total: 0, phase: how === 'download' ? 'download' : 'check', t0: now, samples: [] };
}

// A "bytes" event. A new phase starts its own clock and rate, so bytes kept
// from an earlier run and checked again never count as received.
export function applyBytes(ui, ev, now) {
  if (!ui.bytes || !ev || typeof ev !== 'object') return false;
  const phase = String(ev.phase || '');
  if (phase !== ui.bytes.phase) {
    ui.bytes.t0 = now;
    ui.bytes.samples = [];
  }
  ui.bytes.done = num(ev.done);
  ui.bytes.total = num(ev.total);
  ui.bytes.phase = phase;
  track(ui.bytes.samples, now, ui.bytes.done);
  return true;
}

// A "progress" event. Steps that pass over bytes carry `done` and `total`;
// each step measures its own rate.
export function applyProgress(ui, p, now) {
  ui.progress = p && typeof p === 'object' ? p : null;
  const hasBytes = ui.progress && Number.isFinite(Number(ui.progress.done)) && num(ui.progress.total) > 0;
  if (!hasBytes) {
    if (ui.runRate && ui.progress && ui.progress.step !== ui.runRate.step) ui.runRate = null;
    return;
  }
  const step = ui.progress.step;
  if (!ui.runRate || ui.runRate.step !== step) ui.runRate = { step, samples: [] };
  track(ui.runRate.samples, now, num(ui.progress.done));
}

// What the byte line of the run screen reads, or '' when the step has no bytes.
export function runBytes(ui) {
  const p = ui.progress;
  if (!p || !ui.runRate || ui.runRate.step !== p.step || !(num(p.total) > 0)) return null;
  return { done: num(p.done), total: num(p.total), rate: rateOf(ui.runRate.samples) };
}

// A fresh drive list: keeps a selection only while that drive is still there
// and usable, and picks the one usable drive when there is exactly one.
export function applyDrives(ui, list) {
  ui.drives = Array.isArray(list) ? list : [];
  ui.drivesErr = '';
  if (ui.sel && !ui.drives.some((d) => d && d.id === ui.sel && d.eligible)) ui.sel = '';
  if (!ui.sel) {
    const ok = ui.drives.filter((d) => d && d.eligible);
    if (ok.length === 1) ui.sel = ok[0].id;
  }
}

// A change of a form input; true when the page must be drawn again.
// Choices that a running download depends on stay as they are until it ends.
export function applyInput(ui, name, value, checked) {
  switch (name) {
    case 'drive':
      ui.sel = String(value);
      return true;
    case 'release': {
      if (ui.bytes) return true;
      const i = Number(value);
      if (!(i >= 0 && i < ui.releases.length)) return false;
      ui.pick = i;
      ui.release = ui.releases[i];
      ui.olderOpen = true;
      return true;
    }
    case 'mode':
      if (ui.bytes) return true;
      ui.mode = value === 'update' ? 'update' : 'fresh';
      ui.ack = false;
      return true;
    case 'ack':
      ui.ack = !!checked;
      return true;
    default:
      return false;
  }
}
