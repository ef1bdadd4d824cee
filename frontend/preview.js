// The design preview's made-up backend (the page opened with "?mock"):
// invented releases and drives, and nothing is ever written.
import { GUIDE_URL } from './config.js';
import { stickName } from './format.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function digest(seed) {
  let s = '';
  for (let i = 0; s.length < 64; i++) s += ((seed * 2654435761 + i * 40503) >>> 0).toString(16).padStart(8, '0');
  return s.slice(0, 64);
}

const STEPS = ['Prepare the stick', 'Copy the installer', 'Verify the copy', 'Make it bootable', 'Finish'];
const IMAGE = 1406533632;
// Ticks of 120 ms per step: the copy and the verify pass over the image's
// bytes long enough for their rate and time left to show.
const TICKS = [10, 50, 30, 10, 10];

function drive(id, name, bytes, eligible, vesk, vols, reason) {
  return {
    id, device: '\\\\.\\PhysicalDrive' + id, name, size: bytes, bus: 'USB', serial: '',
    removable: true, sectorSize: 512, volumes: vols, veskStick: vesk, eligible, reason
  };
}

const DRIVES = [
  drive('3', 'SanDisk Ultra USB 3.0', 30752636928, true, false,
    [{ label: 'PHOTOS', fs: 'FAT32', mount: 'E:', size: 30752636928 }], ''),
  drive('4', 'Kingston DataTraveler 3.0', 15502147584, true, true,
    [{ label: 'VESKBOOT', fs: 'FAT32', mount: 'F:', size: 4294967296 },
      { label: 'VESK', fs: 'exFAT', mount: 'G:', size: 11206131712 }], ''),
  drive('5', 'Generic Flash Disk', 7998537728, false, false, null,
    'Too small: at least 16 GB is needed (this drive has 8.0 GB)')
];

export function mockBackend() {
  const startHash = window.location.hash;
  const hash = () => window.location.hash;
  const handlers = {};
  let cancelled = false;
  // "#offline": the release list fails until the user tries again.
  let offline = startHash === '#offline';
  const emit = (name, value) => (handlers[name] || []).slice().forEach((h) => h(value));
  const releaseFailure = () => new Error('reading releases.json: could not resolve host');

  const App = {
    Info: () => Promise.resolve({ version: '1.1', os: 'windows', guideUrl: GUIDE_URL, arm: hash() === '#arm' }),
    Release: () => sleep(400).then(() => {
      if (offline) { offline = false; throw releaseFailure(); }
      return { version: 'v0.7', url: '', sha256: digest(7), size: 1413529600 };
    }),
    Download: (version) => {
      cancelled = false;
      let done = 0;
      return (function step() {
        if (done > IMAGE) {
          return Promise.resolve({ path: 'vesk-local-live.iso', version: version || 'v0.7', sha256: '', size: 1413529600, verified: true, bios: true });
        }
        if (cancelled) return Promise.reject(new Error('cancelled'));
        emit('bytes', { done, total: IMAGE, phase: 'download' });
        done += 60000000;
        return sleep(80).then(step);
      })();
    },
    ChooseISO: () => Promise.resolve({ path: 'x.iso', version: 'build 20261005-09:29', sha256: '', size: 1405157376, verified: false, bios: false }),
    Cancel: () => { cancelled = true; return Promise.resolve(); },
    Drives: () => Promise.resolve(hash() === '#empty' ? [] : JSON.parse(JSON.stringify(DRIVES))),
    Steps: () => Promise.resolve(STEPS.slice()),
    ConfirmErase: (d) => Promise.resolve(window.confirm('Erase ' + stickName(d) + ' (' + d.name + ')?')),
    Prepare: async () => {
      for (let s = 0; s < STEPS.length; s++) {
        emit('log', STEPS[s]);
        const n = TICKS[s];
        const bytes = s === 1 || s === 2;
        for (let i = 0; i <= n; i++) {
          const f = i / n;
          const p = { step: s, fraction: f, overall: (s + f) / 5, detail: s === 1 ? 'live/filesystem.squashfs' : '' };
          if (bytes) { p.done = Math.round(IMAGE * f); p.total = IMAGE; }
          emit('progress', p);
          await sleep(120);
        }
        if (s === 1 && hash() === '#fail') throw new Error('writing live/filesystem.squashfs to the stick: the device is not ready');
      }
      return hash() === '#noeject'
        ? { ejected: false, ejectError: 'Windows could not eject it because a program is using it (explorer.exe)' }
        : { ejected: true, ejectError: '' };
    },
    OpenGuide: () => { window.open(GUIDE_URL, '_blank', 'noopener'); return Promise.resolve(); }
  };
  if (startHash !== '#one') {
    App.Releases = () => sleep(400).then(() => {
      if (offline) throw releaseFailure();
      return [
        { version: 'v0.7', url: '', sha256: digest(7), size: 1413529600, date: '2026-10-11' },
        { version: 'v0.6', url: '', sha256: digest(6), size: 1413529600, date: '2026-10-11' },
        { version: 'v0.5', url: '', sha256: digest(5), size: 1406533632, date: '2026-10-10' }
      ];
    });
  }
  return {
    App,
    on(name, h) {
      (handlers[name] = handlers[name] || []).push(h);
      return () => { handlers[name] = (handlers[name] || []).filter((x) => x !== h); };
    }
  };
}
