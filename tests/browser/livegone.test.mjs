// The live page when the job dies with its reporter (SIGKILL of the job simulator, held at a
// step): the page says that the job's reporter is gone where it shows the run's state and in
// the Files list, takes it for no end of the run, and shows the sections left running as not
// finished; a page opened afterwards shows the test suite as the viewer kept it and follows
// the task log.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { artifacts, openLiveRun, textMatches } from './support.mjs';

const GONE = 'The job\'s reporter is gone: it hung up before the end of the run.';

// Waits until the page shows the job's reporter gone, in the run's state and above the page,
// with no section running and `unfinished` shown as not finished.
async function showsReporterGone(page, unfinished) {
  await page.waitForFunction(([gone, name]) => {
    const text = (selector) => (document.querySelector(selector) || {}).textContent || '';
    const notFinished = [...document.querySelectorAll('.live-sections .tree-link')]
      .filter((link) => link.querySelector('.node-name').textContent === name)
      .some((link) => (link.querySelector('.node-result') || {}).textContent === 'not finished');
    return text('.connection') === 'Connected · the job\'s reporter is gone'
      && text('.run-ended').startsWith(`${gone} `)
      && document.querySelectorAll('.live-sections .node.running, .result-facts .chip.outcome-running').length === 0
      && notFinished;
  }, [GONE, unfinished]);
}

describe('live mode page when the job\'s reporter is gone', () => {
  let run;

  before(async () => {
    run = await openLiveRun({ job: ['--hold', '--pace', '0', '--tasks', '2', '--sections', '2'] });
  });

  after(async () => {
    if (run) await run.close();
  });

  it('says so, shows no section running, and a page opened afterwards has the suite and the task log', async () => {
    const { page, jobsim } = run;
    const matches = (selector, pattern) => textMatches(page, selector, pattern);
    const sectionStart = /====== Starting CommonSetup 'common_setup' ======/;
    const filesWord = /^The job's reporter is gone: it hung up before the end of the run\. The files are listed no more/;
    await page.goto(`${run.base}/`);
    await matches('.connection', /^Live$/);
    run.startJob();
    await jobsim.held();
    await jobsim.order('until start_section common_setup');
    await page.locator('.live-sections [role="tree"] .node.running', { hasText: 'common_setup' }).waitFor();
    await matches('.result-facts', /1 running/);
    await page.getByRole('button', { name: 'Files' }).click();
    await page.locator('.live-files .tree-link', { hasText: 'TaskLog.Task-1' }).waitFor();
    await matches('.followpane .follow-status', /^Following$/);

    jobsim.child.kill('SIGKILL');
    await jobsim.exited;
    await showsReporterGone(page, 'common_setup');
    await matches('.live-files', filesWord);
    await page.screenshot({ path: path.join(artifacts, 'live-reporter-gone.png') });
    // Not the end of the run: no archive to open, and the task log is still followed.
    assert.doesNotMatch(await page.locator('.run-ended').textContent(), /The run has ended/);
    assert.equal(new URL(page.url()).pathname, '/results');
    assert.match(await page.locator('.result-facts').textContent(), /1 not finished/);
    assert.equal(await page.locator('.followpane .follow-status').textContent(), 'Following');
    assert.equal(await page.getByRole('button', { name: 'List again' }).count(), 0);

    // A page opened now: told after its greeting, with the suite as kept and the newest task's
    // log followed.
    await page.reload();
    await showsReporterGone(page, 'common_setup');
    await matches('.live-page h1', /^jobsim_regression$/);
    assert.doesNotMatch(await page.locator('.live-sections').textContent(), /could not be read|No section has started yet/);
    await matches('.live-detail h2', /^Task log · \S+$/);
    await page.locator('.followpane .ln', { hasText: sectionStart }).first().waitFor();
    await matches('.followpane .follow-status', /^Following$/);
    await page.screenshot({ path: path.join(artifacts, 'live-reporter-gone-reloaded.png') });
    assert.deepEqual(run.pageErrors, []);
  });
});
