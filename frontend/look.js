// The appearance switch: light, dark or following the system.
import { setWindowTheme } from './backend.js';

export function savedLook() {
  try { return window.localStorage.getItem('look') || 'system'; } catch { return 'system'; }
}

export function look(v, save) {
  if (v !== 'light' && v !== 'dark') v = 'system';
  const root = document.documentElement;
  if (v === 'system') root.removeAttribute('data-look'); else root.setAttribute('data-look', v);
  for (const b of document.querySelectorAll('[data-do="look"]')) {
    b.setAttribute('aria-checked', String(b.getAttribute('data-v') === v));
  }
  if (save !== false) {
    try { window.localStorage.setItem('look', v); } catch { /* kept for this session only */ }
  }
  setWindowTheme(v);
}
