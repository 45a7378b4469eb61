// The Files tree of an archive and of a running job's run directory, whose folders hold
// entries of the same depth and place: the listing's ids ("depth-index") repeat from one
// folder to the next, so the tree is built from the entries' paths. In live mode the tree
// follows each listing and keeps the folders the reader opened or closed and the file shown;
// a listing that adds a few entries to a large one keeps the page's thread as good as free.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { events } from '../live/support.mjs';
import { askListing, keepLiveSocket, openSteeredRun, openViewer, textMatches } from './support.mjs';

const API = '/private/v1/standalone/results';

// The tree's rows in view order: level, name as shown, and whether it is an open or closed
// folder (null: no children), selected or not.
const rows = (page, label) => page.locator(`[role="tree"][aria-label="${label}"] li[role="treeitem"]`).evaluateAll((items) =>
  items.map((li) => [Number(li.getAttribute('aria-level')), li.querySelector('.node-name').textContent,
    li.getAttribute('aria-expanded'), li.getAttribute('aria-selected') === 'true']));

describe('archive Files tree with folders alike', () => {
  const FILES = {
    'TaskLog.Task-1': 'task log\n',
    'a/x.txt': 'in a\n',
    'a/c/z.txt': 'in a/c\n',
    'b/y.txt': 'in b\n',
    'b/d/w.txt': 'in b/d\n',
  };
  let folder;
  let opened;
  let page;
  let base;
  let rid;

  before(async () => {
    folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tevik-filetree-'));
    for (const [name, text] of Object.entries(FILES)) {
      fs.mkdirSync(path.dirname(path.join(folder, 'files', name)), { recursive: true });
      fs.writeFileSync(path.join(folder, 'files', name), text);
    }
    const archive = path.join(folder, 'alike.zip');
    execFileSync('zip', ['-q', '-r', archive, '.'], { cwd: path.join(folder, 'files') });
    opened = await openViewer(archive);
    ({ page, base } = opened);
    rid = (await (await page.request.get(`${base}${API}`)).json()).results[0].result_id;
  });

  after(async () => {
    if (opened) await opened.close();
    if (folder) fs.rmSync(folder, { recursive: true, force: true });
  });

  it('shows every file under its own folder, and a folder lists only its own entries', async () => {
    await page.goto(`${base}/results/${rid}/files`);
    await textMatches(page, 'table.files', /TaskLog\.Task-1/);
    assert.deepEqual(await rows(page, 'Archive files'), [
      [1, 'a/', 'true', false],
      [2, 'c/', 'true', false],
      [3, 'z.txt', null, false],
      [2, 'x.txt', null, false],
      [1, 'b/', 'true', false],
      [2, 'd/', 'true', false],
      [3, 'w.txt', null, false],
      [2, 'y.txt', null, false],
      [1, 'TaskLog.Task-1', null, false],
    ]);
    await page.locator('[role="tree"] .tree-link', { hasText: 'w.txt' }).click();
    await textMatches(page, '.file-view h2', /^b\/d\/w\.txt$/);
    await textMatches(page, '.log-lines', /^in b\/d$/);
    assert.deepEqual((await rows(page, 'Archive files')).filter((row) => row[3]), [[3, 'w.txt', null, true]]);

    await page.goto(`${base}/results/${rid}/files/a/c`);
    await textMatches(page, '.file-view h2', /^a\/c$/);
    assert.deepEqual(await page.locator('.file-view ul.plain li').allTextContents(), ['z.txt']);
    assert.deepEqual(opened.pageErrors, []);
  });
});

describe('live Files tree with folders alike', () => {
  let run;
  let page;

  before(async () => {
    run = await openSteeredRun();
    ({ page } = run);
    await keepLiveSocket(page);
    run.write('TaskLog.Task-1', 'Task-1 starting\n');
    run.write('d1/x.txt', 'in d1\n');
    run.write('d2/y.txt', 'in d2\n');
    await page.goto(`${run.base}/results`);
    await textMatches(page, '.connection', /^Live$/);
    await run.reporter.publish(events.task(run.runDir).start);
  });

  after(async () => {
    if (run) await run.close();
  });

  it('shows every file under its own folder, and keeps the reader\'s folders and file through each listing', async () => {
    await page.getByRole('button', { name: 'Files' }).click();
    await page.locator('.live-files .tree-link', { hasText: 'x.txt' }).waitFor();
    assert.deepEqual(await rows(page, 'Run directory'), [
      [1, 'd1/', 'true', false],
      [2, 'x.txt', null, false],
      [1, 'd2/', 'true', false],
      [2, 'y.txt', null, false],
      [1, 'reporter.sock', null, false],
      [1, 'TaskLog.Task-1', null, false],
    ]);
    await page.locator('.live-files .tree-link', { hasText: 'x.txt' }).click();
    await textMatches(page, '.file-view h2', /^d1\/x\.txt$/);
    await textMatches(page, '.followpane .log-lines', /in d1/);
    // A folder's name closes and opens it, as its arrow does, and is not greyed as disabled.
    const d2 = page.locator('.live-files li[aria-expanded]', { hasText: 'd2/' });
    assert.equal(await d2.locator('.tree-link.disabled').count(), 0);
    for (const expanded of ['false', 'true', 'false']) {
      await d2.locator('.node-name').click();
      assert.equal(await d2.getAttribute('aria-expanded'), expanded);
    }
    await textMatches(page, '.file-view h2', /^d1\/x\.txt$/);

    run.write('d1/new.txt', 'new\n');
    run.write('d2/new.txt', 'new\n');
    await askListing(page);
    await page.locator('.live-files .tree-link', { hasText: 'new.txt' }).waitFor();
    assert.deepEqual(await rows(page, 'Run directory'), [
      [1, 'd1/', 'true', false],
      [2, 'new.txt', null, false],
      [2, 'x.txt', null, true],
      [1, 'd2/', 'false', false],
      [1, 'reporter.sock', null, false],
      [1, 'TaskLog.Task-1', null, false],
    ]);

    // Entries go: a folder with what it holds, a file beside the one shown; a folder comes.
    fs.rmSync(run.file('d2'), { recursive: true });
    fs.rmSync(run.file('d1/new.txt'));
    run.write('d3/z.txt', 'in d3\n');
    await askListing(page);
    await page.locator('.live-files .tree-link', { hasText: 'z.txt' }).waitFor();
    assert.deepEqual(await rows(page, 'Run directory'), [
      [1, 'd1/', 'true', false],
      [2, 'x.txt', null, true],
      [1, 'd3/', 'true', false],
      [2, 'z.txt', null, false],
      [1, 'reporter.sock', null, false],
      [1, 'TaskLog.Task-1', null, false],
    ]);
    // The file shown goes: nothing is chosen, and its folder, empty, opens no more.
    fs.rmSync(run.file('d1/x.txt'));
    await askListing(page);
    await page.locator('.live-files .tree-link', { hasText: 'x.txt' }).waitFor({ state: 'detached' });
    assert.deepEqual(await rows(page, 'Run directory'), [
      [1, 'd1/', null, false],
      [1, 'd3/', 'true', false],
      [2, 'z.txt', null, false],
      [1, 'reporter.sock', null, false],
      [1, 'TaskLog.Task-1', null, false],
    ]);
    assert.deepEqual(run.pageErrors, []);
  });

  it('shows the reporter\'s socket as a socket, which it says cannot be shown and offers no follow of', async () => {
    await page.getByRole('button', { name: 'Files' }).click();
    const socket = page.locator('.live-files li[role="treeitem"]', { has: page.locator('.node-name', { hasText: /^reporter\.sock$/ }) });
    assert.equal(await socket.locator('.node-time').textContent(), 'socket');
    await socket.locator('.tree-link').click();
    await textMatches(page, '.file-view h2', /^reporter\.sock$/);
    await textMatches(page, '.followpane .follow-status', /^Not followed: reporter\.sock is a socket, not a file: it cannot be shown\.$/);
    assert.equal(await page.locator('.file-view .file-size').textContent(), 'socket');
    assert.equal(await page.getByRole('button', { name: 'Follow again' }).count(), 0, 'no Follow again is shown');
    assert.deepEqual(run.pageErrors, []);
  });
});

describe('live Files tree of 50,000 entries', () => {
  const FOLDERS = 250;
  const FILES = 199; // with the folders, 50,000 entries
  const folderName = (f) => `folder-${String(f).padStart(3, '0')}`;
  const fileName = (i) => `f-${String(i).padStart(3, '0')}.log`;
  let run;
  let page;

  before(async () => {
    // An interval no test waits out: every listing is one the test asks for.
    run = await openSteeredRun({ env: { TEVIK_LIVE_FILES_MS: String(3600 * 1000) } });
    ({ page } = run);
    page.setDefaultTimeout(120000); // a sanitized build on a busy machine: ends a stuck test only
    await keepLiveSocket(page);
    run.write('TaskLog.Task-1', 'Task-1 starting\n');
    for (let f = 0; f < FOLDERS; f += 1) {
      fs.mkdirSync(run.file(folderName(f)));
      for (let i = 0; i < FILES; i += 1) fs.closeSync(fs.openSync(run.file(`${folderName(f)}/${fileName(i)}`), 'w'));
    }
    run.write(`${folderName(123)}/${fileName(42)}`, 'the chosen file\n');
    await page.goto(`${run.base}/results`);
    await textMatches(page, '.connection', /^Live$/);
    await run.reporter.publish(events.task(run.runDir).start);
  });

  after(async () => {
    if (run) await run.close();
  });

  it('opens a folder and shows a file, and keeps both and the reader\'s place through the next listing', async () => {
    const row = (name) => page.locator('.live-files li[role="treeitem"]', { has: page.locator('.node-name', { hasText: new RegExp(`^${name.replace(/\./g, '\\.')}$`) }) });
    const sidebar = page.locator('.sidebar');
    const folder = folderName(123);
    const below = folderName(200);
    await page.getByRole('button', { name: 'Files' }).click();
    await textMatches(page, '.live-files .files-stamp', /^50,002 entries · /); // with the task log and the socket
    // The folder lies far below the first rows drawn: scrolled to, opened, a file shown.
    await sidebar.evaluate((el) => { el.scrollTop = 123 * 22; });
    await row(`${folder}/`).locator('.twisty').click();
    await row(fileName(42)).locator('.tree-link').click();
    await textMatches(page, '.file-view h2', new RegExp(`^${folder}/${fileName(42)}$`));
    await textMatches(page, '.followpane .log-lines', /the chosen file/);
    // The reader reads on far below the file shown, and opens another folder there.
    await sidebar.evaluate((el, top) => { el.scrollTop = top; }, (200 + FILES) * 22);
    await row(`${below}/`).locator('.twisty').click();
    const place = await sidebar.evaluate((el) => el.scrollTop);

    // A file added where the reader is: the tree is made anew, and stays where the reader is.
    run.write(`${below}/a-new.log`, 'new\n');
    await askListing(page);
    await textMatches(page, '.live-files .files-stamp', /^50,003 entries · /);
    assert.equal(await sidebar.evaluate((el) => el.scrollTop), place);
    await row('a-new.log').waitFor();
    // Both folders stay open: the rows of the one above keep this one's row where it was.
    assert.deepEqual(await row(`${below}/`).evaluate((li) => [li.getAttribute('aria-expanded'), li.style.top]), ['true', `${place}px`]);
    // The file shown stays chosen, where it is.
    assert.equal(await page.locator('.live-files li[aria-selected="true"] .node-name').textContent(), fileName(42));
    // Of the rows drawn, the tree holds only those around the view, and no other folder is open.
    const openRows = () => page.locator('.live-files li[aria-expanded="true"] .node-name').allTextContents();
    assert.deepEqual(await openRows(), [`${below}/`]);
    assert.ok(await page.locator('.live-files li[role="treeitem"]').count() < 200);

    // The same entries once more, the file shown grown: its row says so, and the rest stays.
    run.append(`${folder}/${fileName(42)}`, 'x'.repeat(2048));
    await askListing(page);
    await textMatches(page, `.live-files li[aria-selected="true"] .node-time`, /^2\.0 KiB$/);
    assert.equal(await row('a-new.log').count(), 1);
    assert.deepEqual(await openRows(), [`${below}/`]);
    assert.equal(await sidebar.evaluate((el) => el.scrollTop), place);
    assert.deepEqual(run.pageErrors, []);
  });
});

// How long the page's thread is busy is the page's long tasks (over 50 ms each), as the
// browser reports them to a PerformanceObserver installed before the page loads. The busy time
// of a span ends at a long task the test makes itself: once that one is reported, every one
// before it is.
async function watchLongTasks(page) {
  await page.addInitScript(() => {
    window.longTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.longTasks.push({ start: entry.startTime, duration: entry.duration });
    }).observe({ type: 'longtask' });
  });
  return {
    now: () => page.evaluate(() => performance.now()),
    // The milliseconds of long tasks that began from `from` on.
    async busySince(from) {
      // A long task of the test's own: a task of the page (what the test evaluates runs inside
      // a task of the devtools protocol, which the browser reports otherwise).
      const mark = await page.evaluate(() => new Promise((resolve) => setTimeout(() => {
        const begun = performance.now();
        while (performance.now() - begun < 80);
        resolve(begun);
      })));
      // Reported in the order they end: once one that ends after the mark is, so is every one
      // before it.
      await page.waitForFunction((at) => window.longTasks.some((task) => task.start + task.duration >= at + 60), mark);
      return page.evaluate(([start, end]) => window.longTasks.filter((task) => task.start >= start && task.start + task.duration <= end + 1)
        .reduce((sum, task) => sum + task.duration, 0), [from, mark]);
    },
  };
}

describe('live Files tree of 50,000 entries, listed again', () => {
  const FOLDERS = 250;
  const FILES = 199; // with the folders, 50,000 entries
  let run;
  let page;
  let tasks;

  before(async () => {
    // An interval no test waits out: every listing is one the test asks for.
    run = await openSteeredRun({ env: { TEVIK_LIVE_FILES_MS: String(3600 * 1000) } });
    ({ page } = run);
    page.setDefaultTimeout(120000); // a sanitized build on a busy machine: ends a stuck test only
    await keepLiveSocket(page);
    tasks = await watchLongTasks(page);
    run.write('TaskLog.Task-1', 'Task-1 starting\n');
    await page.goto(`${run.base}/results`);
    await textMatches(page, '.connection', /^Live$/);
    await run.reporter.publish(events.task(run.runDir).start);
    await page.getByRole('button', { name: 'Files' }).click();
    await textMatches(page, '.live-files .files-stamp', /^2 entries · /); // the task log and the socket
  });

  after(async () => {
    if (run) await run.close();
  });

  it('takes a listing that adds two entries to 50,000 at a small part of what the first one of them cost', async () => {
    for (let f = 0; f < FOLDERS; f += 1) {
      const folder = `folder-${String(f).padStart(3, '0')}`;
      fs.mkdirSync(run.file(folder));
      for (let i = 0; i < FILES; i += 1) fs.closeSync(fs.openSync(run.file(`${folder}/f-${i}.log`), 'w'));
    }
    let from = await tasks.now();
    await askListing(page);
    await textMatches(page, '.live-files .files-stamp', /^50,002 entries · /);
    const first = await tasks.busySince(from);
    // A listing that adds two is the same listing to receive and read; the least busy of three
    // stands for it, so that a long task of something else in one of them weighs nothing.
    const adding = [];
    for (let n = 1; n <= 3; n += 1) {
      run.write(`added-${n}a.log`, '');
      run.write(`added-${n}b.log`, '');
      from = await tasks.now();
      await askListing(page);
      await textMatches(page, '.live-files .files-stamp', new RegExp(`^50,${String(2 + 2 * n).padStart(3, '0')} entries · `));
      adding.push(await tasks.busySince(from));
      await page.locator('.live-files .tree-link', { hasText: `added-${n}b.log` }).waitFor();
    }
    assert.ok(Math.min(...adding) <= first / 4,
      `long tasks: ${Math.round(first)} ms for the listing of 50,000, ${adding.map(Math.round).join(', ')} ms for those that add two`);
    assert.deepEqual(run.pageErrors, []);
  });
});
