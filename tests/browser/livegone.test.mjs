// The live page when the job dies with its reporter (SIGKILL of the job simulator, held at a
// step): the page says that the job's reporter is gone where it shows the run's state and in
// the Files list, takes it for no end of the run, and shows the sections left running as not
// finished; a page opened afterwards shows the test suite as the viewer kept it, lists the run
// directory and follows the task log. Without any suite kept, the page says so and follows
// the newest task log of the run directory. The words on lines not shown then name the run
// directory's file, and no archive: such a run writes none. A test suite that cannot be read
// yet (a snapshot timed out) is asked for again until it comes, and one the reporter dies
// before sending is the one the viewer kept.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { events } from '../live/support.mjs';
import { artifacts, askListing, keepLiveSocket, openLiveRun, openSteeredRun, textMatches } from './support.mjs';

const GONE = 'The job\'s reporter is gone: it hung up before the end of the run.';

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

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

  it('says so, shows no section running, and a page opened afterwards has the suite, the files and the task log', async () => {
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

    // A page opened now: told after its greeting, with the suite as kept, the run directory
    // listed and the newest task's log followed.
    await page.reload();
    await showsReporterGone(page, 'common_setup');
    await matches('.live-page h1', /^jobsim_regression$/);
    assert.doesNotMatch(await page.locator('.live-sections').textContent(), /could not be read|No section has started yet/);
    await matches('.live-detail h2', /^Task log · \S+$/);
    await page.locator('.followpane .ln', { hasText: sectionStart }).first().waitFor();
    await matches('.followpane .follow-status', /^Following$/);
    await page.screenshot({ path: path.join(artifacts, 'live-reporter-gone-reloaded.png') });
    // Files: the run directory listed, under the word.
    await page.getByRole('button', { name: 'Files' }).click();
    await page.locator('.live-files .tree-link', { hasText: 'TaskLog.Task-1' }).waitFor();
    assert.match(await page.locator('.live-files').textContent(), filesWord);
    assert.deepEqual(run.pageErrors, []);
  });
});

describe('live mode page when the job\'s reporter is gone and no test suite was read', () => {
  let live;

  before(async () => {
    // A test suite that cannot be translated: the viewer never holds one.
    live = await openSteeredRun({ testsuite: { seq_num: 1 } });
  });

  after(async () => {
    if (live) await live.close();
  });

  it('says that the suite is no longer available and follows the newest task log of the run directory', async () => {
    const { page } = live;
    const matches = (selector, pattern) => textMatches(page, selector, pattern);
    // Task numbers, not names, tell the newest: Task-10 comes after Task-9, and a name
    // without one comes before them all.
    for (const n of [1, 9, 10]) live.write(`TaskLog.Task-${n}`, `the log of task ${n}\n`);
    live.write('TaskLog.summary', 'no task\n');
    await page.goto(`${live.base}/`);
    // Not read yet: asked again, and no word that no task has started.
    await matches('.live-sections', /^The test suite could not be read yet\. .+\. Asking again( in \d+ seconds?)?…$/);
    await page.locator('.live-files .tree-link', { hasText: 'TaskLog.Task-10' }).waitFor({ state: 'attached' });
    await matches('.followpane .follow-status', /^Waiting for the test suite…$/);

    await live.reporter.kill();
    const unavailable = /^The test suite is no longer available: the job's reporter is gone, and the viewer kept none of it\.$/;
    for (const opened of ['open', 'reloaded']) {
      if (opened === 'reloaded') await page.reload();
      await matches('.run-ended', new RegExp(`^${GONE}`));
      await matches('.live-sections', unavailable);
      assert.equal(await page.locator('.live-sections [role="tree"]').count(), 0);
      await matches('.live-detail h2', /^Task log · TaskLog\.Task-10$/);
      await page.locator('.followpane .ln', { hasText: 'the log of task 10' }).waitFor();
      await matches('.followpane .follow-status', /^Following$/);
    }
    live.append('TaskLog.Task-10', 'still written\n');
    await page.locator('.followpane .ln', { hasText: 'still written' }).waitFor();
    assert.deepEqual(live.pageErrors, []);
  });
});

describe('live mode page: where the text is once the job\'s reporter is gone', () => {
  let live;

  before(async () => {
    live = await openSteeredRun({ env: { TEVIK_LIVE_FILES_MS: String(3600 * 1000) } });
    await keepLiveSocket(live.page);
  });

  after(async () => {
    if (live) await live.close();
  });

  // Such a run writes no archive: its notes no longer promise one, and say where the text is.
  it('says that earlier lines are in the run directory\'s file, not in an archive to come', async () => {
    const { page } = live;
    const matches = (selector, pattern) => textMatches(page, selector, pattern);
    const numbered = (count) => Array.from({ length: count }, (_, i) => `line ${i + 1}\n`).join('');
    const note = '.followpane .log-empty';
    live.write('TaskLog.Task-1', 'Task-1 starting\n');
    const begin = fs.statSync(live.file('TaskLog.Task-1')).size;
    live.append('TaskLog.Task-1', numbered(50));
    live.write('notes.log', numbered(50));
    await page.goto(`${live.base}/`);
    await matches('.connection', /^Live$/);
    await live.reporter.publish(events.task(live.runDir).start);
    const section = events.section({ seq: 2, name: 'long_step', begin });
    await live.reporter.publish(section.start);

    // A running section's log, shown while the reporter goes.
    await page.locator('.live-sections .tree-link', { hasText: 'long_step' }).click();
    await matches('.followpane .follow-status', /^Following$/);
    const at = `the file TaskLog.Task-1 in the run directory (the section's log begins at byte ${begin})`;
    await matches(note, new RegExp(`^The first 29 lines are not shown here\\. They are in ${escape(at)}, and in Save log on the run's result once the run has ended\\.$`));
    await live.reporter.kill();
    await matches('.run-ended', new RegExp(`^${GONE}`));
    await matches(note, new RegExp(`^The first 29 lines are not shown here\\. They are in ${escape(at)}\\.$`));

    // A file opened once the reporter is gone.
    await askListing(page);
    await page.getByRole('button', { name: 'Files' }).click();
    await page.locator('.live-files .tree-link', { hasText: 'notes.log' }).click();
    await matches('.file-view h2', /^notes\.log$/);
    await matches(note, /^The first 29 lines are not shown here\. They are in the file notes\.log in the run directory\.$/);
    assert.doesNotMatch(await page.locator('.live-detail').textContent(), /archive|once the run has ended/);
    assert.deepEqual(live.pageErrors, []);
  });
});

// A steered run whose reporter has sent a suite of one task with one section, begun `at`,
// with the task's log.
async function openOneTaskRun(at, options = {}) {
  const live = await openSteeredRun(options);
  await live.reporter.send({
    testsuite: {
      seq_num: 1, fullid: 'job', type: 'TestSuite', name: 'job', starttime: at, stoptime: null,
      tasks: [{
        seq_num: 2, fullid: 'job.Task-1', type: 'Task', name: 'Task-1', starttime: at, stoptime: null, logfile: live.file('TaskLog.Task-1'),
        sections: [{ seq_num: 3, fullid: null, type: 'Section', name: 'connect', starttime: at, stoptime: null, logs: { file: 'TaskLog.Task-1', begin: 0 } }],
      }],
    },
  });
  live.write('TaskLog.Task-1', 'the task log\n');
  return live;
}

describe('live mode page when the test suite cannot be read yet', () => {
  let live;
  const at = '2024-05-12T10:00:00';

  before(async () => {
    // A snapshot times out soon; a tree of one task with one section, which the viewer keeps
    // from its first snapshot.
    live = await openOneTaskRun(at, { env: { TEVIK_SNAPSHOT_SILENCE_MS: '1000' } });
  });

  after(async () => {
    if (live) await live.close();
  });

  const tree = () => live.page.locator('.live-sections [role="tree"]');

  it('says so, keeps what it shows, and asks again until it has the suite', async () => {
    const { page } = live;
    const matches = (selector, pattern) => textMatches(page, selector, pattern);
    // The reporter holds its answers: the page's snapshot times out.
    await live.reporter.send({ hold: true });
    await page.goto(`${live.base}/`);
    await matches('.live-sections', /^The test suite could not be read yet\. .+\. Asking again( in \d+ seconds?)?…$/);
    await matches('.followpane .follow-status', /^Waiting for the test suite…$/);
    assert.equal(await tree().count(), 0);
    await live.reporter.send({ hold: false });
    await tree().locator('.tree-link', { hasText: 'connect' }).waitFor();
    assert.equal(await page.locator('.live-sections .error').count(), 0);
    await matches('.live-detail h2', /^Task log · Task-1$/);
    await matches('.connection', /^Live$/);
    assert.deepEqual(live.pageErrors, []);
  });
});

describe('live mode page when the job\'s reporter dies while the page waits for the test suite', () => {
  let live;
  const at = '2024-05-12T10:00:00';

  before(async () => {
    // The snapshots' own bounds (10 s of silence), which no step of the case comes near: the
    // page's ask still waits when the reporter dies.
    live = await openOneTaskRun(at);
  });

  after(async () => {
    if (live) await live.close();
  });

  const tree = () => live.page.locator('.live-sections [role="tree"]');

  it('has the suite the viewer kept', async () => {
    const { page } = live;
    const matches = (selector, pattern) => textMatches(page, selector, pattern);
    // The viewer keeps the suite of the page's snapshot.
    await page.goto(`${live.base}/`);
    await tree().locator('.tree-link', { hasText: 'connect' }).waitFor();
    const { asked } = await live.reporter.send({ asked: true });
    await live.reporter.send({ hold: true });
    await page.reload();
    // The page's ask has reached the viewer, whose snapshot for it the reporter holds.
    await live.reporter.asked(asked + 1);
    await live.reporter.kill();
    await matches('.run-ended', /^The job's reporter is gone/);
    await tree().locator('.tree-link', { hasText: 'connect' }).waitFor();
    assert.doesNotMatch(await page.locator('.live-sections').textContent(), /kept none of it|could not be read/);
    assert.deepEqual(live.pageErrors, []);
  });
});
