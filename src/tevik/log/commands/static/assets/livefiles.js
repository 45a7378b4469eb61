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
import { buildPathForest, TreeView } from './tree.js';

// The number a job gives its task in the name of the task's log ("TaskLog.Task-12": 12), -1
// for a name without one.
function taskNumber(name) {
  const m = /(\d+)$/.exec(name);
  return m ? Number(m[1]) : -1;
}

// The channel's interval of listings while the job runs. After a failed listing the run's
// moving on asks again at most this often: a listing that keeps failing then costs the viewer
// no more than the channel's own listings did, however many sections come.
export const LISTING_INTERVAL_MS = 10000;

export class LiveFiles {
  constructor(options) {
    this.options = options;
    this.list = []; // FileEntryRecords of the latest listing
    this.tree = null;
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

  // A new listing ("files"); `current`: the path of the file the page shows, or null.
  show(list, current) {
    if (!Array.isArray(list)) return;
    this.list = list;
    this.failure = null;
    const old = this.tree;
    const focused = old && old.element.contains(document.activeElement);
    // Folders keep the state the reader left them in: the tree's keys are the entries' paths.
    const wasOpen = new Map(old ? old.expandedState() : []);
    const few = list.length <= 200;
    this.tree = new TreeView({
      label: 'Run directory',
      roots: buildPathForest(list, (f) => text(f.item_path)),
      expandedAtStart: ({ key }) => wasOpen.get(key) ?? few,
      render: ({ item }) => this.#item(item),
    });
    const stamp = new Date().toLocaleTimeString('en-GB');
    clear(this.options.box).append(this.tree.element,
      h('p', { class: 'muted files-stamp' }, `${formatNumber(list.length)} entries · listed at ${stamp}`));
    if (this.gone) this.options.box.prepend(this.gone);
    const entry = current === null ? undefined : this.entry(current);
    if (entry) this.tree.select(current, { focus: focused });
    else if (focused && current === null) this.tree.focusCurrent();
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
    const size = item.is_dir ? '' : ` (${formatSize(item.file_size)})`;
    const kind = item.is_dir ? 'dir' : 'file';
    return {
      onSelect: item.is_dir ? null : () => this.options.show(text(item.item_path)),
      disabled: Boolean(item.is_dir),
      title: `${text(item.item_path)}${size}`,
      label: h('span', { class: `node ${kind}` },
        h('span', { class: 'node-name' }, text(item.file_name), item.is_dir ? '/' : ''),
        item.is_dir ? null : h('span', { class: 'node-time' }, formatSize(item.file_size))),
    };
  }
}
