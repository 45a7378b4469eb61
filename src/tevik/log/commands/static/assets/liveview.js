// A running job, followed over the live view channel: the test suite so far, then its sections
// as they start and stop (livesections.js); the task log, a section's log and the run
// directory's files as they grow (livedetail.js, livefiles.js). At the end of the run the page
// moves to the run's registered result. A job's reporter that goes before the end is no end:
// the page says so, and follows logs and files on.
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
    this.wasLost = false;
    // A test suite is asked for and has not come on this connection; asking again for one
    // that could not be read: the timer, the next pause, and whether the last ask went after
    // the word that the reporter is gone.
    this.suiteWanted = false;
    this.suiteRetry = null;
    this.suitePause = FIRST_SUITE_RETRY;
    this.askedSinceGone = false;
    this.channel = new LiveChannel({
      ready: () => this.#ready(),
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
      stopped: () => { if (this.connected) this.#showConnected(); },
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

  // Connected: live while the job's reporter tells of the run, else why nothing more comes.
  // A test suite that says it has stopped is the run's end, also before "terminate".
  #showConnected() {
    if (this.ended || this.sections.suiteStopped()) this.#setConnection('live', 'Connected · the run has ended');
    else if (this.reporterGone) this.#setConnection('gone', 'Connected · the job\'s reporter is gone');
    else this.#setConnection('live', 'Live');
  }

  #state(state, detail) {
    this.connected = state === 'connected';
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
  #ready() {
    this.connected = true;
    if (!this.ended && !this.reporterGone) {
      this.#askSuite();
    } else if (!this.ended && this.suiteWanted) {
      this.#askSuite(); // the suite the viewer kept, if any
    }
    this.wasLost = false;
    this.detail.ready();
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
    this.#endRun();
    this.ending.replaceChildren('The run has ended. ',
      navLink(urls.list(), {}, 'Its archive is in the result list.'));
    return true;
  }

  // Section records, one or a batch: resolves once they are in the page's model.
  async #sections(records) {
    if (!records.length) return;
    this.sawRun = true;
    await this.sections.sections(records);
    this.files.again();
    // The suite's stop, before "terminate" (a page catching up has it first): no longer live.
    if (this.connected && this.sections.suiteStopped()) this.#showConnected();
  }

  #message(message) {
    switch (message.cmd) {
      case 'section': this.#sections([message.data]); break;
      case 'get_testsuite': this.#testsuite(message.data && message.data.sections); break;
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

  #testsuite(sections) {
    this.followed = true;
    this.suiteWanted = false;
    clearTimeout(this.suiteRetry);
    this.suiteRetry = null;
    this.suitePause = FIRST_SUITE_RETRY;
    this.sections.testsuite(sections);
    const suite = (Array.isArray(sections) ? sections : []).find((r) => r && r.section_type === 'testsuite');
    if (suite && isRunning(suite)) this.sawRun = true;
    if (suite && !isRunning(suite)) this.#checkEnded();
    if (this.connected) this.#showConnected();
  }

  #endRun() {
    this.ended = true;
    clearTimeout(this.suiteRetry);
    this.suiteRetry = null;
    this.sections.settle();
    this.ending.hidden = false;
    if (this.connected) this.#showConnected();
  }

  #terminate(payload) {
    this.#endRun();
    delete this.ending.dataset.state;
    const rid = payload && payload.result_id ? text(payload.result_id) : '';
    if (rid) {
      markRunArchived();
      // A page opened once the run was over shows the list it was opened on, which now has
      // the run's archive; one that followed the run moves to its result.
      if (!this.sawRun) {
        navigate(urls.list(this.route.offset, this.route.limit), { replace: true });
        return;
      }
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

  // The job's reporter went before the end of the run: not the run's end (no archive is to
  // come), but the sections stop here (those still running will not finish) and the files
  // are listed no more.
  #reporterIsGone(why) {
    this.reporterGone = true;
    // A suite still to come: the viewer answers now with the one it kept.
    if (!this.ended && this.suiteWanted) this.#askSuite();
    if (this.connected) this.#showConnected();
    this.sections.reporterGone();
    this.detail.reporterGone();
    const said = why.endsWith('.') ? why : `${why}.`;
    this.ending.hidden = false;
    this.ending.dataset.state = 'reporter-gone';
    this.ending.textContent = `${said} The sections shown are all there will be; the task log and the files `
      + 'can still be followed.';
    announce('The job\'s reporter is gone');
    this.files.reporterGone(said);
  }

  #error(message) {
    const why = text(message.data);
    if (message.event === 'reporter_gone') {
      this.#reporterIsGone(why);
      return;
    }
    const cmd = text(message.received_cmd);
    if (cmd === 'get_testsuite') {
      this.#checkEnded().then((ended) => {
        if (!ended && this.suiteWanted) this.#suiteFailed(why);
      });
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
