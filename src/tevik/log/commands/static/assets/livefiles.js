// The run directory's files, listed anew by the live channel while the job runs, in a tree
// that keeps the folders the reader opened and the file the page shows.
//
// options: {
//   box: the element the tree goes in,
//   show(path): the reader chose a file,
//   ask(): asks the channel for the listings again; false when there is no connection,
// }
import { clear, h } from './dom.js';
import { asText as text, formatNumber, formatSize } from './format.js';
import { pathForest, TreeView } from './tree.js';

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

// Whether two listings hold the same entries in the same order, folders as folders: sizes may
// differ.
function sameEntries(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i += 1) {
    if (text(a[i].item_path) !== text(b[i].item_path) || Boolean(a[i].is_dir) !== Boolean(b[i].is_dir)) return false;
  }
  return true;
}

export class LiveFiles {
  constructor(options) {
    this.options = options;
    this.list = []; // FileEntryRecords of the latest listing
    this.tree = null;
    this.nodes = []; // the tree's node of each entry of the latest listing, in its order
    this.stamp = null; // the word on the latest listing
    this.failure = null; // the word on a failed listing, which ended the listings
    this.gone = null; // the word that the job's reporter is gone: no listing is to come
    this.askedAt = -Infinity; // when this page last asked for the listings again
  }

  // The entry of `path` in the latest listing, or none.
  entry(path) {
    return this.list.find((f) => text(f.item_path) === path);
  }

  // The newest task log of the latest listing, or null: of the files "TaskLog.*" at the top of
  // the run directory, the one of the highest task number (a job numbers its tasks as they
  // start: Task-10 after Task-9), of names without one the last in order.
  newestTaskLog() {
    let newest = null;
    for (const entry of this.list) {
      const name = text(entry.file_name);
      if (entry.is_dir || entry.parent_id !== 0 || !name.startsWith('TaskLog.')) continue;
      const number = taskNumber(name);
      const later = !newest || number > newest.number || (number === newest.number && name > newest.name);
      if (later) newest = { number, name, path: text(entry.item_path) };
    }
    return newest ? newest.path : null;
  }

  // Marks the file chosen in the tree.
  select(path) {
    const entry = this.entry(path);
    if (entry && this.tree) this.tree.select(path);
  }

  // A new listing ("files"); `current`: the path of the file the page shows, or null. A
  // listing of the same entries as the one shown, sizes aside (as most are while a job runs),
  // keeps the tree: only its rows drawn are rendered again.
  show(list, current) {
    if (!Array.isArray(list)) return;
    const old = this.tree;
    const same = old && sameEntries(this.list, list);
    this.list = list;
    if (this.failure) this.failure.remove();
    this.failure = null;
    const stamp = h('p', { class: 'muted files-stamp' },
      `${formatNumber(list.length)} entries · listed at ${new Date().toLocaleTimeString('en-GB')}`);
    if (same) {
      list.forEach((item, i) => { this.nodes[i].item = item; });
      old.rerender();
      if (current === null) old.select(null); // the page shows no file of the run directory
      this.stamp.replaceWith(stamp);
      this.stamp = stamp;
      return;
    }
    const focused = old && old.element.contains(document.activeElement);
    const focusedKey = focused ? document.activeElement.closest('li[role="treeitem"]')?.dataset.key : undefined;
    // Folders keep the state the reader left them in: the tree's keys are the entries' paths.
    const few = list.length <= 200;
    const { roots, nodes } = pathForest(list, (f) => text(f.item_path));
    this.nodes = nodes;
    this.tree = new TreeView({
      label: 'Run directory',
      roots,
      expandedAtStart: ({ key }) => (old ? old.isOpen(key) : undefined) ?? few,
      render: ({ item }) => this.#item(item),
    });
    this.stamp = stamp;
    clear(this.options.box).append(this.tree.element, stamp);
    if (this.gone) this.options.box.prepend(this.gone);
    // The tree made anew keeps the reader's place: the file shown is marked where it is, and
    // the focus goes back to the row that had it; the tree scrolls to a file only when the
    // reader opens one.
    const entry = current === null ? undefined : this.entry(current);
    if (entry) this.tree.select(current, { scroll: false });
    const refocused = focusedKey !== undefined && this.tree.focusItem(focusedKey, { scroll: false });
    if (focused && !refocused) this.tree.focusCurrent({ scroll: false });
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
    if (!this.options.ask()) return;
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
