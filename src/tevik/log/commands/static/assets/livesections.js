// The sections of a running job as the live channel tells them: the test suite so far, then
// each section as it starts and stops, in a tree; and the page's head: the run's name, its
// facts and the outcomes of its sections.
//
// options: {
//   page: the page shell (notify, setTitle, setCrumbs),
//   box: the element the tree goes in,
//   head: {title, started, counters}: the elements of the page's head it fills,
//   show(id): the reader chose a section,
//   changed(id, before): a record came alone (before: the record it replaced, if any),
//   settled(): records came together and are all in,
// }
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

function seconds(ms) {
  const s = Math.round(ms / 1000);
  return s === 1 ? '1 second' : `${s} seconds`;
}

export class LiveSections {
  constructor(options) {
    this.options = options;
    this.records = new Map(); // id -> LiveSectionRecord
    this.nodes = new Map(); // id -> tree node {key, item, children}
    this.tasks = []; // task ids in start order
    this.pending = []; // section records that came before the first test suite
    this.haveSuite = false;
    this.tree = null;
    this.failure = null; // the word on a test suite that could not be read
    this.gone = false; // the job's reporter is gone: no section will start or stop any more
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

  // Whether the test suite's own record says that it has stopped: the run is over.
  suiteStopped() {
    const suite = [...this.records.values()].find((r) => r.section_type === 'testsuite');
    return Boolean(suite) && !isRunning(suite);
  }

  // The test suite so far ("get_testsuite").
  testsuite(sections) {
    this.haveSuite = true;
    this.#showFailure(null);
    this.#batch([...(Array.isArray(sections) ? sections : []), ...this.#takePending()]);
  }

  // One section's record ("section").
  section(record) {
    if (!this.haveSuite) this.pending.push(record);
    else this.#accept(record);
  }

  // No test suite is to come (the run ended, or it could not be read): what waited for it goes in.
  settle() {
    this.haveSuite = true;
    this.#batch(this.#takePending());
  }

  // The test suite could not be read this time; it is asked for again in `pause` ms. What is
  // shown stays (sections that came meanwhile wait for the suite, which holds their parents).
  failed(why, pause) {
    this.#showFailure(`The test suite could not be read yet. ${why} Asking again in ${seconds(pause)}…`);
  }

  // The job's reporter is gone and the viewer kept no test suite of the run.
  unavailable() {
    this.settle();
    this.#showFailure(UNAVAILABLE);
  }

  // The job's reporter is gone: the sections still running are shown as not finished.
  reporterGone() {
    this.gone = true;
    if (this.tree) for (const [id, record] of this.records) if (isRunning(record)) this.tree.refresh(id);
    this.#scheduleHead();
  }

  // The word above the tree on a test suite that could not be read (none: it is read now).
  #showFailure(words) {
    if (this.failure) this.failure.remove();
    this.failure = null;
    if (!words) return;
    // Before any section is shown, the word takes the place of the one that the suite is asked for.
    if (!this.tree) clear(this.options.box);
    this.failure = h('div', { class: 'error', role: 'alert' }, h('p', {}, words));
    this.options.box.prepend(this.failure);
  }

  // Events that came before the first test suite follow it, so that their parents are there.
  #takePending() {
    const pending = this.pending;
    this.pending = [];
    return pending;
  }

  // Many records at once: the views follow once, after the last.
  #batch(records) {
    this.batching = true;
    try {
      for (const record of records) this.#accept(record);
    } finally {
      this.batching = false;
    }
    if (!this.tree && this.haveSuite) clear(this.options.box).append(h('p', { class: 'notice' }, 'No section has started yet.'));
    this.options.settled();
  }

  #accept(record) {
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
    if (record.section_type === 'task' && !this.tasks.includes(id)) this.tasks.push(id);
    this.#place(id, record);
    this.#scheduleHead();
    if (!this.batching) this.options.changed(id, known);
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

  // The page goes: a frame still due draws nothing (it would set the page's title and
  // breadcrumb over those of the view that follows, the run's result).
  close() {
    this.closed = true;
  }

  #scheduleHead() {
    if (this.headPending) return;
    this.headPending = true;
    requestAnimationFrame(() => {
      this.headPending = false;
      if (!this.closed) this.#head();
    });
  }

  #head() {
    const { page, head } = this.options;
    const suite = [...this.records.values()].find((r) => r.section_type === 'testsuite');
    if (suite && suite.section_name) {
      head.title.textContent = text(suite.section_name);
      page.setTitle(`${text(suite.section_name)} · live`);
      page.setCrumbs([{ text: 'Live run' }, { text: text(suite.section_name) }]);
    }
    const facts = [];
    if (suite && suite.start_time) facts.push(`started ${formatTime(suite.start_time)}`);
    if (suite && !isRunning(suite)) facts.push(`ran ${formatDuration(suite.run_time)}`);
    const taskWord = this.tasks.length === 1 ? 'task' : 'tasks';
    if (this.tasks.length) facts.push(`${this.tasks.length} ${taskWord}`);
    head.started.textContent = facts.length ? ` · ${facts.join(' · ')}` : '';
    const counts = new Map();
    for (const record of this.records.values()) {
      const parent = this.records.get(text(record.parent_id));
      if (!parent || parent.section_type !== 'task' || /plugin$/.test(text(record.section_type))) continue;
      const { outcome } = this.shown(record);
      counts.set(outcome, (counts.get(outcome) || 0) + 1);
    }
    const order = [...COUNTED, ...[...counts.keys()].filter((k) => !COUNTED.includes(k))];
    head.counters.replaceChildren(...order.filter((k) => counts.get(k)).map((k) =>
      h('span', { class: `chip outcome-${k}` }, h('b', {}, formatNumber(counts.get(k))), ` ${CHIP_WORDS[k] || k}`)));
  }
}
