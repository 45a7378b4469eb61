// A followed file of the run directory written fast: a burst of many lines reaches the pane
// whole, numbered and in order, with the pane at its end; a hidden page, which gets no frames,
// adds what comes at once within the pane's bounds and goes to the end once seen; only the
// reader's own scrolling pauses the follow, which otherwise keeps to its end wherever the
// layout moves it (also on a page that Chromium hides and shows again); the file's size in
// its header grows with what the follow brings; and the word on a cut line, of a follow or of
// a window, lies where the reader sees it. The run's reporter is steered from the test, which
// writes the run directory's files itself.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { HANG_MS, events } from '../live/support.mjs';
import { artifacts, askListing, keepLiveSocket, launchHeadedBrowser, openSteeredRun, textMatches as matches } from './support.mjs';

// Line `n` of a written file: its number, then filler, 80 B with its line end.
const line = (n) => `line ${n} `.padEnd(79, 'x');
const lines = (from, count) => Array.from({ length: count }, (_, i) => `${line(from + i)}\n`).join('');
// The pane keeps this many lines.
const MAX_LINES = 20000;

describe('live page follows', () => {
  let run;
  let page;

  const textMatches = (selector, pattern) => matches(page, selector, pattern);
  // Resolves once the pane's last line is `text` (on `tab`, by default the suite's page). It
  // looks on a timer, not at frames: a hidden page has none.
  const lastLineIs = (text, tab = page) => tab.waitForFunction((want) => {
    const all = document.querySelectorAll('.followpane .ln');
    const last = all[all.length - 1];
    return Boolean(last) && last.firstChild.data === want;
  }, text, { timeout: HANG_MS, polling: 50 });
  // Whether the follow is paused, and whether the reader is at the pane's end.
  const place = (tab = page) => tab.evaluate(() => {
    const body = document.querySelector('.followpane .log-body');
    return {
      paused: !document.querySelector('.followpane .to-end').hidden,
      atEnd: body.scrollHeight - body.scrollTop - body.clientHeight <= 24,
    };
  });
  // Resolves once the follow is not paused and the reader is at the pane's end.
  const followingAtEnd = (tab = page) => tab.waitForFunction(() => {
    const body = document.querySelector('.followpane .log-body');
    return document.querySelector('.followpane .to-end').hidden && body.scrollHeight - body.scrollTop - body.clientHeight <= 24;
  }, null, { timeout: HANG_MS });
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
  const openFile = async (name, tab = page) => {
    await tab.getByRole('button', { name: 'Files' }).click();
    await tab.locator('.live-files .tree-link', { hasText: name }).click();
    await matches(tab, '.file-view h2', new RegExp(`^${name.replace(/\./g, '\\.')}$`));
    await matches(tab, '.followpane .follow-status', /^Following$/);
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
    for (const name of ['burst.log', 'hidden.log', 'jump.log', 'smaller.log', 'shown-again.log', 'paused.log', 'sized.log', 'rotated.log']) {
      run.write(name, `${line(1)}\n`);
    }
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

  it('keeps to the end of a pane made smaller', async () => {
    await openFile('smaller.log');
    run.append('smaller.log', lines(2, 199));
    await lastLineIs(line(200));
    // A smaller window makes a smaller pane, whose end then lies below the lines in view, and
    // no scroll event says so.
    const viewport = page.viewportSize();
    await page.setViewportSize({ width: viewport.width, height: viewport.height - 300 });
    try {
      run.append('smaller.log', lines(201, 50));
      await lastLineIs(line(250));
      assert.deepEqual(await place(), { paused: false, atEnd: true });
    } finally {
      await page.setViewportSize(viewport);
    }
  });

  // A headed chromium under Xvfb, for what a headless one never does: it hides a page that
  // another tab is brought in front of, shows scroll bars, and lays out a block of lines off
  // screen only once it comes into view.
  describe('in a headed chromium', () => {
    let headed;
    let tab;

    before(async () => {
      headed = await launchHeadedBrowser(run.scratch);
      tab = headed.page;
      await tab.goto(`${run.base}/results`);
      await matches(tab, '.connection', /^Live$/);
    });

    after(async () => {
      if (headed) await headed.close();
    });

    it('keeps to the end of a full pane while the page is hidden, and shows the end once it is shown', async () => {
      // Lines that come while the page is hidden drop as many from the top of a full pane;
      // once the page is shown, the layout that keeps the lines in view moves the pane's
      // scroll, and that scroll event comes before the frame that goes to the end, far above
      // it. (A scroll to the end made in the frame before the page is hidden, whose event
      // comes once it is shown, does the same, but only when the page is hidden just then.)
      await openFile('shown-again.log', tab);
      run.append('shown-again.log', lines(2, MAX_LINES));
      await lastLineIs(line(MAX_LINES + 1), tab);
      // The reader has scrolled the pane before, down at its end.
      await tab.locator('.followpane .log-body').hover();
      await tab.mouse.wheel(0, 200);
      await headed.hide();
      const count = MAX_LINES + 1 + 5000;
      run.append('shown-again.log', lines(MAX_LINES + 2, 5000));
      await lastLineIs(line(count), tab);
      await headed.show();
      // Two frames: the first goes to the end, the second brings its scroll event.
      await tab.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      assert.deepEqual(await place(tab), { paused: false, atEnd: true });
      assert.deepEqual(headed.pageErrors, []);
    });

    it('jumps to the end of lines that came far below the reader', async () => {
      await openFile('jump.log', tab);
      run.append('jump.log', lines(2, 299));
      await lastLineIs(line(300), tab);
      await tab.locator('.followpane .log-body').focus();
      await tab.keyboard.press('Home');
      // At the top, where the key's scroll ends.
      await tab.waitForFunction(() => document.querySelector('.followpane .log-body').scrollTop === 0);
      await tab.locator('.followpane .to-end').waitFor();
      // The last block of lines grows while off screen, where the page learns its new size
      // only once the jump brings it into view.
      run.append('jump.log', lines(301, 100));
      await lastLineIs(line(400), tab);
      await tab.locator('.followpane .to-end').click();
      await followingAtEnd(tab);
    });

    it('pauses when the reader scrolls up, by the wheel, the keys or a drag of the bar, and keeps their place', async () => {
      await openFile('paused.log', tab);
      run.append('paused.log', lines(2, 199));
      await lastLineIs(line(200), tab);
      const body = tab.locator('.followpane .log-body');
      const gestures = [
        ['the wheel', async () => {
          await body.hover();
          await tab.mouse.wheel(0, -1000);
        }],
        ['the keys', async () => {
          await body.focus();
          await tab.keyboard.press('PageUp');
        }],
        ['a drag of the bar', async () => {
          // The bar's thumb, at its bottom above the arrow there.
          const box = await body.boundingBox();
          const x = box.x + box.width - 5;
          await tab.mouse.move(x, box.y + box.height - 20);
          await tab.mouse.down();
          await tab.mouse.move(x, box.y + box.height / 2, { steps: 4 });
          await tab.mouse.up();
        }],
      ];
      let last = 200;
      for (const [how, gesture] of gestures) {
        // The gesture's scroll, which may take a few frames, has ended before the reader goes on.
        const scrolled = body.evaluate((el, ms) => new Promise((resolve, reject) => {
          el.addEventListener('scrollend', resolve, { once: true });
          setTimeout(() => reject(new Error('the scroll never ended')), ms); // a stuck test only
        }), HANG_MS);
        await gesture();
        await scrolled;
        await tab.locator('.followpane .to-end').waitFor();
        run.append('paused.log', lines(last + 1, 50));
        last += 50;
        await lastLineIs(line(last), tab);
        assert.deepEqual(await place(tab), { paused: true, atEnd: false }, how);
        await tab.locator('.followpane .to-end').click();
        await followingAtEnd(tab);
      }
      assert.deepEqual(headed.pageErrors, []);
    });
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
