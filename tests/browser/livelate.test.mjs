// The words of a test suite that the job's reporter is late with: the reason as a sentence a
// reader understands (the channel's own text for its command's failure is kept for its other
// clients), and a count down that tells what is left of the pause, then that the page asks
// again for as long as it asks.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { suiteFailureWords } from '../../src/tevik/log/commands/static/assets/livesections.js';
import { openSteeredRun } from './support.mjs';

describe('the reason a test suite could not be read', () => {
  const FAILED = 'Encounter exception while handling cmd get_testsuite. ';
  const CASES = [
    ['silence', `${FAILED}timed out: the reporter sent nothing for 10 s`, 'The job\'s reporter has not answered for 10 s.'],
    ['a test\'s silence', `${FAILED}timed out: the reporter sent nothing for 0.5 s`, 'The job\'s reporter has not answered for 0.5 s.'],
    ['the whole bound', `${FAILED}timed out: the reporter's reply took more than 5 minutes`, 'The job\'s reporter has not sent the whole test suite in 5 minutes.'],
    ['another reason gets a full stop', `${FAILED}[Errno 111] Connection refused`, '[Errno 111] Connection refused.'],
    ['one that has it keeps it', `${FAILED}The job's reporter is gone: it hung up.`, 'The job\'s reporter is gone: it hung up.'],
    ['a bare time-out', `${FAILED}timed out`, 'timed out.'],
  ];
  for (const [what, text, words] of CASES) {
    it(what, () => assert.equal(suiteFailureWords(text), words));
  }
});

describe('live mode page while the job\'s reporter does not answer', () => {
  let live;
  const at = '2024-05-12T10:00:00';

  before(async () => {
    // A snapshot times out after a second of silence.
    live = await openSteeredRun({ env: { TEVIK_SNAPSHOT_SILENCE_MS: '1000' } });
    await live.reporter.send({
      testsuite: {
        seq_num: 1, fullid: 'job', type: 'TestSuite', name: 'job', starttime: at, stoptime: null,
        tasks: [{ seq_num: 2, fullid: 'job.Task-1', type: 'Task', name: 'Task-1', starttime: at, stoptime: null, logfile: live.file('TaskLog.Task-1'), sections: [] }],
      },
    });
    live.write('TaskLog.Task-1', 'the task log\n');
    // Every text the word above the tree shows, in order.
    await live.page.addInitScript(() => {
      window.suiteWords = [];
      new MutationObserver(() => {
        const word = document.querySelector('.live-sections .error');
        const text = word ? word.textContent : '';
        if (text && text !== window.suiteWords.at(-1)) window.suiteWords.push(text);
      }).observe(document, { subtree: true, childList: true, characterData: true });
    });
  });

  after(async () => {
    if (live) await live.close();
  });

  it('gives the reason as a sentence, counts down what is left, and says when it asks again', async () => {
    const { page } = live;
    await live.reporter.send({ hold: true });
    await page.goto(`${live.base}/`);
    // Two asks fail: once the second's pause counts down, the reporter answers again.
    await page.waitForFunction(() => window.suiteWords.some((text) => text.endsWith('Asking again in 4 seconds…')));
    await live.reporter.send({ hold: false });
    await page.locator('.live-sections [role="tree"] .tree-link', { hasText: 'Task-1' }).waitFor();
    assert.equal(await page.locator('.live-sections .error').count(), 0);

    const words = await page.evaluate(() => window.suiteWords);
    const first = /^The test suite could not be read yet\. (.+) Asking again in 2 seconds…$/.exec(words[0]);
    assert.ok(first, words[0]);
    // The viewer's text names the bound that ran out where it says which; a bare one is kept.
    const reason = first[1];
    assert.match(reason, /^(timed out|The job's reporter has not answered for 1 s)\.$/);
    // Counted down, a second at a time (a late tick skips one), to the ask, which the word
    // tells however long the reporter takes; the next failure counts down the next pause.
    const ends = words.map((text) => {
      assert.ok(text.startsWith(`The test suite could not be read yet. ${reason} `), text);
      return text.slice(`The test suite could not be read yet. ${reason} `.length);
    });
    const asking = ends.indexOf('Asking again…');
    assert.ok(asking > 0, ends.join(' | '));
    const left = ends.slice(0, asking).map((end) => Number(/^Asking again in (\d+) seconds?…$/.exec(end)[1]));
    assert.deepEqual(left, [...left].sort((a, b) => b - a));
    assert.equal(new Set(left).size, left.length);
    assert.equal(ends[asking + 1], 'Asking again in 4 seconds…');
    assert.deepEqual(live.pageErrors, []);
  });
});
