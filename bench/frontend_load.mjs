// The front end on one result page in headless chromium: the time until the first section of
// the tree is painted (in the page, from its navigation start) and until playwright sees it
// visible (from page.goto in a fresh browser), and the DOM nodes the section tree holds once the
// whole result is read.
//   node bench/frontend_load.mjs http://127.0.0.1:PORT/results/LOG0000002
// bench/compare.sh runs it with BROWSER_BENCH=1 against its 20,000-section archive.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const url = process.argv[2];
if (!url) {
  console.error('usage: node bench/frontend_load.mjs RESULT-PAGE-URL');
  process.exit(2);
}

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tevik-frontend-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
  viewport: { width: 1400, height: 900 },
});
try {
  const page = context.pages()[0] || await context.newPage();
  // The frame that paints the first tree row: its animation frame callbacks run right before.
  await page.addInitScript(() => {
    const seen = new MutationObserver(() => {
      if (!document.querySelector('[role="tree"] .tree-link')) return;
      seen.disconnect();
      requestAnimationFrame(() => { window.firstSectionPainted = performance.now(); });
    });
    seen.observe(document, { childList: true, subtree: true });
  });
  const start = Date.now();
  await page.goto(url);
  await page.locator('[role="tree"] .tree-link').first().waitFor({ state: 'visible', timeout: 120000 });
  const visible = Date.now() - start;
  const painted = await page.waitForFunction(() => window.firstSectionPainted).then((h) => h.jsonValue());
  const navigated = await page.evaluate(() => performance.timeOrigin) - start;
  await page.locator('.overview').waitFor({ timeout: 120000 }); // the whole result is read
  const nodes = await page.evaluate(() => {
    const tree = document.querySelector('[role="tree"]');
    return { tree: tree ? tree.getElementsByTagName('*').length : 0, page: document.getElementsByTagName('*').length };
  });
  console.log(`   first section painted:   ${Math.round(painted)} ms after navigation start   (goal < 1000 ms)`);
  console.log(`                            ${Math.round(navigated + painted)} ms after page.goto in a fresh browser`);
  console.log(`   seen visible by playwright: ${visible} ms after page.goto`);
  console.log(`   DOM nodes in the tree:   ${nodes.tree}   (page ${nodes.page}; goal: a few thousand)`);
} finally {
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
