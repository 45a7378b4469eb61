// A device-clean result in a real browser: the example archive examples/clean-archive
// (build/clean.zip), opened once; a failed clean step with its span of the task log.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { artifacts, buildDir, openViewer, textMatches as matches } from './support.mjs';

describe('device-clean result page', () => {
  let opened;
  let base;
  let page;
  let pageErrors;

  const textMatches = (selector, pattern) => matches(page, selector, pattern);

  before(async () => {
    opened = await openViewer(path.join(buildDir, 'clean.zip'));
    ({ base, page, pageErrors } = opened);
  });

  after(async () => {
    if (opened) await opened.close();
  });

  it('shows a failed clean step with its span of the task log and its device command', async () => {
    await page.goto(`${base}/`);
    await page.waitForURL(/\/results\/LOG\d+$/);
    await textMatches('.overview', /Job information.*CLN-20240318-0113.*clean-exec-01/s);
    await page.locator('[role="tree"] .tree-link', { hasText: /verify_version.*failed/ }).click();
    await page.waitForURL(/\/sections\/\d+$/);
    await textMatches('.section-view h2', /verify_version\s*failed/);
    // The step's span starts at its own first line.
    assert.match(await page.locator('.log-lines .ln').first().textContent(), /Step 'verify_version' of edge-r4 started/);
    await textMatches('.log-lines', /edge-r4 runs release 9\.3\.1, expected 9\.3\.2/);
    await page.locator('.commands a', { hasText: 'show version' }).waitFor();
    await page.screenshot({ path: path.join(artifacts, 'clean-step.png') });
    assert.deepEqual(pageErrors, []);
  });
});
