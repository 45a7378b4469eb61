// The live page's Files tree on a run directory of 50,000 entries (250 folders of 199 empty
// files), in headless chromium: per listing (the same entries, or with a new file each time),
// the time from the reply's arrival at the page to the tree drawn (the frame after the page's
// handler), the decoding, the handler and the frame; per folder opened, the time from the click
// to the frame that shows its rows. Listings are asked for
// through the page's socket, as a reader's "List again" does; medians of REPEATS (default 7).
//   bench/live_files_tree.sh                   # builds build-rel (Release) when needed
//   TEVIK_BUILD_DIR=DIR node bench/live_files_tree.mjs [ENTRIES]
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
  // The page's socket, and for each listing: when its last packet arrived, when the page's
  // handler began and ended, and the frame after it (a task queued from the frame's callback
  // runs once the frame is painted).
  await page.addInitScript(() => {
    window.listings = [];
    const afterFrame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    let io;
    Object.defineProperty(window, 'io', {
      configurable: true,
      get: () => io,
      set(real) {
        io = (...args) => {
          const socket = real(...args);
          window.liveSocket = socket;
          let arrived = 0;
          // The engine's data, before the page's decoder parses it.
          socket.io.on('open', () => socket.io.engine.on('data', () => { arrived = performance.now(); }));
          const on = socket.on.bind(socket);
          socket.on = (event, handler) => {
            if (event !== 'liveview') return on(event, handler);
            return on(event, (message) => {
              if (!message || message.cmd !== 'files') return handler(message);
              const begun = performance.now();
              handler(message);
              const ended = performance.now();
              afterFrame().then(() => window.listings.push({ arrived, begun, ended, drawn: performance.now() }));
              return undefined;
            });
          };
          return socket;
        };
      },
    });
  });
  await page.goto(`${live.url}/results`);
  await page.waitForFunction(() => document.querySelector('.connection')?.textContent === 'Live', null, { timeout: WAIT_MS });
  await live.reporter.publish(events.task(live.runDir).start);
  await page.getByRole('button', { name: 'Files' }).click();
  await page.waitForFunction(() => window.listings.length > 0, null, { timeout: WAIT_MS });

  let added = 0;
  // `count` listings, each asked for through the page's socket; with `grow`, a new file comes
  // before each, so that the tree is built anew.
  const listings = async (count, grow = false) => {
    const times = [];
    for (let i = 0; i < count; i += 1) {
      if (grow) live.write(`${folder(0)}/new-${added++}.log`, '');
      const before = await page.evaluate(() => window.listings.length);
      await page.evaluate(() => window.liveSocket.emit('liveview', { cmd: 'files' }));
      await page.waitForFunction((n) => window.listings.length > n, before, { timeout: WAIT_MS });
      times.push(await page.evaluate(() => window.listings.at(-1)));
    }
    return {
      drawn: median(times.map((t) => t.drawn - t.arrived)),
      decoded: median(times.map((t) => t.begun - t.arrived)),
      handler: median(times.map((t) => t.ended - t.begun)),
      frame: median(times.map((t) => t.drawn - t.ended)),
    };
  };

  const closed = await listings(REPEATS);
  const grown = await listings(REPEATS, true);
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
  const open = await listings(REPEATS);
  const openGrown = await listings(REPEATS, true);
  const shown = await page.locator('.live-files .files-stamp').textContent();
  console.log(`Files tree, ${shown.split(' · ')[0]} (median of ${REPEATS}):`);
  const parts = (t) => `drawn ${ms(t.drawn)} after its arrival (decoded ${ms(t.decoded)}, the page's handler ${ms(t.handler)}, its frame ${ms(t.frame)})`;
  console.log(`  listing, folders closed:                      ${parts(closed)}`);
  console.log(`  listing with a new file, folders closed:       ${parts(grown)}`);
  console.log(`  listing, a folder open, a file shown:          ${parts(open)}`);
  console.log(`  listing with a new file, a folder open, a file: ${parts(openGrown)}`);
  console.log(`  opening a folder:                             ${ms(median(opens))} to the frame that shows it`);
} finally {
  if (context) await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
  await live.close();
}
