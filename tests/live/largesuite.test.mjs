// A large job's test suite reaches every page whole: one reply may be larger than what may pile
// up for a client, from a snapshot while the job's reporter runs and from the suite the viewer
// kept once it is gone.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { startLargeRun } from './support.mjs';

const TASKS = 50;
const CASES = 1000; // a task's test cases: 50,000 sections in all

// Bounds of a stuck test only: under the sanitizers the reporter takes seconds to build this
// suite's reply before its first byte, and the viewer tens of seconds to translate and encode
// it, more on a loaded machine (bench/reporter_bench.cpp tells how long it takes in a Release
// build).
const STUCK_MS = 600000;
const env = { TEVIK_SNAPSHOT_SILENCE_MS: String(STUCK_MS) };

describe('a job of 50,000 sections', () => {
  let live;
  before(async () => {
    // Finished but for each task's last test case: the suite's reply is some 24 MB.
    live = await startLargeRun(TASKS, CASES, { env });
  });
  after(async () => { await live.close(); });

  // The suite's record, the tasks and their test cases.
  const suiteOf = async (page) => (await page.take((m) => m.cmd === 'get_testsuite', 'the suite', STUCK_MS)).data.sections;
  const assertWhole = (sections) => {
    assert.equal(sections.length, 1 + TASKS + TASKS * CASES);
    assert.equal(sections.filter((s) => s.result === 'passed').length, TASKS * (CASES - 1));
    assert.equal(sections.at(-1).section_name, `test_interface_counters_${CASES - 1}`);
  };

  it('reaches a page whole from a snapshot of the job\'s reporter', async () => {
    const page = await live.client();
    page.command('get_testsuite');
    assertWhole(await suiteOf(page));
    assert.equal(page.socket.connected, true);
    page.close();
  });

  it('reaches every page reloaded after the job\'s reporter died, from the suite the viewer kept', async () => {
    const witness = await live.client();
    await live.reporter.kill();
    await witness.take((m) => m.cmd === 'error' && m.event === 'reporter_gone', 'the word that the reporter is gone');
    for (let reload = 0; reload < 2; reload++) {
      const page = await live.client();
      await page.take((m) => m.cmd === 'error' && m.event === 'reporter_gone', 'the word after the greeting');
      page.command('get_testsuite');
      assertWhole(await suiteOf(page));
      await page.take((m) => m.cmd === 'error' && m.event === 'reporter_gone', 'the word after the suite');
      assert.equal(page.socket.connected, true);
      page.close();
    }
  });
});
