// A followed file of the run directory written fast: a burst of many lines reaches the pane
// whole, numbered and in order, with the pane at its end; a hidden page, which gets no frames,
// adds what comes at once within the pane's bounds and goes to the end once seen; the file's
// size in its header grows with what the follow brings; and the word on a cut line, of a
// follow or of a window, lies where the reader sees it. The run's reporter is steered from
// the test, which writes the run directory's files itself.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { HANG_MS, events } from '../live/support.mjs';
import { artifacts, askListing, keepLiveSocket, openSteeredRun, textMatches as matches } from './support.mjs';

// Line `n` of a written file: its number, then filler, 80 B with its line end.
const line = (n) => `line ${n} `.padEnd(79, 'x');
const lines = (from, count) => Array.from({ length: count }, (_, i) => `${line(from + i)}\n`).join('');
// The pane keeps this many lines.
const MAX_LINES = 20000;

describe('live page follows', () => {
  let run;
  let page;

  const textMatches = (selector, pattern) => matches(page, selector, pattern);
  // Resolves once the pane's last line is `text`.
  const lastLineIs = (text) => page.waitForFunction((want) => {
    const all = document.querySelectorAll('.followpane .ln');
    const last = all[all.length - 1];
    return Boolean(last) && last.firstChild.data === want;
  }, text, { timeout: HANG_MS });
  // What the pane shows: each line's number and text, the word above them, and whether the
  // reader is at its end.
  const shown = () => page.evaluate(() => {
    const body = document.querySelector('.followpane .log-body');
    const note = document.querySelector('.followpane .log-empty');
    return {
      lines: [...document.querySelectorAll('.followpane .ln')].map((el) => [Number(el.dataset.n), el.firstChild.data]),
      note: note.hidden ? null : note.textContent,
      atEnd: body.scrollHeight - body.scrollTop - body.clientHeight <= 24,
    };
  });
  const openFile = async (name) => {
    await page.getByRole('button', { name: 'Files' }).click();
    await page.locator('.live-files .tree-link', { hasText: name }).click();
    await textMatches('.file-view h2', new RegExp(`^${name.replace(/\./g, '\\.')}$`));
    await textMatches('.followpane .follow-status', /^Following$/);
  };
  // Every line numbered from `first` on, each with the text of its number.
  const expectNumbered = (got, first, count) => {
    assert.equal(got.length, count);
    const wrong = got.filter(([n, text], i) => n !== first + i || text !== line(n));
    assert.deepEqual(wrong.slice(0, 3), [], 'lines numbered and in order');
  };

  before(async () => {
    // The files are listed once, when the page connects: the size in a file's header can then
    // come from its follow alone.
    run = await openSteeredRun({ env: { TEVIK_LIVE_FILES_MS: String(3600 * 1000) } });
    ({ page } = run);
    await keepLiveSocket(page);
    run.write('TaskLog.Task-1', 'Task-1 starting\n');
    for (const name of ['burst.log', 'hidden.log', 'sized.log', 'rotated.log']) run.write(name, `${line(1)}\n`);
    run.write('wide-line.log', `head\n${'z'.repeat(300000)}\ntail\n`);
    await page.goto(`${run.base}/results`);
    await textMatches('.connection', /^Live$/);
  });

  after(async () => {
    if (run) await run.close();
  });

  it('shows a burst of many lines whole, numbered and in order, at the pane\'s end', async () => {
    await openFile('burst.log');
    await lastLineIs(line(1));
    const count = 100000;
    run.append('burst.log', lines(2, count - 1));
    await lastLineIs(line(count));
    const got = await shown();
    expectNumbered(got.lines, count - MAX_LINES + 1, MAX_LINES);
    assert.match(got.note, /^The first 80,000 lines are not shown here\. /);
    assert.ok(got.atEnd, 'the pane keeps to its end');
    assert.equal(await page.locator('.connection').textContent(), 'Live');
    assert.deepEqual(run.pageErrors, []);
  });

  it('adds what comes at once while the page is hidden, keeping to its bounds, and goes to the end once seen', async () => {
    await openFile('hidden.log');
    await lastLineIs(line(1));
    // A hidden page gets no animation frames: they are held until it is shown again.
    await page.evaluate(() => {
      const frame = window.requestAnimationFrame.bind(window);
      const held = [];
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
      window.requestAnimationFrame = (callback) => held.push(callback);
      window.showPage = () => {
        delete document.hidden;
        window.requestAnimationFrame = frame;
        for (const callback of held.splice(0)) frame(callback);
      };
    });
    const count = MAX_LINES + 5000;
    run.append('hidden.log', lines(2, count - 1));
    await lastLineIs(line(count));
    const hidden = await shown();
    expectNumbered(hidden.lines, count - MAX_LINES + 1, MAX_LINES);
    assert.match(hidden.note, /^The first 5,000 lines are not shown here\. /);
    await page.evaluate(() => window.showPage());
    await page.waitForFunction(() => {
      const body = document.querySelector('.followpane .log-body');
      return body.scrollHeight - body.scrollTop - body.clientHeight <= 24 && body.scrollTop > 0;
    });
    assert.deepEqual(run.pageErrors, []);
  });

  it('follows a file cut back and written again from its start, and says so, with the size it has then', async () => {
    await openFile('rotated.log');
    run.append('rotated.log', lines(2, 49));
    await lastLineIs(line(50));
    // A listing gives the file's size before the cut.
    await askListing(page);
    await textMatches('.live-files li[aria-selected="true"] .node-time', /^3\.9 KiB$/);
    // As a log rotated by copy and truncation: its new text is shorter than the old.
    const fresh = (n) => `fresh ${n}`;
    const text = Array.from({ length: 10 }, (_, i) => `${fresh(i + 1)}\n`).join('');
    run.write('rotated.log', text);
    await lastLineIs(fresh(10));
    const got = await shown();
    assert.deepEqual(got.lines, Array.from({ length: 10 }, (_, i) => [i + 1, fresh(i + 1)]));
    assert.equal(got.note, 'The file was cut back: it is followed again from its start.');
    assert.equal(await page.locator('.file-view .file-size').getAttribute('title'), `${text.length} bytes`);
  });

  it('shows the followed file\'s size as its follow brings more, between listings', async () => {
    await openFile('sized.log');
    await lastLineIs(line(1));
    const size = page.locator('.file-view .file-size');
    assert.equal(await size.getAttribute('title'), '80 bytes');
    run.append('sized.log', lines(2, 99));
    await lastLineIs(line(100));
    assert.deepEqual([await size.getAttribute('title'), await size.textContent()], ['8000 bytes', '7.8 KiB']);
    // Characters of more than one byte count as their bytes.
    run.append('sized.log', 'é€\n');
    await lastLineIs('é€');
    assert.equal(await size.getAttribute('title'), '8006 bytes');
  });

  it('shows the word on a cut line where the reader sees it, for a followed line and a window\'s', async () => {
    const huge = `huge ${'h'.repeat(5 * 1024 * 1024)}\n`;
    run.write('huge.log', huge);
    const section = events.section({ seq: 2, name: 'huge_output', file: 'huge.log', begin: 0, size: Buffer.byteLength(huge) });
    await run.reporter.publish(events.task(run.runDir).start);
    await run.reporter.publish(section.start);
    await run.reporter.publish(section.stop);
    const cases = [
      {
        what: 'a followed line longer than the page shows',
        open: async () => {
          await openFile('wide-line.log');
          await lastLineIs('tail');
        },
        word: /^ ⋯ cut: 37,856 more characters of this line are not shown/,
      },
      {
        what: 'a stored log\'s line longer than a window',
        open: async () => {
          await page.getByRole('button', { name: 'Sections' }).click();
          await page.locator('.live-sections .tree-link', { hasText: 'huge_output' }).locator('.node-result', { hasText: 'passed' }).waitFor();
          await page.locator('.live-sections .tree-link', { hasText: 'huge_output' }).click();
          await textMatches('.followpane .follow-status', /^The section's log · passed · line 1, cut$/);
        },
        word: /^ ⋯ cut: the rest of this line is not shown/,
      },
    ];
    for (const [i, { what, open, word }] of cases.entries()) {
      await open();
      const mark = page.locator('.followpane .cut-mark');
      assert.match(await mark.textContent(), word, what);
      // The reader at the pane's end, at its left edge, as after reading the line down.
      const seen = await page.evaluate(() => {
        const body = document.querySelector('.followpane .log-body');
        body.scrollLeft = 0;
        body.scrollTop = body.scrollHeight;
        const pane = body.getBoundingClientRect();
        const start = document.querySelector('.followpane .cut-mark').getClientRects()[0];
        return start.left >= pane.left && start.right <= pane.right && start.top >= pane.top && start.bottom <= pane.bottom;
      });
      await page.screenshot({ path: path.join(artifacts, `live-cut-word-${i + 1}.png`) });
      assert.ok(seen, `the word on ${what} is in the pane's view`);
    }
    assert.deepEqual(run.pageErrors, []);
  });
});
