// Page addresses under /results and the history-based navigation between them.
import { encodePath } from './api.js';

export const LIST_LIMITS = [10, 25, 50, 100];
export const DEFAULT_LIST_LIMIT = 25;

const enc = encodeURIComponent;

function decode(segment) {
  try {
    return decodeURIComponent(segment);
  } catch {
    return segment;
  }
}

function intParam(q, key, fallback, min) {
  const text = q.get(key);
  if (text === null || !/^\d+$/.test(text)) return fallback;
  const n = Number(text);
  return Number.isSafeInteger(n) && n >= min ? n : fallback;
}

// Window state of a log or file pane, as kept in the query.
function windowState(q) {
  const by = q.get('by');
  return {
    by: by === 'chars' || by === 'lines' ? by : null,
    offset: intParam(q, 'offset', 0, 0),
    limit: intParam(q, 'limit', null, 1),
    raw: q.get('raw') === '1',
  };
}

export function windowQuery(state) {
  const q = new URLSearchParams();
  if (state.by) q.set('by', state.by);
  if (state.offset) q.set('offset', String(state.offset));
  if (state.limit) q.set('limit', String(state.limit));
  if (state.raw) q.set('raw', '1');
  const text = q.toString();
  return text ? `?${text}` : '';
}

export function parseRoute(loc) {
  const segments = loc.pathname.split('/').filter(Boolean).map(decode);
  const q = new URLSearchParams(loc.search);
  if (segments[0] !== 'results' || segments.length === 1) {
    const limit = intParam(q, 'limit', DEFAULT_LIST_LIMIT, 1);
    return { view: 'list', offset: intParam(q, 'offset', 0, 0), limit: Math.min(limit, 500) };
  }
  const [, rid, kind, ...rest] = segments;
  if (!kind) return { view: 'result', rid };
  if (kind === 'sections' && rest.length === 1) return { view: 'section', rid, sid: rest[0], window: windowState(q) };
  if (kind === 'sections' && rest.length === 3 && rest[1] === 'commands') {
    return { view: 'command', rid, sid: rest[0], eid: rest[2] };
  }
  if (kind === 'files' && rest.length === 0) return { view: 'files', rid };
  if (kind === 'files') return { view: 'file', rid, path: rest.join('/'), window: windowState(q) };
  return { view: 'unknown', rid };
}

export const urls = {
  list: (offset = 0, limit = DEFAULT_LIST_LIMIT) => {
    const q = new URLSearchParams();
    if (offset) q.set('offset', String(offset));
    if (limit !== DEFAULT_LIST_LIMIT) q.set('limit', String(limit));
    const text = q.toString();
    return text ? `/results?${text}` : '/results';
  },
  result: (rid) => `/results/${enc(rid)}`,
  section: (rid, sid, state) => `/results/${enc(rid)}/sections/${enc(sid)}${state ? windowQuery(state) : ''}`,
  command: (rid, sid, eid) => `/results/${enc(rid)}/sections/${enc(sid)}/commands/${enc(eid)}`,
  files: (rid) => `/results/${enc(rid)}/files`,
  file: (rid, path, state) => `/results/${enc(rid)}/files/${encodePath(path)}${state ? windowQuery(state) : ''}`,
};

let onRoute = () => {};

export function navigate(url, { replace = false } = {}) {
  if (replace) history.replaceState(null, '', url);
  else history.pushState(null, '', url);
  onRoute({ source: 'navigate' });
}

// Records the pane's window in the address without a new history entry or a new render.
export function rememberWindow(url) {
  if (url !== location.pathname + location.search) history.replaceState(null, '', url);
}

export function startRouter(handler) {
  onRoute = handler;
  window.addEventListener('popstate', () => onRoute({ source: 'history' }));
  document.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0) return;
    if (event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
    const link = event.target.closest('a[data-nav]');
    if (!link || link.target) return;
    event.preventDefault();
    const href = link.getAttribute('href');
    if (href !== location.pathname + location.search) navigate(href);
  });
  onRoute({ source: 'load' });
}
