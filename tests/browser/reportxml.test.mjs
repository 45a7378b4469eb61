// A report XML result in a real browser: the example archive examples/report-xml-archive
// (build/report-xml.zip), opened once and walked to its failing test case and its log.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { artifacts, buildDir, openViewer, textMatches as matches } from './support.mjs';

const FAILED_CASE = 'verify_bgp_prefixes';

describe('report XML result page', () => {
  let opened;
  let base;
  let page;
  let pageErrors;

  const textMatches = (selector, pattern) => matches(page, selector, pattern);

  before(async () => {
    opened = await openViewer(path.join(buildDir, 'report-xml.zip'));
    ({ base, page, pageErrors } = opened);
  });

  after(async () => {
    if (opened) await opened.close();
  });

  it('lists the sections in their order and opens the failing test case with its log', async () => {
    await page.goto(`${base}/results`);
    const row = page.locator('table.archives tbody tr').first();
    await row.waitFor();
    assert.match(await row.textContent(), /completed.*link_health_smoke.*mnovak/s);
    await row.locator('a.rid').click();
    await textMatches('.result-page h1', /link_health_smoke/);
    // The tree grows as the result's scripts arrive; the overview comes once all have.
    await page.locator('.overview').waitFor();

    // Setup and its subsections, the test cases with their subtests and test sections, cleanup.
    const names = await page.locator('[role="tree"] .tree-link .node-name').allTextContents();
    assert.deepEqual(names.map((n) => n.replace(/^Task-1 /, '')), [
      'link_health.py', 'common_setup', 'connect_devices', 'check_clocks', 'verify_links', 'edge-r1', 'check_mtu',
      'core-r2', 'check_mtu', 'check_error_counters', FAILED_CASE, 'common_cleanup', 'disconnect_devices',
    ]);
    const failed = page.locator('[role="tree"] .tree-link', { hasText: FAILED_CASE });
    assert.match(await failed.textContent(), /failed/);

    await failed.click();
    await page.waitForURL(/\/sections\/\d+$/);
    await textMatches('.section-view h2', new RegExp(`${FAILED_CASE}\\s*failed`));
    assert.match(await page.locator('.log-lines .ln').first().textContent(), new RegExp(`Starting '${FAILED_CASE}'`));
    // The failing step's lines lie inside the test case's span.
    assert.match(await page.locator('.log-lines').textContent(), /STEP 2 result: FAILED/);
    await page.locator('.commands a', { hasText: 'show bgp ipv4 unicast regexp _65020$' }).waitFor();
    await page.screenshot({ path: path.join(artifacts, 'report-xml-failed-case.png') });
    assert.deepEqual(pageErrors, []);
  });
});
