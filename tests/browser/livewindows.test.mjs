// What the live page shows of texts that do not fit: a stored section log longer than one reply of
// the live channel, read a window at a time with every line once; the word on why a stored log
// comes a window at a time (a reply cut, or more lines than a window); a line longer than a window,
// shown cut with a word; the window a reader paged to, kept when the stopped follow still sends; a
// followed line that comes in pieces, joined and cut on the page; the followed file's size as each
// listing has it; the listing kept and asked for again after one failed, at most once an interval
// as sections come; a last line that has no line end yet, then its continuation; the word on the
// lines no longer shown, kept while the last line grows; and the word on the lines above a follow's
// first one (those it began after and those dropped, in one count) that says where they are. The
// run's reporter is steered from the test, which writes the run directory's files itself and has
// the viewer list them at once when it needs a listing, instead of waiting for the listing's
// interval.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { events, HANG_MS } from '../live/support.mjs';
import { artifacts, askListing, keepFilesWorker, openSteeredRun, textMatches as matches } from './support.mjs';

describe('live page windows', () => {
  let run;
  let page;

  const textMatches = (selector, pattern) => matches(page, selector, pattern);
  const lines = () => page.locator('.followpane .ln').evaluateAll((els) => els.map((el) => ({
    n: Number(el.dataset.n),
    text: el.firstChild.data,
    cut: el.querySelector('.cut-mark') ? el.querySelector('.cut-mark').textContent : null,
  })));

  before(async () => {
    run = await openSteeredRun();
    ({ page } = run);
    // The page's worker of the listings (for askListing), its socket, its handler of the
    // channel's messages, to hand it what a follow sends late, and the section logs that came
    // whole, or as running chunks.
    await page.addInitScript(keepFilesWorker);
    await page.addInitScript(() => {
      let io;
      Object.defineProperty(window, 'io', {
        configurable: true,
        get: () => io,
        set(real) {
          io = (...args) => {
            const socket = real(...args);
            window.liveSocket = socket;
            const on = socket.on.bind(socket);
            socket.on = (event, handler) => {
              if (event !== 'liveview') return on(event, handler);
              window.deliverLive = handler;
              window.wholeSectionLogs = [];
              return on(event, (message) => {
                if (message && message.cmd === 'section_log' && message.offset === undefined) window.wholeSectionLogs.push(message);
                handler(message);
              });
            };
            return socket;
          };
        },
      });
    });
    run.write('TaskLog.Task-1', 'Task-1 starting\n');
    await page.goto(`${run.base}/results`);
    await textMatches('.connection', /^Live$/);
    await run.reporter.publish(events.task(run.runDir).start);
  });

  after(async () => {
    if (run) await run.close();
  });

  it('reads a stored log longer than one reply a window at a time, every line once', async () => {
    // 60 lines of 100 KB, but the 46th is 5 MiB, longer than a window holds.
    const wide = (n) => `wide ${n} ${'x'.repeat(100000)}`;
    let log = '';
    for (let n = 1; n <= 60; n += 1) log += `${n === 46 ? `huge 46 ${'y'.repeat(5 * 1024 * 1024)}` : wide(n)}\n`;
    run.write('wide.log', log);
    const section = events.section({ seq: 2, name: 'wide_output', file: 'wide.log', begin: 0, size: Buffer.byteLength(log) });
    await run.reporter.publish(section.start);
    await run.reporter.publish(section.stop);
    await page.locator('.live-sections .tree-link', { hasText: 'wide_output' }).click();
    await textMatches('.followpane .follow-status', /^The section's log · passed · lines 1–\d+$/);
    await textMatches('.followpane .log-empty', /^This log is read a window at a time: a window holds at most 4 MiB of text/);
    await page.screenshot({ path: path.join(artifacts, 'live-wide-log.png') });

    const seen = new Map();
    for (let windows = 1; ; windows += 1) {
      assert.ok(windows < 20, 'the windows come to an end');
      for (const line of await lines()) {
        assert.ok(!seen.has(line.n), `line ${line.n} is shown once`);
        seen.set(line.n, line);
      }
      const next = page.locator('.followpane .pager button', { hasText: 'Next' });
      if (await next.isDisabled()) break;
      const status = await page.locator('.followpane .follow-status').textContent();
      await next.click();
      await page.waitForFunction((before) => {
        const now = document.querySelector('.followpane .follow-status').textContent;
        return now !== before && /^The section's log · passed · /.test(now);
      }, status);
    }
    assert.deepEqual([...seen.keys()].sort((a, b) => a - b), Array.from({ length: 60 }, (_, i) => i + 1));
    for (const [n, line] of seen) {
      if (n === 46) continue;
      assert.equal(line.text, wide(n), `line ${n} is whole`);
      assert.equal(line.cut, null);
    }
    assert.match(seen.get(46).text, /^huge 46 y+$/);
    assert.match(seen.get(46).cut, /cut: the rest of this line is not shown .*Save log on the run's result has it whole/);
    // Back to the start, a window at a time.
    for (let previous = page.locator('.followpane .pager button', { hasText: 'Previous' }); !(await previous.isDisabled());) {
      const status = await page.locator('.followpane .follow-status').textContent();
      await previous.click();
      await page.waitForFunction((before) => document.querySelector('.followpane .follow-status').textContent !== before
        && !/Reading/.test(document.querySelector('.followpane .follow-status').textContent), status);
    }
    assert.equal((await lines())[0].n, 1);
  });

  it('says why a stored log comes a window at a time: a reply cut at the bound, or more lines than a window', async () => {
    const short = (n) => `step ${n}\n`;
    const steps = (from, count) => Array.from({ length: count }, (_, i) => short(from + i)).join('');
    const cutWord = (where) => 'This log is read a window at a time: a window holds at most 4 MiB of text, and a longer line is cut there. '
      + `It is whole in the file ${where}, and in Save log on the run's result once the run has ended.`;
    const longWord = 'This log is long: it is shown 2,000 lines at a time.';
    const cases = [
      // 78 short lines after a line longer than a window: the log is not long, a reply was cut.
      {
        name: 'cut_log', head: 'before the section\n', log: `${steps(1, 10)}huge ${'h'.repeat(5 * 1024 * 1024)}\n${steps(12, 78)}`,
        windows: [['lines 1–10', 'cut'], ['line 11, cut', 'cut'], ['lines 12–89', 'cut']],
      },
      { name: 'long_log', head: '', log: steps(1, 2001), windows: [['lines 1–2,000', 'long'], ['lines 2,001–2,001', 'long']] },
      { name: 'page_log', head: '', log: steps(1, 2000), windows: [[null, null]] },
    ];
    for (const [i, { name, head, log, windows }] of cases.entries()) {
      run.write(`${name}.log`, head + log);
      const begin = Buffer.byteLength(head);
      const section = events.section({ seq: 20 + i, name, file: `${name}.log`, begin, size: Buffer.byteLength(log) });
      await run.reporter.publish(section.start);
      await run.reporter.publish(section.stop);
      await page.locator('.live-sections .tree-link', { hasText: name }).locator('.node-result', { hasText: 'passed' }).waitFor();
      await page.locator('.live-sections .tree-link', { hasText: name }).click();
      await textMatches('.section-view h2', new RegExp(`^${name}`));
      const where = begin ? `${name}.log in the run directory (the section's log begins at byte ${begin})` : `${name}.log in the run directory`;
      const words = { cut: cutWord(where), long: longWord, null: null };
      const seen = [];
      for (let at = 0; ; at += 1) {
        const status = await page.waitForFunction(() => {
          const now = document.querySelector('.followpane .follow-status').textContent;
          return /^The section's log · passed/.test(now) && now;
        }).then((handle) => handle.jsonValue());
        const note = page.locator('.followpane .log-empty');
        seen.push([status, (await note.isVisible()) ? await note.textContent() : null]);
        const next = page.locator('.followpane .pager button', { hasText: 'Next' });
        if (at + 1 >= windows.length || !(await next.isVisible()) || (await next.isDisabled())) break;
        await next.click();
        await page.waitForFunction((before) => document.querySelector('.followpane .follow-status').textContent !== before, status);
      }
      const expected = windows.map(([where, word]) => [`The section's log · passed${where ? ` · ${where}` : ''}`, words[word]]);
      assert.deepEqual(seen, expected, name);
    }
    assert.deepEqual(run.pageErrors, []);
  });

  it('keeps the window the reader paged to when the stopped follow still sends the whole log or a chunk', async () => {
    const log = Array.from({ length: 2500 }, (_, i) => `step ${i + 1}\n`).join('');
    run.write('long.log', log);
    const section = events.section({ seq: 3, name: 'long_output', file: 'long.log', begin: 0, size: Buffer.byteLength(log) });
    await run.reporter.publish(section.start);
    await run.reporter.publish(section.stop);
    await page.locator('.live-sections .tree-link', { hasText: 'long_output' }).locator('.node-result', { hasText: 'passed' }).waitFor();
    // A chunk of the stopped follow before the stored log has come is not taken for it.
    const chunk = { cmd: 'section_log', section_id: '3', status: 'running', data: 'late chunk\n' };
    const asking = await page.evaluate((message) => {
      [...document.querySelectorAll('.live-sections .tree-link')].find((a) => a.textContent.includes('long_output')).click();
      window.deliverLive(message);
      return document.querySelector('.followpane .follow-status').textContent;
    }, chunk);
    assert.equal(asking, 'Reading the log…');
    const status = page.locator('.followpane .follow-status');
    await textMatches('.followpane .follow-status', /^The section's log · passed · lines 1–2,000$/);
    await page.locator('.followpane .pager button', { hasText: 'Next' }).click();
    await textMatches('.followpane .follow-status', /^The section's log · passed · lines 2,001–2,500$/);
    const whole = await page.evaluate(() => window.wholeSectionLogs.findLast((message) => message.status === 'passed'));
    assert.equal(whole.data, log);
    for (const late of [whole, chunk]) {
      await page.evaluate((message) => window.deliverLive(message), late);
      assert.equal(await status.textContent(), 'The section\'s log · passed · lines 2,001–2,500');
      const shown = await lines();
      assert.deepEqual([shown.length, shown[0].n, shown[0].text], [500, 2001, 'step 2001']);
    }
    await page.locator('.followpane .pager button', { hasText: 'Previous' }).click();
    await textMatches('.followpane .follow-status', /^The section's log · passed · lines 1–2,000$/);
    assert.ok(await page.locator('.followpane .pager button', { hasText: 'Previous' }).isDisabled());
    assert.deepEqual(run.pageErrors, []);
  });

  it('joins a followed line that comes in pieces, and cuts what it shows of a huge one', async () => {
    // The follower hands over a line without its end in pieces once it grows long.
    run.write('endless.log', `head\n${'z'.repeat(3000000)}\ntail\n`);
    await askListing(page);
    await page.getByRole('button', { name: 'Files' }).click();
    await page.locator('.live-files .tree-link', { hasText: 'endless.log' }).click();
    await textMatches('.followpane .log-lines', /tail/);
    const shown = await lines();
    assert.deepEqual(shown.map((line) => line.n), [1, 2, 3]);
    assert.equal(shown[0].text, 'head');
    assert.equal(shown[1].text, 'z'.repeat(256 * 1024));
    assert.match(shown[1].cut, /cut: 2,737,856 more characters of this line are not shown/);
    assert.equal(shown[2].text, 'tail');
    await page.getByRole('button', { name: 'Sections' }).click();
  });

  it('shows the followed file\'s size as each listing has it', async () => {
    run.write('notes.txt', 'ten bytes\n');
    await askListing(page);
    await page.getByRole('button', { name: 'Files' }).click();
    await page.locator('.live-files .tree-link', { hasText: 'notes.txt' }).click();
    await textMatches('.file-view .file-size', /^10 B$/);
    run.append('notes.txt', 'x'.repeat(2038) + '\n');
    await textMatches('.followpane .log-lines', /xxxx/);
    await askListing(page);
    await page.waitForFunction(() => document.querySelector('.file-view .file-size').textContent === '2.0 KiB', null, { timeout: HANG_MS });
    assert.deepEqual(run.pageErrors, []);
  });

  it('keeps the last listing when one fails, and lists again when the reader opens the files or asks', async () => {
    await page.getByRole('button', { name: 'Files' }).click();
    await page.locator('.live-files .tree-link', { hasText: 'TaskLog.Task-1' }).waitFor();
    // A run directory that cannot be read (moved away for a moment) fails the listing, which
    // ends the channel's listings.
    const away = `${run.runDir}.away`;
    for (const reopen of [true, false]) {
      fs.renameSync(run.runDir, away);
      await askListing(page);
      await textMatches('.live-files .error', /^The files could not be listed\. /);
      assert.ok(await page.locator('.live-files .tree-link', { hasText: 'TaskLog.Task-1' }).isVisible());
      fs.renameSync(away, run.runDir);
      const name = reopen ? 'reopened.txt' : 'asked.txt';
      run.write(name, 'listed again\n');
      if (reopen) {
        await page.getByRole('button', { name: 'Sections' }).click();
        await page.getByRole('button', { name: 'Files' }).click();
      } else {
        await page.getByRole('button', { name: 'List again' }).click();
      }
      await page.locator('.live-files .tree-link', { hasText: name }).waitFor();
      assert.equal(await page.locator('.live-files .error').count(), 0);
    }
    await page.getByRole('button', { name: 'Sections' }).click();
    assert.deepEqual(run.pageErrors, []);
  });

  it('after a failed listing, lists again at most once an interval as sections come, and at once when the reader asks', async () => {
    await page.getByRole('button', { name: 'Sections' }).click();
    // The "files" commands the page has its worker of the listings send from now on.
    await page.evaluate(() => {
      const worker = window.filesWorker;
      const post = worker.postMessage.bind(worker);
      window.filesAsked = 0;
      worker.postMessage = (message, ...rest) => {
        if (message && message.cmd === 'files') window.filesAsked += 1;
        return post(message, ...rest);
      };
    });
    const asked = () => page.evaluate(() => window.filesAsked);
    const failure = page.locator('.live-files .error', { hasText: /^The files could not be listed\. / });
    const away = `${run.runDir}.away`;
    fs.renameSync(run.runDir, away);
    await askListing(page);
    await failure.waitFor({ state: 'attached' });
    await page.evaluate(() => { window.filesAsked = 0; });
    // Each section that comes once the listing asked for before has failed again: each one
    // asked at once, a listing that kept failing was asked for as often as sections came.
    const started = Date.now();
    for (let i = 0; i < 8; i += 1) {
      const name = `moving_on_${i}`;
      const section = events.section({ seq: 100 + i, name, begin: 0, size: 0 });
      await run.reporter.publish(section.start);
      await run.reporter.publish(section.stop);
      await page.locator('.live-sections .tree-link', { hasText: name }).filter({ has: page.locator('.node-result') }).waitFor();
      await failure.waitFor({ state: 'attached' });
    }
    const intervals = 1 + Math.floor((Date.now() - started) / 10000);
    const bySections = await asked();
    assert.ok(bySections <= intervals, `${bySections} listings asked for in ${intervals} listing intervals`);
    // The reader opening the files, and the reader's button, ask at once.
    await page.getByRole('button', { name: 'Files' }).click();
    await failure.waitFor();
    assert.equal(await asked(), bySections + 1);
    await page.getByRole('button', { name: 'List again' }).click();
    await failure.waitFor();
    assert.equal(await asked(), bySections + 2);
    fs.renameSync(away, run.runDir);
    await page.getByRole('button', { name: 'List again' }).click();
    await page.locator('.live-files .tree-link', { hasText: 'TaskLog.Task-1' }).waitFor();
    assert.equal(await page.locator('.live-files .error').count(), 0);
    await page.getByRole('button', { name: 'Sections' }).click();
    assert.deepEqual(run.pageErrors, []);
  });

  it('shows a last line that has no line end yet, then its continuation on the same line', async () => {
    run.write('last.log', 'first\nsecond\nLAST');
    await askListing(page);
    await page.getByRole('button', { name: 'Files' }).click();
    await page.locator('.live-files .tree-link', { hasText: 'last.log' }).click();
    await textMatches('.file-view h2', /^last\.log$/);
    await textMatches('.followpane .log-lines', /LAST/);
    assert.deepEqual((await lines()).map(({ n, text }) => [n, text]), [[1, 'first'], [2, 'second'], [3, 'LAST']]);
    run.append('last.log', 'ING goes on\nnext\n');
    await textMatches('.followpane .log-lines', /next/);
    assert.deepEqual((await lines()).map(({ n, text }) => [n, text]),
      [[1, 'first'], [2, 'second'], [3, 'LASTING goes on'], [4, 'next']]);
    assert.deepEqual(run.pageErrors, []);
  });

  it('keeps the word on the lines no longer shown when a chunk only continues the last line', async () => {
    const lastLine = (data) => page.waitForFunction((want) => {
      const all = document.querySelectorAll('.followpane .ln');
      const last = all[all.length - 1];
      return Boolean(last) && last.firstChild.data === want;
    }, data);
    run.write('many.log', 'line 0\n');
    await askListing(page);
    await page.getByRole('button', { name: 'Files' }).click();
    await page.locator('.live-files .tree-link', { hasText: 'many.log' }).click();
    await lastLine('line 0');
    // 20,012 lines, the last without its line end: the page keeps 20,000 of them. The others
    // are empty, so that a few texts of the follower bring them.
    run.append('many.log', `${'\n'.repeat(20010)}OPEN`);
    await lastLine('OPEN');
    const note = page.locator('.followpane .log-empty');
    assert.match(await note.textContent(), /^The first 12 lines are not shown here\. /);
    run.append('many.log', 'ING');
    await lastLine('OPENING');
    assert.ok(await note.isVisible());
    assert.match(await note.textContent(), /^The first 12 lines are not shown here\. /);
    assert.deepEqual(run.pageErrors, []);
  });

  it('says how many lines above a follow\'s first one are not shown, and where they are', async () => {
    const numberedLines = (from, count) => Array.from({ length: count }, (_, i) => `line ${from + i}\n`).join('');
    const shown = () => page.locator('.followpane .ln').evaluateAll((els) => els.map((el) => [Number(el.dataset.n), el.firstChild.data]));
    const note = page.locator('.followpane .log-empty');
    // What the pane shows once `last` is its last line: the first line's number and text,
    // and the word above them (null: none shown).
    const followed = async (last) => {
      await page.waitForFunction((want) => {
        const all = document.querySelectorAll('.followpane .ln');
        const el = all[all.length - 1];
        return Boolean(el) && el.firstChild.data === want;
      }, last);
      const [first] = await shown();
      return { first, word: (await note.isVisible()) ? await note.textContent() : null };
    };
    const inFile = (name) => `They are in the file ${name} in the run directory, and in the run's archive once the run has ended.`;
    // A follow shows the file's last 21 lines; the page keeps at most 20,000. Lines added
    // meanwhile (`more`) are empty but the last, so that a few texts of the follower bring them.
    const files = [
      { name: 'begun-late.log', lines: 300, more: 0, first: 280, word: `The first 279 lines are not shown here. ${inFile('begun-late.log')}` },
      { name: 'begun-at-top.log', lines: 21, more: 0, first: 1, word: null },
      { name: 'begun-late-then-dropped.log', lines: 30, more: 20000, first: 31, word: `The first 30 lines are not shown here. ${inFile('begun-late-then-dropped.log')}` },
    ];
    for (const { name, lines: count, more, first, word } of files) {
      run.write(name, numberedLines(1, count));
      await askListing(page);
      await page.getByRole('button', { name: 'Files' }).click();
      await page.locator('.live-files .tree-link', { hasText: name }).click();
      await textMatches('.file-view h2', new RegExp(`^${name.replace(/\./g, '\\.')}$`));
      if (more) {
        await followed(`line ${count}`);
        run.append(name, `${'\n'.repeat(more - 1)}line ${count + more}\n`);
      }
      const firstText = first <= count ? `line ${first}` : '';
      assert.deepEqual(await followed(`line ${count + more}`), { first: [first, firstText], word }, name);
    }
    await page.getByRole('button', { name: 'Sections' }).click();

    // A running section's log counts its own lines, which lie in the task log from its start;
    // the task log, which the reporter names by its absolute path, counts the file's.
    const taskLog = path.join(run.runDir, 'TaskLog.Task-1');
    const begin = fs.statSync(taskLog).size;
    const before = fs.readFileSync(taskLog, 'utf8').split('\n').length - 1;
    run.append('TaskLog.Task-1', numberedLines(1, 300));
    const section = events.section({ seq: 9, name: 'busy_section', begin });
    await run.reporter.publish(section.start);
    await page.locator('.live-sections .tree-link', { hasText: 'busy_section' }).click();
    await textMatches('.followpane .follow-status', /^Following$/);
    const byte = begin.toLocaleString('en-US');
    assert.deepEqual(await followed('line 300'), {
      first: [280, 'line 280'],
      word: `The first 279 lines are not shown here. They are in the file TaskLog.Task-1 in the run directory (the section's log begins at byte ${byte}), and in Save log on the run's result once the run has ended.`,
    });
    await page.getByRole('button', { name: '← Task log' }).click();
    await textMatches('.live-detail h2', /^Task log/);
    const hidden = before + 300 - 21;
    assert.deepEqual(await followed('line 300'), {
      first: [hidden + 1, 'line 280'],
      word: `The first ${hidden} lines are not shown here. They are in the file ${taskLog}, and in the run's archive once the run has ended.`,
    });
    await run.reporter.publish(section.stop);
    assert.deepEqual(run.pageErrors, []);
  });
});
