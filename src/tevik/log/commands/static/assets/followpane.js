// A pane that follows a growing text (a task log, a run-directory file, a running section's
// log) as its chunks arrive, or shows a whole log, or one window of it, at once. It keeps to
// the end while the reader is there and pauses when the reader scrolls up.
import { announce, clear, h } from './dom.js';
import { WINDOW_BOUND, formatNumber, lineClass } from './format.js';

// Lines kept on the page: a long run's task log must not grow the page without bound.
const MAX_LINES = 20000;
// Characters kept on the page, and of one line: a line that never ends must not either.
const MAX_CHARS = 16 * 1024 * 1024;
const MAX_LINE_CHARS = 256 * 1024;
// Within this many pixels of the bottom the reader is "at the end".
const NEAR_END = 24;
// Lines go in blocks of this many, which the style sheet lets the browser skip while they
// are off screen: a frame then lays out the lines in view and those added, not every line
// the pane holds.
const BLOCK_LINES = 256;
// Keys that scroll the pane when it has the focus.
const SCROLL_KEYS = new Set(['ArrowUp', 'ArrowDown', 'PageUp', 'PageDown', 'Home', 'End', ' ']);

// source: {
//   label: what the pane shows (for the region's name),
//   onStop(): the reader ends the follow (the pane shows it stopped at once),
//   onRestart(): the reader follows again from the last lines (the pane starts afresh),
//   onPage(offset): the reader asks for the window of lines from `offset` (after window()),
//   whole: where a line cut on the page can be read whole (ends the word on a cut line),
//   earlier: where the lines above the first one shown can be read, when a follow began
//     after the file's first line or the pane dropped lines (ends the word on them),
//   actions: extra toolbar controls,
// }
export class FollowPane {
  constructor(source) {
    this.source = source;
    this.following = false;
    this.paused = false;
    this.firstNumber = 1;
    this.shown = 0; // lines on the page
    this.chars = 0; // characters on the page
    this.dropped = 0; // lines dropped from the top
    this.before = 0; // lines of the file before the first one the follow began with
    this.cutBack = null; // the word that the follow started over from its file's start
    this.skipLineEnd = false;
    this.open = null; // the last line while its line end has not come
    this.openChars = 0;
    this.pending = []; // chunks come since the last render
    this.frame = 0; // the animation frame that renders them
    this.endDue = false; // text was added while the page was hidden to a reader at the end
    // The reader has scrolled the pane since the page was last hidden or the reader jumped to
    // the end: only then may a scroll event pause the follow.
    this.readerScrolled = false;
    this.ownScrollTop = 0; // where the pane last put the view
    this.endWanted = false; // lines were added to a reader at the end: the view goes there once laid out
    this.gutter = '';

    this.status = h('span', { class: 'follow-status', role: 'status' });
    this.stopButton = h('button', { type: 'button', hidden: true, onclick: () => this.#stop() }, 'Stop following');
    this.restartButton = h('button', { type: 'button', hidden: true, onclick: () => this.#restart() }, 'Follow again');
    this.endButton = h('button', { type: 'button', class: 'to-end', hidden: true, onclick: () => this.#toEnd() },
      'Paused · jump to the end ', h('span', { 'aria-hidden': 'true' }, '⇣'));
    this.offerButton = h('button', { type: 'button', class: 'offer', hidden: true, onclick: () => this.#takeOffer() });
    this.pager = h('span', { class: 'pager', role: 'group', 'aria-label': 'Pages', hidden: true });
    this.lines = h('div', { class: 'log-lines numbered' });
    this.lines.style.setProperty('--block-lines', String(BLOCK_LINES));
    this.note = h('p', { class: 'log-empty', hidden: true });
    this.body = h('div', { class: 'log-body', tabindex: 0, role: 'log', 'aria-label': source.label }, this.note, this.lines);
    this.body.addEventListener('scroll', () => this.#onScroll());
    // What the reader scrolls with: a wheel, the keys, a touch, a drag of the bar (or of a
    // selection past the edge).
    const reader = () => { this.readerScrolled = true; };
    for (const type of ['wheel', 'touchstart', 'pointerdown']) this.body.addEventListener(type, reader, { passive: true });
    this.body.addEventListener('keydown', (e) => { if (SCROLL_KEYS.has(e.key)) reader(); });
    // A follow that is not paused keeps to the end also where the layout moves it: a pane made
    // smaller, or a block of lines that grew off screen, whose size the browser learns only
    // once a jump to the end brings it into view (the jump falls short of the end). A hidden
    // page is laid out by nobody (see #render).
    // Not where the reader has begun to scroll up from where the pane put the view: a block
    // sized as it comes into view would pull the view back and undo the reader's scroll before
    // its first scroll event (a busy page's) had paused the follow.
    // A frame that adds lines to a reader at the end keeps to it here too (endWanted), once the
    // frame is laid out: a jump from the frame's own callback would lay out the lines at once,
    // and the frame would lay them out again.
    const resized = new ResizeObserver(() => {
      const wanted = this.endWanted;
      this.endWanted = false;
      if (!this.following || this.paused || document.hidden) return;
      if (!wanted && this.readerScrolled && this.body.scrollTop < this.ownScrollTop) return;
      this.#scrollToEnd();
    });
    resized.observe(this.body);
    resized.observe(this.lines);
    resized.observe(this.note);
    this.element = h('section', { class: 'logpane followpane', 'aria-label': source.label },
      h('div', { class: 'log-toolbar' }, this.status, this.stopButton, this.restartButton, this.endButton,
        this.offerButton, this.pager, source.actions ? h('span', { class: 'log-actions' }, source.actions) : null),
      this.body);
  }

  // A follow begins: the pane is cleared; `start` is the channel's TailStartRecord, whose
  // start_line (from 0) numbers the first line: the lines before it are not sent, which the
  // reader is told. The first chunk of a follow that starts inside the file begins with the
  // line end before its start, which is not shown.
  start(start = {}) {
    this.#reset();
    this.before = Number.isInteger(start.start_line) && start.start_line > 0 ? start.start_line : 0;
    this.firstNumber = this.before + 1;
    this.#showEarlier();
    this.skipLineEnd = Number(start.start_bytes) > 0;
    this.following = true;
    this.#setStatus('Following', 'following');
  }

  // The follow starts over from its file's start (the file was cut back): `word` says so above
  // the lines for as long as the pane shows them.
  restarted(start, word) {
    this.start(start);
    this.cutBack = word;
    this.#showEarlier();
  }

  // A whole log or a window of it was asked for.
  loading(text = 'Reading the log…') {
    this.#reset();
    this.following = false;
    this.#setStatus(text, 'whole');
  }

  // A follow was asked for; its start is not known yet.
  waiting(text = 'Waiting for the log…') {
    this.#reset();
    this.following = true;
    this.#setStatus(text, 'following');
  }

  // A chunk of the follow. It may end inside a line, which the next chunk continues. Chunks
  // are gathered and shown once a frame: a fast writer sends many in a frame, and a layout
  // of the pane for each would keep the page from reading its connection. A hidden page has
  // no frames: there each chunk is added at once, and the pane scrolls once it is seen.
  append(text) {
    if (!this.following || typeof text !== 'string' || text === '') return;
    this.pending.push(text);
    if (document.hidden) this.#render();
    else if (!this.frame) this.frame = requestAnimationFrame(() => this.#render(true));
  }

  // Shows the chunks gathered, and keeps to the end a reader who is there. `inFrame`: called
  // for the animation frame, which lays out what it adds.
  #render(inFrame = false) {
    if (this.frame) cancelAnimationFrame(this.frame);
    this.frame = 0;
    let text = this.pending.join('');
    this.pending = [];
    if (text === '' && !this.endDue) return;
    if (this.skipLineEnd && text !== '') {
      this.skipLineEnd = false;
      if (text.startsWith('\n')) text = text.slice(1);
    }
    if (document.hidden) {
      // No layout is read while hidden: the reader is where the last scroll left them, and
      // the scroll events that come once the page is shown again are the page's own (the
      // layout keeping the lines in view while those at the top go, a scroll to the end made
      // just before the page was hidden), not the reader's.
      this.readerScrolled = false;
      this.#addText(text);
      this.endDue ||= !this.paused;
      if (this.endDue && !this.frame) this.frame = requestAnimationFrame(() => this.#render(true));
      return;
    }
    // A view away from the end is the reader's when the reader has scrolled (its scroll event
    // may come after this frame), else the layout's, which pauses nothing.
    const toEnd = !this.paused && (this.endDue || !this.readerScrolled || this.#atEnd());
    const due = this.endDue;
    this.endDue = false;
    this.#addText(text);
    // Text moves the end only where it changes the size of the lines or of the word above
    // them, which keeps the view to the end once this frame is laid out. What came while the
    // page was hidden goes to the end now, and so do the last lines of a follow that ends.
    if (toEnd && (due || !inFrame)) this.#scrollToEnd();
    else if (toEnd) {
      this.endWanted = true;
      requestAnimationFrame(() => { this.endWanted = false; }); // before the next frame's layout
    }
    else if (text !== '') this.#showPaused(true);
  }

  // A whole log at once: the follow (if any) is over.
  show(text, status = '') {
    this.window(text, { status });
  }

  // Lines of a log at once, the first of them numbered `first`; `cut`: the text ends inside
  // a line that is too long for one window (the line is marked cut); `pages`: {previous,
  // next} offsets of the neighbouring windows (null: none), for source.onPage; `note`: a
  // word above the lines.
  window(text, { status = '', first = 1, cut = false, pages = null, note = '' } = {}) {
    this.#reset();
    this.following = false;
    this.firstNumber = first;
    const body = typeof text === 'string' ? text : '';
    if (body !== '') this.#addText(body.endsWith('\n') ? body : `${body}\n`);
    this.#setNote(note || (body === '' ? 'This log is empty.' : null));
    const last = this.#lastLine();
    if (cut && last) this.#markCut(last, null);
    this.#setPager(pages);
    const lineWord = this.shown === 1 ? 'line' : 'lines';
    this.#setStatus(status || `${formatNumber(this.shown)} ${lineWord}`, 'whole');
  }

  // The follow has ended on its own (the file is no longer followed, the run ended, ...).
  ended(text) {
    this.#render(); // what came before the end is shown
    this.following = false;
    this.#showPaused(false);
    this.#setStatus(text, 'ended');
  }

  fail(text) {
    this.#render();
    this.following = false;
    this.#showPaused(false);
    this.#setStatus(text, 'failed');
  }

  // Whether the reader is at the end of what the pane shows (also when it needs no scrolling).
  get readerAtEnd() {
    return this.endDue || this.#atEnd();
  }

  // Offers the reader something new (`text` on a button) without leaving what the pane
  // shows; `use` runs when the reader takes it. A later offer replaces this one.
  offer(text, use) {
    this.offerUse = use;
    this.offerButton.textContent = text;
    this.offerButton.hidden = false;
    announce(text);
  }

  #withdrawOffer() {
    this.offerUse = null;
    this.offerButton.hidden = true;
  }

  #takeOffer() {
    const use = this.offerUse;
    this.#withdrawOffer();
    if (use) use();
  }

  #reset() {
    clear(this.lines);
    this.#setNote(null);
    this.cutBack = null;
    this.shown = 0;
    this.chars = 0;
    this.dropped = 0;
    this.before = 0;
    this.firstNumber = 1;
    this.skipLineEnd = false;
    this.open = null;
    this.pending = [];
    if (this.frame) cancelAnimationFrame(this.frame);
    this.frame = 0;
    this.endDue = false;
    this.endWanted = false;
    this.paused = false;
    this.readerScrolled = false;
    this.#setPager(null);
    this.#showPaused(false);
  }

  // Text in file order: its first piece continues the line left open, if one is; its last
  // piece stays open when the text does not end with a line end.
  #addText(text) {
    if (text === '') return;
    let pieces = text.split('\n');
    // Lines that MAX_LINES newer ones of the text would drop at once are counted, never made:
    // a render after a long frame must not build what it throws away.
    const over = pieces.length - 1 - MAX_LINES;
    if (over > 0) {
      this.dropped += this.shown + over - (this.open ? 1 : 0);
      clear(this.lines);
      this.shown = 0;
      this.chars = 0;
      this.open = null;
      pieces = pieces.slice(over);
    }
    const blocks = document.createDocumentFragment();
    let block = this.lines.lastElementChild;
    let room = block ? BLOCK_LINES - block.childElementCount : 0;
    let added = 0;
    pieces.forEach((piece, i) => {
      const ends = i < pieces.length - 1;
      if (!this.open) {
        if (!ends && piece === '') return;
        if (room === 0) {
          block = h('div', { class: 'ln-block' });
          blocks.append(block);
          room = BLOCK_LINES;
        }
        this.open = this.#newLine(this.firstNumber + this.dropped + this.shown + added);
        block.append(this.open);
        room -= 1;
        added += 1;
      }
      this.#extend(this.open, piece);
      if (ends) this.open = null;
    });
    this.lines.append(blocks);
    this.shown += added;
    this.#trim();
    this.#showEarlier();
    // Set only when it changes: it restyles every line.
    const last = this.firstNumber + this.dropped + this.shown;
    const gutter = `${Math.max(String(last).length, 3)}ch`;
    if (gutter !== this.gutter) this.lines.style.setProperty('--gutter', gutter);
    this.gutter = gutter;
  }

  // Drops lines from the top past MAX_LINES or MAX_CHARS; the open line stays.
  #trim() {
    while (this.shown > 1 && (this.shown > MAX_LINES || this.chars > MAX_CHARS)) {
      const block = this.lines.firstElementChild;
      const first = block.firstElementChild;
      this.chars -= first.firstChild.length;
      first.remove();
      if (!block.firstElementChild) block.remove();
      this.shown -= 1;
      this.dropped += 1;
    }
  }

  #lastLine() {
    const block = this.lines.lastElementChild;
    return block ? block.lastElementChild : null;
  }

  // The word on the lines above the first one shown: those the follow began after and those
  // dropped since, one count, as the first line's number says, after the word that the follow
  // started over. It stays while text comes, also text that only continues the open line.
  // null when the pane shows from line 1 of a follow that did not start over.
  #earlierWord() {
    const hidden = this.before + this.dropped;
    if (!hidden) return this.cutBack;
    const lines = hidden === 1 ? 'line is' : 'lines are';
    const where = this.source.earlier ? ` ${this.source.earlier}` : '';
    const word = `The first ${formatNumber(hidden)} ${lines} not shown here.${where}`;
    return this.cutBack ? `${this.cutBack} ${word}` : word;
  }

  // The open line, numbered `number`.
  #newLine(number) {
    const el = document.createElement('div');
    el.className = 'ln';
    el.setAttribute('data-n', String(number));
    el.append(document.createTextNode(''));
    this.openChars = 0; // characters of the line so far, shown or not
    return el;
  }

  // Adds a piece to the open line; past MAX_LINE_CHARS the line is cut and only counted.
  #extend(el, piece) {
    if (piece === '') return;
    const room = MAX_LINE_CHARS - this.openChars;
    this.openChars += piece.length;
    if (room > 0) {
      const shown = el.firstChild;
      const kept = piece.length > room ? piece.slice(0, room) : piece;
      const data = shown.data + kept;
      shown.data = data;
      this.chars += kept.length;
      const cls = lineClass(data);
      const name = cls ? `ln ${cls}` : 'ln';
      if (el.className !== name) el.className = name;
    }
    if (this.openChars > MAX_LINE_CHARS) this.#markCut(el, this.openChars - MAX_LINE_CHARS);
  }

  // The word at the end of a line the page does not show whole: `hidden` characters of it
  // are left out (null: an unknown rest, cut before the text reached the page). The line
  // wraps, as a cut line of a log window does, so that the word lies within the pane's
  // width, not hundreds of thousands of pixels to the right.
  #markCut(el, hidden) {
    let mark = el.querySelector('.cut-mark');
    if (!mark) {
      mark = h('span', { class: 'cut-mark' });
      el.append(mark);
      el.classList.add('wraps');
    }
    const whole = this.source.whole ? ` ${this.source.whole}` : '';
    const why = hidden === null
      ? `the rest of this line is not shown (a window of the log holds at most ${WINDOW_BOUND})`
      : `${formatNumber(hidden)} more characters of this line are not shown (the page shows up to `
        + `${formatNumber(MAX_LINE_CHARS)} characters of a line)`;
    mark.textContent = ` ⋯ cut: ${why}.${whole}`;
    mark.dataset.hidden = hidden === null ? '' : String(hidden);
  }

  #setPager(pages) {
    clear(this.pager);
    this.pager.hidden = !pages || !this.source.onPage;
    if (this.pager.hidden) return;
    const arrow = (text) => h('span', { 'aria-hidden': 'true' }, text);
    const go = (offset) => () => this.source.onPage(offset);
    const button = (offset, ...label) => h('button', { type: 'button', disabled: offset === null, onclick: go(offset) }, ...label);
    this.pager.append(
      button(pages.previous, arrow('←'), ' Previous'),
      button(pages.next, 'Next ', arrow('→')));
  }

  // Where the text can be read has changed (the job's reporter went, and no archive is to
  // come): the word on the lines above and the words on cut lines say the new place.
  describe({ earlier, whole }) {
    this.source = { ...this.source, earlier, whole };
    if (this.earlierShown) this.#showEarlier();
    for (const mark of this.lines.querySelectorAll('.cut-mark')) {
      const { hidden } = mark.dataset;
      this.#markCut(mark.parentElement, hidden === '' ? null : Number(hidden));
    }
  }

  // Replaces the word above the lines of a window.
  renote(text) {
    this.#setNote(text);
  }

  #showEarlier() {
    this.#setNote(this.#earlierWord());
    this.earlierShown = true;
  }

  #setNote(text) {
    this.earlierShown = false;
    this.note.hidden = !text;
    if (this.note.textContent !== (text || '')) this.note.textContent = text || '';
  }

  #setStatus(text, state) {
    this.status.textContent = text;
    this.element.dataset.state = state;
    this.stopButton.hidden = state !== 'following' || !this.source.onStop;
    this.restartButton.hidden = state === 'following' || state === 'whole' || !this.source.onRestart;
    announce(`${this.source.label}: ${text}`);
  }

  #atEnd() {
    return this.body.scrollHeight - this.body.scrollTop - this.body.clientHeight <= NEAR_END;
  }

  // Only the reader pauses the follow: a scroll event may be the page's own, and one that
  // comes once a hidden page is shown again finds the end far below the lines in view.
  #onScroll() {
    if (!this.following) return;
    const atEnd = this.#atEnd();
    if (atEnd === !this.paused || (!atEnd && !this.readerScrolled)) return;
    this.paused = !atEnd;
    if (this.paused) this.endWanted = false;
    this.#showPaused(this.paused);
  }

  #showPaused(paused) {
    this.paused = paused && this.following;
    this.endButton.hidden = !this.paused;
    this.element.classList.toggle('paused', this.paused);
  }

  #toEnd() {
    this.readerScrolled = false;
    this.#showPaused(false);
    this.#scrollToEnd();
  }

  // The view to the end, where the pane put it last (ownScrollTop).
  #scrollToEnd() {
    this.body.scrollTop = this.body.scrollHeight;
    this.ownScrollTop = this.body.scrollTop;
  }

  #stop() {
    this.ended('Stopped');
    this.source.onStop();
  }

  #restart() {
    this.waiting();
    this.source.onRestart();
  }
}
