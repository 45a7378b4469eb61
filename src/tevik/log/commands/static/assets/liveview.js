// A running job, followed over the live view channel: the test suite so far, then its sections
// as they start and stop; the task log, a section's log and the run directory's files as they
// grow. At the end of the run the page moves to the run's registered result.
import { api, getJson } from './api.js';
import { announce, clear, h, navLink } from './dom.js';
import { FollowPane } from './followpane.js';
import { formatDuration, formatNumber, formatSize, formatTime, outcomeClass, sectionTypeLabel } from './format.js';
import { LiveChannel } from './livechannel.js';
import { StoredLog } from './livestored.js';
import { navigate, urls } from './routes.js';
import { buildForest, TreeView } from './tree.js';

const text = (value) => (value === null || value === undefined ? '' : String(value));

// A record is of a running element while its result says so or it has no stop time yet.
export function isRunning(record) {
  return record.result === 'running' || record.stop_time === undefined || record.stop_time === null;
}

// Outcome chips of the sections right below the tasks (setups, test cases, cleanups), as the
// result's summary will count them.
const COUNTED = ['running', 'passed', 'passx', 'failed', 'errored', 'aborted', 'blocked', 'skipped'];

class LiveRun {
  constructor(page, route) {
    this.page = page;
    this.route = route;
    this.records = new Map(); // id -> LiveSectionRecord
    this.nodes = new Map(); // id -> tree node {key, item, children}
    this.tasks = []; // task ids in start order
    this.taskChoice = null; // the task whose log is followed; null: the newest
    this.pending = []; // section records that came before the first test suite
    this.haveSuite = false;
    this.files = [];
    // {event, name, file, started, stored, done, stopped, lost, answered}: `stopped` when the
    // reader ended it, which holds the view where it is until the reader follows again;
    // `answered` when a stored log came, which a new connection leaves as it is.
    this.follow = null;
    this.view = { kind: 'tasklog' };
    this.ended = false;
    this.connected = false;
    this.wasLost = false;
    this.channel = new LiveChannel({
      ready: () => this.#ready(),
      message: (message) => this.#message(message),
      state: (state, detail) => this.#state(state, detail),
      terminate: (payload) => this.#terminate(payload),
    });
  }

  // ---------------------------------------------------------------- the page

  build() {
    this.title = h('h1', { tabindex: -1 }, 'Running job');
    this.connection = h('span', { class: 'connection', 'data-state': 'connecting' }, 'Connecting to the run…');
    this.counters = h('span', { class: 'summary-line' });
    this.started = h('span', { class: 'muted' });
    this.ending = h('div', { class: 'run-ended', role: 'status', hidden: true });
    this.tabs = {
      sections: h('button', { type: 'button', class: 'tab', 'aria-pressed': 'true', onclick: () => this.#tab('sections') }, 'Sections'),
      files: h('button', { type: 'button', class: 'tab', 'aria-pressed': 'false', onclick: () => this.#tab('files') }, 'Files'),
    };
    this.sectionsBox = h('div', { class: 'live-sections' }, h('p', { class: 'muted loading-text' }, 'Asking for the test suite…'));
    this.filesBox = h('div', { class: 'live-files', hidden: true }, h('p', { class: 'muted loading-text' }, 'Asking for the files…'));
    this.sidebar = h('nav', { class: 'sidebar', 'aria-label': 'Test suite and files' }, this.sectionsBox, this.filesBox);
    this.detail = h('div', { class: 'detail' });
    const root = h('div', { class: 'result-page live-page' },
      h('header', { class: 'result-head' },
        h('div', { class: 'result-title' }, this.title,
          h('p', { class: 'result-facts' }, this.connection, this.started, this.counters)),
        h('nav', { class: 'tabs', 'aria-label': 'Live views' }, this.tabs.sections, this.tabs.files)),
      this.ending,
      h('div', { class: 'split' },
        h('div', { class: 'side' }, this.sidebar,
          h('p', { class: 'tree-hint muted' }, '↑ ↓ move · → ← open, close · Enter show')),
        this.detail));
    clear(this.page.main).append(root);
    this.page.headingForFocus = this.title;
    this.page.setCrumbs([{ text: 'Live run' }]);
    this.page.setTitle('Live run');
    this.showTaskLog();
  }

  async open() {
    try {
      await this.channel.open();
    } catch (err) {
      this.#setConnection('failed', `The live channel could not be opened: ${err.message}`);
    }
  }

  close() {
    this.#stopFollow();
    this.channel.close();
  }

  #tab(which) {
    for (const [name, button] of Object.entries(this.tabs)) button.setAttribute('aria-pressed', String(name === which));
    this.sectionsBox.hidden = which !== 'sections';
    this.filesBox.hidden = which !== 'files';
  }

  #setConnection(state, words) {
    this.connection.dataset.state = state;
    this.connection.textContent = words;
  }

  #state(state, detail) {
    this.connected = state === 'connected';
    if (state === 'connected') {
      this.#setConnection('live', this.ended ? 'Connected · the run has ended' : 'Live');
      return;
    }
    if (state === 'connecting') {
      this.#setConnection('connecting', 'Connecting to the run…');
      return;
    }
    const attempt = detail && detail.attempt ? ` (attempt ${detail.attempt})` : '';
    this.#setConnection('lost', `Connection lost · retrying${attempt}…`);
    this.wasLost = true;
    // A stored log that has come needs the channel only for the reader's next window.
    if (this.follow && !this.follow.done && !this.follow.answered) {
      this.pane.ended('Connection lost: following again once it is back');
      this.follow.done = true;
      this.follow.lost = true;
    }
  }

  // Greeted, first or after a reconnection: every follow of the old connection is gone. A
  // reader who scrolled up keeps the pane and their place, and is offered the follow again.
  #ready() {
    this.connected = true;
    if (!this.ended) {
      this.channel.command('get_testsuite');
      this.channel.command('files');
      if (this.wasLost) this.#checkEndedWhileAway();
    }
    this.wasLost = false;
    if (this.follow && this.follow.stopped) return;
    if (this.follow && this.follow.answered) {
      this.stored.retry();
      return;
    }
    if (this.follow && this.follow.lost && !this.pane.readerAtEnd) {
      this.pane.offer('Connected again · follow from the last lines', () => this.#restartView());
      return;
    }
    this.#restartView();
  }

  // "terminate" is sent once: a page that was away then learns of the end from the archive
  // list, which answers once the run's archive is registered.
  async #checkEndedWhileAway() {
    try {
      await getJson(api.list(0, 1));
    } catch {
      return; // still running, or no archive of it: the channel goes on
    }
    if (this.ended || !this.page.isCurrent(this.route)) return;
    this.#endRun();
    this.ending.replaceChildren('The run ended while the connection was lost. ',
      navLink(urls.list(), {}, 'Its archive is in the result list.'));
  }

  #message(message) {
    switch (message.cmd) {
      case 'section': this.#section(message.data); break;
      case 'get_testsuite': this.#testsuite(message.data && message.data.sections); break;
      case 'files': this.#files(message.data); break;
      case 'tail_start': this.#tailStart(message); break;
      case 'tasklog': this.#chunk('tasklog', message.task_name, message.data); break;
      case 'readfile': this.#chunk('readfile', message.filename, message.data); break;
      case 'section_log': this.#sectionLog(message); break;
      case 'error': this.#error(message); break;
      default: break;
    }
  }

  #endRun() {
    this.ended = true;
    this.haveSuite = true;
    this.#flush();
    this.ending.hidden = false;
  }

  #terminate(payload) {
    this.#endRun();
    const rid = payload && payload.result_id ? text(payload.result_id) : '';
    if (rid) {
      this.ending.textContent = `The run has ended. Opening its result ${rid}…`;
      announce(`The run has ended; opening its result ${rid}`);
      navigate(urls.result(rid));
      return;
    }
    this.ending.textContent = 'The run has ended. No archive of it was registered (with --keepalive the viewer '
      + 'waits for one), so there is no result to open here.';
    announce('The run has ended');
    if (this.connected) this.#setConnection('live', 'Connected · the run has ended');
  }

  #error(message) {
    const why = text(message.data);
    const cmd = text(message.received_cmd);
    if (cmd === 'get_testsuite') {
      this.haveSuite = true;
      this.#flush();
      this.sectionsBox.prepend(h('div', { class: 'error', role: 'alert' }, h('p', {}, `The test suite could not be read. ${why}`)));
      return;
    }
    if (cmd === 'files') {
      clear(this.filesBox).append(h('div', { class: 'error', role: 'alert' }, h('p', {}, `The files could not be listed. ${why}`)));
      return;
    }
    if (this.follow && cmd === this.follow.event && !this.follow.done) {
      this.follow.done = true;
      this.pane.fail(`Not followed: ${why}`);
      return;
    }
    this.page.notify(`The live channel refused a request: ${why}`);
  }

  // ---------------------------------------------------------------- sections

  #testsuite(sections) {
    this.haveSuite = true;
    this.#batch([...(Array.isArray(sections) ? sections : []), ...this.#takePending()]);
  }

  #section(record) {
    if (!this.haveSuite) this.pending.push(record);
    else this.#accept(record);
  }

  // Events that came before the first test suite follow it, so that their parents are there.
  #takePending() {
    const pending = this.pending;
    this.pending = [];
    return pending;
  }

  #flush() {
    this.#batch(this.#takePending());
  }

  // Many records at once: the views follow once, after the last.
  #batch(records) {
    this.batching = true;
    try {
      for (const record of records) this.#accept(record);
    } finally {
      this.batching = false;
    }
    if (!this.tree && this.haveSuite) clear(this.sectionsBox).append(h('p', { class: 'notice' }, 'No section has started yet.'));
    this.#followNewestTask();
  }

  #accept(record) {
    if (!record || typeof record !== 'object') return;
    if (record.id === undefined) {
      // A reporter event the viewer could not translate.
      this.page.notify(`A section event could not be read: ${text(record.error)}`);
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
    if (!this.batching) this.#updateView(id, known);
  }

  #tree() {
    if (!this.tree) {
      this.tree = new TreeView({
        label: 'Test suite',
        roots: [],
        // Suites, tasks and their sections open; deeper groups while they run.
        expandedAtStart: (node, level) => level <= 2 || isRunning(node.item),
        render: (node) => this.#item(node.item),
      });
      clear(this.sectionsBox).append(this.tree.element);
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
    this.#tree().insert(fresh, this.nodes.has(parent) ? parent : null);
  }

  #item(record) {
    const running = isRunning(record);
    const result = running ? 'running' : text(record.result);
    const outcome = running ? 'running' : outcomeClass(result);
    const id = text(record.id);
    return {
      onSelect: () => this.showSection(id),
      title: `${text(record.section_type)} ${text(record.section_name)}${result ? ` — ${result}` : ''}`,
      label: h('span', { class: `node${running ? ' running' : ''}` },
        h('span', { class: 'node-type' }, sectionTypeLabel(record.section_type)),
        h('span', { class: 'node-name' }, text(record.section_name)),
        result ? h('span', { class: `node-result outcome-text-${outcome}` }, result) : null,
        h('span', { class: 'node-time' }, running ? '' : formatDuration(record.run_time))),
    };
  }

  #scheduleHead() {
    if (this.headPending) return;
    this.headPending = true;
    requestAnimationFrame(() => {
      this.headPending = false;
      this.#head();
    });
  }

  #head() {
    const suite = [...this.records.values()].find((r) => r.section_type === 'testsuite');
    if (suite && suite.section_name) {
      this.title.textContent = text(suite.section_name);
      this.page.setTitle(`${text(suite.section_name)} · live`);
      this.page.setCrumbs([{ text: 'Live run' }, { text: text(suite.section_name) }]);
    }
    const facts = [];
    if (suite && suite.start_time) facts.push(`started ${formatTime(suite.start_time)}`);
    if (suite && !isRunning(suite)) facts.push(`ran ${formatDuration(suite.run_time)}`);
    if (this.tasks.length) facts.push(`${this.tasks.length} task${this.tasks.length === 1 ? '' : 's'}`);
    this.started.textContent = facts.length ? ` · ${facts.join(' · ')}` : '';
    const counts = new Map();
    for (const record of this.records.values()) {
      const parent = this.records.get(text(record.parent_id));
      if (!parent || parent.section_type !== 'task' || /plugin$/.test(text(record.section_type))) continue;
      const outcome = isRunning(record) ? 'running' : outcomeClass(text(record.result));
      counts.set(outcome, (counts.get(outcome) || 0) + 1);
    }
    const order = [...COUNTED, ...[...counts.keys()].filter((k) => !COUNTED.includes(k))];
    this.counters.replaceChildren(...order.filter((k) => counts.get(k)).map((k) =>
      h('span', { class: `chip outcome-${k}` }, h('b', {}, formatNumber(counts.get(k))), ` ${k}`)));
  }

  // ---------------------------------------------------------------- files

  #files(list) {
    if (!Array.isArray(list)) return;
    this.files = list;
    const old = this.filesTree;
    const focused = old && old.element.contains(document.activeElement);
    // Folders keep the state the reader left them in; a listing's ids may change, paths do not.
    const wasOpen = new Map();
    if (old) for (const [key, open] of old.expandedState()) wasOpen.set(text(old.nodes.get(key).item.item_path), open);
    const few = list.length <= 200;
    this.filesTree = new TreeView({
      label: 'Run directory',
      roots: buildForest(list, (f) => text(f.id), (f) => (f.parent_id === 0 ? null : f.parent_id)),
      expandedAtStart: ({ item }) => wasOpen.get(text(item.item_path)) ?? few,
      render: ({ item }) => ({
        onSelect: item.is_dir ? null : () => this.showFile(text(item.item_path)),
        disabled: Boolean(item.is_dir),
        title: `${text(item.item_path)}${item.is_dir ? '' : ` (${formatSize(item.file_size)})`}`,
        label: h('span', { class: `node ${item.is_dir ? 'dir' : 'file'}` },
          h('span', { class: 'node-name' }, text(item.file_name), item.is_dir ? '/' : ''),
          item.is_dir ? null : h('span', { class: 'node-time' }, formatSize(item.file_size))),
      }),
    });
    const stamp = new Date().toLocaleTimeString('en-GB');
    clear(this.filesBox).append(this.filesTree.element,
      h('p', { class: 'muted files-stamp' }, `${formatNumber(list.length)} entries · listed at ${stamp}`));
    if (this.view.kind === 'file') {
      const entry = list.find((f) => text(f.item_path) === this.view.path);
      if (entry) this.filesTree.select(text(entry.id), { focus: focused });
      this.#showFileSize(entry);
    } else if (focused) {
      this.filesTree.focusCurrent();
    }
  }

  // ---------------------------------------------------------------- follows

  // Starts following `name` with the command `event` (the message carries `data`); `file` is
  // the name "tail_start" gives back.
  #startFollow(event, name, data, file) {
    this.#stopFollow();
    this.follow = { event, name, file, started: false, stored: false, done: false };
    this.pane.waiting();
    if (!this.channel.command(event, data)) {
      this.follow.done = true;
      this.pane.ended('Not connected: following once the connection is back');
    }
  }

  // A section's whole log, as the channel keeps it: in one reply, or a window at a time.
  #askStored(record) {
    this.#stopFollow();
    this.follow = { event: 'section_log', name: text(record.id), file: '', started: true, stored: true, done: false };
    this.stored = this.#storedLog(record);
    this.pane.loading();
    if (!this.channel.command('section_log', record)) {
      this.follow.done = true;
      this.pane.ended('Not connected: reading the log once the connection is back');
    }
  }

  #storedLog(record) {
    return new StoredLog({
      pane: this.pane,
      ask: (window) => this.channel.command('section_log', { ...record, ...window }),
    });
  }

  // The view moves on: the follow it had ends.
  #stopFollow() {
    const follow = this.follow;
    this.follow = null;
    if (follow && !follow.done && !follow.stored) this.channel.stop(follow.event, follow.name);
  }

  // The reader stops the follow: the pane keeps what it shows, and neither a new task nor a
  // new connection starts following again until the reader asks.
  #stopByReader() {
    const follow = this.follow;
    this.#stopFollow();
    if (follow) this.follow = { ...follow, done: true, stopped: true };
  }

  #tailStart(message) {
    const follow = this.follow;
    if (!follow || follow.started || follow.stored || text(message.filename) !== follow.file) return;
    follow.started = true;
    this.pane.start(message.data || {});
  }

  #chunk(event, name, data) {
    const follow = this.follow;
    if (follow && follow.event === event && follow.started && !follow.done && text(name) === follow.name) this.pane.append(data);
  }

  #sectionLog(message) {
    const follow = this.follow;
    if (!follow || follow.event !== 'section_log' || text(message.section_id) !== follow.name) return;
    if (follow.done && !follow.stored) return;
    if (message.status === 'running' && !follow.stored) {
      if (follow.started) this.pane.append(message.data);
      return;
    }
    if (!follow.stored && !this.pane.readerAtEnd) {
      this.#offerFinished(this.records.get(follow.name));
      return;
    }
    // The stored log that ends a follow, or a window of it the reader asked for.
    if (!follow.stored) {
      follow.stored = true;
      this.stored = this.#storedLog(this.records.get(follow.name) || { id: follow.name });
    }
    follow.answered = true;
    const status = text(message.status);
    this.stored.reply(message, `The section's log${status ? ` · ${status}` : ''}`);
  }

  // ---------------------------------------------------------------- the detail

  #pane(label, options = {}) {
    this.pane = new FollowPane({ label, whole: 'The run\'s archive holds it whole once the run has ended.', ...options });
    return this.pane.element;
  }

  #restartView() {
    if (this.view.kind === 'section') this.showSection(this.view.id);
    else if (this.view.kind === 'file') this.showFile(this.view.path);
    else this.showTaskLog();
  }

  // The task log: the chosen task's, else the newest task's, followed as it grows.
  showTaskLog() {
    this.view = { kind: 'tasklog' };
    if (this.tree) this.tree.select(null);
    const choice = this.taskChoice && this.records.get(this.taskChoice) ? this.taskChoice : this.tasks[this.tasks.length - 1];
    const record = choice ? this.records.get(choice) : null;
    this.shownTask = choice;
    this.taskSelect = this.#taskSelect(choice);
    const heading = h('h2', { tabindex: -1 }, 'Task log', record ? h('span', { class: 'muted' }, ` · ${text(record.section_name)}`) : null);
    const file = record ? text(record.log_file || record.logfile) : '';
    clear(this.detail).append(h('div', { class: 'detail-body live-detail' },
      h('header', { class: 'section-head' }, heading, this.taskSelect),
      this.#pane(record ? `Task log of ${text(record.section_name)}` : 'Task log', this.#followControls(() => this.showTaskLog()))));
    if (!file) {
      this.#stopFollow();
      this.pane.waiting('Waiting for the first task to start…');
      return;
    }
    this.#startFollow('tasklog', file, file, file);
  }

  // The choice of task, showing `choice`; an empty span while there is only one task.
  #taskSelect(choice) {
    if (this.tasks.length < 2) return h('span', { hidden: true });
    const options = this.tasks.map((id) => h('option', { value: id, selected: id === choice }, text(this.records.get(id).section_name)));
    return h('select', {
      'aria-label': 'Task',
      onchange: (e) => {
        this.taskChoice = e.target.value;
        this.showTaskLog();
      },
    }, options);
  }

  showSection(id) {
    const record = this.records.get(id);
    if (!record) return;
    this.view = { kind: 'section', id };
    this.tree.select(id);
    const running = isRunning(record);
    const result = running ? 'running' : text(record.result);
    const name = text(record.section_name) || `Section ${id}`;
    const span = Number(record.log_size) > 0 ? `+ ${formatNumber(Number(record.log_size))} B` : 'to the end';
    const where = record.log_file ? `${text(record.log_file)} @ ${text(record.log_start ?? 0)} ${span}` : '';
    const source = record.source_file ? `${text(record.source_file)}:${text(record.source_line)}` : '';
    const facts = [
      ['Type', text(record.section_type)], ['Started', formatTime(record.start_time)],
      ['Stopped', formatTime(record.stop_time)], ['Run time', running ? '' : formatDuration(record.run_time)],
      ['Source', source], ['Log', where],
    ].filter(([, v]) => v);
    const badge = result ? h('span', { class: `badge outcome-${running ? 'running' : outcomeClass(result)}` }, result) : null;
    const heading = h('h2', { tabindex: -1 }, name, ' ', badge);
    const reason = record.result_reason ? h('p', { class: `reason outcome-box-${outcomeClass(result)}` }, text(record.result_reason)) : null;
    const back = h('button', { type: 'button', class: 'button', onclick: () => this.showTaskLog() }, '← Task log');
    clear(this.detail).append(h('article', { class: 'detail-body section-view live-detail' },
      h('header', { class: 'section-head' }, heading,
        h('dl', { class: 'facts' }, facts.map(([k, v]) => h('div', {}, h('dt', {}, k), h('dd', {}, v))))),
      reason,
      this.#pane(`Log of ${name}`, {
        actions: [back],
        onPage: (offset) => this.stored && this.stored.page(offset),
        whole: 'Save log on the run\'s result has it whole once the run has ended.',
        ...(running ? this.#followControls(() => this.showSection(id)) : {}),
      })));
    this.page.headingForFocus = heading;
    if (!record.log_file) {
      this.#stopFollow();
      this.pane.show('', 'This section names no log file.');
      return;
    }
    if (running) this.#startFollow('section_log', id, record, text(record.log_file));
    else this.#askStored(record);
  }

  showFile(path) {
    this.view = { kind: 'file', path };
    const entry = this.files.find((f) => text(f.item_path) === path);
    if (entry && this.filesTree) this.filesTree.select(text(entry.id));
    const heading = h('h2', { tabindex: -1, class: 'path' }, path);
    this.fileSize = h('span', { class: 'muted file-size' });
    this.#showFileSize(entry);
    clear(this.detail).append(h('div', { class: 'detail-body file-view live-detail' },
      h('header', { class: 'file-head' }, heading, this.fileSize),
      this.#pane(path, this.#followControls(() => this.showFile(path)))));
    this.page.headingForFocus = heading;
    this.#startFollow('readfile', path, path, path);
  }

  // The followed file's size, as the latest listing has it.
  #showFileSize(entry) {
    const known = entry && typeof entry.file_size === 'number';
    this.fileSize.textContent = known ? formatSize(entry.file_size) : '';
    if (known) this.fileSize.title = `${entry.file_size} bytes`;
  }

  #followControls(restart) {
    return {
      onStop: () => this.#stopByReader(),
      onRestart: restart,
    };
  }

  // A record changed: the detail that shows it follows.
  #updateView(id, before) {
    if (this.view.kind === 'tasklog') {
      this.#followNewestTask();
      return;
    }
    if (this.view.kind !== 'section' || this.view.id !== id) return;
    const record = this.records.get(id);
    if (before && isRunning(before) === isRunning(record) && before.result === record.result) return;
    // A section that stopped gets its stored log now: the channel would send it only once
    // the task log grows again, which the last lines of a task never see. A reader who
    // scrolled up in its running log keeps their place, and is offered the stored log.
    if (before && isRunning(before) && !isRunning(record) && this.#following('section_log') && !this.pane.readerAtEnd) {
      this.#offerFinished(record);
      return;
    }
    this.showSection(id);
  }

  // Whether the view follows with `event` and has shown something of it.
  #following(event) {
    return Boolean(this.follow && this.follow.event === event && this.follow.started && !this.follow.stored);
  }

  // The followed section has finished while the reader reads above: its head says so, the
  // pane stays, and its whole log is a button away.
  #offerFinished(record) {
    if (!record || !this.follow) return;
    const id = text(record.id);
    this.follow.done = true;
    const result = isRunning(record) ? '' : text(record.result);
    this.pane.ended(`The section has finished${result ? ` · ${result}` : ''}`);
    const badge = this.detail.querySelector('.section-view h2 .badge');
    if (badge && result) badge.replaceWith(h('span', { class: `badge outcome-${outcomeClass(result)}` }, result));
    this.pane.offer(`${text(record.section_name) || `Section ${id}`} has finished · show its whole log`, () => this.showSection(id));
  }

  // The task log view follows each new task, unless the reader chose one. A reader who
  // scrolled up keeps the pane and their place, and is offered the new task's log.
  #followNewestTask() {
    if (this.view.kind !== 'tasklog' || this.taskChoice || !this.tasks.length) return;
    if (this.follow && this.follow.stopped) return;
    const newest = this.records.get(this.tasks[this.tasks.length - 1]);
    const file = text(newest.log_file || newest.logfile);
    if (this.follow && this.follow.name === file) return;
    if (this.follow && this.follow.started && !this.pane.readerAtEnd) {
      if (this.follow.offered === file) return;
      this.follow.offered = file;
      const select = this.#taskSelect(this.shownTask);
      this.taskSelect.replaceWith(select);
      this.taskSelect = select;
      this.pane.offer(`Task ${text(newest.section_name)} started · show its log`, () => this.showTaskLog());
      return;
    }
    this.showTaskLog();
  }
}

export async function showLive(route, page) {
  const live = new LiveRun(page, route);
  page.leave = () => live.close();
  live.build();
  await live.open();
}
