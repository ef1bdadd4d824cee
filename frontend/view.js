// Drawing: the main area from the screen markup, the header chip, and the
// parts of the run and download screens that are updated in place.
import { html, mark } from './html.js';
import { num } from './format.js';
import { runBytes } from './state.js';
import { SCREENS, bytesFacts, bytesWidth, trackerItems, runFacts } from './screens.js';
import { ui } from './store.js';

let lastDrawn = null; // screen drawn last, for the fade-in
let runParts = {}; // markup last written into each live part of the run screen

function setPart(key, markup) {
  const el = document.querySelector(`#main [data-part="${key}"]`);
  const s = String(markup);
  if (!el || runParts[key] === s) return;
  runParts[key] = s;
  el.innerHTML = s;
}

export function updateRun() {
  const p = ui.progress || { step: 0, fraction: -1, overall: 0, detail: '' };
  const overall = Math.min(1, Math.max(0, num(p.overall)));
  const step = Math.floor(num(p.step));
  setPart('pct', html`${Math.floor(overall * 100)}<span class="pc">%</span>`);
  const name = step >= 0 && step < ui.steps.length ? ui.steps[step] : 'Working';
  setPart('st', html`${mark('run')}<span>${name}</span>`);
  const bar = document.querySelector('#main [data-part="bar"]');
  const w = (overall * 100).toFixed(2) + '%';
  if (bar && runParts.bar !== w) { runParts.bar = w; bar.style.width = w; }
  setPart('facts', runFacts(ui.progress, runBytes(ui)));
  setPart('tracker', html`${trackerItems(step)}`);
  const box = document.querySelector('#main [data-part="log"]');
  if (box) {
    const text = ui.log.join('\n');
    if (box.textContent !== text) {
      const atEnd = box.scrollHeight - box.scrollTop - box.clientHeight < 40;
      box.textContent = text;
      if (atEnd) box.scrollTop = box.scrollHeight;
    }
  }
}

// The download's bar and facts, in place; the whole screen when it has none yet.
export function drawBytes() {
  const box = document.querySelector('#main .rel-prog');
  if (!box || !ui.bytes) { render(); return; }
  const fill = box.querySelector('.bar > i');
  const width = bytesWidth(ui.bytes);
  if (fill.style.width !== width) fill.style.width = width;
  const facts = box.querySelector('.facts');
  const s = String(bytesFacts(ui.bytes));
  if (facts.getAttribute('data-html') !== s) { facts.setAttribute('data-html', s); facts.innerHTML = s; }
}

// Rewritten only on a change, so that assistive technology announces it once.
let chipHtml = '';
function chip() {
  const el = document.getElementById('chip');
  if (!el) return;
  const s = ui.iso ? String(html`${mark(ui.iso.verified ? 'ok' : 'warn')}<span>${ui.iso.version}</span>`) : '';
  if (s === chipHtml) return;
  chipHtml = s;
  el.innerHTML = s;
  el.hidden = !s;
}

// Which control had the focus, so that it gets it back after a redraw.
// A check box without a value attribute still reports "on" as its value,
// so the value is part of the key only when the markup sets one.
function focusKey() {
  const a = document.activeElement;
  if (!a || a === document.body || !a.closest || !a.closest('#main')) return null;
  if (a.name) {
    const byName = `input[name="${CSS.escape(a.name)}"]`;
    return a.hasAttribute('value') ? `${byName}[value="${CSS.escape(a.getAttribute('value'))}"]` : byName;
  }
  const d = a.getAttribute('data-do');
  return d ? `[data-do="${CSS.escape(d)}"]` : null;
}

export function render() {
  const main = document.getElementById('main');
  if (!main) return;
  const key = focusKey();
  const changed = ui.view !== lastDrawn;
  main.innerHTML = String(html`<div class="screen${changed ? ' fade' : ''}">${SCREENS[ui.view]()}</div>`);
  lastDrawn = ui.view;
  chip();
  if (ui.view === 'run') { runParts = {}; updateRun(); }
  const box = main.querySelector('.logbox');
  if (box && ui.view !== 'run') box.scrollTop = box.scrollHeight;
  if (changed) {
    main.scrollTop = 0;
    main.focus({ preventScroll: true });
  } else if (key) {
    const again = main.querySelector(key);
    // A control that went away or became disabled hands the focus to the screen.
    if (again && !again.disabled) again.focus({ preventScroll: true });
    else main.focus({ preventScroll: true });
  }
}
