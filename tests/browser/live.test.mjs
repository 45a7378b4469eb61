// The viewer's page in live mode, in a real browser, watching a job of the job simulator from
// its first section to its end: the tree as sections start and finish, the connection lost
// and found again, the task log, a running section's log and a file followed as they grow, a
// follow stopped, and at the end the move to the run's archived result.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { artifacts, openLiveRun, textMatches as matches } from './support.mjs';

describe('live mode page', () => {
  let run;
  let page;

  const textMatches = (selector, pattern) => matches(page, selector, pattern);
  const shot = (name) => page.screenshot({ path: path.join(artifacts, `live-${name}.png`) });
  const treeItem = (text) => page.locator('.live-sections [role="tree"] .tree-link', { hasText: text });
  const lineCount = () => page.locator('.followpane .log-lines .ln').count();
  const status = () => page.locator('.followpane .follow-status').textContent();

  before(async () => {
    // Three tasks of three test cases, a step every 0.2 s: about a minute of job.
    run = await openLiveRun({
      job: ['--pace', '0.2', '--tasks', '3', '--sections', '3', '--fail', '2'],
      viewer: ['--keepalive'],
    });
    ({ page } = run);
  });

  after(async () => {
    if (run) await run.close();
  });

  it('shows the test suite, then sections as they start and finish, coloured by outcome', async () => {
    await page.goto(`${run.base}/`);
    await textMatches('.connection', /^Live$/);
    assert.equal(new URL(page.url()).pathname, '/results');
    await textMatches('.live-sections', /^No section has started yet\.$/);
    run.startJob();
    await textMatches('.live-page h1', /^jobsim_regression$/);
    // The first section runs, marked as running; the second test case fails.
    await treeItem('common_setup').filter({ has: page.locator('.node.running') }).first().waitFor();
    const failed = treeItem('test_').filter({ has: page.locator('.node-result.outcome-text-failed') });
    await failed.first().waitFor({ timeout: 30000 });
    await treeItem('common_setup').filter({ has: page.locator('.outcome-text-passed') }).first().waitFor();
    assert.match(await page.locator('.result-facts').textContent(), /\d+ passed.*1 failed/s);
    await shot('tree');
  });

  // Early in the job: a viewer started again after the job's end would find no reporter.
  it('shows a lost connection and finds the run again', async () => {
    // Every state the page shows from now on.
    await page.evaluate(() => {
      const el = document.querySelector('.connection');
      window.connectionStates = [];
      new MutationObserver(() => window.connectionStates.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
    });
    await run.restartViewer();
    await textMatches('.connection', /^Live$/);
    const states = await page.evaluate(() => window.connectionStates);
    assert.ok(states.some((text) => /^Connection lost · retrying/.test(text)), JSON.stringify(states));
    // The task log followed before is followed again on the new connection.
    await textMatches('.live-detail h2', /^Task log/);
    await textMatches('.followpane .follow-status', /^Following$/);
    await page.waitForFunction(() => document.querySelectorAll('.followpane .ln').length > 0);
  });

  it('follows the task log as it grows, and pauses while the reader scrolls up', async () => {
    await textMatches('.live-detail h2', /^Task log/);
    await textMatches('.followpane .follow-status', /^Following$/);
    const body = page.locator('.followpane .log-body');
    const before = await lineCount();
    await page.waitForFunction((n) => document.querySelectorAll('.followpane .ln').length > n, before);
    // At the end, the pane keeps to the end.
    await page.waitForFunction(() => {
      const el = document.querySelector('.followpane .log-body');
      return el.scrollHeight > el.clientHeight && el.scrollHeight - el.scrollTop - el.clientHeight < 30;
    });
    await body.evaluate((el) => { el.scrollTop = 0; });
    await page.locator('.followpane .to-end').waitFor();
    const grown = await lineCount();
    await page.waitForFunction((n) => document.querySelectorAll('.followpane .ln').length > n, grown);
    assert.equal(await body.evaluate((el) => el.scrollTop), 0, 'the pane stays where the reader is');
    await page.locator('.followpane .to-end').click();
    assert.ok(await body.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 30));
    assert.ok(await page.locator('.followpane .to-end').isHidden());
  });

  it('stops a follow, and follows again from the last lines', async () => {
    await page.getByRole('button', { name: 'Stop following' }).click();
    assert.equal(await status(), 'Stopped');
    const stopped = await lineCount();
    await page.waitForTimeout(1500); // the job writes on; the pane does not
    assert.equal(await lineCount(), stopped);
    await page.getByRole('button', { name: 'Follow again' }).click();
    await textMatches('.followpane .follow-status', /^Following$/);
    await page.waitForFunction(() => document.querySelectorAll('.followpane .ln').length > 0);
  });

  it('follows a running section, then shows its whole log once it has finished', async () => {
    const running = treeItem('test_').filter({ has: page.locator('.node.running') }).first();
    await running.waitFor({ timeout: 30000 });
    const name = (await running.locator('.node-name').textContent()).trim();
    await running.click();
    await textMatches('.section-view h2', new RegExp(`^${name}\\s*running$`));
    await textMatches('.followpane .follow-status', /^Following$/);
    await textMatches('.followpane .log-lines', new RegExp(`Starting TestCase '${name}'`));
    await shot('section-running');
    await textMatches('.followpane .follow-status', /^The section's log · (passed|failed)$/);
    const lines = await page.locator('.followpane .ln').allTextContents();
    assert.match(lines[0], new RegExp(`====== Starting TestCase '${name}' ======`));
    assert.match(lines.at(-1), new RegExp(`TestCase '${name}' result: (PASSED|FAILED)`));
    await textMatches('.section-view h2', new RegExp(`^${name}\\s*(passed|failed)$`));
  });

  it('lists the run directory as it changes and follows a file', async () => {
    await page.getByRole('button', { name: 'Files' }).click();
    const file = page.locator('.live-files .tree-link', { hasText: 'TaskLog.Task-1' });
    await file.waitFor();
    await file.click();
    await textMatches('.file-view h2', /^TaskLog\.Task-1$/);
    await textMatches('.followpane .log-lines', /: %[A-Z]+-\d-[A-Z]+: /);
    // The listing comes again every 10 s while the job runs; a new task's log shows up in it.
    await page.locator('.live-files .tree-link', { hasText: 'TaskLog.Task-2' }).waitFor({ timeout: 40000 });
    await page.getByRole('button', { name: 'Sections' }).click();
  });

  it('moves to the run\'s result when the run ends', async () => {
    await page.waitForURL(/\/results\/LOG\d{7}$/, { timeout: 90000 });
    await textMatches('.result-page h1', /jobsim_regression/);
    await textMatches('.result-facts', /1 failed/);
    const failed = page.locator('[role="tree"] .tree-link', { hasText: 'verify_' }).filter({ has: page.locator('.outcome-text-failed') });
    await failed.first().click();
    await textMatches('.log-lines', /Starting testsection 'verify_/);
    await shot('result');
    assert.equal((await run.jobsim.exited).code, 0);
    assert.deepEqual(run.pageErrors, []);
  });
});

describe('live mode page without keep-alive', () => {
  let run;

  before(async () => {
    // About 5 s of job.
    run = await openLiveRun({ job: ['--pace', '0.2', '--tasks', '1', '--sections', '1'] });
  });

  after(async () => {
    if (run) await run.close();
  });

  it('says that the run has ended and stays', async () => {
    const { page } = run;
    await page.goto(`${run.base}/results`);
    await matches(page, '.connection', /^Live$/);
    run.startJob();
    await matches(page, '.run-ended', /The run has ended\. No archive of it was registered/);
    await matches(page, '.live-sections [role="tree"]', /jobsim_regression/);
    assert.equal(new URL(page.url()).pathname, '/results');
    assert.equal((await run.jobsim.exited).code, 0);
    assert.deepEqual(run.pageErrors, []);
  });
});
