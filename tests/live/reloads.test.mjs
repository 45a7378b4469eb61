// Pages reloaded again and again on a job of a few thousand sections: each gets the whole test
// suite, from a snapshot while the job's reporter runs and from the suite the viewer kept once
// it is gone; the viewer's memory comes back after each of them instead of growing, and a
// page's command is answered while the suite kept is encoded for another.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { eventually, pollingRequest, sessionGone, startLargeRun } from './support.mjs';

const TASKS = 10;
const CASES = 300; // a task's test cases: 3,000 sections in all, a reply of some 1.4 MB
const RELOADS = 10;
// Under AddressSanitizer freed memory waits in a quarantine before it is reused: a small one
// keeps the resident memory near what the viewer holds. The viewer's debug lines tell when it
// has given back what a snapshot freed.
const env = {
  ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'quarantine_size_mb=16'].filter(Boolean).join(':'),
  TEVIK_LIVE_DEBUG: '1',
};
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

// How many times the viewer has given back to the system what a snapshot freed.
const givenBack = (live) => live.viewer.output().split('\n').filter((line) => line === 'Gave the freed memory back to the system').length;

// A client of "/liveview" over polling, whose commands of one send() go in one request: the
// viewer takes them in one read, each command once the one before has let go of the loop.
// replies(test, count) fetches until `count` messages that `test` accepts have come.
async function pollingClient(url) {
  const { sid } = JSON.parse((await pollingRequest(url)).text.slice(1));
  const post = async (body) => {
    const posted = await pollingRequest(url, sid, 'POST', body);
    assert.equal(posted.text, 'ok', `the viewer refused ${body.slice(0, 100)}: ${posted.status}`);
  };
  await post('40/liveview,');
  const messages = [];
  return {
    send: (commands) => post(commands.map((command) => `42/liveview,${JSON.stringify(['liveview', command])}`).join('\x1e')),
    async replies(test, count) {
      for (;;) {
        const found = messages.filter(test);
        if (found.length >= count) return found;
        const fetched = await pollingRequest(url, sid);
        assert.equal(fetched.status, 200, fetched.text);
        for (const packet of fetched.text.split('\x1e')) {
          if (packet === '2') await post('3');
          else if (packet.startsWith('42/liveview,')) messages.push(JSON.parse(packet.slice('42/liveview,'.length))[1]);
        }
      }
    },
    close: () => post('1'),
  };
}

describe(`a job of ${(TASKS * CASES).toLocaleString('en')} sections whose pages are reloaded ${RELOADS} times`, () => {
  let live;
  before(async () => {
    live = await startLargeRun(TASKS, CASES, { env });
    // The viewer's own first snapshot, taken as it starts, is over.
    await eventually(() => givenBack(live) > 0, 'the memory of the first snapshot given back');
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
    const { id } = page.socket.io.engine;
    page.close();
    await eventually(() => sessionGone(live.url, id), 'the viewer let go of the page');
  };
  // The memory once the viewer has let go of each page and, while the reporter runs, given
  // back what that page's snapshot freed: the one snapshot of each, as none is left under way.
  const reloads = async (gone) => {
    const resident = [];
    for (let n = 0; n < RELOADS; n++) {
      const before = givenBack(live);
      await reload(gone);
      if (!gone) await eventually(() => givenBack(live) > before, 'the memory of the snapshot given back');
      resident.push(residentMiB(live));
    }
    const [first, last] = [resident[0], resident.at(-1)];
    assert.ok(last <= first * GROWTH, `the viewer's resident memory grew from ${first.toFixed(1)} MiB after the first reload to ${last.toFixed(1)} MiB after the last: ${resident.map((r) => r.toFixed(1)).join(', ')}`);
  };

  it('takes a snapshot for each while the job\'s reporter runs, and the memory comes back each time', async () => {
    await reloads(false);
  });

  it('answers each from the suite kept once the reporter died, encoded without holding other pages up', async () => {
    const witness = await pollingClient(live.url);
    await live.reporter.kill();
    await witness.replies((m) => m.cmd === 'error' && m.event === 'reporter_gone', 1);
    // The first ask encodes the suite kept; the command right behind it in the same request
    // is handled once the handling of the first has let go of the loop, whenever the
    // encoding ends.
    await witness.send([{ cmd: 'get_testsuite' }, { cmd: '' }]);
    const [first, second] = await witness.replies((m) => m.cmd === 'get_testsuite' || (m.cmd === 'error' && m.data === 'No cmd provided.'), 2);
    assert.equal(first.cmd, 'error', 'the command behind the suite waited for its encoding');
    assert.equal(second.data.sections.length, 1 + TASKS + TASKS * CASES);
    await witness.close();
    await reloads(true);
  });
});
