// An xunit result in a real browser: the example archive examples/xunit-archive (build/xunit.zip),
// opened once and walked from the archive list to a failed test case and its log.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { artifacts, buildDir, openViewer, textMatches as matches } from './support.mjs';

const FAILED_CASE = 'test_prefix_count';

describe('xunit result page', () => {
  let opened;
  let base;
  let page;
  let pageErrors;

  const textMatches = (selector, pattern) => matches(page, selector, pattern);
  const shot = (name) => page.screenshot({ path: path.join(artifacts, `xunit-${name}.png`) });

  before(async () => {
    opened = await openViewer(path.join(buildDir, 'xunit.zip'));
    ({ base, page, pageErrors } = opened);
  });

  after(async () => {
    if (opened) await opened.close();
  });

  it('walks from the archive list to a failed test case and its log', async () => {
    await page.goto(`${base}/results`);
    const row = page.locator('table.archives tbody tr').first();
    await row.waitFor();
    assert.match(await row.textContent(), /completed.*mlindqvist/s);
    // The root's counters, its "skipped" count among them.
    assert.match(await row.locator('.chips').textContent(), /4 passed.*2 failed.*1 errored.*2 skipped/s);
    await shot('list');

    const link = row.locator('a.rid');
    const rid = (await link.textContent()).trim();
    await link.click();
    await page.waitForURL(`${base}/results/${rid}`);
    await textMatches('.overview', /Job information.*xunit.*mlindqvist/s);
    // One script per test suite, each named by its script's file.
    assert.match(await page.locator('.overview table').textContent(), /bgp_sanity.*bgp_sanity\.py.*\/srv\/regression\/routing.*interface_health/s);

    const failed = page.locator('[role="tree"] .tree-link', { hasText: FAILED_CASE });
    assert.match(await failed.textContent(), /fail/);
    await failed.click();
    await page.waitForURL(/\/sections\/\d+$/);
    await textMatches('.section-view h2', new RegExp(`${FAILED_CASE}\\s*fail`));
    // The case's log is its suite's whole task log.
    await textMatches('.log-position', /^Lines 1–\d+$/);
    assert.match(await page.locator('.log-lines .ln').first().textContent(), /Task 'bgp_sanity' starting/);
    await page.locator('.commands a', { hasText: 'received-routes | count' }).first().waitFor();
    await shot('failed-case');
    assert.deepEqual(pageErrors, []);
  });
});
