// The live page when the job dies with its reporter (SIGKILL of the job simulator, held at a
// step): the page says that the job's reporter is gone where it shows the run's state and in
// the Files list, takes it for no end of the run, and a page opened afterwards is told too and
// has the test suite as the viewer kept it.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { artifacts, openLiveRun, textMatches } from './support.mjs';

describe('live mode page when the job\'s reporter is gone', () => {
  let run;

  before(async () => {
    run = await openLiveRun({ job: ['--hold', '--pace', '0', '--tasks', '2', '--sections', '2'] });
  });

  after(async () => {
    if (run) await run.close();
  });

  it('says so in the run\'s state and the Files list, and follows the task log on', async () => {
    const { page, jobsim } = run;
    const matches = (selector, pattern) => textMatches(page, selector, pattern);
    await page.goto(`${run.base}/`);
    await matches('.connection', /^Live$/);
    run.startJob();
    await jobsim.held();
    await jobsim.order('until start_section common_setup');
    await page.locator('.live-sections [role="tree"] .tree-link', { hasText: 'common_setup' }).first().waitFor();
    await page.getByRole('button', { name: 'Files' }).click();
    await page.locator('.live-files .tree-link', { hasText: 'TaskLog.Task-1' }).waitFor();
    await matches('.followpane .follow-status', /^Following$/);

    jobsim.child.kill('SIGKILL');
    await jobsim.exited;
    const gone = /^The job's reporter is gone: it hung up before the end of the run\. /;
    await matches('.run-ended', gone);
    await matches('.live-files', /The job's reporter is gone: it hung up before the end of the run\. The files are listed no more/);
    await page.screenshot({ path: path.join(artifacts, 'live-reporter-gone.png') });
    // Not the end of the run: no archive to open, and the task log is still followed.
    assert.doesNotMatch(await page.locator('.run-ended').textContent(), /The run has ended/);
    assert.equal(new URL(page.url()).pathname, '/results');
    assert.equal(await page.locator('.followpane .follow-status').textContent(), 'Following');
    assert.equal(await page.getByRole('button', { name: 'List again' }).count(), 0);

    // A page opened now hears it after its greeting, and has the test suite as the viewer kept it.
    await page.reload();
    await matches('.run-ended', gone);
    await page.locator('.live-sections [role="tree"] .tree-link', { hasText: 'common_setup' }).first().waitFor();
    assert.deepEqual(run.pageErrors, []);
  });
});
