// Pages reloaded again and again on a job of a few thousand sections: each gets the whole test
// suite, from a snapshot while the job's reporter runs and from the suite the viewer kept once
// it is gone; the viewer's memory comes back after each of them instead of growing, and a
// page's command is answered while the suite kept is encoded for another.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startLargeRun } from './support.mjs';

const TASKS = 10;
const CASES = 300; // a task's test cases: 3,000 sections in all, a reply of some 1.4 MB
const RELOADS = 10;
// Under AddressSanitizer freed memory waits in a quarantine before it is reused: a small one
// keeps the resident memory near what the viewer holds.
const env = { ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'quarantine_size_mb=16'].filter(Boolean).join(':') };
// How much higher the resident memory may be after the tenth reload than after the first. The
// heap of each worker that took a snapshot kept what that snapshot freed, which made it three
// to four times as high; what stays now is the quarantine's filling, and in a Release build
// the top of each worker's heap, a fraction of a snapshot (some 30 %).
const GROWTH = 2;

// The viewer's resident memory now, in MiB.
function residentMiB(live) {
  const status = fs.readFileSync(`/proc/${live.viewer.child.pid}/status`, 'utf8');
  return Number(status.match(/VmRSS:\s+(\d+) kB/)[1]) / 1024;
}

describe(`a job of ${(TASKS * CASES).toLocaleString('en')} sections whose pages are reloaded ${RELOADS} times`, () => {
  let live;
  before(async () => {
    live = await startLargeRun(TASKS, CASES, { env });
  });
  after(async () => { await live.close(); });

  // A page that joins, asks for the suite, checks it whole and leaves; with the reporter gone
  // it is told so after its greeting and after the suite.
  const reload = async (gone) => {
    const page = await live.client();
    const word = () => page.take((m) => m.cmd === 'error' && m.event === 'reporter_gone', 'the word that the reporter is gone');
    if (gone) await word();
    page.command('get_testsuite');
    const { sections } = (await page.cmd('get_testsuite')).data;
    assert.equal(sections.length, 1 + TASKS + TASKS * CASES);
    assert.equal(sections.at(-1).section_name, `test_interface_counters_${CASES - 1}`);
    if (gone) await word();
    page.close();
  };
  const reloads = async (gone) => {
    const resident = [];
    for (let n = 0; n < RELOADS; n++) {
      await reload(gone);
      resident.push(residentMiB(live));
    }
    const [first, last] = [resident[0], resident.at(-1)];
    assert.ok(last <= first * GROWTH, `the viewer's resident memory grew from ${first.toFixed(1)} MiB after the first reload to ${last.toFixed(1)} MiB after the last: ${resident.map((r) => r.toFixed(1)).join(', ')}`);
  };

  it('takes a snapshot for each while the job\'s reporter runs, and the memory comes back each time', async () => {
    await reloads(false);
  });

  it('answers each from the suite kept once the reporter died, encoded without holding other pages up', async () => {
    const witness = await live.client();
    await live.reporter.kill();
    await witness.take((m) => m.cmd === 'error' && m.event === 'reporter_gone', 'the word that the reporter is gone');
    // The first ask encodes the suite kept; a command sent right behind it on the same
    // connection reaches the loop only once the handling of the first has let go of it.
    witness.command('get_testsuite');
    witness.command('');
    const first = await witness.take((m) => m.cmd === 'get_testsuite' || (m.cmd === 'error' && m.data === 'No cmd provided.'), 'a reply');
    assert.equal(first.cmd, 'error', 'the command behind the suite waited for its encoding');
    await witness.cmd('get_testsuite');
    witness.close();
    await reloads(true);
  });
});
