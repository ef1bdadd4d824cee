// The wizard page's entry: connects to the backend and starts the wizard.
// Modules keep every name private, so nothing here can shadow the bridge
// that the window installs as window.vesk.
import { errText } from './format.js';
import { connect, call, on } from './backend.js';
import { look, savedLook } from './look.js';
import { render } from './view.js';
import { listen, show, loadReleases, onBytes, onProgress, onLog } from './actions.js';
import { ui, preview, screenParam } from './store.js';

async function start() {
  look(savedLook(), false);
  listen();
  if (preview && screenParam === null) {
    const banner = document.createElement('div');
    banner.className = 'dev';
    banner.textContent = 'DESIGN PREVIEW \u00b7 FAKE DRIVES \u00b7 NOTHING IS WRITTEN';
    document.body.appendChild(banner);
  }
  try {
    await connect();
  } catch (e) {
    ui.error = errText(e);
    show('error');
    return;
  }
  look(savedLook(), false);
  on('bytes', onBytes);
  on('progress', onProgress);
  on('log', onLog);
  try {
    const info = await call('Info');
    if (info && typeof info === 'object') Object.assign(ui.info, info);
  } catch { /* the defaults stay */ }
  render();
  await loadReleases();
  if (preview && screenParam === 'drives') {
    ui.iso = { path: 'vesk-local-live.iso', version: 'v0.5', sha256: '', size: 1406533632, verified: true, bios: true };
    ui.sel = '3';
    show('drives');
  }
}

start();
