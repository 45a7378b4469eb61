// The "files" command of the live view channel follows the run directory every 10 seconds
// while the job's reporter is connected, and stops once the job has ended; a later "files" of
// the same client has its one loop list at once. A listing shows each folder once, and a
// large run directory whole; pages that ask at once share one walk of it. (About 50 s: two
// tests wait for the channel's own interval, and one viewer lists 100,000 entries.)
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { HANG_MS, LiveClient, events, peakMiB, sessionGone, startCrowd, startLiveRun } from './support.mjs';

const names = (message) => JSON.stringify(message.data);
const listingOrError = (m) => m.cmd === 'files' || m.cmd === 'error';

// The client's next message, which must be a listing that holds `mark`, a file written just
// before it was asked for: one without it is a listing that nothing asked for.
async function listingWith(client, mark) {
  const message = await client.take(listingOrError, `a listing with ${mark}`);
  assert.equal(message.cmd, 'files', JSON.stringify(message));
  assert.ok(names(message).includes(mark), `a listing without ${mark}: nothing asked for it`);
}

it('lists the run directory again every 10 seconds until the job has ended', async () => {
  const live = await startLiveRun();
  try {
    const client = await live.client();
    live.write('TaskLog.Task-1', 'start\n');
    client.command('files');
    const first = await client.cmd('files');
    assert.ok(names(first).includes('TaskLog.Task-1'), names(first));
    assert.ok(!names(first).includes('later.log'));

    live.write('later.log', 'written while the job runs\n');
    // The next listing made after the write has it (one made before may come first).
    let next;
    do next = await client.take((m) => m.cmd === 'files', 'the next listing');
    while (!names(next).includes('later.log'));

    await live.reporter.publish(events.stopTestsuite);
    assert.deepEqual(await client.terminated(), {});
    // The end wakes the loop, which then ends without a listing, before the viewer reads
    // anything the client sends after "terminate".
    await client.nothing(listingOrError, 'a listing after the end of the job');
  } finally {
    await live.close();
  }
});

// The page's Files tree has a connection of its own that only lists: it says so as it joins,
// and is sent the listings and none of the run's sections, nor its end.
it('sends a client that only lists the listings and nothing of the run\'s sections', async () => {
  const live = await startLiveRun();
  try {
    const witness = await live.client();
    const lister = new LiveClient(live.url, { auth: { sections: 'none' } }, { ownPingTimeout: false });
    try {
      await lister.cmd('connect_successfully');
      lister.command('files');
      await lister.cmd('files');
      const task = events.task(live.runDir);
      await live.reporter.publish(task.start);
      await live.reporter.publish(events.section({ seq: 2, name: 's2', begin: 0 }).start);
      await live.reporter.publish(events.stopTestsuite);
      assert.deepEqual(await witness.terminated(), {});
      assert.equal(witness.messages.filter((m) => m.cmd === 'section').length, 3);
      await lister.nothing((m) => m.cmd === 'section' || m.cmd === 'sections', 'a section sent to a client that only lists');
      assert.deepEqual(lister.terminations, []);
    } finally {
      lister.close();
    }
  } finally {
    await live.close();
  }
});

// Nor is it told that the job's reporter is gone, whether it joined before or after: the page
// hears that on its own connection. It is still answered a listing for each "files".
it('does not tell a client that only lists that the job\'s reporter is gone', async () => {
  const live = await startLiveRun();
  const listers = [];
  const lister = async () => {
    const client = new LiveClient(live.url, { auth: { sections: 'none' } }, { ownPingTimeout: false });
    listers.push(client);
    await client.cmd('connect_successfully');
    return client;
  };
  const isGoneWord = (m) => m.event === 'reporter_gone';
  try {
    const witness = await live.client();
    const early = await lister();
    await live.reporter.kill();
    await witness.take(isGoneWord, 'the word that the reporter is gone');
    const late = await lister();
    for (const [i, client] of [early, late].entries()) {
      live.write(`mark-${i}.log`, '');
      client.command('files');
      await listingWith(client, `mark-${i}.log`);
      await client.nothing(isGoneWord, 'word that the reporter is gone, to a client that only lists');
    }
  } finally {
    for (const client of listers) client.close();
    await live.close();
  }
});

it('lists at once for a later "files" of the same client, once for each', async () => {
  // An interval no test waits out: every listing is one a command asked for.
  const live = await startLiveRun({ env: { TEVIK_LIVE_FILES_MS: String(3600 * 1000) } });
  try {
    const client = await live.client();
    for (let i = 1; i <= 4; i++) {
      live.write(`mark-${i}.log`, '');
      client.command('files');
      await listingWith(client, `mark-${i}.log`);
    }
    // One loop: once the viewer has handled every command, no listing beside those four.
    await client.nothing(listingOrError, 'a listing more than the commands asked for');
  } finally {
    await live.close();
  }
});

// The first listing that holds `mark`, a file written just before: a listing of the loop's
// interval made before the write may come first, never an "error".
async function listingAfter(client, mark) {
  for (;;) {
    const message = await client.take(listingOrError, `a listing with ${mark}`);
    assert.equal(message.cmd, 'files', JSON.stringify(message));
    if (names(message).includes(mark)) return;
  }
}

it('goes on with the interval of its one loop after a later "files"', async () => {
  const live = await startLiveRun();
  try {
    const client = await live.client();
    live.write('mark-1.log', '');
    client.command('files');
    await listingAfter(client, 'mark-1.log');
    live.write('mark-2.log', '');
    client.command('files');
    await listingAfter(client, 'mark-2.log');
    // The loop's own next listing comes by itself (the bound only ends a stuck test), and a
    // later command is still answered (at once and once: the test above, whose interval no
    // test waits out).
    live.write('mark-3.log', '');
    await listingAfter(client, 'mark-3.log');
    live.write('mark-4.log', '');
    client.command('files');
    await listingAfter(client, 'mark-4.log');
  } finally {
    await live.close();
  }
});

it('fails only the round of a walk that fails: the loops list again once the run directory can be read', async () => {
  // A short interval: the rounds that fail and the one after come without a wait.
  const live = await startLiveRun({ env: { TEVIK_LIVE_FILES_MS: '500' } });
  try {
    const pages = [await live.client(), await live.client()];
    for (const page of pages) {
      page.command('files');
      await page.cmd('files');
    }
    // The run directory cannot be listed while it is away: the loops' rounds fail meanwhile.
    const away = `${live.runDir}.away`;
    fs.renameSync(live.runDir, away);
    try {
      for (const page of pages) {
        const refused = await page.take((m) => m.cmd === 'error', 'a round that failed');
        assert.equal(refused.received_cmd, 'files');
        assert.match(refused.data, /^Encounter exception while handling cmd files\. .*No such file or directory/);
      }
    } finally {
      fs.renameSync(away, live.runDir);
    }
    // Back, with no command since: each loop's next round lists it.
    live.write('back.log', '');
    for (const page of pages) await listingAfterErrors(page, 'back.log');
  } finally {
    await live.close();
  }
});

// The first listing that holds `mark`, rounds that failed before it passed over.
async function listingAfterErrors(client, mark) {
  for (;;) {
    const message = await client.take(listingOrError, `a listing with ${mark}`);
    if (message.cmd === 'files' && names(message).includes(mark)) return;
  }
}

it('lists each folder once however many links lead to it', async () => {
  // An interval no test waits out: every listing is one a command asked for.
  const live = await startLiveRun({ env: { TEVIK_LIVE_FILES_MS: String(3600 * 1000) } });
  try {
    // Folders d0..d12, each but the last holding two links to the next one: followed through
    // every link, 2^14 entries.
    const folders = Array.from({ length: 13 }, (_, i) => `d${i}`);
    for (const folder of folders) fs.mkdirSync(live.file(folder));
    for (let i = 0; i < 12; i++) for (const link of ['a', 'b']) fs.symlinkSync(`../d${i + 1}`, live.file(`d${i}/${link}`));
    const client = await live.client();
    client.command('files');
    const listing = (await client.cmd('files')).data;
    const chain = listing.filter((e) => e.item_path.startsWith('d')); // not the reporter's socket
    assert.equal(chain.length, 13 + 24, `${chain.length} entries`);
    // Each link is a folder with nothing under it: the folders that hold entries are d0..d11,
    // each listed once.
    assert.ok(chain.every((e) => e.is_dir), JSON.stringify(chain.filter((e) => !e.is_dir)));
    const holders = chain.filter((e) => e.item_path.includes('/')).map((e) => e.item_path.slice(0, e.item_path.lastIndexOf('/')));
    assert.deepEqual([...new Set(holders)].sort(), folders.slice(0, 12).sort());
  } finally {
    await live.close();
  }
});

// Empty files in `folders` folders f0, f1, ... below "big/", `count` entries with the
// folders; resolves with their item paths.
function makeTree(live, count, folders) {
  const paths = [];
  const files = count / folders - 1;
  for (let f = 0; f < folders; f++) {
    const folder = `big/f${f}`;
    fs.mkdirSync(live.file(folder), { recursive: true });
    paths.push(folder);
    for (let i = 0; i < files; i++) {
      const file = `${folder}/${i}.log`;
      fs.closeSync(fs.openSync(live.file(file), 'w'));
      paths.push(file);
    }
  }
  return paths;
}

// The item paths below "big/" of a listing.
const bigPaths = (message) => message.data.map((e) => e.item_path).filter((p) => p.startsWith('big/'));

describe('a run directory of 100,000 entries', () => {
  // One viewer on one tree for the cases below: 100,000 files take a while to make. An
  // interval no test waits out: every listing is one a command asked for. The viewer's debug
  // lines tell of its walks of the run directory. Under AddressSanitizer freed memory waits in
  // a quarantine before it is reused: a small one keeps the resident memory near what the
  // viewer holds.
  // Pings far apart: forty pages in one test process that parses their listings of 16 MB may
  // answer a ping late on a loaded machine, and what is tried here is the listings.
  const env = {
    TEVIK_LIVE_FILES_MS: String(3600 * 1000),
    TEVIK_LIVE_DEBUG: '1',
    TEVIK_SIO_PING_MS: `25000,${5 * HANG_MS}`,
    ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'quarantine_size_mb=16'].filter(Boolean).join(':'),
  };
  let live;
  let made;
  before(async () => {
    live = await startLiveRun({ env });
    made = makeTree(live, 100000, 400);
  });
  after(() => live.close());

  it('is listed whole in one answer, as is one of 25,000', async () => {
    const client = await live.client();
    // A quarter of the tree first: the other folders are set aside, out of the run directory.
    const aside = `${live.runDir}.aside`;
    fs.mkdirSync(aside);
    const quarter = made.filter((p) => Number(p.split('/')[1].slice(1)) < 100);
    for (let f = 100; f < 400; f++) fs.renameSync(live.file(`big/f${f}`), `${aside}/f${f}`);
    try {
      client.command('files');
      const message = await client.take(listingOrError, 'the listing of 25,000 entries');
      assert.equal(message.cmd, 'files', JSON.stringify(message).slice(0, 500));
      assert.equal(bigPaths(message).length, 25000);
      assert.deepEqual(new Set(bigPaths(message)), new Set(quarter));
    } finally {
      for (let f = 100; f < 400; f++) fs.renameSync(`${aside}/f${f}`, live.file(`big/f${f}`));
      fs.rmdirSync(aside);
    }
    client.command('files');
    const message = await client.take(listingOrError, 'the listing of 100,000 entries');
    assert.equal(message.cmd, 'files', JSON.stringify(message).slice(0, 500));
    assert.equal(bigPaths(message).length, 100000);
    assert.deepEqual(new Set(bigPaths(message)), new Set(made));
    client.close();
  });

  it('answers forty pages that ask at once, one walk at a time, and ends none of them', async () => {
    const base = peakMiB(live);
    const seen = live.viewer.output().length;
    // Each page asks once greeted, and is ready once it has its listing: a page that gets an
    // "error", or is ended before, fails the crowd.
    const crowd = await startCrowd(live.url, { count: 40, transport: 'websocket', commands: [{ cmd: 'files' }], answers: ['files'] });
    try {
      const ended = (await Promise.all(crowd.sids.map((sid) => sessionGone(live.url, sid)))).filter(Boolean);
      assert.deepEqual(ended, [], 'pages ended');
      // 40 listings of 11.5 MB, one text for all the pages: the viewer's peak grows by about
      // 60 MiB (of which the sanitizer's quarantine takes 16), and by some 210 MiB with a
      // walk and a text for each page.
      const grown = peakMiB(live) - base;
      assert.ok(grown < 128, `the viewer's peak of resident memory grew by ${grown.toFixed(1)} MiB`);
      // A walk begins only once the one before has ended, and a walk under way answers every
      // page that asks meanwhile.
      const walks = live.viewer.output().slice(seen).split('\n').filter((line) => line.startsWith('Walk'));
      walks.forEach((line, i) => assert.match(line, i % 2 ? /^Walked the run directory: / : /^Walking the run directory$/, walks.join('\n')));
      const begun = Math.ceil(walks.length / 2);
      assert.ok(begun >= 1 && begun < 40, `${begun} walks for 40 pages`);
    } finally {
      await crowd.vanish();
    }
  });
});
