// The live page on a slow machine (its CPU throttled through the browser's devtools protocol)
// watching a job that runs as fast as it can: the page falls behind the job's sections, is kept
// and caught up, and comes to the run's truth: the final counts, no section shown running once
// it has stopped; and a page that was away at the end of the run is told of it when it comes
// back, and moves to the run's result. The job is held after its last task, so that what the
// page shows then can be awaited.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { HANG_MS, eventually } from '../live/support.mjs';
import { keepLiveSocket, openLiveRun, textMatches } from './support.mjs';

// The longest the viewer looks for the run's archive at the run's end (livecore.hpp).
const ARCHIVE_SEARCH_MS = 90 * 1000;
// 3 tasks of 150 test cases, the 7th of them failing, as fast as the job goes.
const JOB = ['--hold', '--pace', '0', '--tasks', '3', '--sections', '150', '--fail', '7'];

describe('live mode page on a slow machine', () => {
  let run;

  before(async () => {
    run = await openLiveRun({ job: JOB, viewer: ['--keepalive'] });
  });

  after(async () => {
    if (run) await run.close();
  });

  it('keeps up with a fast job, shows its final counts, and ends on its result after coming back', async () => {
    const { page, jobsim } = run;
    const devtools = await page.context().newCDPSession(page);
    await devtools.send('Emulation.setCPUThrottlingRate', { rate: 6 });
    await keepLiveSocket(page);
    await page.goto(`${run.base}/`);
    await textMatches(page, '.connection', /^Live$/);
    run.startJob();
    await jobsim.held();
    for (let task = 0; task < 3; task++) await jobsim.order('until stop_task');
    // Every test case and the setups and cleanups of the three tasks, and none running but
    // the test suite itself.
    await page.waitForFunction(() => {
      const facts = document.querySelector('.result-facts');
      const chips = [...facts.querySelectorAll('.chip')].map((chip) => chip.textContent.replace(/\s+/g, ' ').trim());
      return /· 3 tasks$/.test(facts.querySelector('.muted').textContent)
        && chips.join(' ') === '455 passed 1 failed'
        && document.querySelectorAll('.live-sections .node.running').length === 1;
    }, null, { timeout: 5 * HANG_MS, polling: 500 }); // only a stuck test waits this long
    await textMatches(page, '.connection', /^Live$/);

    // The page loses its connection and comes back only once the run has ended and its
    // archive is registered: "terminate" went out while it was away.
    await page.evaluate(() => {
      window.liveSocket.io.reconnection(false);
      window.liveSocket.io.engine.close();
    });
    await textMatches(page, '.connection', /^Connection lost/);
    jobsim.order('go');
    assert.equal((await jobsim.exited).code, 0);
    await eventually(async () => (await fetch(`${run.base}/private/v1/standalone/results`)).status === 200, 'the run\'s archive registered', ARCHIVE_SEARCH_MS + HANG_MS);
    await page.evaluate(() => {
      window.liveSocket.io.reconnection(true);
      window.liveSocket.connect();
    });
    await page.waitForURL(/\/results\/LOG\d{7}$/, { timeout: ARCHIVE_SEARCH_MS + HANG_MS });
    await textMatches(page, '.result-facts', /455 passed/);
    assert.deepEqual(run.pageErrors, []);
  });
});
