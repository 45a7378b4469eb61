// The move from the live page to the run's result at the run's end (with --keepalive): from
// the move on, the page shows the result's breadcrumb and title, never the live run's. The
// live page draws its head once a frame; a frame still due when the run ended came after the
// move and put the live run's breadcrumb back over the result's. A page hidden at the end has
// that frame due for certain: it gets none until it is shown again (a headed chromium on a
// display of its own, which hides a page that another tab is brought in front of).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { HANG_MS, events } from '../live/support.mjs';
import { launchHeadedBrowser, openSteeredRun, textMatches } from './support.mjs';

describe('the move to the run\'s result', () => {
  let run;
  let headed;
  let page;

  before(async () => {
    run = await openSteeredRun({ viewerArgs: ['--keepalive'] });
    headed = await launchHeadedBrowser(run.scratch);
    ({ page } = headed);
    // Every breadcrumb and title the page shows once it is on the run's result.
    await page.addInitScript(() => {
      window.shownOnResult = [];
      new MutationObserver(() => {
        if (!/^\/results\/LOG\d{7}$/.test(location.pathname)) return;
        const crumbs = [...document.querySelectorAll('#crumbs li')].map((li) => li.textContent).join(' › ');
        const shown = `${crumbs} | ${document.title}`;
        if (window.shownOnResult.at(-1) !== shown) window.shownOnResult.push(shown);
      }).observe(document, { subtree: true, childList: true, characterData: true });
    });
  });

  after(async () => {
    if (headed) await headed.close();
    if (run) await run.close();
  });

  it('shows the result\'s breadcrumb and title from the move on, also once a page hidden at the end is shown', async () => {
    run.write('TaskLog.Task-1', 'the whole job\n');
    await page.goto(`${run.base}/results`);
    await textMatches(page, '.connection', /^Live$/);
    const section = events.section({ seq: 2, name: 'last_section', begin: 0, size: 14 });
    await run.reporter.publish(events.task(run.runDir).start);
    await run.reporter.publish(section.start);
    await page.locator('.live-sections .tree-link', { hasText: 'last_section' }).waitFor();
    // The run's archive, where the viewer looks for it at the end.
    const folder = path.join(run.scratch, 'archives', 'archive', '24-05');
    fs.mkdirSync(folder, { recursive: true });
    execFileSync('zip', ['-q', '-j', path.join(folder, 'run-1.zip'), run.file('TaskLog.Task-1')]);

    await headed.hide();
    await run.reporter.publish(section.stop);
    await run.reporter.publish(events.stopTestsuite);
    // A hidden page has no frames: it is looked at on a timer.
    const onResult = { timeout: HANG_MS, polling: 50 };
    await page.waitForFunction(() => /^\/results\/LOG\d{7}$/.test(location.pathname), null, onResult);
    await page.waitForFunction(() => document.querySelector('.result-page:not(.live-page) .sidebar [role="tree"], .result-page:not(.live-page) .sidebar .notice'), null, onResult);
    await headed.show();
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

    const rid = new URL(page.url()).pathname.split('/').pop();
    const shown = await page.evaluate(() => window.shownOnResult);
    assert.ok(shown.length > 0);
    for (const each of shown) assert.match(each, new RegExp(`^Archives › ${rid}.* \\| .*${rid}.* · tevik logs$`), JSON.stringify(shown));
    assert.deepEqual(headed.pageErrors, []);
  });
});
