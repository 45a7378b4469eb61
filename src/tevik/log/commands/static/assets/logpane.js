// A pane that shows a log or a text file one window at a time, by lines or by characters.
import { ApiError, describeError, getWindow } from './api.js';
import { announce, clear, h } from './dom.js';
import { WINDOW_BOUND as BOUND, charLength, formatNumber, lineClass, splitLines, utf8Length, windowLines, windowMessages } from './format.js';

// Page sizes, in the unit each way of reading counts: lines, characters, or the messages of a
// Robot Framework section (its window's offset and limit count messages).
export const PAGE_SIZES = { lines: [100, 250, 500, 1000], chars: [20480, 65536, 262144], messages: [100, 250, 500, 1000] };
const MODE_LABELS = { lines: 'Lines', chars: 'Characters', messages: 'Messages' };
const SIZE_UNITS = { lines: 'lines', chars: 'chars', messages: 'messages' };
// The continuation bytes a UTF-8 character has at most.
const UTF8_TAIL = 3;

// source: {
//   label: what the pane shows (for the region's name),
//   windowUrl(by, {offset, limit, raw}) for a paged source, or wholeUrl for one reply,
//   modes: ['lines', 'chars'] offered, the first being the default; ['messages'] for the
//     messages of a Robot Framework section,
//   countIsLines: the line window's `count` is the number of lines (files; not sections),
//   wholeHint: how to get the whole text when a line or a message is too long for a window,
//   onWindow(state): the window changed (the page keeps it in its address),
//   actions: extra toolbar controls,
// }
export class LogPane {
  constructor(source, state = {}) {
    this.source = source;
    const modes = source.modes || ['lines'];
    const by = modes.includes(state.by) ? state.by : modes[0];
    this.state = {
      by,
      offset: state.offset || 0,
      limit: state.limit || PAGE_SIZES[by][0],
      raw: Boolean(state.raw),
    };
    this.back = [];
    this.guesses = 0; // see #retryBefore
    this.controller = null;

    this.position = h('span', { class: 'log-position' });
    this.body = h('div', { class: 'log-body', tabindex: 0, role: 'region', 'aria-label': source.label, 'aria-busy': 'true' });
    this.element = h('section', { class: 'logpane', 'aria-label': source.label },
      h('div', { class: 'log-toolbar' }, this.#toolbar()),
      this.body);
  }

  get paged() {
    return typeof this.source.windowUrl === 'function';
  }

  #toolbar() {
    const items = [];
    const modes = this.source.modes || ['lines'];
    if (this.paged && modes.length > 1) {
      this.modeButtons = modes.map((mode) => h('button', {
        type: 'button', class: 'seg', 'aria-pressed': String(mode === this.state.by),
        onclick: () => this.#setMode(mode),
      }, MODE_LABELS[mode]));
      items.push(h('span', { class: 'segmented', role: 'group', 'aria-label': 'Read by' }, this.modeButtons));
    }
    if (this.paged) {
      this.rawButton = h('button', {
        type: 'button', class: 'seg', 'aria-pressed': String(this.state.raw),
        title: 'The bare text of the window, without line numbers',
        onclick: () => this.#change({ raw: !this.state.raw }),
      }, 'Raw');
      items.push(this.rawButton);
      const arrow = (text) => h('span', { 'aria-hidden': 'true' }, text);
      this.firstButton = h('button', { type: 'button', onclick: () => this.#go('first') }, arrow('⇤'), ' First');
      this.prevButton = h('button', { type: 'button', onclick: () => this.#go('prev') }, arrow('←'), ' Previous');
      this.nextButton = h('button', { type: 'button', onclick: () => this.#go('next') }, 'Next ', arrow('→'));
      this.lastButton = h('button', { type: 'button', onclick: () => this.#go('last'), hidden: true }, 'Last ', arrow('⇥'));
      items.push(h('span', { class: 'pager', role: 'group', 'aria-label': 'Pages' },
        this.firstButton, this.prevButton, this.nextButton, this.lastButton));
      this.sizeSelect = h('select', { 'aria-label': 'Page size', onchange: () => this.#change({ limit: Number(this.sizeSelect.value), offset: this.state.offset }) });
      this.#fillSizes();
      items.push(h('label', { class: 'page-size' }, 'Per page ', this.sizeSelect));
    }
    items.push(this.position);
    if (this.source.actions) items.push(h('span', { class: 'log-actions' }, this.source.actions));
    return items;
  }

  #fillSizes() {
    const sizes = [...PAGE_SIZES[this.state.by]];
    if (!sizes.includes(this.state.limit)) sizes.push(this.state.limit);
    clear(this.sizeSelect);
    for (const size of sizes.sort((a, b) => a - b)) {
      const text = `${formatNumber(size)} ${SIZE_UNITS[this.state.by]}`;
      this.sizeSelect.append(h('option', { value: size, selected: size === this.state.limit }, text));
    }
  }

  #setMode(by) {
    if (by === this.state.by) return;
    for (const button of this.modeButtons) button.setAttribute('aria-pressed', String(button.textContent === MODE_LABELS[by]));
    // Offsets of the two modes count different things: start again at the top.
    this.#change({ by, offset: 0, limit: PAGE_SIZES[by][0] });
    this.#fillSizes();
  }

  // `guesses`: how many bytes further back a characters window may be asked for again when the
  // server cannot read it (#retryBefore).
  #change(patch, { guesses = 0 } = {}) {
    Object.assign(this.state, patch);
    this.guesses = guesses;
    if ('by' in patch || 'limit' in patch) this.back = [];
    if (this.rawButton) this.rawButton.setAttribute('aria-pressed', String(this.state.raw));
    if (this.source.onWindow) this.source.onWindow({ ...this.state });
    this.load();
  }

  #go(where) {
    const { offset, limit } = this.state;
    let next = offset;
    // Last, and Previous beyond the windows seen, count bytes back from the total or from the
    // window's start: such a characters window may start inside a character (#retryBefore).
    let counted = false;
    if (where === 'first') { next = 0; this.back = []; }
    if (where === 'next') { this.back.push(offset); next = this.nextOffset; }
    if (where === 'prev') {
      // Character offsets count bytes while the limit counts characters: step back to where we came from.
      const previous = this.back.pop();
      counted = previous === undefined || previous >= offset;
      next = counted ? Math.max(0, offset - limit) : previous;
    }
    if (where === 'last') { this.back = []; next = this.lastOffset; counted = true; }
    if (next === undefined || next === null) return;
    this.#change({ offset: next }, { guesses: counted && this.state.by === 'chars' ? UTF8_TAIL : 0 });
    this.body.scrollTop = 0;
  }

  // A characters window that starts inside a character cannot be read (the text is decoded
  // strictly from its first byte): the character starts at most UTF8_TAIL bytes before, and
  // the window is asked for again from each of them in turn.
  #retryBefore(err) {
    if (this.guesses <= 0 || this.state.offset <= 0 || !(err instanceof ApiError) || err.status !== 404) return false;
    this.#change({ offset: this.state.offset - 1 }, { guesses: this.guesses - 1 });
    return true;
  }

  async load() {
    if (this.controller) this.controller.abort();
    const controller = new AbortController();
    this.controller = controller;
    this.body.setAttribute('aria-busy', 'true');
    this.element.classList.add('loading');
    const url = this.paged ? this.source.windowUrl(this.state.by, this.state) : this.source.wholeUrl;
    try {
      const data = await getWindow(url, { raw: this.paged && this.state.raw, signal: controller.signal });
      if (controller.signal.aborted) return;
      this.#show(data);
    } catch (err) {
      if (controller.signal.aborted || (err && err.name === 'AbortError')) return;
      if (this.#retryBefore(err)) return;
      this.#showError(err);
    } finally {
      if (this.controller === controller) {
        this.body.setAttribute('aria-busy', 'false');
        this.element.classList.remove('loading');
      }
    }
  }

  #show(record) {
    const { by, offset, limit, raw } = this.state;
    const content = record ? record.file_content : null;
    const count = record && typeof record.count === 'number' ? record.count : null;
    const truncated = Boolean(record && record.truncated);
    clear(this.body);
    this.nextOffset = null;
    this.lastOffset = null;

    if (content === null || content === undefined || content === '' || (Array.isArray(content) && content.length === 0)) {
      this.body.append(h('p', { class: 'log-empty' }, offset > 0 ? 'Nothing more at this position: the end has been passed.' : 'This log is empty.'));
      this.#setPosition(offset > 0 ? `Past the end (offset ${formatNumber(offset)})` : 'Empty', false);
      return;
    }

    if (Array.isArray(content)) {
      // Messages of a Robot Framework result: [time stamp, level, text].
      const shown = windowMessages(content, truncated);
      this.#renderMessages(shown.messages, offset, shown.cut);
      const end = offset + shown.messages.length;
      this.nextOffset = end;
      const more = count !== null ? end < count : truncated || content.length >= limit;
      if (truncated) this.#noteCut(shown.cut, `Message ${formatNumber(end)}`, `message ${formatNumber(end + 1)}`);
      const ofAll = count !== null ? ` of ${formatNumber(count)}` : '';
      this.#setPosition(`Messages ${formatNumber(offset + 1)}–${formatNumber(end)}${ofAll}`, more);
      return;
    }

    if (!this.paged) {
      const lines = splitLines(content);
      this.#renderLines(lines, 1, true, truncated && !content.endsWith('\n'));
      if (truncated) this.#note(`Only the first ${BOUND} of this log are shown.`);
      const plural = lines.length === 1 ? '' : 's';
      const counted = `${formatNumber(lines.length)} line${plural}`;
      this.#setPosition(truncated ? `${counted}, cut at ${BOUND}` : counted, false);
      return;
    }

    if (by === 'lines') {
      const shown = windowLines(content, truncated);
      if (raw) this.body.append(h('pre', { class: 'raw' }, shown.text));
      else this.#renderLines(shown.lines, offset + 1, true, shown.cut);
      const end = offset + shown.lines.length;
      const total = this.source.countIsLines && count !== null ? count : null;
      this.nextOffset = end;
      if (total !== null) this.lastOffset = Math.max(0, Math.floor((total - 1) / limit) * limit);
      const more = total !== null ? end < total : truncated || shown.lines.length >= limit;
      if (truncated) this.#noteCut(shown.cut, `Line ${formatNumber(end)}`, `line ${formatNumber(end + 1)}`);
      const ofAll = total !== null ? ` of ${formatNumber(total)}` : '';
      this.#setPosition(`Lines ${formatNumber(offset + 1)}–${formatNumber(end)}${ofAll}`, more);
    } else {
      // Characters: a cut window is the start of the one asked for, and the next goes on after it.
      if (raw) this.body.append(h('pre', { class: 'raw' }, content));
      else this.#renderLines(splitLines(content), null, false);
      const end = offset + utf8Length(content);
      this.nextOffset = end;
      const known = count !== null && count > 0;
      // The last window ends at the total: `limit` characters take at least as many bytes.
      if (known) this.lastOffset = Math.max(0, count - limit);
      const more = known ? end < count : truncated || charLength(content) >= limit;
      if (truncated) this.#note(`This window stops at the ${BOUND} a page holds; Next goes on from byte ${formatNumber(end)}.`, false);
      const ofAll = known ? ` of ${formatNumber(count)}` : '';
      this.#setPosition(`Bytes ${formatNumber(offset)}–${formatNumber(end)}${ofAll}`, more);
    }
  }

  // What a cut window left out: the one item shown cut (`what`), or the item the next page starts with.
  #noteCut(cut, what, next) {
    if (cut) this.#note(`${what} is longer than the ${BOUND} a page holds and is shown cut.`);
    else this.#note(`This page ends before ${next}, which did not fit in the ${BOUND} a page holds; Next starts with it.`, false);
  }

  // A word above the text, where it is seen before a long page is scrolled; `hint` adds how to
  // get the whole text.
  #note(text, hint = true) {
    const wholeHint = hint && this.source.wholeHint ? ` ${this.source.wholeHint}` : '';
    this.body.prepend(h('p', { class: 'log-note' }, text, wholeHint));
  }

  // cut: the last line is shown cut.
  #renderLines(lines, firstNumber, numbered, cut = false) {
    const numberedClass = numbered ? ' numbered' : '';
    const block = h('div', { class: `log-lines${numberedClass}` });
    const digits = String((firstNumber || 1) + lines.length).length;
    block.style.setProperty('--gutter', `${Math.max(digits, 3)}ch`);
    const fragment = document.createDocumentFragment();
    lines.forEach((line, i) => {
      const cls = lineClass(line);
      const el = document.createElement('div');
      el.className = cls ? `ln ${cls}` : 'ln';
      if (numbered) el.dataset.n = String(firstNumber + i);
      el.textContent = line;
      fragment.append(el);
    });
    if (cut) fragment.lastChild.classList.add('cut');
    block.append(fragment);
    this.body.append(block);
  }

  #renderMessages(messages, offset, cut = false) {
    const block = h('div', { class: 'log-lines numbered messages' });
    block.style.setProperty('--gutter', `${Math.max(String(offset + messages.length).length, 3)}ch`);
    messages.forEach((message, i) => {
      const [time, level, text] = Array.isArray(message) ? message : ['', '', String(message)];
      const sev = /^(FAIL|ERROR)$/i.test(level) ? ' sev-error' : /^WARN/i.test(level) ? ' sev-warning' : '';
      block.append(h('div', { class: `ln msg${sev}`, dataset: { n: String(offset + i + 1) } },
        h('span', { class: 'msg-time' }, time ?? ''), ' ', h('span', { class: 'msg-level' }, level ?? ''), ' ', text ?? ''));
    });
    if (cut) block.lastChild.classList.add('cut');
    this.body.append(block);
  }

  #setPosition(text, more) {
    this.position.textContent = text;
    if (this.paged) {
      const atStart = this.state.offset === 0;
      this.firstButton.disabled = atStart;
      this.prevButton.disabled = atStart;
      this.nextButton.disabled = !more;
      this.lastButton.hidden = this.lastOffset === null;
      this.lastButton.disabled = !more || this.lastOffset === null || this.lastOffset <= this.state.offset;
    }
    announce(`${this.source.label}: ${text}`);
  }

  #showError(err) {
    clear(this.body);
    const box = h('div', { class: 'error', role: 'alert' }, h('p', {}, describeError(err)));
    if (this.paged && this.state.offset > 0) {
      box.append(h('button', { type: 'button', onclick: () => this.#go('first') }, 'Back to the first page'));
    }
    if (err instanceof ApiError && err.status === 400 && this.paged && this.state.by === 'lines' && (this.source.modes || []).includes('chars')) {
      box.append(' ', h('button', { type: 'button', onclick: () => this.#setMode('chars') }, 'Read by characters'));
    }
    this.body.append(box);
    this.#setPosition('Not loaded', false);
    if (this.paged) this.firstButton.disabled = this.state.offset === 0;
  }
}
