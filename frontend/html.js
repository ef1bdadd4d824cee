// Markup built from templates in which every value is escaped unless it is
// markup made here: text from the backend can never become markup.

const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function esc(v) {
  return String(v === null || v === undefined ? '' : v).replace(/[&<>"']/g, (c) => ESC[c]);
}

class Markup {
  constructor(s) { this.s = s; }
  toString() { return this.s; }
}

// Trusted markup: only for fixed text of this page.
export const raw = (s) => new Markup(String(s));

function part(v) {
  if (v instanceof Markup) return v.s;
  if (Array.isArray(v)) return v.map(part).join('');
  if (v === false || v === null || v === undefined) return '';
  return esc(v);
}

export function html(strings, ...values) {
  let s = strings[0];
  for (let i = 0; i < values.length; i++) s += part(values[i]) + strings[i + 1];
  return new Markup(s);
}

/* ---------- glyphs ---------- */

export const use = (id, cls) => raw(`<svg class="${cls}" aria-hidden="true" focusable="false"><use href="#${id}"/></svg>`);

const TICK = '<path d="M7.5 12.3l3 3 6-6.3"/>';
const MARKS = {
  wait: '<circle cx="12" cy="12" r="8.5" stroke-dasharray="3.2 3.2"/>',
  ok: '<circle cx="12" cy="12" r="8.5"/>' + TICK,
  done: '<circle class="fill" cx="12" cy="12" r="9.6"/><path class="tick" d="M7.5 12.3l3 3 6-6.3"/>',
  run: '<circle class="faint" cx="12" cy="12" r="8.5"/><path class="arc" d="M12 3.5a8.5 8.5 0 0 1 8.5 8.5"/>',
  warn: '<path d="M12 3.6l9 15.6H3z"/><path d="M12 9.6v4.2M12 16.7v.1"/>'
};

export const mark = (kind) =>
  raw(`<svg class="mk mk-${kind}" viewBox="0 0 24 24" aria-hidden="true" focusable="false">${MARKS[kind]}</svg>`);
export const tick = () => raw(`<svg viewBox="0 0 24 24" aria-hidden="true" focusable="false">${TICK}</svg>`);
export const tickBox = (round) => raw(`<span class="box${round ? ' round' : ''}">${tick()}</span>`);
export const CHEVRON = raw('<svg class="chev" viewBox="0 0 24 24" aria-hidden="true" focusable="false"><path d="M9 5.5l6.5 6.5L9 18.5"/></svg>');
