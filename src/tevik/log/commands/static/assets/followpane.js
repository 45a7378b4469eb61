// A pane that follows a growing text (a task log, a run-directory file, a running section's
// log) as its chunks arrive, or shows a whole log at once. It keeps to the end while the
// reader is there and pauses when the reader scrolls up.
import { announce, clear, h } from './dom.js';
import { formatNumber, lineClass, splitLines } from './format.js';

// Lines kept on the page: a long run's task log must not grow the page without bound.
export const MAX_LINES = 20000;
// Within this many pixels of the bottom the reader is "at the end".
const NEAR_END = 24;

// source: {
//   label: what the pane shows (for the region's name),
//   onStop(): the reader ends the follow (the pane shows it stopped at once),
//   onRestart(): the reader follows again from the last lines (the pane starts afresh),
//   actions: extra toolbar controls,
// }
export class FollowPane {
  constructor(source) {
    this.source = source;
    this.following = false;
    this.paused = false;
    this.firstNumber = 1;
    this.shown = 0; // lines on the page
    this.dropped = 0; // lines dropped from the top
    this.skipLineEnd = false;

    this.status = h('span', { class: 'follow-status', role: 'status' });
    this.stopButton = h('button', { type: 'button', hidden: true, onclick: () => this.#stop() }, 'Stop following');
    this.restartButton = h('button', { type: 'button', hidden: true, onclick: () => this.#restart() }, 'Follow again');
    this.endButton = h('button', { type: 'button', class: 'to-end', hidden: true, onclick: () => this.#toEnd() },
      'Paused · jump to the end ', h('span', { 'aria-hidden': 'true' }, '⇣'));
    this.offerButton = h('button', { type: 'button', class: 'offer', hidden: true, onclick: () => this.#takeOffer() });
    this.lines = h('div', { class: 'log-lines numbered' });
    this.note = h('p', { class: 'log-empty', hidden: true });
    this.body = h('div', { class: 'log-body', tabindex: 0, role: 'log', 'aria-label': source.label }, this.note, this.lines);
    this.body.addEventListener('scroll', () => this.#onScroll());
    this.element = h('section', { class: 'logpane followpane', 'aria-label': source.label },
      h('div', { class: 'log-toolbar' }, this.status, this.stopButton, this.restartButton, this.endButton,
        this.offerButton, source.actions ? h('span', { class: 'log-actions' }, source.actions) : null),
      this.body);
  }

  // A follow begins: the pane is cleared; `start` is the channel's TailStartRecord, whose
  // start_line numbers the first line. The first chunk of a follow that starts inside the
  // file begins with the line end before its start, which is not shown.
  start(start = {}) {
    this.#reset();
    this.firstNumber = (Number.isInteger(start.start_line) ? start.start_line : 0) + 1;
    this.skipLineEnd = Number(start.start_bytes) > 0;
    this.following = true;
    this.#setStatus('Following', 'following');
  }

  // A follow was asked for; its start is not known yet.
  waiting(text = 'Waiting for the log…') {
    this.#reset();
    this.following = true;
    this.#setStatus(text, 'following');
  }

  append(text) {
    if (!this.following || typeof text !== 'string' || text === '') return;
    if (this.skipLineEnd) {
      this.skipLineEnd = false;
      if (text.startsWith('\n')) text = text.slice(1);
    }
    const atEnd = this.#atEnd();
    this.#addLines(splitLines(text));
    if (atEnd && !this.paused) this.body.scrollTop = this.body.scrollHeight;
    else this.#showPaused(true);
  }

  // A whole log at once: the follow (if any) is over.
  show(text, status = '') {
    this.#reset();
    this.following = false;
    const lines = typeof text === 'string' ? splitLines(text) : [];
    if (!lines.length) this.#setNote('This log is empty.');
    this.#addLines(lines);
    this.#setStatus(status || `${formatNumber(this.shown)} line${this.shown === 1 ? '' : 's'}`, 'whole');
  }

  // The follow has ended on its own (the file is no longer followed, the run ended, ...).
  ended(text) {
    this.following = false;
    this.#showPaused(false);
    this.#setStatus(text, 'ended');
  }

  fail(text) {
    this.following = false;
    this.#showPaused(false);
    this.#setStatus(text, 'failed');
  }

  // Whether the reader is at the end of what the pane shows (also when it needs no scrolling).
  get readerAtEnd() {
    return this.#atEnd();
  }

  // Offers the reader something new (`text` on a button) without leaving what the pane
  // shows; `use` runs when the reader takes it. A later offer replaces this one.
  offer(text, use) {
    this.offerUse = use;
    this.offerButton.textContent = text;
    this.offerButton.hidden = false;
    announce(text);
  }

  withdrawOffer() {
    this.offerUse = null;
    this.offerButton.hidden = true;
  }

  #takeOffer() {
    const use = this.offerUse;
    this.withdrawOffer();
    if (use) use();
  }

  #reset() {
    clear(this.lines);
    this.#setNote(null);
    this.shown = 0;
    this.dropped = 0;
    this.firstNumber = 1;
    this.skipLineEnd = false;
    this.paused = false;
    this.#showPaused(false);
  }

  #addLines(lines) {
    if (!lines.length) return;
    this.#setNote(null);
    const fragment = document.createDocumentFragment();
    lines.forEach((line, i) => {
      const el = document.createElement('div');
      const cls = lineClass(line);
      el.className = cls ? `ln ${cls}` : 'ln';
      el.dataset.n = String(this.firstNumber + this.dropped + this.shown + i);
      el.textContent = line;
      fragment.append(el);
    });
    this.lines.append(fragment);
    this.shown += lines.length;
    const extra = this.shown - MAX_LINES;
    if (extra > 0) {
      for (let i = 0; i < extra; i += 1) this.lines.firstElementChild.remove();
      this.shown -= extra;
      this.dropped += extra;
      this.#setNote(`The first ${formatNumber(this.dropped)} lines are no longer shown here.`);
    }
    const last = this.firstNumber + this.dropped + this.shown;
    this.lines.style.setProperty('--gutter', `${Math.max(String(last).length, 3)}ch`);
  }

  #setNote(text) {
    this.note.hidden = !text;
    this.note.textContent = text || '';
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

  #onScroll() {
    if (!this.following) return;
    const atEnd = this.#atEnd();
    if (atEnd === !this.paused) return;
    this.paused = !atEnd;
    this.#showPaused(this.paused);
  }

  #showPaused(paused) {
    this.paused = paused && this.following;
    this.endButton.hidden = !this.paused;
    this.element.classList.toggle('paused', this.paused);
  }

  #toEnd() {
    this.paused = false;
    this.#showPaused(false);
    this.body.scrollTop = this.body.scrollHeight;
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
