// Formatting of sizes, times and messages. Pure: no page, no backend.

export function num(n) {
  n = Number(n);
  return isFinite(n) ? n : 0;
}

// Sizes are decimal: 1 GB is 10^9 bytes.
export const gb = (n) => (num(n) / 1e9).toFixed(1) + ' GB';
export const mb = (n) => Math.round(num(n) / 1e6) + ' MB';
export const size = (n) => (num(n) >= 1e9 ? gb(n) : mb(n));

export const fmtLeft = (s) => (s < 60 ? Math.round(s) + ' s' : Math.round(s / 60) + ' min');

export function volumesOf(d) {
  return Array.isArray(d && d.volumes) ? d.volumes : [];
}

export function stickName(d) {
  const labels = volumesOf(d).map((v) => v && v.label).filter((l) => !!l);
  if (labels.length === 0) return String((d && d.name) || '');
  return labels.map((l) => '\u201c' + l + '\u201d').join(' and ');
}

// Backend messages begin in lower case; the screen shows them with a capital.
export function errText(e) {
  let s;
  if (e === undefined || e === null) s = 'Unknown error';
  else if (typeof e.message === 'string' && e.message !== '') s = e.message;
  else {
    try { s = String(e); } catch { s = ''; }
    if (s === '') s = 'Unknown error';
  }
  return s.charAt(0).toUpperCase() + s.slice(1);
}

export function dateText(d) {
  if (!d) return '';
  const t = new Date(d + 'T12:00:00');
  if (isNaN(t.getTime())) return String(d);
  return t.toLocaleDateString(undefined, { day: 'numeric', month: 'short', year: 'numeric' });
}

// "412 MB of 1.4 GB · 25 MB/s · about 40 s left": the rate only when known,
// the time left only while more than 2 s remain.
export function bytesLine(done, total, rate) {
  let s = size(done) + ' of ' + size(total);
  if (rate > 0) {
    s += ' \u00b7 ' + Math.round(rate / 1e6) + ' MB/s';
    const left = Math.max(0, (num(total) - num(done)) / rate);
    if (left > 2) s += ' \u00b7 about ' + fmtLeft(left) + ' left';
  }
  return s;
}
