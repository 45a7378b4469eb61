// The live page's Files tree on a run directory of 50,000 entries (250 folders of 199 empty
// files), in headless chromium: per listing (the same entries, or with two new files each
// time), the time from the page's asking to the tree drawn (the frame after the stamp of the
// listing changed) and the page's long tasks meanwhile (over 50 ms each: the longest and
// their sum, as a PerformanceObserver of the page reports them); per folder opened, the time
// from the click to the frame that shows its rows. Listings are asked for as the page's "List
// again" does; medians of REPEATS (default 7). With BEFORE=DIR the same is measured on the
// build in DIR too, one after the other in this run, with the ratios of the two.
//   bench/live_files_tree.sh                   # builds build-rel (Release) when needed
//   BEFORE=DIR bench/live_files_tree.sh        # beside an older build
//   TEVIK_BUILD_DIR=DIR node bench/live_files_tree.mjs [ENTRIES]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { events, startLiveRun } from '../tests/live/support.mjs';

const ENTRIES = Number(process.argv[2] || 50000);
const FOLDERS = 250;
const REPEATS = Number(process.env.REPEATS || 7);
const WAIT_MS = 180000; // a stuck page only

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
const ms = (value) => `${value.toFixed(1)} ms`;

// The figures of the build of TEVIK_BUILD_DIR: {listing kind: {drawn, longest, busy}}, opening a folder.
async function measure() {
  const live = await startLiveRun({ env: { TEVIK_LIVE_FILES_MS: String(3600 * 1000) } });
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tevik-files-tree-'));
  let context;
  try {
    const files = ENTRIES / FOLDERS - 1;
    const folder = (f) => `folder-${String(f).padStart(3, '0')}`;
    for (let f = 0; f < FOLDERS; f += 1) {
      fs.mkdirSync(live.file(folder(f)));
      for (let i = 0; i < files; i += 1) fs.closeSync(fs.openSync(live.file(`${folder(f)}/f-${i}.log`), 'w'));
    }
    live.write('TaskLog.Task-1', 'Task-1 starting\n');

    context = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
      viewport: { width: 1400, height: 900 },
    });
    const page = context.pages()[0] || await context.newPage();
    // The page's long tasks; its socket, and its worker of the listings where it has one, to
    // ask for a listing as "List again" does.
    await page.addInitScript(() => {
      window.longTasks = [];
      new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) window.longTasks.push({ start: entry.startTime, end: entry.startTime + entry.duration });
      }).observe({ type: 'longtask' });
      const Real = window.Worker;
      window.Worker = class extends Real {
        constructor(...args) {
          super(...args);
          if (String(args[0]).includes('livefilesworker')) window.filesWorker = this;
        }
      };
      let io;
      Object.defineProperty(window, 'io', {
        configurable: true,
        get: () => io,
        set(real) {
          io = (...args) => {
            window.liveSocket = real(...args);
            return window.liveSocket;
          };
        },
      });
    });
    await page.goto(`${live.url}/results`);
    await page.waitForFunction(() => document.querySelector('.connection')?.textContent === 'Live', null, { timeout: WAIT_MS });
    await live.reporter.publish(events.task(live.runDir).start);
    await page.getByRole('button', { name: 'Files' }).click();
    await page.waitForFunction(() => /entries/.test(document.querySelector('.live-files .files-stamp')?.textContent || ''), null, { timeout: WAIT_MS });

    let added = 0;
    // One listing asked for, once the page is idle: from the ask to the frame after its stamp,
    // and the long tasks that began meanwhile (a long task of the bench's own, once reported,
    // says that all before it are).
    const listing = () => page.evaluate(async (wait) => {
      const stamp = () => document.querySelector('.live-files .files-stamp');
      const before = stamp();
      const begun = performance.now();
      if (window.filesWorker) window.filesWorker.postMessage({ cmd: 'files' });
      else window.liveSocket.emit('liveview', { cmd: 'files' });
      await new Promise((resolve, reject) => {
        const late = setTimeout(() => reject(new Error('no listing')), wait);
        new MutationObserver((_, observer) => {
          if (stamp() === before) return;
          observer.disconnect();
          clearTimeout(late);
          resolve();
        }).observe(document.querySelector('.live-files'), { childList: true, subtree: true });
      });
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      const drawn = performance.now();
      // A long task of the bench's own, a task of the page.
      const mark = await new Promise((resolve) => setTimeout(() => {
        const begun = performance.now();
        while (performance.now() - begun < 60);
        resolve(begun);
      }));
      await new Promise((resolve) => {
        const look = () => (window.longTasks.some((t) => t.end >= mark + 50) ? resolve() : setTimeout(look, 10));
        look();
      });
      const tasks = window.longTasks.filter((t) => t.start >= begun && t.end <= mark + 1);
      return {
        drawn: drawn - begun,
        longest: Math.max(0, ...tasks.map((t) => t.end - t.start)),
        busy: tasks.reduce((sum, t) => sum + t.end - t.start, 0),
      };
    }, WAIT_MS);
    // `count` listings; with `grow`, two new files come before each.
    const listings = async (count, grow = false) => {
      const times = [];
      for (let i = 0; i < count; i += 1) {
        if (grow) {
          live.write(`${folder(0)}/new-${added++}.log`, '');
          live.write(`new-${added++}.log`, '');
        }
        times.push(await listing());
      }
      return {
        drawn: median(times.map((t) => t.drawn)),
        longest: median(times.map((t) => t.longest)),
        most: Math.max(...times.map((t) => t.longest)),
        busy: median(times.map((t) => t.busy)),
      };
    };

    const figures = {};
    figures.closed = await listings(REPEATS);
    figures.grown = await listings(REPEATS, true);
    // Folders opened one at a time (and closed again): the click to the frame that shows its rows.
    const folderRow = (f) => page.locator('.live-files li[role="treeitem"]', { has: page.locator('.node-name', { hasText: `${folder(f)}/` }) });
    const opens = [];
    for (let f = 100; f < 100 + REPEATS; f += 1) {
      await page.locator('.sidebar').evaluate((el, at) => { el.scrollTop = at * 22; }, f);
      await folderRow(f).waitFor({ timeout: WAIT_MS });
      opens.push(await folderRow(f).evaluate((li) => new Promise((resolve) => {
        const begun = performance.now();
        li.querySelector('.twisty').click();
        requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - begun), 0));
      })));
      await folderRow(f).locator('.twisty').click();
    }
    // With a folder open and a file of it shown.
    await page.locator('.sidebar').evaluate((el) => { el.scrollTop = 100 * 22; });
    await folderRow(100).locator('.twisty').click();
    await page.locator('.live-files li[aria-expanded="true"] + li .tree-link').click();
    await page.locator('.file-view h2').waitFor({ timeout: WAIT_MS });
    figures.open = await listings(REPEATS);
    figures.openGrown = await listings(REPEATS, true);
    figures.opening = median(opens);
    figures.shown = (await page.locator('.live-files .files-stamp').textContent()).split(' · ')[0];
    return figures;
  } finally {
    if (context) await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
    await live.close();
  }
}

// One build at a time, each in a process of its own (the live support takes its build as it
// loads), which hands its figures back as JSON.
if (process.env.FILES_TREE_FIGURES) {
  console.log(JSON.stringify(await measure()));
  process.exit(0);
}
const builds = [['after', process.env.TEVIK_BUILD_DIR]];
if (process.env.BEFORE) builds.unshift(['before', path.resolve(process.env.BEFORE)]);
const results = new Map();
for (const [name, build] of builds) {
  const out = execFileSync(process.execPath, [process.argv[1], ...process.argv.slice(2)],
    { env: { ...process.env, TEVIK_BUILD_DIR: build, FILES_TREE_FIGURES: '1' }, stdio: ['ignore', 'pipe', 'inherit'], encoding: 'utf8' });
  results.set(name, JSON.parse(out.trim().split('\n').pop()));
}

const kinds = [
  ['closed', 'listing, folders closed'],
  ['grown', 'listing with two new files, folders closed'],
  ['open', 'listing, a folder open, a file shown'],
  ['openGrown', 'listing with two new files, a folder open, a file shown'],
];
for (const [name, build] of builds) {
  const f = results.get(name);
  console.log(`${name}: ${build}: Files tree, ${f.shown} (median of ${REPEATS}):`);
  for (const [kind, words] of kinds) {
    const t = f[kind];
    console.log(`  ${words}: drawn ${ms(t.drawn)} after the ask; longest task ${ms(t.longest)} (at most ${ms(t.most)}), long tasks ${ms(t.busy)} in all`);
  }
  console.log(`  opening a folder: ${ms(f.opening)} to the frame that shows it`);
}
if (builds.length === 2) {
  const [before, after] = [results.get('before'), results.get('after')];
  const ratio = (a, b) => (a === 0 ? (b === 0 ? '1' : 'inf') : (b / a).toFixed(2));
  for (const [kind, words] of kinds) {
    console.log(`after / before, ${words}: drawn ${ratio(before[kind].drawn, after[kind].drawn)}, `
      + `long tasks ${ratio(before[kind].busy, after[kind].busy)}`);
  }
}
