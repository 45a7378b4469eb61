// The run directory's listings, off the page's thread. A listing of 50,000 entries is some
// 6 MB of JSON, which takes a page's thread half a second only to receive, before any of it
// is read: this worker has a connection of its own to the live channel, asks it for the
// listings ("files": one at once, then one every 10 s while the job runs), reads each, and
// hands the page (livefiles.js) only what changed since the one before. Its connection takes
// nothing of the run's sections.
//
// To the page:
//   {connected: true|false}: the worker's connection came or went; on each greeting it asks
//     for the listings again.
//   {whole: [entry], count}: the whole listing (the first, or one that changed much), in its
//     order.
//   {changes: {removed: [path], added: [[index, entry]], changed: [entry]}, count}: what a
//     listing changed. `removed`: the paths gone (a folder's with its whole subtree); `added`:
//     in listing order, each with its place among the entries of its folder (or of the top)
//     once the paths removed are gone and those before it are in; `changed`: entries of the
//     same path and kind shown otherwise (their size). Empty lists when nothing changed.
//   {failed: why}: a listing failed (the channel's "error"), and the channel lists no more
//     until asked again.
// An entry holds what the page shows of a FileEntryRecord: file_name, file_size, is_dir,
// item_path, and file_type when it has one. Its `id` and `parent_id` are left out: they
// change for every entry after one that comes or goes, while the page goes by paths.
// From the page: {cmd: 'files'} asks for the listings again.
import '/vendor/socket.io/socket.io.min.js'; // socket.io-client's browser build: globalThis.io
import { asText as text } from './format.js';

const NAMESPACE = '/liveview';

let previous = null; // path -> entry of the last listing handed over

function shown(record) {
  const entry = {
    file_name: text(record.file_name),
    file_size: record.file_size,
    is_dir: Boolean(record.is_dir),
    item_path: text(record.item_path),
  };
  if (record.file_type !== undefined) entry.file_type = text(record.file_type);
  return entry;
}

const folderOf = (path) => {
  const slash = path.lastIndexOf('/');
  return slash < 0 ? '' : path.slice(0, slash);
};

// A folder that became a file, or the other way round, goes and comes again.
const sameKind = (a, b) => a.is_dir === b.is_dir;
const sameShown = (a, b) => a.file_size === b.file_size && a.file_type === b.file_type && a.file_name === b.file_name;

function compare(records) {
  const entries = records.map(shown);
  const now = new Map();
  for (const entry of entries) now.set(entry.item_path, entry);
  if (previous === null) {
    previous = now;
    return { whole: entries, count: entries.length };
  }
  const removed = [];
  for (const [path, entry] of previous) {
    const kept = now.get(path);
    if (!kept || !sameKind(kept, entry)) removed.push(path);
  }
  const added = [];
  const changed = [];
  const placed = new Map(); // folder -> entries of it met so far
  for (const entry of entries) {
    const folder = folderOf(entry.item_path);
    const index = placed.get(folder) || 0;
    placed.set(folder, index + 1);
    const before = previous.get(entry.item_path);
    if (!before || !sameKind(before, entry)) added.push([index, entry]);
    else if (!sameShown(before, entry)) changed.push(entry);
  }
  previous = now;
  // Much changed (a folder of most entries replaced): the page builds its tree afresh.
  if (removed.length + added.length + changed.length > entries.length / 2) return { whole: entries, count: entries.length };
  return { changes: { removed, added, changed }, count: entries.length };
}

// It says that it only lists: it is sent none of the run's sections.
const socket = globalThis.io(NAMESPACE, { reconnectionDelayMax: 5000, auth: { sections: 'none' } });
socket.on('connect', () => postMessage({ connected: true }));
socket.on('disconnect', (reason) => {
  postMessage({ connected: false });
  // A session the server ended is not retried by Socket.IO itself.
  if (reason === 'io server disconnect') socket.connect();
});
socket.on('liveview', (message) => {
  if (!message || typeof message !== 'object') return;
  if (message.cmd === 'connect_successfully') socket.emit('liveview', { cmd: 'files' });
  else if (message.cmd === 'files' && Array.isArray(message.data)) postMessage(compare(message.data));
  else if (message.cmd === 'error' && message.received_cmd === 'files') postMessage({ failed: text(message.data) });
});

onmessage = (event) => {
  if (event.data && event.data.cmd === 'files' && socket.connected) socket.emit('liveview', { cmd: 'files' });
};
