// What the live page shows of texts that do not fit: a stored section log longer than one
// reply of the live channel, read a window at a time with every line once; a line longer than
// a window, shown cut with a word; a followed line that comes in pieces, joined and cut on the
// page; and the followed file's size as each listing has it. The run's reporter is steered
// from the test, which writes the run directory's files itself.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { events } from '../live/support.mjs';
import { artifacts, openSteeredRun, textMatches as matches } from './support.mjs';

describe('live page windows', () => {
  let run;
  let page;

  const textMatches = (selector, pattern) => matches(page, selector, pattern);
  const lines = () => page.locator('.followpane .ln').evaluateAll((els) => els.map((el) => ({
    n: Number(el.dataset.n),
    text: el.firstChild.data,
    cut: el.querySelector('.cut-mark') ? el.querySelector('.cut-mark').textContent : null,
  })));

  before(async () => {
    run = await openSteeredRun();
    ({ page } = run);
    run.write('TaskLog.Task-1', 'Task-1 starting\n');
    await page.goto(`${run.base}/results`);
    await textMatches('.connection', /^Live$/);
    await run.reporter.publish(events.task(run.runDir).start);
  });

  after(async () => {
    if (run) await run.close();
  });

  it('joins a followed line that comes in pieces, and cuts what it shows of a huge one', async () => {
    // The follower hands over a line without its end in pieces once it grows long.
    run.write('endless.log', `head\n${'z'.repeat(3000000)}\ntail\n`);
    await page.getByRole('button', { name: 'Files' }).click();
    await page.locator('.live-files .tree-link', { hasText: 'endless.log' }).click();
    await textMatches('.followpane .log-lines', /tail/);
    const shown = await lines();
    assert.deepEqual(shown.map((line) => line.n), [1, 2, 3]);
    assert.equal(shown[0].text, 'head');
    assert.equal(shown[1].text, 'z'.repeat(256 * 1024));
    assert.match(shown[1].cut, /cut: 2,737,856 more characters of this line are not shown/);
    assert.equal(shown[2].text, 'tail');
    await page.getByRole('button', { name: 'Sections' }).click();
  });
});
