// The markup of each screen, drawn from the state record.
import { DOWNLOAD_HOST } from './config.js';
import { html, raw, use, mark, tick, tickBox, CHEVRON } from './html.js';
import { num, size, stickName, volumesOf, dateText, bytesLine } from './format.js';
import { selected, rateOf, phaseWord } from './state.js';
import { ui } from './store.js';

function wizard(step) {
  const names = ['Installer', 'USB stick', 'Confirm', 'Write'];
  return html`<ol class="wizard" aria-label="Steps">${names.map((n, i) => {
    const k = i + 1;
    const cls = k < step ? 'done' : k === step ? 'cur' : '';
    return html`<li${cls ? html` class="${cls}"` : ''}${k === step ? raw(' aria-current="step"') : ''}><span class="num">${k < step ? tick() : String(k)}</span><span class="lbl">${n}</span></li>`;
  })}</ol>`;
}

const flow = (step, body) => html`<div class="flow">${wizard(step)}<section class="flow-body">${body}</section></div>`;
export const warnline = (body) => html`<div class="warnline">${mark('warn')}<div>${body}</div></div>`;
const errline = (text) => html`<p class="err">${mark('warn')}<span>${text}</span></p>`;

function armNote() {
  if (!ui.info.arm) return '';
  const subject = ui.info.os === 'darwin' ? 'This Mac has an Apple chip' : 'This computer has an ARM processor';
  return warnline(html`<b>${subject}, so it can't start the installer.</b> It can make the stick; start the installer on a laptop with an Intel or AMD processor.`);
}

function sha(r) {
  const s = String((r && r.sha256) || '');
  return s ? html`<span class="sha" title="SHA256 ${s}">${s.slice(0, 8)}</span>` : '';
}

function subLine(r) {
  const d = dateText(r.date);
  return size(r.size) + (d ? ' \u00b7 ' + d : '');
}

/* ---------- release ---------- */

function releaseList() {
  const entries = ui.releases.length ? ui.releases : [ui.release];
  const several = entries.length > 1;
  const latest = entries[0];
  // While a download runs, the version it fetches cannot be changed.
  const locked = ui.bytes ? raw(' disabled') : '';
  const inner = html`<span class="rel-icon">${use('i-down', 'gl')}</span><span class="rel-main"><span class="rel-title">Vesk Local ${latest.version}${several ? raw(' <span class="pill">Latest</span>') : ''}</span><span class="rel-sub">${subLine(latest)} · ${DOWNLOAD_HOST} · checked with SHA256${latest.sha256 ? html` ${sha(latest)}` : ''}</span></span>`;
  if (!several) return html`<div class="rel-row">${inner}</div>`;

  const on0 = ui.pick === 0;
  let h = html`<label class="rel-latest${on0 ? ' sel' : ''}${ui.bytes ? ' off' : ''}"><input class="vh" type="radio" name="release" value="0"${on0 ? raw(' checked') : ''}${locked}>${inner}${tickBox(true)}</label>`;
  const open = ui.pick !== 0 || ui.olderOpen;
  const rows = entries.slice(1).map((r, k) => {
    const i = k + 1;
    const on = ui.pick === i;
    return html`<label class="opt${on ? ' sel' : ''}${ui.bytes ? ' off' : ''}"><input class="vh" type="radio" name="release" value="${i}"${on ? raw(' checked') : ''}${locked}>${tickBox(true)}<span class="opt-main"><span class="opt-title">Vesk Local ${r.version}</span><span class="opt-sub">${subLine(r)}</span></span><span class="opt-side">${sha(r)}</span></label>`;
  });
  h = html`${h}<details class="older" data-fold="older"${open ? raw(' open') : ''}><summary>${CHEVRON}Older versions</summary><div class="opts">${rows}</div></details>`;
  if (ui.pick !== 0 && ui.release) {
    h = html`${h}${warnline(html`${ui.release.version} is not the latest version. Pick it only if the latest one does not work for you.`)}`;
  }
  return h;
}

export function bytesFacts(b) {
  // Waiting has no bytes of its own to count.
  if (b.phase === 'wait') return html`<b>${phaseWord(b.phase)}</b>`;
  return html`<b>${phaseWord(b.phase)}</b> · ${bytesLine(b.done, b.total, rateOf(b.samples || []))}`;
}

export function bytesWidth(b) {
  const frac = b.total > 0 ? Math.min(1, Math.max(0, b.done / b.total)) : 0;
  return (frac * 100).toFixed(2) + '%';
}

function releaseCard() {
  if (ui.releaseLoading) return html`<div class="skel" role="status" aria-label="Checking for the latest release"></div>`;
  if (ui.release) return releaseList();
  return html`${warnline(html`Could not check for the latest release: ${ui.releaseErr}<br>You can still use an ISO file you downloaded before.`)}<div class="retry"><button type="button" class="btn ghost" data-do="retry">Try again</button></div>`;
}

function releaseScreen() {
  let h = html`<p class="eyebrow">Step 1 of 3</p><h1>Get the installer</h1><p class="muted">Vesk USB downloads the latest Vesk Local installer and puts it on a USB stick. The stick also keeps room for oven backups, logs and certificates.</p><div class="${ui.releases.length > 1 ? 'rels' : 'panel rel'}">${releaseCard()}</div>`;
  if (ui.bytes) {
    h = html`${h}<div class="rel-prog"><div class="bar"><i style="width:${bytesWidth(ui.bytes)}"></i></div><p class="facts">${bytesFacts(ui.bytes)}</p></div>`;
  }
  if (ui.isoErr) h = html`${h}${errline(ui.isoErr)}`;
  h = html`${h}${armNote()}`;
  if (ui.bytes) {
    h = html`${h}<div class="actions"><button type="button" class="btn ghost" data-do="cancel">Cancel</button></div>`;
  } else {
    const label = ui.pick === 0 ? 'Download and continue' : `Download ${ui.release ? ui.release.version : ''} and continue`;
    h = html`${h}<div class="actions"><button type="button" class="btn ember" data-do="download"${ui.release ? '' : raw(' disabled')}>${use('i-down', 'bi')}<span>${label}</span></button><button type="button" class="btn link" data-do="choose">Use an ISO file I already have</button></div>`;
  }
  return flow(1, html`${h}<p class="foot">Vesk USB ${ui.info.version || ''}</p>`);
}

/* ---------- drives ---------- */

function volumeText(d) {
  const vols = volumesOf(d);
  if (vols.length === 0) return 'no volumes';
  return vols.filter((v) => v && (v.label || v.mount)).map((v) => [v.mount, v.label].filter((x) => !!x).join(' ')).join(', ');
}

function driveRow(d) {
  const on = d.id === ui.sel;
  const off = !d.eligible;
  const detail = [size(d.size), d.bus, volumeText(d)].filter((x) => !!x).join(' \u00b7 ');
  const side = off ? html`<span class="pill warn">Can't use</span>` : d.veskStick ? html`<span class="pill ok">Vesk stick</span>` : '';
  return html`<label class="opt drv${on ? ' sel' : ''}${off ? ' off' : ''}"><input class="vh" type="radio" name="drive" value="${d.id}"${on ? raw(' checked') : ''}${off ? raw(' disabled') : ''}><span class="drv-icon">${use('i-usb', 'gl')}</span><span class="opt-main"><span class="opt-title">${d.name}</span>${off ? html`<span class="opt-why">${d.reason}</span>` : ''}<span class="opt-sub">${detail}</span></span>${side ? html`<span class="opt-side">${side}</span>` : ''}</label>`;
}

function drivesScreen() {
  let h = html`<p class="eyebrow">Step 2 of 3</p><h1>Choose the USB stick</h1><p class="muted">16 GB is enough for the installer and one oven backup; 32 GB is recommended.</p>`;
  if (ui.drives === null) h = html`${h}<div class="skel" role="status" aria-label="Looking for USB sticks"></div>`;
  else if (ui.drives.length === 0) {
    h = html`${h}<div class="waiting">${mark('run')}<div><div class="waiting-title">Waiting for a USB stick</div><div class="opt-sub">Plug in a USB stick of 16 GB or more.${ui.showAll ? '' : ' Not listed? Try \u201cShow all drives\u201d.'}</div></div></div>`;
  } else {
    h = html`${h}<div class="opts" role="radiogroup" aria-label="USB sticks">${ui.drives.filter((d) => d && typeof d === 'object').map(driveRow)}</div>`;
  }
  if (ui.drivesErr) h = html`${h}${errline(ui.drivesErr)}`;
  const d = selected(ui);
  h = html`${h}<button type="button" class="switch" data-do="showall" role="switch" aria-checked="${String(ui.showAll)}"><span class="opt-main"><span class="opt-title">Show all drives</span><span class="opt-sub">Also lists SD cards and drives over 300 GB. Built-in disks are never shown.</span></span><span class="track"><i></i></span></button><div class="actions"><button type="button" class="btn ghost" data-do="back">Back</button><button type="button" class="btn" data-do="next"${d && d.eligible ? '' : raw(' disabled')}>Continue</button></div>`;
  return flow(2, h);
}

/* ---------- confirm ---------- */

function isoLine() {
  const iso = ui.iso || {};
  return (iso.version || '') + (iso.verified ? '' : ' (not the published release)') +
    (iso.bios ? '' : ' \u00b7 UEFI only (this ISO has no legacy BIOS boot code)');
}

function modeRow(value, title, sub) {
  const on = ui.mode === value;
  return html`<label class="opt${on ? ' sel' : ''}"><input class="vh" type="radio" name="mode" value="${value}"${on ? raw(' checked') : ''}>${tickBox(true)}<span class="opt-main"><span class="opt-title">${title}</span><span class="opt-sub">${sub}</span></span></label>`;
}

function confirmScreen() {
  const d = selected(ui);
  if (!d) return flow(3, '');
  const update = !!d.veskStick && ui.mode === 'update';
  let h = html`<p class="eyebrow">Step 3 of 3</p><h1>${update ? 'Update this Vesk stick' : `Erase ${stickName(d)}?`}</h1><p class="muted">${d.name} · ${size(d.size)} · ${d.bus}<br>Installer: ${isoLine()}</p>`;
  if (d.veskStick) {
    h = html`${h}<div class="opts" role="radiogroup" aria-label="What to do">${modeRow('update', 'Update the installer', 'Replaces the installer and keeps everything on VESK: oven backups, logs and certificates.')}${modeRow('fresh', 'Erase and start fresh', 'Deletes everything on the stick, including oven backups.')}</div>`;
  }
  h = html`${h}<div class="layout" aria-hidden="true"><div class="lb"><b>VESKBOOT</b><span>4.3 GB · installer${update ? ' \u00b7 replaced' : ''}</span></div><div class="ld"><b>VESK</b><span>${size(Math.max(0, num(d.size) - 4300000000))} · backups, logs, certificates${update ? ' \u00b7 kept' : ''}</span></div></div>`;
  if (!update) {
    const vols = volumesOf(d).filter((v) => v && (v.label || v.mount))
      .map((v) => [v.mount || '', v.label ? '\u201c' + v.label + '\u201d' : ''].filter((x) => !!x).join(' '));
    h = html`${h}${warnline(html`<b>Everything on ${d.name} (${size(d.size)}) will be erased${vols.length ? ': ' + vols.join(', ') : ''}.</b> This cannot be undone.`)}<div class="opts"><label class="opt${ui.ack ? ' sel' : ''}"><input class="vh" type="checkbox" name="ack"${ui.ack ? raw(' checked') : ''}>${tickBox(false)}<span class="opt-main"><span class="opt-title">I have copied everything I need from ${stickName(d)}</span></span></label></div>`;
  }
  const go = update
    ? html`<button type="button" class="btn ember" data-do="write">Update the stick</button>`
    : html`<button type="button" class="btn danger" data-do="write"${ui.ack ? '' : raw(' disabled')}>Erase and create the stick</button>`;
  return flow(3, html`${h}<div class="actions"><button type="button" class="btn ghost" data-do="back">Back</button>${go}</div>`);
}

/* ---------- run, done, error ---------- */

function logFold() {
  return html`<details class="log" data-fold="log"${ui.logOpen ? raw(' open') : ''}><summary>${CHEVRON}Show details</summary><pre class="logbox" tabindex="0" aria-label="Details" data-part="log">${ui.log.join('\n')}</pre></details>`;
}

function runScreen() {
  return html`<div class="run"><div class="run-main"><p class="eyebrow">${ui.mode === 'update' ? 'Updating' : 'Creating'} the Vesk stick</p><div class="hero" data-part="pct"></div><p class="st" data-part="st"></p><div class="bar"><i data-part="bar"></i></div><p class="facts" data-part="facts"></p><p class="keep">${mark('warn')}<span>Don't unplug the stick or close this window.</span></p>${logFold()}</div><ol class="tracker" aria-label="Progress" data-part="tracker"></ol></div>`;
}

const DONE_STEPS = [
  'Plug the stick into the laptop that will run the installer (not the oven).',
  'Turn the laptop on and open its boot menu. The key is usually F12, F11, Esc or F2.',
  'Choose the USB stick. If it is listed twice, pick the \u201cUEFI\u201d entry.',
  'Choose \u201cInstall Vesk Local - graphical\u201d and follow the installer.'
];

// Where people eject a stick by hand on this system.
function ejectPlace() {
  if (ui.info.os === 'darwin') return 'the Finder';
  if (ui.info.os === 'linux') return 'your file manager';
  return 'File Explorer';
}

function doneScreen() {
  let h = html`<p class="eyebrow">${mark('done')}<span>Done</span></p><h1>Your stick is ready</h1>`;
  if (ui.result.ejected) {
    h = html`${h}<p class="muted">It has been ejected; you can unplug it now.${ui.iso && !ui.iso.bios ? ' It starts on UEFI computers; this ISO has no legacy BIOS boot code.' : ''}</p>`;
  } else {
    h = html`${h}${warnline(html`<b>Eject it before unplugging.</b> Everything is written and checked, but ${ui.result.ejectError || 'the stick could not be ejected automatically'}. Close any windows showing the stick, then use “Eject” in ${ejectPlace()}.`)}`;
  }
  return html`<div class="single">${h}${armNote()}<ol class="done-list">${DONE_STEPS.map((t, i) => html`<li><span class="n">${i + 1}</span><span>${t}</span></li>`)}</ol><div class="actions"><button type="button" class="btn" data-do="guide">Open the setup guide</button><button type="button" class="btn ghost" data-do="again">Prepare another stick</button></div>${logFold()}</div>`;
}

function errorScreen() {
  return html`<div class="single"><p class="eyebrow">${mark('warn')}<span>Stopped</span></p><h1>That didn't work</h1><p class="errmsg">${ui.error}</p><p class="muted small">Nothing else on your computer was changed. You can try again; if it keeps failing, try another USB port or stick.</p><div class="actions"><button type="button" class="btn" data-do="again">Start over</button></div>${logFold()}</div>`;
}

export const SCREENS = { release: releaseScreen, drives: drivesScreen, confirm: confirmScreen, run: runScreen, done: doneScreen, error: errorScreen };

/* ---------- live parts of the run screen ---------- */

export function trackerItems(step) {
  return ui.steps.map((s, i) => {
    const cls = i < step ? 'done' : i === step ? 'cur' : '';
    const dot = i < step ? tick() : i === step ? raw('<i></i>') : '';
    return html`<li${cls ? html` class="${cls}"` : ''}${i === step ? raw(' aria-current="step"') : ''}><span class="dot">${dot}</span><span class="lbl">${s}</span></li>`;
  });
}

// The bytes of the current step, then what is being worked on.
export function runFacts(p, bytes) {
  const detail = (p && p.detail) || '';
  if (!bytes) return html`${detail}`;
  return html`<span class="fb">${bytesLine(bytes.done, bytes.total, bytes.rate)}</span>${detail ? html`<span class="fd">${detail}</span>` : ''}`;
}
