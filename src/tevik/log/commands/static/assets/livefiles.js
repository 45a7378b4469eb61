// The run directory's files, listed anew by the live channel while the job runs, in a tree
// that keeps the folders the reader opened and the file the page shows. The listings come
// to a worker (livefilesworker.js), which hands over what each changed: a listing that
// changes nothing costs the page nothing but its stamp, one that adds a file one row.
//
// options: {
//   box: the element the tree goes in,
//   show(path): the reader chose a file,
//   shownFile(): the path of the file the page shows, or null,
//   listed(): a listing came,
// }
// close() ends the worker and its connection.
import { clear, h } from './dom.js';
import { asText as text, formatNumber, formatSize } from './format.js';
import { folderOf, pathForest, TreeView } from './tree.js';

// The number a job gives its task in the name of the task's log ("TaskLog.Task-12": 12), -1
// for a name without one.
function taskNumber(name) {
  const m = /(\d+)$/.exec(name);
  return m ? Number(m[1]) : -1;
}

// What an entry that is no regular file or folder is (the listing's `file_type`), in words.
const KINDS = { socket: 'socket', fifo: 'named pipe', chardev: 'device', blockdev: 'device' };

// The word for what the entry is when it holds no text to follow (a socket, a pipe, a
// device), else null.
export function specialKind(entry) {
  return entry && !entry.is_dir && entry.file_type ? KINDS[text(entry.file_type)] || text(entry.file_type) : null;
}

// The channel's interval of listings while the job runs. After a failed listing the run's
// moving on asks again at most this often: a listing that keeps failing then costs the viewer
// no more than the channel's own listings did, however many sections come.
export const LISTING_INTERVAL_MS = 10000;

export class LiveFiles {
  constructor(options) {
    this.options = options;
    this.entries = new Map(); // path -> entry of the latest listing
    this.tree = null;
    this.stamp = null; // the word on the latest listing
    this.failure = null; // the word on a failed listing, which ended the listings
    this.gone = null; // the word that the job's reporter is gone: no listing is to come
    this.askedAt = -Infinity; // when this page last asked for the listings again
    this.connected = false; // the worker's connection
    this.worker = new Worker(new URL('./livefilesworker.js', import.meta.url), { type: 'module' });
    this.worker.onmessage = (event) => this.#received(event.data);
    this.worker.onerror = (event) => {
      event.preventDefault();
      this.failed(`The page's reader of the listings failed: ${event.message || 'it could not be started'}.`);
    };
  }

  close() {
    this.worker.terminate();
  }

  // The entry of `path` in the latest listing, or none.
  entry(path) {
    return this.entries.get(path);
  }

  // The newest task log of the latest listing, or null: of the files "TaskLog.*" at the top of
  // the run directory, the one of the highest task number (a job numbers its tasks as they
  // start: Task-10 after Task-9), of names without one the last in order.
  newestTaskLog() {
    let newest = null;
    for (const [path, entry] of this.entries) {
      const name = entry.file_name;
      if (entry.is_dir || path.includes('/') || !name.startsWith('TaskLog.')) continue;
      const number = taskNumber(name);
      const later = !newest || number > newest.number || (number === newest.number && name > newest.name);
      if (later) newest = { number, name, path };
    }
    return newest ? newest.path : null;
  }

  // Marks the file chosen in the tree.
  select(path) {
    if (this.entries.has(path) && this.tree) this.tree.select(path);
  }

  #received(message) {
    if (!message || typeof message !== 'object') return;
    if (message.connected !== undefined) this.connected = message.connected;
    else if (message.failed !== undefined) this.failed(message.failed);
    else if (message.whole) this.#listed(message.count, () => this.#build(message.whole));
    else if (message.changes) this.#listed(message.count, () => this.#apply(message.changes));
  }

  // A listing came: the tree follows it, and the stamp says when.
  #listed(count, follow) {
    if (this.failure) this.failure.remove();
    this.failure = null;
    const stamp = h('p', { class: 'muted files-stamp' },
      `${formatNumber(count)} entries · listed at ${new Date().toLocaleTimeString('en-GB')}`);
    const kept = this.tree && this.stamp;
    follow();
    if (kept) this.stamp.replaceWith(stamp);
    else {
      clear(this.options.box).append(this.tree.element, stamp);
      if (this.gone) this.options.box.prepend(this.gone);
    }
    this.stamp = stamp;
    this.options.listed();
  }

  // The whole listing: a tree made anew, which keeps the reader's folders and place.
  #build(entries) {
    const old = this.tree;
    this.entries = new Map(entries.map((entry) => [entry.item_path, entry]));
    const focused = old && old.element.contains(document.activeElement);
    const focusedKey = focused ? document.activeElement.closest('li[role="treeitem"]')?.dataset.key : undefined;
    // Folders keep the state the reader left them in: the tree's keys are the entries' paths.
    // Folders that come later open when the listing is short.
    const { roots } = pathForest(entries, (entry) => entry.item_path);
    let wasOpen = old ? (key) => old.isOpen(key) : () => undefined;
    this.tree = new TreeView({
      label: 'Run directory',
      roots,
      expandedAtStart: ({ key }) => wasOpen(key) ?? this.entries.size <= 200,
      render: ({ item }) => this.#item(item),
    });
    wasOpen = () => undefined; // the old tree goes
    if (old) old.element.replaceWith(this.tree.element);
    // The tree made anew keeps the reader's place: the file shown is marked where it is, and
    // the focus goes back to the row that had it; the tree scrolls to a file only when the
    // reader opens one.
    const current = this.options.shownFile();
    if (current !== null && this.entries.has(current)) this.tree.select(current, { scroll: false });
    const refocused = focusedKey !== undefined && this.tree.focusItem(focusedKey, { scroll: false });
    if (focused && !refocused) this.tree.focusCurrent({ scroll: false });
  }

  // What a listing changed, applied to the tree: rows come and go, and those whose entry
  // changed are drawn again; the reader's folders, place and focus stay.
  #apply({ removed, added, changed }) {
    const { tree } = this;
    const current = this.options.shownFile();
    for (const path of removed) {
      this.entries.delete(path);
      tree.remove(path);
    }
    for (const [index, entry] of added) {
      const path = entry.item_path;
      this.entries.set(path, entry);
      tree.insert({ key: path, item: entry, children: [] }, folderOf(path), index);
      if (path === current) tree.select(path, { scroll: false });
    }
    for (const entry of changed) {
      const path = entry.item_path;
      this.entries.set(path, entry);
      const node = tree.nodes.get(path);
      if (!node) continue;
      node.item = entry;
      tree.refresh(path);
    }
    if (current === null) tree.select(null); // the page shows no file of the run directory
  }

  // A listing failed, and the channel lists no more: the last listing stays, and the
  // listings are asked for again when the reader asks or opens the files, or (at most once an
  // interval) when the run moves on.
  failed(why) {
    if (this.failure) this.failure.remove();
    const again = h('button', { type: 'button', onclick: () => this.#askAgain() }, 'List again');
    this.failure = h('div', { class: 'error', role: 'alert' }, h('p', {}, `The files could not be listed. ${why} `, again));
    if (!this.tree) clear(this.options.box);
    this.options.box.prepend(this.failure);
  }

  // The run moves on (a section starts or stops): after a failure, which may have been passing
  // (a file that went while it was listed), the files are listed again, at most once in
  // LISTING_INTERVAL_MS.
  again() {
    if (this.failure && performance.now() - this.askedAt >= LISTING_INTERVAL_MS) this.#askAgain();
  }

  // The reader opens the files: after a failure they are listed again at once.
  retry() {
    if (this.failure) this.#askAgain();
  }

  // The job's reporter is gone (`why`: the channel's sentence), and the channel lists the
  // files no more: the last listing stays, under the word, and its files can still be followed.
  reporterGone(why) {
    if (this.failure) this.failure.remove();
    this.failure = null;
    if (this.gone) this.gone.remove();
    this.gone = h('div', { class: 'error', role: 'status' },
      h('p', {}, `${why} The files are listed no more; those listed can still be followed.`));
    if (!this.tree) clear(this.options.box);
    this.options.box.prepend(this.gone);
  }

  #askAgain() {
    if (!this.connected) return;
    this.worker.postMessage({ cmd: 'files' });
    this.askedAt = performance.now();
    this.failure.remove();
    this.failure = null;
  }

  #item(item) {
    // A socket or a pipe says what it is where a file says its size.
    const special = specialKind(item);
    const shown = special || formatSize(item.file_size);
    const kind = item.is_dir ? 'dir' : 'file';
    const path = text(item.item_path);
    return {
      // A folder's name opens and closes it.
      onSelect: item.is_dir ? () => this.tree.toggle(path) : () => this.options.show(path),
      title: item.is_dir ? path : `${path} (${shown})`,
      label: h('span', { class: `node ${kind}` },
        h('span', { class: 'node-name' }, text(item.file_name), item.is_dir ? '/' : ''),
        item.is_dir ? null : h('span', { class: 'node-time' }, shown)),
    };
  }
}
