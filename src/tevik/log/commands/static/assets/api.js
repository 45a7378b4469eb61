// The viewer's JSON API: its addresses, replies and error replies.
import { MemberScanner } from './jsonstream.js';

export const API_PREFIX = '/private/v1/standalone';

const enc = encodeURIComponent;
// Archive file names keep their "/" (the file routes take the rest of the path).
export const encodePath = (path) => path.split('/').map(enc).join('/');

function withQuery(url, params) {
  const q = new URLSearchParams();
  for (const [key, value] of Object.entries(params || {})) {
    if (value !== undefined && value !== null && value !== false) q.set(key, String(value));
  }
  const text = q.toString();
  return text ? `${url}?${text}` : url;
}

const result = (rid) => `${API_PREFIX}/results/${enc(rid)}`;
const section = (rid, sid) => `${result(rid)}/sections/${enc(sid)}`;

export const api = {
  list: (offset, limit) => withQuery(`${API_PREFIX}/results`, { offset, limit }),
  result,
  section,
  commands: (rid, sid) => `${section(rid, sid)}/commands`,
  // Both command routes answer the same whole window; the line route is the one the page uses.
  commandLog: (rid, sid, eid) => `${section(rid, sid)}/commands/${enc(eid)}/logline`,
  // by: "lines" (/logline) or "chars" (/log).
  sectionLog: (rid, sid, by, { offset, limit, raw }) =>
    withQuery(`${section(rid, sid)}/${by === 'lines' ? 'logline' : 'log'}`, { offset, limit, raw: raw ? 'true' : null }),
  sectionLogSave: (rid, sid) => `${section(rid, sid)}/log_save`,
  files: (rid) => `${result(rid)}/files`,
  fileWindow: (rid, path, by, { offset, limit, raw }) =>
    withQuery(`${result(rid)}/${by === 'lines' ? 'filelines' : 'files'}/${encodePath(path)}`, { offset, limit, raw: raw ? 'true' : null }),
  downloadArchive: (rid) => `${result(rid)}/download`,
  downloadFile: (rid, path) => `${result(rid)}/download/${encodePath(path)}`,
  // HTML and PDF reports, shown unchanged by the root route outside the API prefix.
  report: (rid, path) => `/results/${enc(rid)}/archive/${encodePath(path)}`,
};

// Only lower-case .html and .pdf names reach the report route; others would get this page back.
export const isReport = (path) => /\.(html|pdf)$/.test(path);

export class ApiError extends Error {
  // body: the error reply as it came (its `status` tells a running job apart), or null.
  constructor(status, detail, url, body = null) {
    super(detail);
    this.name = 'ApiError';
    this.status = status;
    this.detail = detail;
    this.url = url;
    this.body = body;
  }
}

// The archive list's refusal while a live run has no archive yet: the page follows the run.
export const isRunningJob = (err) => err instanceof ApiError && err.status === 400 && Boolean(err.body) && err.body.status === 'running';

// Only a viewer that follows a running job serves the live channel's Socket.IO path; an
// archive viewer answers it with this page. The handshake opens a session, which a close
// packet ends at once. Asked once for the page's life (a viewer keeps its mode); a probe
// that got no answer is asked again.
const ENGINE = '/socket.io/?EIO=4&transport=polling';
let liveProbe = null;

async function probeLive() {
  const res = await fetch(ENGINE, { cache: 'no-store' });
  const handshake = res.ok && !res.redirected ? /^0(\{.*\})$/s.exec(await res.text()) : null;
  if (!handshake) return false;
  const { sid } = JSON.parse(handshake[1]);
  fetch(`${ENGINE}&sid=${encodeURIComponent(sid)}`, { method: 'POST', body: '1', headers: { 'Content-Type': 'text/plain;charset=UTF-8' } })
    .catch(() => {}); // a session left open ends at its ping time-out
  return true;
}

export function isLiveViewer() {
  liveProbe ??= probeLive().catch(() => {
    liveProbe = null;
    return false;
  });
  return liveProbe;
}

// Set once the page knows that the followed run's archive is registered: the archive list
// answers from then on.
let runArchived = false;
export const markRunArchived = () => { runArchived = true; };

// Whether the archive list is refused because the viewer follows a run that has no registered
// archive (as far as the page knows): the page then follows the run instead of asking for it.
export async function followsRunningJob() {
  return !runArchived && isLiveViewer();
}

const STATUS_TEXT = {
  0: 'No answer from the viewer',
  400: 'Request refused',
  404: 'Not found',
  500: 'Server error',
};

// One line that says what failed and what the server said.
export function describeError(err) {
  if (!(err instanceof ApiError)) return `Unexpected failure: ${err && err.message ? err.message : err}`;
  const head = STATUS_TEXT[err.status] || `HTTP ${err.status}`;
  return err.status ? `${head} (HTTP ${err.status}): ${err.detail}` : `${head}: ${err.detail}`;
}

async function send(url, signal) {
  try {
    return await fetch(url, { signal, headers: { Accept: 'application/json' } });
  } catch (err) {
    if (err && err.name === 'AbortError') throw err;
    throw new ApiError(0, 'the server did not answer; is "tevik logs view" still running?', url);
  }
}

async function failure(res, url) {
  let detail = res.statusText || 'no reason given';
  let body = null;
  try {
    body = await res.json();
    if (body && typeof body.detail === 'string') detail = body.detail;
  } catch {
    // Not an ErrorReply: keep the status text.
  }
  return new ApiError(res.status, detail, url, body);
}

async function sendForJson(url, signal) {
  const res = await send(url, signal);
  if (!res.ok) throw await failure(res, url);
  // A path that no API route takes is redirected to the page itself.
  if (res.redirected || (res.headers.get('Content-Type') || '').includes('text/html')) {
    throw new ApiError(res.status, 'this address is not served by the API', url);
  }
  return res;
}

function notJson(err, res, url) {
  if (err && err.name === 'AbortError') return err;
  return new ApiError(res.status, 'the reply was not JSON', url);
}

async function bodyOf(res, url) {
  try {
    return await res.json();
  } catch (err) {
    throw notJson(err, res, url);
  }
}

// The JSON body of a GET; a null body (a window past the end of a file) comes back as null.
export async function getJson(url, { signal } = {}) {
  return bodyOf(await sendForJson(url, signal), url);
}

// A window of a log or a file as a record, `truncated` included: a `raw` reply is the bare
// `file_content`, and a header tells that it was cut at the window's bound. Null past the end.
export async function getWindow(url, { raw = false, signal } = {}) {
  const res = await sendForJson(url, signal);
  const body = await bodyOf(res, url);
  if (!raw || body === null) return body;
  return { file_content: body, truncated: res.headers.get('Window-Truncated') === 'true' };
}

// Characters scanned between two chances for the page to paint: the browser hands over a
// reply in chunks of up to a few MB.
const SLICE = 1 << 18;

// After the next frame is painted; in a hidden tab, which paints nothing, after 100 ms.
const afterPaint = () => new Promise((resolve) => {
  const late = setTimeout(resolve, 100);
  requestAnimationFrame(() => setTimeout(() => {
    clearTimeout(late);
    resolve();
  }));
});

// getJson() of an object whose array member `key` can be large: onItem(element, index) sees
// each of its elements as soon as it has arrived, and onHead(object) the members before the
// array as soon as they have. The page paints once the head or the first elements are handed
// out, and gets a break every 40 ms of work after that.
export async function getJsonStreaming(url, key, onItem, onHead = () => {}) {
  const res = await sendForJson(url);
  let handed = 0;
  const scanner = new MemberScanner(key, (item, index) => {
    handed += 1;
    onItem(item, index);
  }, (head) => {
    handed += 1;
    onHead(head);
  });
  const decoder = new TextDecoder();
  const reader = res.body.getReader();
  let painted = false;
  let worked = performance.now();
  const scan = async (text) => {
    for (let at = 0; at < text.length; at += SLICE) {
      try {
        scanner.push(text.slice(at, at + SLICE));
      } catch (err) {
        throw err instanceof SyntaxError ? notJson(err, res, url) : err;
      }
      if (!painted && handed) {
        painted = true;
        await afterPaint();
        worked = performance.now();
      } else if (performance.now() - worked > 40) {
        await new Promise((resolve) => setTimeout(resolve));
        worked = performance.now();
      }
    }
  };
  for (;;) {
    let next;
    try {
      next = await reader.read();
    } catch (err) {
      throw notJson(err, res, url);
    }
    if (next.done) break;
    await scan(decoder.decode(next.value, { stream: true }));
  }
  await scan(decoder.decode());
  try {
    return scanner.finish();
  } catch (err) {
    throw notJson(err, res, url);
  }
}

// The parameters of a Content-Disposition header by their lower-cased names: a token as it
// is, a quoted string unescaped. A ";" or "=" inside quotes belongs to the value.
function dispositionParams(header) {
  const params = new Map();
  const param = /;\s*([^\s;="]+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^\s;"]*))\s*/y;
  param.lastIndex = header.indexOf(';');
  if (param.lastIndex < 0) return params;
  for (let m = param.exec(header); m; m = param.exec(header)) {
    const name = m[1].toLowerCase();
    if (!params.has(name)) params.set(name, m[2] !== undefined ? m[2].replace(/\\(.)/g, '$1') : m[3]);
  }
  return params;
}

// The name the server gave an attachment: its "filename*" (UTF-8, percent-encoded), else its
// "filename" as it stands.
function attachmentName(res, fallback) {
  const params = dispositionParams(res.headers.get('Content-Disposition') || '');
  const extended = /^UTF-8''(.+)$/i.exec(params.get('filename*') || '');
  if (extended) {
    try {
      return decodeURIComponent(extended[1]);
    } catch {
      // A bad escape: the plain name.
    }
  }
  return params.get('filename') || fallback;
}

// Fetches an attachment and hands it to the browser as a download, so that a failure
// shows the server's message instead of saving an error reply as the file.
export async function download(url, fallbackName) {
  const res = await send(url);
  if (!res.ok) throw await failure(res, url);
  const name = attachmentName(res, fallbackName);
  const blob = await res.blob();
  const href = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = href;
  a.download = name;
  a.hidden = true;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(href), 60_000);
  return name;
}
