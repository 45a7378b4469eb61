// A section's stored log as the live channel sends it: the whole span in one reply, or, when
// that reply is cut (a reply holds at most 4 MiB) or longer than a page, one window of lines
// at a time, so the page never holds more than a window of it.
//
// options: {
//   pane: the FollowPane that shows it (its source's onPage calls page()),
//   whole: where the log can be read whole (ends the word on a log read a window at a time
//     because a reply was cut),
//   ask(window): sends "section_log" for the section, with the window {offset, limit} (none:
//     the whole log) added to its record; false when there is no connection,
// }
import { WINDOW_BOUND, formatNumber, windowLines } from './format.js';

// Lines of one window; one more is asked for, which tells whether a next window exists.
const PAGE_LINES = 2000;

export class StoredLog {
  constructor(options) {
    this.options = options;
    this.offset = 0; // the first line of the window shown
    this.previous = []; // first lines of the windows before it, as the reader came
    this.asked = null; // the window asked for, until its reply comes
    this.long = false; // a reply showed that the log has more than PAGE_LINES lines
  }

  // A "section_log" reply that is not a running chunk: {data, offset?, limit?, truncated?};
  // `label` begins the pane's status, e.g. "The section's log · passed".
  reply(message, label) {
    this.label = label;
    this.asked = null;
    const text = typeof message.data === 'string' ? message.data : '';
    const windowed = Number.isInteger(message.offset);
    const offset = windowed ? message.offset : 0;
    const truncated = message.truncated === true;
    // With `truncated` the text ends inside a line, which the next window begins with.
    const shown = windowLines(text, truncated);
    const whole = shown.lines.length;
    if (!windowed && !truncated && whole <= PAGE_LINES) {
      this.options.pane.show(text, label);
      return;
    }
    this.offset = offset;
    if (offset + whole > PAGE_LINES) this.long = true;
    const previous = this.previous.length ? this.previous[this.previous.length - 1] : null;
    if (shown.cut) {
      // One line longer than a reply: shown cut; the next window begins after it.
      this.#show(text, { first: offset + 1, cut: true, pages: { previous, next: offset + 1 } },
        `line ${formatNumber(offset + 1)}, cut`, truncated);
      return;
    }
    const count = Math.min(whole, PAGE_LINES);
    const next = truncated || whole > PAGE_LINES ? offset + count : null;
    const where = count
      ? `lines ${formatNumber(offset + 1)}–${formatNumber(offset + count)}`
      : `no lines after line ${formatNumber(offset)}`;
    // Each line keeps its line end, so that a last empty line is shown too.
    const lines = shown.lines.slice(0, count).map((line) => `${line}\n`).join('');
    this.#show(lines, { first: offset + 1, pages: { previous, next } }, where, truncated);
  }

  // The reader asks for the window from line `offset` (from 0).
  page(offset) {
    if (offset < this.offset) this.previous.pop();
    else this.previous.push(this.offset);
    this.asked = { offset, limit: PAGE_LINES + 1 };
    this.retry();
  }

  // Asks for the whole log, whose reply tells whether it comes a window at a time; false when
  // there is no connection.
  first() {
    return this.#ask({});
  }

  // Asks again for a window whose reply has not come (a new connection has none of it).
  retry() {
    if (this.asked) this.#ask(this.asked);
  }

  #ask(window) {
    this.options.pane.loading();
    if (this.options.ask(window)) return true;
    this.options.pane.ended('Not connected: reading the log once the connection is back');
    return false;
  }

  // `cut`: the reply was cut at the channel's bound. The reader is told why the log comes a
  // window at a time: it has more lines than a window shows, or, for a window cut or one of a
  // log no reply has shown to be that long, a reply was cut.
  #show(text, view, where, cut) {
    this.cut = cut;
    this.options.pane.window(text, { ...view, status: `${this.label} · ${where}`, note: this.#note() });
  }

  #note() {
    const whole = this.options.whole ? ` ${this.options.whole}` : '';
    return this.long && !this.cut
      ? `This log is long: it is shown ${formatNumber(PAGE_LINES)} lines at a time.`
      : `This log is read a window at a time: a window holds at most ${WINDOW_BOUND} of text, and a longer line is cut there.${whole}`;
  }

  // Where the log can be read whole has changed: a window shown says the new place.
  describe(whole) {
    this.options.whole = whole;
    if (this.cut !== undefined) this.options.pane.renote(this.#note());
  }
}
