// The page's one state record, and how the page was opened.
import { GUIDE_URL } from './config.js';
import { createUi } from './state.js';

export const ui = createUi(GUIDE_URL);

const query = new URLSearchParams(window.location.search);
export const preview = query.has('mock');
export const screenParam = query.get('screen');
