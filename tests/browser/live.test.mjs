// The viewer's page in live mode, in a real browser, watching a job of the job simulator from
// its first section to its end: the tree as sections start and finish, the connection lost
// and found again, the task log, a running section's log and a file followed as they grow, a
// follow stopped, a reader's place kept when the next task starts, and at the end the move to
// the run's archived result, and the archive list once the run's archive is registered (not
// asked for before, as the viewer refuses it while the run goes on). The job is held between
// its steps and driven to each point a subtest needs, and the run directory is listed when a
// subtest asks, so nothing here depends on how fast the machine runs it.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { eventually, HANG_MS, tailsBelow } from '../live/support.mjs';
import { artifacts, askListing, keepLiveSocket, openLiveRun, textMatches as matches } from './support.mjs';

// The longest the viewer looks for the run's archive at the run's end: ARCHIVE_SEARCH_TRIES
// pauses of ARCHIVE_SEARCH_PAUSE (livecore.hpp).
const ARCHIVE_SEARCH_MS = 90 * 1000;

// Each time the page asks for the archive list, and each API request the viewer refuses.
function watchRequests(page) {
  const seen = { lists: [], refused: [] };
  page.on('request', (request) => {
    if (new URL(request.url()).pathname === '/private/v1/standalone/results') seen.lists.push(request.url());
  });
  page.on('response', (response) => {
    if (response.status() >= 400 && !new URL(response.url()).pathname.startsWith('/socket.io/')) {
      seen.refused.push(`${response.status()} ${response.url()}`);
    }
  });
  return seen;
}

describe('live mode page', () => {
  let run;
  let page;
  let job;
  let seen;

  const textMatches = (selector, pattern) => matches(page, selector, pattern);
  const shot = (name) => page.screenshot({ path: path.join(artifacts, `live-${name}.png`) });
  const treeItem = (text) => page.locator('.live-sections [role="tree"] .tree-link', { hasText: text });
  const lineCount = () => page.locator('.followpane .log-lines .ln').count();
  const status = () => page.locator('.followpane .follow-status').textContent();
  const body = () => page.locator('.followpane .log-body');
  const moreLinesThan = (n) => page.waitForFunction((count) => document.querySelectorAll('.followpane .ln').length > count, n);
  // Scrolled to its top, the pane is no longer "at the end": it holds more than it shows by more
  // than the 24 px within which the page takes the reader to be there.
  const scrollable = () => body().evaluate((el) => el.scrollHeight - el.clientHeight > 24);
  const atEnd = () => body().evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 30);

  // One step of the job, seen in the followed pane: every step but the job's last writes a
  // line to the running task's log.
  async function grow() {
    const lines = await lineCount();
    await job.order('step');
    await moreLinesThan(lines);
  }

  // The reader goes to the pane's top with the keys (a scroll the reader did not make pauses
  // no follow).
  // A key that a loaded page took before the pane had its focus goes nowhere: the reader
  // presses it again, as they would.
  async function readFromTop() {
    for (let tries = 0; ; tries++) {
      await body().focus();
      await page.keyboard.press('Home');
      const atTop = () => document.querySelector('.followpane .log-body').scrollTop === 0;
      const moved = await page.waitForFunction(atTop, null, { timeout: HANG_MS / 4 }).then(() => true, () => false);
      if (moved) return;
      if (tries === 8) assert.fail('the followed pane never went to its top on Home');
    }
  }

  // Steps until the followed pane has more lines than it shows at once.
  async function growUntilScrollable() {
    while (!(await scrollable())) await grow();
  }

  before(async () => {
    // Four tasks of six test cases, the job's second test case fails; no pause between
    // steps, and no step without an order.
    run = await openLiveRun({
      job: ['--hold', '--pace', '0', '--tasks', '4', '--sections', '6', '--fail', '2'],
      viewer: ['--keepalive'],
    });
    ({ page } = run);
    job = run.jobsim;
    seen = watchRequests(page);
    await keepLiveSocket(page);
  });

  after(async () => {
    if (run) await run.close();
  });

  it('shows the test suite, then sections as they start and finish, coloured by outcome', async () => {
    await page.goto(`${run.base}/`);
    await textMatches('.connection', /^Live$/);
    assert.equal(new URL(page.url()).pathname, '/results');
    await textMatches('.live-sections', /^No section has started yet\.$/);
    assert.deepEqual(seen.lists, [], 'the archive list is not asked for while the run goes on');
    run.startJob();
    assert.equal(await job.held(), 'held at the start');
    await job.order('until start_section common_setup');
    await textMatches('.live-page h1', /^jobsim_regression$/);
    // The first section runs, marked as running.
    await treeItem('common_setup').filter({ has: page.locator('.node.running') }).first().waitFor();
    // The first test case passes, the second fails.
    await job.order('until stop_section TestCase');
    assert.match(await job.order('until stop_section TestCase'), /^held after stop_section test_/);
    const failed = treeItem('test_').filter({ has: page.locator('.node-result.outcome-text-failed') });
    await failed.first().waitFor();
    await treeItem('common_setup').filter({ has: page.locator('.outcome-text-passed') }).first().waitFor();
    await textMatches('.result-facts', /\d+ passed.*1 failed/s);
    await shot('tree');
  });

  it('shows a lost connection and finds the run again', async () => {
    // Every state the page shows from now on.
    await page.evaluate(() => {
      const el = document.querySelector('.connection');
      window.connectionStates = [];
      new MutationObserver(() => window.connectionStates.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
    });
    await run.restartViewer();
    // The page may not have seen the old connection go yet: "Live" counts once it has.
    await page.waitForFunction(() => window.connectionStates.some((text) => /^Connection lost · retrying/.test(text)));
    await textMatches('.connection', /^Live$/);
    // The task log followed before is followed again on the new connection (the pane said
    // the follow was lost meanwhile).
    await textMatches('.live-detail h2', /^Task log · routing_regression$/);
    await textMatches('.followpane .follow-status', /^Following$/);
    await moreLinesThan(0);
    assert.deepEqual(seen.lists, [], 'the archive list is not asked for after a reconnection either');
  });

  it('follows the task log as it grows, and pauses while the reader scrolls up', async () => {
    await grow();
    await growUntilScrollable();
    // At the end, the pane keeps to the end.
    await page.waitForFunction(() => {
      const el = document.querySelector('.followpane .log-body');
      return el.scrollHeight - el.scrollTop - el.clientHeight < 30;
    });
    await readFromTop();
    await page.locator('.followpane .to-end').waitFor();
    await grow();
    assert.equal(await body().evaluate((el) => el.scrollTop), 0, 'the pane stays where the reader is');
    await page.locator('.followpane .to-end').click();
    assert.ok(await atEnd());
    assert.ok(await page.locator('.followpane .to-end').isHidden());
  });

  it('stops a follow at once, and follows again from the last lines', async () => {
    await page.getByRole('button', { name: 'Stop following' }).click();
    assert.equal(await status(), 'Stopped');
    const stopped = await lineCount();
    // The viewer's follow ends with the stop, before the job writes again; then the job
    // writes on, which nothing reads for the pane any more.
    const follows = () => tailsBelow(run.scratch).filter((p) => p.args.some((arg) => arg.endsWith('TaskLog.Task-1')));
    await eventually(() => follows().length === 0, 'the stopped follow ends');
    await job.order('step');
    assert.equal(await lineCount(), stopped);
    await page.getByRole('button', { name: 'Follow again' }).click();
    await textMatches('.followpane .follow-status', /^Following$/);
    await moreLinesThan(0);
  });

  // Scrolls the followed pane to its top once it has more lines than it shows; resolves with
  // the text of its first line.
  async function readAbove() {
    await growUntilScrollable();
    await readFromTop();
    await page.locator('.followpane .to-end').waitFor();
    return page.locator('.followpane .ln').first().textContent();
  }

  async function keptPlace(first) {
    assert.equal(await body().evaluate((el) => el.scrollTop), 0, 'the reader stays where they were');
    assert.equal(await page.locator('.followpane .ln').first().textContent(), first);
  }

  it('keeps the reader\'s place when the connection comes back, and offers to follow again', async () => {
    const first = await readAbove();
    await run.restartViewer();
    const offer = page.getByRole('button', { name: 'Connected again · follow from the last lines' });
    await offer.waitFor();
    await textMatches('.followpane .follow-status', /^Connection lost/);
    await keptPlace(first);
    await offer.click();
    await textMatches('.followpane .follow-status', /^Following$/);
    await moreLinesThan(0);
  });

  it('keeps the reader\'s place in a task\'s log when the next task starts, and offers its log', async () => {
    const first = await readAbove();
    await job.order('until start_task platform_sanity');
    const offer = page.getByRole('button', { name: 'Task platform_sanity started · show its log' });
    await offer.waitFor();
    await textMatches('.live-detail h2', /^Task log · routing_regression$/);
    await keptPlace(first);
    assert.ok(await page.locator('.followpane .to-end').isVisible());
    await shot('task-offered');
    await offer.click();
    await textMatches('.live-detail h2', /^Task log · platform_sanity$/);
    await textMatches('.followpane .follow-status', /^Following$/);
    await textMatches('.followpane .log-lines', /Task Task-2 'platform_sanity' starting/);
    // A reader at the end is taken to the next task's log as it starts.
    assert.ok(await atEnd());
    await job.order('until start_task interface_checks');
    await textMatches('.live-detail h2', /^Task log · interface_checks$/);
    await textMatches('.followpane .log-lines', /Task Task-3 'interface_checks' starting/);
  });

  // Starts the job's next test case and follows its log; resolves with its name.
  async function followNextTestCase() {
    await job.order('until start_section TestCase');
    // The running test case is in the newest task, at the end of the tree, which draws only
    // the rows in sight.
    await page.waitForFunction(() => {
      const side = document.querySelector('.sidebar');
      side.scrollTop = side.scrollHeight;
      return [...side.querySelectorAll('.tree-link')].some((a) => /test_/.test(a.textContent) && a.querySelector('.node.running'));
    });
    const running = treeItem('test_').filter({ has: page.locator('.node.running') }).first();
    const name = (await running.locator('.node-name').textContent()).trim();
    await running.click();
    await textMatches('.section-view h2', new RegExp(`^${name}\\s*running$`));
    await textMatches('.followpane .follow-status', /^Following$/);
    await textMatches('.followpane .log-lines', new RegExp(`Starting TestCase '${name}'`));
    return name;
  }

  it('follows a running section, then shows its whole log once it has finished', async () => {
    const name = await followNextTestCase();
    await shot('section-running');
    await job.order('until stop_section TestCase');
    await textMatches('.followpane .follow-status', /^The section's log · (passed|failed)$/);
    const lines = await page.locator('.followpane .ln').allTextContents();
    assert.match(lines[0], new RegExp(`====== Starting TestCase '${name}' ======`));
    assert.match(lines.at(-1), new RegExp(`TestCase '${name}' result: (PASSED|FAILED)`));
    await textMatches('.section-view h2', new RegExp(`^${name}\\s*(passed|failed)$`));
  });

  it('keeps the reader\'s place in a running section\'s log when it finishes, and offers its whole log', async () => {
    // A short pane, which a few of the section's lines fill.
    await page.setViewportSize({ width: 1400, height: 500 });
    const name = await followNextTestCase();
    const first = await readAbove();
    await job.order('until stop_section TestCase');
    const offer = page.getByRole('button', { name: `${name} has finished · show its whole log` });
    await offer.waitFor();
    await textMatches('.section-view h2', new RegExp(`^${name}\\s*passed$`));
    await textMatches('.followpane .follow-status', /^The section has finished · passed$/);
    await keptPlace(first);
    await offer.click();
    await textMatches('.followpane .follow-status', /^The section's log · passed$/);
    assert.match(await page.locator('.followpane .ln').first().textContent(), new RegExp(`Starting TestCase '${name}'`));
    await page.setViewportSize({ width: 1400, height: 900 });
  });

  it('lists the run directory as it changes and follows a file', async () => {
    await page.getByRole('button', { name: 'Files' }).click();
    const file = page.locator('.live-files .tree-link', { hasText: 'TaskLog.Task-1' });
    await file.waitFor();
    await file.click();
    await textMatches('.file-view h2', /^TaskLog\.Task-1$/);
    await textMatches('.followpane .log-lines', /: %[A-Z]+-\d-[A-Z]+: /);
    // A new task's log shows up in the next listing, which the viewer sends at once when asked.
    await job.order('until start_task bgp_peering');
    await askListing(page);
    const task4 = page.locator('.live-files .tree-link', { hasText: 'TaskLog.Task-4' });
    // A listing fails when a file of the job goes while it is listed: the reader lists again.
    const again = page.getByRole('button', { name: 'List again' });
    await task4.or(again).first().waitFor({ timeout: HANG_MS });
    if (await again.isVisible()) await again.click();
    await task4.waitFor({ timeout: HANG_MS });
    await page.getByRole('button', { name: 'Sections' }).click();
  });

  it('moves to the run\'s result when the run ends', async () => {
    job.order('go');
    // The job writes its archive and then ends. The viewer's search for the archive ends at
    // the end of the run: it finds it (the page moves to its result) or, after its tries,
    // gives up (the page says so).
    await eventually(() => run.jobsim.child.exitCode !== null || run.jobsim.child.signalCode !== null, 'the job\'s end');
    assert.equal((await run.jobsim.exited).code, 0);
    const searched = { timeout: ARCHIVE_SEARCH_MS + HANG_MS };
    const gaveUp = page.locator('.run-ended', { hasText: 'No archive' });
    await Promise.race([page.waitForURL(/\/results\/LOG\d{7}$/, searched), gaveUp.waitFor(searched)]);
    assert.equal(await gaveUp.count(), 0, 'the viewer found no archive of the run');
    assert.match(new URL(page.url()).pathname, /^\/results\/LOG\d{7}$/);
    await textMatches('.result-page h1', /jobsim_regression/);
    await textMatches('.result-facts', /1 failed/);
    const failed = page.locator('[role="tree"] .tree-link', { hasText: 'verify_' }).filter({ has: page.locator('.outcome-text-failed') });
    await failed.first().click();
    await textMatches('.log-lines', /Starting testsection 'verify_/);
    await shot('result');
    assert.deepEqual(run.pageErrors, []);
  });

  it('lists the archives once the run\'s archive is registered, also on a page opened afterwards', async () => {
    const row = page.locator('table.archives tbody tr', { hasText: 'jobsim_regression' });
    await page.locator('#crumbs a', { hasText: 'Archives' }).click();
    await row.waitFor();
    // A fresh page takes the viewer for one that follows a run until the run's end shows.
    await page.reload();
    await row.waitFor();
    assert.equal(new URL(page.url()).pathname, '/results');
    assert.deepEqual(seen.refused, []);
    assert.deepEqual(run.pageErrors, []);
  });
});

describe('live mode page without keep-alive', () => {
  let run;

  before(async () => {
    run = await openLiveRun({ job: ['--pace', '0', '--tasks', '1', '--sections', '1'] });
  });

  after(async () => {
    if (run) await run.close();
  });

  it('says that the run has ended and stays', async () => {
    const { page } = run;
    const seen = watchRequests(page);
    await page.goto(`${run.base}/results`);
    await matches(page, '.connection', /^Live$/);
    run.startJob();
    await matches(page, '.run-ended', /The run has ended\. No archive of it was registered/);
    await matches(page, '.live-sections [role="tree"]', /jobsim_regression/);
    assert.equal(new URL(page.url()).pathname, '/results');
    assert.equal((await run.jobsim.exited).code, 0);
    assert.deepEqual(seen.lists, []);
    assert.deepEqual(run.pageErrors, []);
  });
});
