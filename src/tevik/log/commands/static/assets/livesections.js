// The sections of a running job as the live channel tells them: the test suite so far, then
// each section as it starts and stops, in a tree; and the page's head: the run's name, its
// facts and the outcomes of its sections.
//
// options: {
//   page: the page shell (notify, setTitle, setCrumbs),
//   box: the element the tree goes in,
//   head: {title, started, counters}: the elements of the page's head it fills,
//   show(id): the reader chose a section,
//   changed(id, before): a record came alone or in a batch of section records (before: the
//     record it replaced, if any; of a batch, the one before the batch),
//   settled(): the records of a test suite came together and are all in,
// }
// Records go into the model as they come, cheaply; the tree, the head and the counts are drawn
// from it at most once a frame, and every 100 ms while records keep coming. A long list is applied in slices, between which input and
// frames come; what comes meanwhile is applied after it, in the order it came, and so is a word
// on the whole run (inOrder), which speaks of the records that came before it. A record that
// cannot be taken in is said in the page's error line and skipped: it holds up none after it.
import { clear, h } from './dom.js';
import { asText as text, formatDuration, formatNumber, formatTime, outcomeClass, sectionTypeLabel } from './format.js';
import { TreeView } from './tree.js';

// A record is of a running element while its result says so or it has no stop time yet.
export function isRunning(record) {
  return record.result === 'running' || record.stop_time === undefined || record.stop_time === null;
}

// Outcome chips of the sections right below the tasks (setups, test cases, cleanups), as the
// result's summary will count them; sections the gone reporter left running count as not
// finished.
const COUNTED = ['running', 'unfinished', 'passed', 'passx', 'failed', 'errored', 'aborted', 'blocked', 'skipped'];
const NOT_FINISHED = 'not finished';
const CHIP_WORDS = { unfinished: NOT_FINISHED };

const UNAVAILABLE = 'The test suite is no longer available: the job\'s reporter is gone, and the viewer '
  + 'kept none of it.';

// A slice of a long list: records are applied for at most this long, then the page answers
// input and draws before the next slice. A slice also ends after this many records, so that
// what waits comes in as often on a fast machine.
const SLICE_MS = 8;
const SLICE_RECORDS = 5000;
// The clock is read once every this many records.
const CLOCK_EVERY = 64;
const HEAD_DRAW_MS = 100;

const seconds = (s) => (s === 1 ? '1 second' : `${s} seconds`);

// The channel's failure of "get_testsuite" as a sentence a reader understands: a time-out of
// the job's reporter in the page's words, any other reason as the channel gives it after the
// prefix that every failed command carries.
const FAILED_COMMAND = /^Encounter exception while handling cmd get_testsuite\.\s*/;
const REASONS = [
  [/^timed out: the reporter sent nothing for (.+)$/, (span) => `The job's reporter has not answered for ${span}.`],
  [/^timed out: the reporter's reply took more than (.+)$/, (span) => `The job's reporter has not sent the whole test suite in ${span}.`],
];

export function suiteFailureWords(text) {
  const reason = String(text).replace(FAILED_COMMAND, '').trim();
  for (const [pattern, words] of REASONS) {
    const m = pattern.exec(reason);
    if (m) return words(m[1]);
  }
  return /[.!?…]$/.test(reason) || !reason ? reason : `${reason}.`;
}

export class LiveSections {
  constructor(options) {
    this.options = options;
    this.records = new Map(); // id -> LiveSectionRecord
    this.nodes = new Map(); // id -> tree node {key, item, children}
    this.tasks = []; // task ids in start order
    this.pending = []; // section records that came before the first test suite
    // Lists of records waiting to be applied, the first one maybe in part: {records, at,
    // resolve, kind ('suite': settled() at its end; 'sections': changed() for each record),
    // before (id -> the record before the list), failed (records that could not be taken in),
    // error (the first one's failure)}; and words on the run between them: {kind: 'call',
    // fn, resolve}.
    this.work = [];
    this.applying = false; // the work is being applied, a slice at a time
    this.yielded = null; // {port, waiting, close}: the channel whose message starts the next slice
    this.running = new Set(); // ids of the records of running sections
    this.haveSuite = false;
    this.tree = null;
    this.failure = null; // the word on a test suite that could not be read
    this.gone = false; // the job's reporter is gone: no section will start or stop any more
    this.ended = false; // the page was told that the run has ended: the head says how long it ran
    this.drawWaiting = []; // what runs in the head's next draw (draw())
    this.onHidden = null; // listens for the page hidden while a draw waits for its frame
    this.countdown = null; // the timer of the word's count down to the next ask
    // The head's facts are kept as records come, so that drawing it costs the same however
    // large the suite: the suite's id, the outcome each counted record is counted under, the
    // number of each outcome, the records whose parent has not come yet (by parent id), and
    // the texts the head shows.
    this.suiteId = null;
    this.countedAs = new Map(); // id -> outcome
    this.counts = new Map(); // outcome -> number
    this.orphans = new Map(); // parent id -> ids
    this.headShown = { name: '', started: '', counts: '' };
    this.headDrawnAt = -Infinity; // performance.now() of the head's last drawing
  }

  get(id) {
    return this.records.get(id);
  }

  // The record of the task that started last, or none.
  newestTask() {
    return this.tasks.length ? this.records.get(this.tasks[this.tasks.length - 1]) : undefined;
  }

  // How `record` is shown: {running, result, outcome}. A section that the gone reporter left
  // running will never finish: it is "not finished", not running.
  shown(record) {
    if (!isRunning(record)) return { running: false, result: text(record.result), outcome: outcomeClass(text(record.result)) };
    if (this.gone) return { running: false, result: NOT_FINISHED, outcome: 'unfinished' };
    return { running: true, result: 'running', outcome: 'running' };
  }

  // Marks the section chosen in the tree (none: null).
  select(id) {
    if (this.tree) this.tree.select(id);
  }

  // Whether a list is in the model in part: what the model holds is then no state the run was in.
  get midList() {
    return this.work.length > 0 && this.work[0].at > 0;
  }

  // The test suite so far ("get_testsuite"). Resolves once its records are in the model.
  testsuite(sections) {
    this.haveSuite = true;
    this.#showFailure(null);
    return this.#enqueue([...(Array.isArray(sections) ? sections : []), ...this.#takePending()], 'suite');
  }

  // One section's record ("section").
  section(record) {
    if (!this.haveSuite) this.pending.push(record);
    else if (this.work.length) this.#enqueue([record], 'sections');
    else {
      try {
        this.#accept(record, null);
      } catch (err) {
        this.showFault('A section record could not be shown', err);
      }
    }
  }

  // Runs `fn` once every record that came before is in the model: a word on the whole run
  // follows the records it speaks of. Resolves once it has run, whatever it did.
  inOrder(fn) {
    return new Promise((resolve) => {
      const call = { kind: 'call', fn, resolve };
      if (!this.work.length) this.#call(call);
      else this.#push(call);
    });
  }

  // The run has ended: from its next draw on, the head says how long it ran, and `fn` runs in
  // that draw (draw()).
  end(fn) {
    this.ended = true;
    this.draw(fn);
  }

  // Draws the head at its next frame and runs `fn` in that draw, after the head's texts: a word
  // on the run shows in the same frame as the counts it goes with. A hidden page gets no frame
  // until it is shown: it draws at once, and so does one hidden while the draw waits.
  draw(fn) {
    this.drawWaiting.push(fn);
    if (document.hidden) {
      this.#drawHead();
      return;
    }
    if (!this.onHidden) {
      this.onHidden = () => { if (document.hidden) this.#drawHead(); };
      document.addEventListener('visibilitychange', this.onHidden);
    }
    this.#scheduleHead();
  }

  // Section records in a batch, as that many section() calls in order. Resolves once they are
  // in the model; before the first test suite, once they are kept to follow it.
  sections(records) {
    const list = Array.isArray(records) ? records : [];
    if (!this.haveSuite) {
      for (const record of list) this.pending.push(record); // a spread of a long list overflows the stack
      return Promise.resolve();
    }
    return this.#enqueue(list, 'sections');
  }

  // No test suite is to come (the run ended, or it could not be read): what waited for it goes in.
  settle() {
    this.haveSuite = true;
    return this.#enqueue(this.#takePending(), 'suite');
  }

  // The test suite could not be read this time (`why`: the channel's words); it is asked for
  // again in `pause` ms, which the word counts down. What is shown stays (sections that came
  // meanwhile wait for the suite, which holds their parents).
  failed(why, pause) {
    this.#stopCountdown();
    const until = performance.now() + pause;
    const retry = h('span', { class: 'suite-retry' });
    const count = () => {
      const left = Math.ceil((until - performance.now()) / 1000);
      retry.textContent = left > 0 ? `Asking again in ${seconds(left)}…` : 'Asking again…';
      if (left <= 0) this.#stopCountdown();
    };
    count();
    this.#showFailure(`The test suite could not be read yet. ${suiteFailureWords(why)} `, retry);
    this.countdown = setInterval(count, 1000);
  }

  // The test suite is asked for (again): a word that it could not be read says so until the
  // answer comes.
  asking() {
    this.#stopCountdown();
    const retry = this.failure && this.failure.querySelector('.suite-retry');
    if (retry) retry.textContent = 'Asking again…';
  }

  // The job's reporter is gone and the viewer kept no test suite of the run.
  unavailable() {
    this.settle();
    this.#stopCountdown();
    this.#showFailure(UNAVAILABLE);
  }

  // The job's reporter is gone: the sections still running are shown as not finished.
  reporterGone() {
    this.gone = true;
    for (const id of this.running) this.#count(id, this.records.get(id));
    if (this.tree) this.tree.rerender();
    this.#scheduleHead();
  }

  // The word above the tree on a test suite that could not be read (none: it is read now).
  #showFailure(...words) {
    if (this.failure) this.failure.remove();
    this.failure = null;
    if (!words.length || !words[0]) {
      this.#stopCountdown();
      return;
    }
    // Before any section is shown, the word takes the place of the one that the suite is asked for.
    if (!this.tree) clear(this.options.box);
    this.failure = h('div', { class: 'error', role: 'alert' }, h('p', {}, ...words));
    this.options.box.prepend(this.failure);
  }

  #stopCountdown() {
    clearInterval(this.countdown);
    this.countdown = null;
  }

  // Events that came before the first test suite follow it, so that their parents are there.
  #takePending() {
    const pending = this.pending;
    this.pending = [];
    return pending;
  }

  // Records to apply after those waiting; resolves once they are in the model, whatever
  // taking them in did.
  #enqueue(records, kind) {
    return new Promise((resolve) => {
      this.#push({ records, at: 0, resolve, kind, before: kind === 'sections' ? new Map() : null, failed: 0, error: null });
    });
  }

  #push(item) {
    this.work.push(item);
    if (!this.applying) this.#apply();
  }

  // Applies the work a slice at a time; the first slice at once. Nothing in it throws: a
  // record, a view or a word that fails is said and skipped, and the work goes on.
  async #apply() {
    this.applying = true;
    try {
      while (this.work.length && !this.closed) {
        const deadline = performance.now() + SLICE_MS;
        let room = SLICE_RECORDS;
        while (this.work.length && room > 0 && performance.now() < deadline) {
          const item = this.work[0];
          if (item.kind === 'call') {
            this.work.shift();
            this.#call(item);
            continue;
          }
          const from = item.at;
          const end = Math.min(item.records.length, from + Math.min(room, CLOCK_EVERY));
          this.#acceptRange(item, end);
          room -= end - from;
          if (item.at < item.records.length) continue;
          this.work.shift();
          this.#finish(item);
        }
        if (this.work.length) await this.#nextTask();
      }
    } finally {
      this.applying = false;
    }
  }

  // Takes the records of `item` up to `end` into the model; one that fails is counted, and
  // the next one goes on.
  #acceptRange(item, end) {
    while (item.at < end) {
      try {
        for (; item.at < end; item.at += 1) this.#accept(item.records[item.at], item);
      } catch (err) {
        item.failed += 1;
        item.error ??= err;
        item.at += 1;
      }
    }
  }

  #call(call) {
    try {
      call.fn();
    } catch (err) {
      this.showFault('The page could not follow the run', err);
    }
    call.resolve();
  }

  // A failure of the page's own while it takes the run in: said in the page's error line and
  // logged with its stack.
  showFault(what, err) {
    console.error(`${what}:`, err);
    const reason = err && err.message ? err.message : String(err);
    try {
      this.options.page.notify(`${what}: ${reason}`);
    } catch (notifyErr) {
      console.error('The page could not say so:', notifyErr);
    }
  }

  // A task of its own, after the input and the frame that are due: a message to ourselves,
  // which a hidden page gets as soon as a shown one (its timers are slowed down).
  #nextTask() {
    if (!this.yielded) {
      const channel = new MessageChannel();
      const waiting = [];
      channel.port1.onmessage = () => waiting.shift()();
      this.yielded = { port: channel.port2, waiting, close: () => channel.port1.close() };
    }
    return new Promise((resolve) => {
      this.yielded.waiting.push(resolve);
      this.yielded.port.postMessage(null);
    });
  }

  // A list is in the model: the views that follow the records are told, and what could not be
  // taken in is said.
  #finish(item) {
    item.resolve();
    if (item.failed) {
      const what = item.failed === 1 ? 'A section record' : `${formatNumber(item.failed)} section records`;
      this.showFault(`${what} could not be shown`, item.error);
    }
    if (item.kind === 'suite') {
      try {
        if (!this.tree && this.haveSuite) clear(this.options.box).append(h('p', { class: 'notice' }, 'No section has started yet.'));
        this.options.settled();
      } catch (err) {
        this.showFault('The page could not follow the test suite', err);
      }
      return;
    }
    for (const [id, before] of item.before) {
      try {
        this.options.changed(id, before);
      } catch (err) {
        this.showFault(`The page could not follow section ${id}`, err);
      }
    }
  }

  // Takes `record` into the model. `batch`: the list it came in, whose `before` keeps the
  // record each id had before it (null: the record came alone, and the views are told now).
  #accept(record, batch) {
    if (!record || typeof record !== 'object') return;
    if (record.id === undefined) {
      // A reporter event the viewer could not translate.
      this.options.page.notify(`A section event could not be read: ${text(record.error)}`);
      return;
    }
    const id = text(record.id);
    const known = this.records.get(id);
    // A snapshot taken before the latest events must not bring a stopped section back to life.
    if (known && !isRunning(known) && isRunning(record)) return;
    this.records.set(id, record);
    if (isRunning(record)) this.running.add(id);
    else this.running.delete(id);
    if (record.section_type === 'task' && !this.tasks.includes(id)) this.tasks.push(id);
    if (record.section_type === 'testsuite' && this.suiteId === null) this.suiteId = id;
    this.#count(id, record);
    if (!known) this.#adopt(id);
    this.#place(id, record);
    this.#scheduleHead();
    if (!batch) this.options.changed(id, known);
    else if (batch.before && !batch.before.has(id)) batch.before.set(id, known);
  }

  #treeView() {
    if (!this.tree) {
      this.tree = new TreeView({
        label: 'Test suite',
        roots: [],
        // Suites, tasks and their sections open; deeper groups while they run.
        expandedAtStart: (node, level) => level <= 2 || isRunning(node.item),
        render: (node) => this.#item(node.item),
      });
      clear(this.options.box).append(this.tree.element);
    }
    return this.tree;
  }

  #place(id, record) {
    const node = this.nodes.get(id);
    if (node) {
      node.item = record;
      this.tree.refresh(id);
      return;
    }
    const fresh = { key: id, item: record, children: [] };
    this.nodes.set(id, fresh);
    const parent = text(record.parent_id);
    this.#treeView().insert(fresh, this.nodes.has(parent) ? parent : null);
  }

  #item(record) {
    const { running, result, outcome } = this.shown(record);
    const id = text(record.id);
    const resultWords = result ? ` — ${result}` : '';
    const nodeClass = running ? 'node running' : 'node';
    return {
      onSelect: () => this.options.show(id),
      title: `${text(record.section_type)} ${text(record.section_name)}${resultWords}`,
      label: h('span', { class: nodeClass },
        h('span', { class: 'node-type' }, sectionTypeLabel(record.section_type)),
        h('span', { class: 'node-name' }, text(record.section_name)),
        result ? h('span', { class: `node-result outcome-text-${outcome}` }, result) : null,
        h('span', { class: 'node-time' }, running ? '' : formatDuration(record.run_time))),
    };
  }

  // The outcome `record` counts under in the head: that of a section right below a task, not
  // a plugin; none for any other.
  #countedOutcome(record) {
    const parent = this.records.get(text(record.parent_id));
    if (!parent || parent.section_type !== 'task' || /plugin$/.test(text(record.section_type))) return undefined;
    return this.shown(record).outcome;
  }

  // Counts the record of `id` as it is now, in place of how it was counted before.
  #count(id, record) {
    const before = this.countedAs.get(id);
    const after = this.#countedOutcome(record);
    const parent = text(record.parent_id);
    if (parent && !this.records.has(parent)) {
      if (!this.orphans.has(parent)) this.orphans.set(parent, new Set());
      this.orphans.get(parent).add(id);
    }
    if (before === after) return;
    if (before !== undefined) this.counts.set(before, this.counts.get(before) - 1);
    if (after === undefined) {
      this.countedAs.delete(id);
      return;
    }
    this.countedAs.set(id, after);
    this.counts.set(after, (this.counts.get(after) || 0) + 1);
  }

  // The record of `id` came first: those that came before it and name it as their parent are
  // counted again.
  #adopt(id) {
    const children = this.orphans.get(id);
    if (!children) return;
    this.orphans.delete(id);
    for (const child of children) {
      const record = this.records.get(child);
      if (record && text(record.parent_id) === id) this.#count(child, record);
    }
  }

  #suite() {
    return this.suiteId === null ? undefined : this.records.get(this.suiteId);
  }

  // The page goes: nothing counts down any more, no record is applied, and a frame still due
  // draws nothing (it would set the page's title and breadcrumb over those of the view that
  // follows, the run's result).
  close() {
    this.#stopCountdown();
    this.closed = true;
    if (this.yielded) this.yielded.close();
    if (this.onHidden) document.removeEventListener('visibilitychange', this.onHidden);
  }

  // Drawn at most once a frame, and while records keep coming at most every HEAD_DRAW_MS: each
  // change of its counts lays out and paints the page again.
  #scheduleHead() {
    if (this.headPending) return;
    this.headPending = true;
    const frame = () => requestAnimationFrame(() => {
      this.headPending = false;
      this.headDrawnAt = performance.now();
      this.#drawHead();
    });
    const wait = this.headDrawnAt + HEAD_DRAW_MS - performance.now();
    if (wait > 0 && !document.hidden) setTimeout(frame, wait);
    else frame();
  }

  // The head, then what waits for its draw.
  #drawHead() {
    if (this.closed) return;
    this.#head();
    if (this.onHidden) document.removeEventListener('visibilitychange', this.onHidden);
    this.onHidden = null;
    for (const fn of this.drawWaiting.splice(0)) {
      try {
        fn();
      } catch (err) {
        this.showFault('The page could not follow the run', err);
      }
    }
  }

  // Written only where a text changed: a page that catches up draws its head once a frame.
  #head() {
    const { page, head } = this.options;
    const suite = this.#suite();
    const shown = this.headShown;
    const name = suite && suite.section_name ? text(suite.section_name) : '';
    if (name && name !== shown.name) {
      shown.name = name;
      head.title.textContent = name;
      page.setTitle(`${name} · live`);
      page.setCrumbs([{ text: 'Live run' }, { text: name }]);
    }
    const facts = [];
    if (suite && suite.start_time) facts.push(`started ${formatTime(suite.start_time)}`);
    // Only once the page was told that the run has ended: a page behind is sent the suite's
    // own stop before the sections it missed.
    if (suite && !isRunning(suite) && this.ended) facts.push(`ran ${formatDuration(suite.run_time)}`);
    const taskWord = this.tasks.length === 1 ? 'task' : 'tasks';
    if (this.tasks.length) facts.push(`${this.tasks.length} ${taskWord}`);
    const started = facts.length ? ` · ${facts.join(' · ')}` : '';
    if (started !== shown.started) {
      shown.started = started;
      head.started.textContent = started;
    }
    const { counts } = this;
    const order = [...COUNTED, ...[...counts.keys()].filter((k) => !COUNTED.includes(k))].filter((k) => counts.get(k));
    const countsKey = order.map((k) => `${k}:${counts.get(k)}`).join(' ');
    if (countsKey === shown.counts) return;
    shown.counts = countsKey;
    head.counters.replaceChildren(...order.map((k) =>
      h('span', { class: `chip outcome-${k}` }, h('b', {}, formatNumber(counts.get(k))), ` ${CHIP_WORDS[k] || k}`)));
  }
}
