// The detail of the live page and the follow it holds: the task log, a section's log (followed
// while it runs, stored once it has finished) or a file of the run directory, each in a
// FollowPane. A reader who scrolled up keeps their place: what would replace the pane (a new
// task, a new connection, the section's end) is offered instead.
//
// options: {
//   element: the element the detail goes in,
//   channel: the LiveChannel the follows go through,
//   sections: the LiveSections (records, tasks and the tree's choice),
//   files: the LiveFiles (entries and the tree's choice),
//   page: the page shell (headingForFocus),
// }
import { clear, h } from './dom.js';
import { FollowPane } from './followpane.js';
import { asText as text, formatDuration, formatNumber, formatSize, formatTime, outcomeClass, utf8Length } from './format.js';
import { specialKind } from './livefiles.js';
import { isRunning } from './livesections.js';
import { StoredLog } from './livestored.js';

// A file of the run as a reader can open it beside the page: the reporter names a task's log
// by its absolute path, a section's log and the listing's files by their name in the run
// directory, whose own path the page is not told.
function runFile(name) {
  return name.startsWith('/') ? `the file ${name}` : `the file ${name} in the run directory`;
}

// Where the lines above a follow's first one are, and where a line cut on the page is whole,
// for a whole file of the run: in the file, and, while the job's reporter is there, in the
// run's archive once the run has ended. A run whose reporter is gone writes no archive.
function fileTexts(name, gone) {
  if (!gone) {
    return {
      earlier: name ? `They are in ${runFile(name)}, and in the run's archive once the run has ended.` : '',
      whole: 'The run\'s archive holds it whole once the run has ended.',
    };
  }
  const file = name ? runFile(name) : '';
  return { earlier: file ? `They are in ${file}.` : '', whole: file ? `It is whole in ${file}.` : '' };
}

// Where a section's log can be read beside the page: its span of a file of the run, and, while
// the job's reporter is there, once the run has ended Save log on the run's result. Null when
// there is no such place.
function sectionLogIn(record, gone) {
  const saved = 'Save log on the run\'s result once the run has ended';
  if (!record.log_file) return gone ? null : saved;
  const start = Number(record.log_start) > 0 ? ` (the section's log begins at byte ${formatNumber(Number(record.log_start))})` : '';
  const file = `${runFile(text(record.log_file))}${start}`;
  return gone ? file : `${file}, and in ${saved}`;
}

// The words of a section's pane: where its earlier lines and its cut lines are, and where its
// stored log is whole.
function sectionTexts(record, gone) {
  const place = sectionLogIn(record, gone);
  return {
    earlier: place ? `They are in ${place}.` : '',
    whole: gone ? (place ? `It is whole in ${place}.` : '') : 'Save log on the run\'s result has it whole once the run has ended.',
    stored: place ? `It is whole in ${place}.` : '',
  };
}

export class LiveDetail {
  constructor(options) {
    this.options = options;
    this.channel = options.channel;
    this.sections = options.sections;
    this.taskChoice = null; // the task whose log is followed; null: the newest
    // {event, name, file, started, log, done, stopped, lost, answered}: `log` the StoredLog
    // once a section's stored log is asked for (or came); `stopped` when the reader ended it,
    // which holds the view where it is until the reader follows again; `answered` when a
    // stored log came, which a new connection leaves as it is.
    this.follow = null;
    this.view = { kind: 'tasklog' };
    this.gone = false; // the job's reporter is gone: the run writes no archive
    this.texts = () => fileTexts('', false); // the words of the view's pane, by `gone`
  }

  // The path of the file shown, or null.
  get shownFile() {
    return this.view.kind === 'file' ? this.view.path : null;
  }

  // The page goes: the follow ends.
  close() {
    this.#stopFollow();
  }

  // The connection is lost: the follow has gone with it.
  lost() {
    // A stored log that has come needs the channel only for the reader's next window.
    if (this.follow && !this.follow.done && !this.follow.answered) {
      this.pane.ended('Connection lost: following again once it is back');
      this.follow.done = true;
      this.follow.lost = true;
    }
  }

  // Greeted, first or after a reconnection: every follow of the old connection is gone. A
  // reader who scrolled up keeps the pane and their place, and is offered the follow again.
  ready() {
    if (this.follow && this.follow.stopped) return;
    if (this.follow && this.follow.answered) {
      this.follow.log.retry();
      return;
    }
    if (this.follow && this.follow.lost && !this.pane.readerAtEnd) {
      this.pane.offer('Connected again · follow from the last lines', () => this.#restartView());
      return;
    }
    this.#restartView();
  }

  // The job's reporter is gone: a section shown as running will not finish, and with no task
  // known the run directory's newest task log is followed once a listing shows it.
  reporterGone() {
    this.gone = true;
    const { earlier, whole, stored } = this.texts(true);
    if (this.pane) this.pane.describe({ earlier, whole });
    if (this.follow && this.follow.log) this.follow.log.describe(stored);
    if (this.view.kind === 'section') {
      const record = this.sections.get(this.view.id);
      const badge = this.options.element.querySelector('.section-view h2 .badge');
      if (record && badge) badge.replaceWith(this.#badge(record));
    }
    this.settled();
  }

  // The channel refused a command of the follow; false when it is not the follow's. Of a
  // socket or a pipe the reason is the channel's sentence alone: it says what the file is.
  failed(cmd, why) {
    if (!this.follow || cmd !== this.follow.event || this.follow.done) return false;
    this.follow.done = true;
    const reason = this.follow.special ? why.replace(/^Encounter exception while handling cmd \S+\. /, '') : why;
    this.pane.fail(`Not followed: ${reason}`);
    return true;
  }

  // ---------------------------------------------------------------- follows

  // Starts following `name` with the command `event` (the message carries `data`); `file` is
  // the name "tail_start" gives back.
  #startFollow(event, name, data, file) {
    this.#stopFollow();
    this.follow = { event, name, file, started: false, log: null, done: false };
    this.pane.waiting();
    if (!this.channel.command(event, data)) {
      this.follow.done = true;
      this.pane.ended('Not connected: following once the connection is back');
    }
  }

  // A section's whole log, as the channel keeps it: in one reply, or a window at a time.
  #askStored(record) {
    this.#stopFollow();
    const log = this.#storedLog(record);
    this.follow = { event: 'section_log', name: text(record.id), file: '', started: true, log, done: false };
    if (!log.first()) this.follow.done = true;
  }

  #storedLog(record) {
    return new StoredLog({
      pane: this.pane,
      whole: sectionTexts(record, this.gone).stored,
      ask: (window) => this.channel.command('section_log', { ...record, ...window }),
    });
  }

  // The view moves on: the follow it had ends.
  #stopFollow() {
    const follow = this.follow;
    this.follow = null;
    if (follow && !follow.done && !follow.log) this.channel.stop(follow.event, follow.name);
  }

  // The reader stops the follow: the pane keeps what it shows, and neither a new task nor a
  // new connection starts following again until the reader asks.
  #stopByReader() {
    const follow = this.follow;
    this.#stopFollow();
    if (follow) this.follow = { ...follow, done: true, stopped: true };
  }

  tailStart(message) {
    const follow = this.follow;
    if (!follow || follow.log || text(message.filename) !== follow.file) return;
    // Another start of a follow under way: the file was cut back (a log rotated by copy and
    // truncation), and is followed again from its start.
    const again = follow.started;
    follow.started = true;
    const start = message.data || {};
    // Bytes of the file up to the end of what the follow brought: its first text begins one
    // byte before the start (the line end before it), or at 0.
    follow.through = Math.max((Number(start.start_bytes) || 0) - 1, 0);
    // The latest listing gave the size of the file before it was cut back: the next one counts.
    follow.listedBefore = again;
    if (again) this.pane.restarted(start, 'The file was cut back: it is followed again from its start.');
    else this.pane.start(start);
    this.#showSize();
  }

  chunk(event, name, data) {
    const follow = this.follow;
    if (!follow || follow.event !== event || !follow.started || follow.done || text(name) !== follow.name) return;
    this.pane.append(data);
    if (typeof data === 'string') follow.through += utf8Length(data);
    this.#showSize();
  }

  sectionLog(message) {
    const follow = this.follow;
    if (!follow || follow.event !== 'section_log' || text(message.section_id) !== follow.name) return;
    const windowed = Number.isInteger(message.offset);
    // A chunk of the running log belongs to a follow that still runs; one that comes once the
    // stored log was asked for is late, from the follow that was told to stop.
    if (message.status === 'running' && !windowed) {
      if (follow.started && !follow.log && !follow.done) this.pane.append(message.data);
      return;
    }
    if (follow.done && !follow.log) return;
    // A second whole log is the stopped follow's, late: it would take a reader who paged on
    // back to the top. Windows come as the reader asks for them.
    if (follow.answered && !windowed) return;
    if (!follow.log && !this.pane.readerAtEnd) {
      this.#offerFinished(this.sections.get(follow.name));
      return;
    }
    // The stored log that ends a follow, or a window of it the reader asked for.
    if (!follow.log) follow.log = this.#storedLog(this.sections.get(follow.name) || { id: follow.name });
    follow.answered = true;
    const status = text(message.status);
    const statusWords = status ? ` · ${status}` : '';
    follow.log.reply(message, `The section's log${statusWords}`);
  }

  // ---------------------------------------------------------------- the views

  // A pane whose words on earlier and cut lines `texts(gone)` gives.
  #pane(label, texts, options = {}) {
    this.texts = texts;
    const { earlier, whole } = texts(this.gone);
    this.pane = new FollowPane({ label, earlier, whole, ...options });
    return this.pane.element;
  }

  #restartView() {
    if (this.view.kind === 'section') this.showSection(this.view.id);
    else if (this.view.kind === 'file') this.showFile(this.view.path);
    else this.showTaskLog();
  }

  // With no task known once the reporter is gone (a page opened after it, which the viewer
  // could give no test suite), the newest task log of the listing; else null.
  #listedTaskLog() {
    return this.sections.gone && !this.sections.newestTask() ? this.options.files.newestTaskLog() : null;
  }

  // The task log: the chosen task's, else the newest task's (or the listed one), followed as
  // it grows.
  showTaskLog() {
    this.view = { kind: 'tasklog' };
    this.sections.select(null);
    const chosen = this.taskChoice && this.sections.get(this.taskChoice) ? this.taskChoice : null;
    const choice = chosen || this.sections.tasks[this.sections.tasks.length - 1];
    const record = choice ? this.sections.get(choice) : null;
    const listed = record ? null : this.#listedTaskLog();
    const name = record ? text(record.section_name) : listed;
    this.shownTask = choice;
    this.taskSelect = this.#taskSelect(choice);
    const heading = h('h2', { tabindex: -1 }, 'Task log', name ? h('span', { class: 'muted' }, ` · ${name}`) : null);
    const file = record ? text(record.log_file || record.logfile) : listed || '';
    const label = name ? `Task log of ${name}` : 'Task log';
    clear(this.options.element).append(h('div', { class: 'detail-body live-detail' },
      h('header', { class: 'section-head' }, heading, this.taskSelect),
      this.#pane(label, (gone) => fileTexts(file, gone), this.#followControls(() => this.showTaskLog()))));
    if (!file) {
      this.#stopFollow();
      // Before the test suite has come, tasks may well have started: it names them.
      const waitingFor = this.sections.haveSuite ? 'the first task to start' : 'the test suite';
      this.pane.waiting(`Waiting for ${waitingFor}…`);
      return;
    }
    this.#startFollow('tasklog', file, file, file);
  }

  // The choice of task, showing `choice`; an empty span while there is only one task.
  #taskSelect(choice) {
    const { tasks } = this.sections;
    if (tasks.length < 2) return h('span', { hidden: true });
    const options = tasks.map((id) => h('option', { value: id, selected: id === choice }, text(this.sections.get(id).section_name)));
    return h('select', {
      'aria-label': 'Task',
      onchange: (e) => {
        this.taskChoice = e.target.value;
        this.showTaskLog();
      },
    }, options);
  }

  showSection(id) {
    const record = this.sections.get(id);
    if (!record) return;
    this.view = { kind: 'section', id };
    this.sections.select(id);
    const running = isRunning(record);
    const { result } = this.sections.shown(record);
    const name = text(record.section_name) || `Section ${id}`;
    const span = Number(record.log_size) > 0 ? `+ ${formatNumber(Number(record.log_size))} B` : 'to the end';
    const where = record.log_file ? `${text(record.log_file)} @ ${text(record.log_start ?? 0)} ${span}` : '';
    const source = record.source_file ? `${text(record.source_file)}:${text(record.source_line)}` : '';
    const facts = [
      ['Type', text(record.section_type)], ['Started', formatTime(record.start_time)],
      ['Stopped', formatTime(record.stop_time)], ['Run time', running ? '' : formatDuration(record.run_time)],
      ['Source', source], ['Log', where],
    ].filter(([, v]) => v);
    const heading = h('h2', { tabindex: -1 }, name, ' ', this.#badge(record));
    const reason = record.result_reason ? h('p', { class: `reason outcome-box-${outcomeClass(result)}` }, text(record.result_reason)) : null;
    const back = h('button', { type: 'button', class: 'button', onclick: () => this.showTaskLog() }, '← Task log');
    clear(this.options.element).append(h('article', { class: 'detail-body section-view live-detail' },
      h('header', { class: 'section-head' }, heading,
        h('dl', { class: 'facts' }, facts.map(([k, v]) => h('div', {}, h('dt', {}, k), h('dd', {}, v))))),
      reason,
      this.#pane(`Log of ${name}`, (gone) => sectionTexts(record, gone), {
        actions: [back],
        onPage: (offset) => this.follow && this.follow.log && this.follow.log.page(offset),
        ...(running ? this.#followControls(() => this.showSection(id)) : {}),
      })));
    this.options.page.headingForFocus = heading;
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
    this.options.files.select(path);
    const heading = h('h2', { tabindex: -1, class: 'path' }, path);
    this.fileSize = h('span', { class: 'muted file-size' });
    this.listed();
    // A socket or a pipe holds no text: the channel refuses to follow it, which following
    // again would not change.
    const special = specialKind(this.options.files.entry(path));
    clear(this.options.element).append(h('div', { class: 'detail-body file-view live-detail' },
      h('header', { class: 'file-head' }, heading, this.fileSize),
      this.#pane(path, (gone) => fileTexts(path, gone), special ? {} : this.#followControls(() => this.showFile(path)))));
    this.options.page.headingForFocus = heading;
    this.#startFollow('readfile', path, path, path);
    this.follow.special = Boolean(special);
  }

  // The badge of a section's outcome, or null while it has none.
  #badge(record) {
    const { result, outcome } = this.sections.shown(record);
    return result ? h('span', { class: `badge outcome-${outcome}` }, result) : null;
  }

  // A new listing came: the task log view may follow the listed task log, and the followed
  // file's size is the one it gives, or more once the follow has brought more.
  listed() {
    if (this.follow) this.follow.listedBefore = false;
    if (this.view.kind === 'tasklog') this.settled();
    this.#showSize();
  }

  // The shown file's size: the larger of the latest listing's and the bytes its follow has
  // brought so far (from where it began), once the follow started over only the latter until
  // the next listing. A line end "\r\n" reaches the page as "\n", so the follow's count
  // lags behind by one byte each; the next listing (every 10 s) has it. A socket or a pipe
  // shows what it is instead.
  #showSize() {
    if (this.view.kind !== 'file') return;
    const { follow } = this;
    const ours = follow && follow.event === 'readfile' && follow.name === this.view.path && follow.started;
    const entry = ours && follow.listedBefore ? null : this.options.files.entry(this.view.path);
    const special = specialKind(entry);
    const listed = entry && !special && typeof entry.file_size === 'number' ? entry.file_size : null;
    const known = [listed, ours ? follow.through : null].filter((bytes) => bytes !== null);
    const size = known.length ? Math.max(...known) : null;
    const shown = special || (size === null ? '' : formatSize(size));
    if (this.fileSize.textContent !== shown) this.fileSize.textContent = shown;
    const title = size === null ? '' : `${size} bytes`;
    if (this.fileSize.title !== title) this.fileSize.title = title;
  }

  #followControls(restart) {
    return {
      onStop: () => this.#stopByReader(),
      onRestart: restart,
    };
  }

  // A record came alone: the detail that shows it follows.
  changed(id, before) {
    if (this.view.kind === 'tasklog') {
      this.settled();
      return;
    }
    if (this.view.kind !== 'section' || this.view.id !== id) return;
    const record = this.sections.get(id);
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
    return Boolean(this.follow && this.follow.event === event && this.follow.started && !this.follow.log);
  }

  // The followed section has finished while the reader reads above: its head says so, the
  // pane stays, and its whole log is a button away.
  #offerFinished(record) {
    if (!record || !this.follow) return;
    const id = text(record.id);
    this.follow.done = true;
    const result = isRunning(record) ? '' : text(record.result);
    const resultWords = result ? ` · ${result}` : '';
    this.pane.ended(`The section has finished${resultWords}`);
    const badge = this.options.element.querySelector('.section-view h2 .badge');
    if (badge && result) badge.replaceWith(h('span', { class: `badge outcome-${outcomeClass(result)}` }, result));
    const name = text(record.section_name) || `Section ${id}`;
    this.pane.offer(`${name} has finished · show its whole log`, () => this.showSection(id));
  }

  // Records came (together or alone): the task log view follows each new task, unless the
  // reader chose one. A reader who scrolled up keeps the pane and their place, and is
  // offered the new task's log.
  settled() {
    if (this.view.kind !== 'tasklog' || this.taskChoice) return;
    // A list applied in part names tasks that are no longer the newest: its end tells again.
    if (this.sections.midList) return;
    const newest = this.sections.newestTask();
    const listed = newest ? null : this.#listedTaskLog();
    if (!newest && !listed) return;
    if (this.follow && this.follow.stopped) return;
    const file = newest ? text(newest.log_file || newest.logfile) : listed;
    if (this.follow && this.follow.name === file) return;
    if (this.follow && this.follow.started && !this.pane.readerAtEnd) {
      if (this.follow.offered === file) return;
      this.follow.offered = file;
      const select = this.#taskSelect(this.shownTask);
      this.taskSelect.replaceWith(select);
      this.taskSelect = select;
      const offer = newest ? `Task ${text(newest.section_name)} started · show its log` : `Task log ${listed} · show it`;
      this.pane.offer(offer, () => this.showTaskLog());
      return;
    }
    this.showTaskLog();
  }
}
