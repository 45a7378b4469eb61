// A running job, followed over the live view channel: the test suite so far, then its sections
// as they start and stop (livesections.js); the task log, a section's log and the run
// directory's files as they grow (livedetail.js, livefiles.js). At the end of the run the page
// moves to the run's registered result. A job's reporter that goes before the end is no end:
// the page says so, and follows logs and files on.
// What the channel says of the whole run (its end, the reporter gone, the test suite and its
// failure) is taken in order, once the sections that came before it are in the page's model;
// the end and the reporter gone, also once a test suite asked for has come, which is part of
// what they speak of. Their words are drawn with the head's counts, in one draw.
import { api, getJson, markRunArchived } from './api.js';
import { announce, clear, h, navLink } from './dom.js';
import { asText as text } from './format.js';
import { LiveChannel } from './livechannel.js';
import { LiveDetail } from './livedetail.js';
import { LiveFiles } from './livefiles.js';
import { isRunning, LiveSections } from './livesections.js';
import { navigate, urls } from './routes.js';

// A test suite that could not be read is asked for again after this pause, then after twice
// the last one, at most SUITE_RETRY_MAX apart, until it comes.
const FIRST_SUITE_RETRY = 2000;
const SUITE_RETRY_MAX = 30000;

class LiveRun {
  constructor(page, route) {
    this.page = page;
    this.route = route;
    this.ended = false;
    this.reporterGone = false; // the channel said the job's reporter went before the end
    this.sawRun = false; // the page was told of the run while it ran: a section, a running suite
    this.connected = false;
    // This connection's greeting, {run}: where the run stood then ('going', 'reporter_gone',
    // 'ended'); null until it comes. Only a run that goes on is shown live.
    this.greeting = null;
    this.wasLost = false;
    // A test suite is asked for and has not come on this connection; asking again for one
    // that could not be read: the timer, the next pause, and whether the last ask went after
    // the word that the reporter is gone.
    this.suiteWanted = false;
    this.suiteRetry = null;
    this.suitePause = FIRST_SUITE_RETRY;
    this.askedSinceGone = false;
    // Asks for the test suite on this connection not answered yet, and the words on the run
    // that wait for their answer.
    this.asking = 0;
    this.waitingForSuite = [];
    // What the head says, as drawn: the run has ended, the reporter is gone.
    this.said = { end: false, gone: false };
    this.channel = new LiveChannel({
      ready: (run) => this.#ready(run),
      sections: (records) => this.#sections(records),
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
    this.detailBox = h('div', { class: 'detail' });
    const root = h('div', { class: 'result-page live-page' },
      h('header', { class: 'result-head' },
        h('div', { class: 'result-title' }, this.title,
          h('p', { class: 'result-facts' }, this.connection, this.started, this.counters)),
        h('nav', { class: 'tabs', 'aria-label': 'Live views' }, this.tabs.sections, this.tabs.files)),
      this.ending,
      h('div', { class: 'split' },
        h('div', { class: 'side' }, this.sidebar,
          h('p', { class: 'tree-hint muted' }, '↑ ↓ move · → ← open, close · Enter show')),
        this.detailBox));
    clear(this.page.main).append(root);
    this.page.headingForFocus = this.title;
    this.page.setCrumbs([{ text: 'Live run' }]);
    this.page.setTitle('Live run');
    this.sections = new LiveSections({
      page: this.page,
      box: this.sectionsBox,
      head: { title: this.title, started: this.started, counters: this.counters },
      show: (id) => this.detail.showSection(id),
      changed: (id, before) => this.detail.changed(id, before),
      settled: () => this.detail.settled(),
    });
    this.files = new LiveFiles({
      box: this.filesBox,
      show: (path) => this.detail.showFile(path),
      shownFile: () => this.detail.shownFile,
      listed: () => this.detail.listed(),
    });
    this.detail = new LiveDetail({
      element: this.detailBox, channel: this.channel, sections: this.sections, files: this.files, page: this.page,
    });
    this.detail.showTaskLog();
  }

  async open() {
    try {
      await this.channel.open();
    } catch (err) {
      this.#setConnection('failed', `The live channel could not be opened: ${err.message}`);
    }
  }

  close() {
    clearTimeout(this.suiteRetry);
    if (this.sections) this.sections.close();
    if (this.detail) this.detail.close();
    if (this.files) this.files.close();
    this.channel.close();
  }

  #tab(which) {
    for (const [name, button] of Object.entries(this.tabs)) button.setAttribute('aria-pressed', String(name === which));
    this.sectionsBox.hidden = which !== 'sections';
    this.filesBox.hidden = which !== 'files';
    if (which === 'files') this.files.retry();
  }

  #setConnection(state, words) {
    if (this.connection.dataset.state === state && this.connection.textContent === words) return;
    this.connection.dataset.state = state;
    this.connection.textContent = words;
  }

  // Connected: live while the job's reporter tells of the run, else why nothing more comes, as
  // the head has drawn it. The reporter gone is said from the greeting on; the run's end only
  // once it is drawn with the run's last counts.
  #showConnected() {
    const run = this.greeting && this.greeting.run;
    if (this.said.end) this.#setConnection('live', 'Connected · the run has ended');
    else if (this.said.gone || run === 'reporter_gone') this.#setConnection('gone', 'Connected · the job\'s reporter is gone');
    else if (!this.greeting) this.#setConnection('connecting', 'Connecting to the run…');
    else if (run === 'going') this.#setConnection('live', 'Live');
    else this.#setConnection('connected', 'Connected');
  }

  #state(state, detail) {
    this.connected = state === 'connected';
    if (state !== 'connected') this.greeting = null; // a new connection is greeted anew
    if (state === 'connected') {
      this.#showConnected();
      return;
    }
    if (state === 'connecting') {
      this.#setConnection('connecting', 'Connecting to the run…');
      return;
    }
    const attempt = detail && detail.attempt ? ` (attempt ${detail.attempt})` : '';
    this.#setConnection('lost', `Connection lost · retrying${attempt}…`);
    this.wasLost = true;
    this.detail.lost();
  }

  // Greeted, first or after a reconnection: every command of the old connection is gone. With
  // the reporter gone the page keeps the suite it has, which changes no more; the channel says
  // so again. The files come over a connection of their own (livefiles.js).
  #ready(run) {
    this.connected = true;
    this.greeting = { run };
    this.#showConnected();
    this.asking = 0; // the asks of an old connection are answered no more
    if (!this.ended && !this.reporterGone) {
      this.#askSuite();
    } else if (!this.ended && this.suiteWanted) {
      this.#askSuite(); // the suite the viewer kept, if any
    }
    if (!this.asking) this.#suiteAnswered();
    this.wasLost = false;
    this.detail.ready();
  }

  // Runs `fn` once no test suite asked for is still to come.
  #afterSuite(fn) {
    if (this.asking) this.waitingForSuite.push(fn);
    else fn();
  }

  // An ask for the test suite is answered (or none is left): what waited for it goes on.
  #suiteAnswered() {
    this.asking = Math.max(this.asking - 1, 0);
    if (this.asking) return;
    for (const fn of this.waitingForSuite.splice(0)) {
      try {
        fn();
      } catch (err) {
        this.sections.showFault('The page could not follow the run', err);
      }
    }
  }

  // "terminate" is sent once: a page that was away, or opened after the end, learns of it
  // when the test suite says that the run is over or can no longer be read (its reporter is
  // closed), from the archive list, which answers once the run's archive is registered. The
  // list is not asked before: it is refused while the run goes on. Resolves true when it ended.
  async #checkEnded() {
    if (this.ended || this.reporterGone) return false;
    try {
      await getJson(api.list(0, 1));
    } catch {
      return false; // still running, or no archive of it: the channel goes on
    }
    if (this.ended || !this.page.isCurrent(this.route)) return this.ended;
    markRunArchived();
    // A page that never had the run's test suite shows the list it was opened on.
    if (!this.followed) {
      navigate(urls.list(this.route.offset, this.route.limit), { replace: true });
      return true;
    }
    this.#endRun(() => this.ending.replaceChildren('The run has ended. ',
      navLink(urls.list(), {}, 'Its archive is in the result list.')));
    return true;
  }

  // Section records, one or a batch: resolves once they are in the page's model.
  async #sections(records) {
    if (!records.length) return;
    this.sawRun = true;
    await this.sections.sections(records);
    this.files.again();
  }

  #message(message) {
    switch (message.cmd) {
      case 'section': this.#sections([message.data]); break;
      case 'get_testsuite': {
        const sections = Array.isArray(message.data && message.data.sections) ? message.data.sections : [];
        this.sections.testsuite(sections);
        this.sections.inOrder(() => this.#testsuite(sections));
        break;
      }
      case 'tail_start': this.detail.tailStart(message); break;
      case 'tasklog': this.detail.chunk('tasklog', message.task_name, message.data); break;
      case 'readfile': this.detail.chunk('readfile', message.filename, message.data); break;
      case 'section_log': this.detail.sectionLog(message); break;
      case 'error': this.#error(message); break;
      default: break;
    }
  }

  // Asks for the test suite (again): after the word that the reporter is gone, the viewer
  // answers with the suite it kept.
  #askSuite() {
    clearTimeout(this.suiteRetry);
    this.suiteRetry = null;
    this.suiteWanted = true;
    if (this.channel.command('get_testsuite')) {
      this.asking += 1;
      this.askedSinceGone = this.reporterGone;
      this.sections.asking();
    }
  }

  // The test suite could not be read: what the page shows stays, and it asks again, less
  // often each time. Once the reporter is gone, the viewer's answer is final.
  #suiteFailed(why) {
    if (this.reporterGone && this.askedSinceGone) {
      this.sections.unavailable();
      return;
    }
    if (this.reporterGone) {
      this.#askSuite();
      return;
    }
    const pause = this.suitePause;
    this.suitePause = Math.min(pause * 2, SUITE_RETRY_MAX);
    this.sections.failed(why, pause);
    clearTimeout(this.suiteRetry);
    this.suiteRetry = setTimeout(() => {
      this.suiteRetry = null;
      if (!this.ended && this.suiteWanted && this.page.isCurrent(this.route)) this.#askSuite();
    }, pause);
  }

  // The test suite, once its records are in the model. A whole suite that says it has
  // stopped is the run's end: every section of the run is in it.
  #testsuite(sections) {
    this.followed = true;
    this.suiteWanted = false;
    clearTimeout(this.suiteRetry);
    this.suiteRetry = null;
    this.suitePause = FIRST_SUITE_RETRY;
    const suite = sections.find((r) => r && r.section_type === 'testsuite');
    if (suite && isRunning(suite)) this.sawRun = true;
    const stopped = suite && !isRunning(suite);
    if (stopped) this.sections.end(() => this.#sayEnded());
    if (this.connected) this.#showConnected();
    // First what waited for this suite: a "terminate" that came before it is the end, and the
    // archive list is then not asked (without keep-alive it would be refused).
    this.#suiteAnswered();
    if (stopped) this.#checkEnded();
  }

  // The run has ended: what waited for a test suite goes in, and then the head says so with
  // the run's last counts; `words()` writes, in that draw, what the word above the page says.
  // Resolves after that draw, once the page has been painted with it (at once when hidden,
  // as the page then paints nothing).
  #endRun(words) {
    this.ended = true;
    clearTimeout(this.suiteRetry);
    this.suiteRetry = null;
    this.sections.settle();
    return new Promise((resolve) => {
      this.sections.inOrder(() => this.sections.end(() => {
        // First, so that a failure below holds up nothing that waits for it.
        if (document.hidden) resolve();
        else setTimeout(resolve, 0); // a task after the frame's paint
        this.ending.hidden = false;
        delete this.ending.dataset.state;
        this.#sayEnded();
        words();
      }));
    });
  }

  #sayEnded() {
    this.said.end = true;
    if (this.connected) this.#showConnected();
  }

  // "terminate", taken once the sections that came before it are in. A page that shows the
  // run's end shows it with the test suite it asked for.
  #terminate(payload) {
    const rid = payload && payload.result_id ? text(payload.result_id) : '';
    this.sections.inOrder(() => {
      // A page opened once the run was over shows the list it was opened on, which now has
      // the run's archive.
      if (rid && !this.sawRun) {
        markRunArchived();
        this.ended = true;
        navigate(urls.list(this.route.offset, this.route.limit), { replace: true });
        return;
      }
      this.#afterSuite(() => this.#ended(rid));
    });
  }

  // The run has ended; one that followed the run moves to its result once it has shown the end.
  async #ended(rid) {
    if (rid) markRunArchived();
    const words = rid ? `The run has ended. Opening its result ${rid}…`
      : 'The run has ended. No archive of it was registered (with --keepalive the viewer waits for one), so there '
        + 'is no result to open here.';
    await this.#endRun(() => {
      this.ending.textContent = words;
      announce(rid ? `The run has ended; opening its result ${rid}` : 'The run has ended');
    });
    if (rid && this.page.isCurrent(this.route)) navigate(urls.result(rid));
  }

  // The job's reporter went before the end of the run: not the run's end (no archive is to
  // come), but the sections stop here (those still running will not finish) and the files
  // are listed no more.
  #reporterIsGone(why) {
    this.reporterGone = true;
    // A suite still to come: the viewer answers now with the one it kept.
    if (!this.ended && this.suiteWanted) this.#askSuite();
    this.sections.reporterGone();
    this.detail.reporterGone();
    const said = why.endsWith('.') ? why : `${why}.`;
    this.files.reporterGone(said);
    this.sections.draw(() => {
      this.said.gone = true;
      if (this.connected) this.#showConnected();
      this.ending.hidden = false;
      this.ending.dataset.state = 'reporter-gone';
      this.ending.textContent = `${said} The sections shown are all there will be; the task log and the files `
        + 'can still be followed.';
      announce('The job\'s reporter is gone');
    });
  }

  // A failed ask for the test suite: what the page shows stays; unless a later ask answers
  // for it, the page asks again or says that the suite is no more to be had.
  #suiteError(why) {
    this.#suiteAnswered();
    if (this.asking) return;
    this.#checkEnded().then((ended) => {
      if (!ended && !this.ended && this.suiteWanted && !this.asking) this.#suiteFailed(why);
    });
  }

  #error(message) {
    const why = text(message.data);
    if (message.event === 'reporter_gone') {
      this.sections.inOrder(() => this.#afterSuite(() => this.#reporterIsGone(why)));
      return;
    }
    const cmd = text(message.received_cmd);
    if (cmd === 'get_testsuite') {
      this.sections.inOrder(() => this.#suiteError(why));
      return;
    }
    if (this.detail.failed(cmd, why)) return;
    this.page.notify(`The live channel refused a request: ${why}`);
  }
}

export async function showLive(route, page) {
  const live = new LiveRun(page, route);
  page.leave = () => live.close();
  live.build();
  await live.open();
}
