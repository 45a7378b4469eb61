// The section tree of a result of 20,000 sections (40 tasks of 100 test cases of 4 or 5
// sections, from bench/make_fixtures.py): only the rows in view are in the page, and the
// keyboard, deep links and Escape still reach rows far from the ones drawn first.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openViewer, repo, textMatches as matches } from './support.mjs';

const API = '/private/v1/standalone/results';
const STUCK_MS = 10 * 60 * 1000;

describe('a section tree of 20,000 sections', () => {
  let fixtures;
  let opened;
  let page;
  let base;
  let rid;
  let model;

  const tree = () => page.locator('.sidebar [role="tree"]');
  const focused = () => page.evaluate(() => document.activeElement.closest('[role="treeitem"]')?.textContent ?? '');
  // Whether the row of the focused or selected item lies inside the sidebar's view.
  const inView = (selector) => page.evaluate((sel) => {
    const row = document.querySelector(sel);
    if (!row) return false;
    const box = row.getBoundingClientRect();
    const side = document.querySelector('.sidebar').getBoundingClientRect();
    return box.top >= side.top - 1 && box.bottom <= side.bottom + 1; // scroll positions are whole pixels
  }, selector);
  const elementsInTree = () => tree().evaluate((el) => el.getElementsByTagName('*').length);
  const sectionsNamed = (name) => model.scripts.flatMap((s) => s.sections).filter((s) => s.section_name === name);

  before(async () => {
    fixtures = fs.mkdtempSync(path.join(os.tmpdir(), 'tevik-bigtree-'));
    execFileSync('python3', [path.join(repo, 'bench/make_fixtures.py'), '--big-only', fixtures]);
    opened = await openViewer(path.join(fixtures, 'big.zip'));
    ({ page, base } = opened);
    // A result this large takes a sanitized build on a busy machine well past the 30 s that
    // waits get by default (its reading took over two minutes beside the other browser tests
    // on a machine busy with other builds): they end a stuck test only.
    page.setDefaultTimeout(STUCK_MS);
    rid = (await (await page.request.get(`${base}${API}`, { timeout: STUCK_MS })).json()).results[0].result_id;
    model = await (await page.request.get(`${base}${API}/${rid}`, { timeout: STUCK_MS })).json();
    assert.equal(model.scripts.flatMap((s) => s.sections).length, 20000);
  });

  after(async () => {
    if (opened) await opened.close();
    if (fixtures) fs.rmSync(fixtures, { recursive: true, force: true });
  });

  it('holds only the rows in view, and draws others as the sidebar scrolls', async () => {
    await page.goto(`${base}/results/${rid}`);
    await tree().locator('.tree-link').first().waitFor();
    await page.locator('.overview').waitFor(); // the tree grows until the whole result is read
    // The tasks are open (4,040 rows below them), their test cases closed.
    const rows = await tree().locator('[role="treeitem"]').count();
    assert.ok(rows >= 40 && rows < 200, `${rows} rows in the page`);
    assert.ok(await elementsInTree() < 3000);

    await page.locator('.sidebar').evaluate((el) => { el.scrollTop = el.scrollHeight; });
    const lastRow = '.sidebar [role="tree"] [role="treeitem"]:last-child';
    await matches(page, lastRow, /tc_098/);
    assert.ok(await inView(lastRow));
    assert.equal(await tree().locator('[role="treeitem"]', { hasText: 'common_setup' }).count(), 0, 'the first rows left the page');
    assert.ok(await tree().locator('[role="treeitem"]').count() < 200);
  });

  it('moves the focus past the drawn rows with the keyboard, scrolling, and opens the row', async () => {
    await page.locator('.sidebar').evaluate((el) => { el.scrollTop = 0; });
    await tree().locator('.tree-link[tabindex="0"]').focus();
    assert.match(await focused(), /suite_1(?!\d)/);
    // Row 81: the first task, its common setup and test cases tc_000 to tc_078.
    for (let i = 0; i < 80; i += 1) await page.keyboard.press('ArrowDown');
    assert.match(await focused(), /tc_078/);
    assert.ok(await inView('.sidebar [role="treeitem"]:has(> .tree-row > .tree-link:focus)'));
    await page.keyboard.press('Enter');
    const [sid] = sectionsNamed('tc_078').map((s) => String(s.id));
    await page.waitForURL(`${base}/results/${rid}/sections/${sid}`);
    await matches(page, '.sidebar [aria-selected="true"]', /tc_078/);

    await page.keyboard.press('End');
    assert.match(await focused(), /tc_098/);
    assert.ok(await inView('.sidebar [role="treeitem"]:has(> .tree-row > .tree-link:focus)'));
    await page.keyboard.press('Home');
    assert.match(await focused(), /suite_1(?!\d)/);
    assert.ok(await elementsInTree() < 3000);
  });

  it('opens a deep link to a far section: its groups open, its row in view and selected', async () => {
    const far = sectionsNamed('tc_098_step3').at(-1);
    await page.goto(`${base}/results/${rid}/sections/${far.id}`);
    await matches(page, '.section-view h2', /tc_098_step3/);
    const selected = '.sidebar [role="treeitem"][aria-selected="true"]';
    await matches(page, selected, /tc_098_step3/);
    assert.ok(await inView(selected));
    assert.equal(await page.locator(`${selected} .tree-link`).getAttribute('aria-current'), 'page');

    // Escape goes up to the result and back to the row; left closes its test case, right opens it.
    await page.keyboard.press('Escape');
    await page.waitForURL(`${base}/results/${rid}`);
    // The address changes at once; the focus goes back to the row once the result is drawn.
    await page.waitForFunction(() => /tc_098_step3/.test(document.activeElement.closest('[role="treeitem"]')?.textContent ?? ''));
    await page.keyboard.press('ArrowLeft');
    assert.match(await focused(), /tc_098/);
    const testcase = tree().locator('[role="treeitem"]:has(> .tree-row > .tree-link:focus)');
    assert.equal(await testcase.getAttribute('aria-expanded'), 'true');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await testcase.getAttribute('aria-expanded'), 'false');
    assert.equal(await tree().locator('[role="treeitem"]', { hasText: 'tc_098_step3' }).count(), 0);
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    assert.match(await focused(), /tc_098_step0/);
  });

  it('builds the tree from the model that the files page read', async () => {
    await page.goto(`${base}/results/${rid}/files`);
    await matches(page, '.sidebar [role="tree"]', /TaskLog\.Task-40/);
    await matches(page, '.result-page h1', /nightly_scale/);
    await page.getByRole('link', { name: 'Sections', exact: true }).click();
    await matches(page, '.sidebar [role="tree"] [role="treeitem"]:first-child', /suite_1(?!\d)/);
    assert.equal(await tree().locator('[role="treeitem"][aria-level="1"][aria-expanded="true"]').count() > 0, true);
    assert.ok(await tree().locator('[role="treeitem"]').count() < 200);
    assert.deepEqual(opened.pageErrors, []);
  });
});
