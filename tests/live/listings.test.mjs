// The "files" loops of many pages on a run directory of 100,000 entries (a listing of 15.8 MB):
// a page that reads slowly gets the newest listing once it has read the one before, never two
// at once, and is never ended for its listings; the loops of every page share one walk of the
// run directory an interval; what the listings took goes back to the system; and a page that
// goes while its listing is written leaves no connection behind. (About 5 minutes: forty pages
// on slow links read along for a minute and more.)
import { it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import { performance } from 'node:perf_hooks';
import { io } from 'socket.io-client';
import { startThrottle } from '../sio/throttle.mjs';
import { HANG_MS, descriptors, eventually, sessionGone, startLiveRun } from './support.mjs';

// Under AddressSanitizer freed memory waits in a quarantine before it is reused: a small one
// keeps the resident memory near what the viewer holds.
const asan = { ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'quarantine_size_mb=16'].filter(Boolean).join(':') };

// Files of a line in 50 folders below "jobs/", named as a job's captures are: 100,000 entries
// with the folders, a listing of 15.8 MB.
function makeTree(live) {
  for (let f = 0; f < 50; f++) {
    fs.mkdirSync(live.file(`jobs/task-${f}`), { recursive: true });
    for (let i = 0; i < 1999; i++) fs.writeFileSync(live.file(`jobs/task-${f}/capture-${i}.log`), 'a line\n');
  }
}

// A page of "/liveview" at `url` that asks for the files once greeted and keeps of each listing
// only how many entries it held (parsed, a listing of 100,000 entries is a heap of its own), and
// why its session ended.
function listingPage(url) {
  return new Promise((resolve, reject) => {
    const socket = io(`${url}/liveview`, { forceNew: true, reconnection: false, transports: ['websocket'] });
    const page = { socket, listings: [], errors: [], ended: null };
    socket.on('connect_error', reject);
    socket.on('disconnect', (reason) => { page.ended = reason; });
    socket.on('liveview', (m) => {
      if (m.cmd === 'connect_successfully') {
        socket.emit('liveview', { cmd: 'files' });
        resolve(page);
      } else if (m.cmd === 'files') {
        page.listings.push(m.data.length);
      } else if (m.cmd === 'error') {
        page.errors.push(m.data);
      }
    });
  });
}

// A text frame from a client: masked, with a key of zeros that leaves the data as it is.
function clientFrame(text) {
  const data = Buffer.from(text);
  const length = data.length < 126 ? Buffer.from([0x80 | data.length]) : Buffer.from([0x80 | 126, data.length >> 8, data.length & 0xff]);
  return Buffer.concat([Buffer.from([0x81]), length, Buffer.alloc(4), data]);
}

// A page of "/liveview" at `url` on a WebSocket of its own, read frame by frame as it comes:
// it asks for the files once greeted, and `listing` resolves as soon as the first bytes of the
// listing's frame have come, long before its last. gone() closes the page as a browser does
// (a close frame, "going away") and its connection with it, without waiting for the answer.
function rawListingPage(url) {
  const { port } = new URL(url);
  const socket = net.connect(Number(port), '127.0.0.1');
  const send = (text) => socket.write(clientFrame(text));
  let listingCame;
  const listing = new Promise((resolve) => { listingCame = resolve; });
  let pending = Buffer.alloc(0);
  let upgraded = false;
  const files = '42/liveview,["liveview",{"cmd":"files"';
  socket.on('error', () => {});
  socket.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    if (!upgraded) {
      const end = pending.indexOf('\r\n\r\n');
      if (end < 0) return;
      assert.match(pending.subarray(0, end).toString(), /^HTTP\/1\.1 101 /);
      upgraded = true;
      pending = pending.subarray(end + 4);
    }
    // Whole frames, but the listing's, whose first bytes are enough.
    while (pending.length >= 2) {
      let length = pending[1] & 0x7f;
      let at = 2;
      if (length === 126) {
        if (pending.length < 4) return;
        length = pending.readUInt16BE(2);
        at = 4;
      } else if (length === 127) {
        if (pending.length < 10) return;
        length = Number(pending.readBigUInt64BE(2));
        at = 10;
      }
      if (pending.length >= at + files.length && pending.subarray(at, at + files.length).toString() === files) {
        listingCame();
        pending = Buffer.alloc(0);
        socket.removeAllListeners('data'); // the rest comes slowly and is of no use
        return;
      }
      if (pending.length < at + length) return;
      const text = pending.subarray(at, at + length).toString();
      pending = pending.subarray(at + length);
      if (text.startsWith('0{')) send('40/liveview,');
      else if (text === '2') send('3');
      else if (text.startsWith('42/liveview,') && text.includes('"connect_successfully"')) send('42/liveview,["liveview",{"cmd":"files"}]');
    }
  });
  socket.write(['GET /socket.io/?EIO=4&transport=websocket HTTP/1.1', 'Host: 127.0.0.1', 'Upgrade: websocket', 'Connection: Upgrade',
    'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==', 'Sec-WebSocket-Version: 13', '', ''].join('\r\n'));
  const goingAway = Buffer.from([0x88, 0x82, 0, 0, 0, 0, 0x03, 0xe9]);
  return { listing, gone: () => socket.end(goingAway, () => socket.destroy()) };
}

// The resident memory of process `pid` now, in MiB.
const residentMiB = (pid) => Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/)[1]) / 1024;

it('keeps forty pages on slow links that read listings longer than the interval, all in step on one walk an interval', async () => {
  // The default interval; the viewer's debug lines tell of its walks of the run directory.
  // socket.io-client gives up on a page that has had no ping for the viewer's ping interval
  // and time-out, and a ping waits behind the message being written: the long time-out keeps
  // a page that a loaded machine gives less than its link's rate, which would otherwise take
  // some 45 s over one listing and end itself.
  const env = { TEVIK_LIVE_DEBUG: '1', TEVIK_SIO_PING_MS: '25000,300000', ...asan };
  const live = await startLiveRun({ env });
  const links = [];
  const pages = [];
  try {
    makeTree(live);
    const walks = () => live.viewer.output().split('\n').filter((line) => line === 'Walking the run directory').length;
    // Each page behind a link of its own at 1 MB/s: a listing takes it some 16 s to read, more
    // than the interval. The pages ask a quarter of a second apart, so that their loops begin
    // out of step.
    links.push(...await Promise.all(Array.from({ length: 40 }, () => startThrottle(live.url, 1000000))));
    for (const link of links) {
      pages.push(await listingPage(link.url));
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
    await eventually(() => pages.every((page) => page.listings.length >= 1 || page.ended), 'a listing for every page', 10 * HANG_MS);
    // From here on no page asks: every walk is one of the loops'.
    const begun = performance.now();
    const walked = walks();
    const counts = pages.map((page) => page.listings.length);
    // A minute and more, until every page has read two listings more.
    await eventually(() => performance.now() - begun >= 60000 && pages.every((page, i) => page.listings.length >= counts[i] + 2 || page.ended), 'two listings more for every page', 10 * HANG_MS);
    const seconds = (performance.now() - begun) / 1000;

    const ended = pages.filter((page) => page.ended).map((page) => page.ended);
    assert.deepEqual(ended, [], 'pages ended');
    const gone = (await Promise.all(pages.map((page) => sessionGone(live.url, page.socket.io.engine.id)))).filter(Boolean);
    assert.deepEqual(gone, [], 'sessions ended');
    assert.deepEqual(pages.flatMap((page) => page.errors), [], 'errors');
    assert.ok(pages.every((page) => page.listings.every((entries) => entries === pages[0].listings[0])), 'listings of the whole tree');
    // A walk for the loops begins only once the newest is an interval old (one more may have
    // begun just before the count began and been printed after).
    const loopWalks = walks() - walked;
    assert.ok(loopWalks <= Math.floor(seconds / 10) + 2, `${loopWalks} walks of the run directory in ${seconds.toFixed(0)} s`);
  } finally {
    for (const page of pages) page.socket.close();
    for (const link of links) await link.close();
    await live.close();
  }
});

it('gives back what its listings took: after ten listings the viewer holds what it did after the first', async () => {
  // A loop that is never due again: each listing after the first is one a command asks for,
  // once the viewer has given back what the walk before freed. Its debug lines tell when.
  const env = { TEVIK_LIVE_FILES_MS: '999999999', TEVIK_LIVE_DEBUG: '1', ...asan };
  const live = await startLiveRun({ env });
  try {
    makeTree(live);
    const pid = live.viewer.child.pid;
    const gaveBack = () => live.viewer.output().split('\n').filter((line) => line === 'Gave back what the walk freed').length;
    const page = await listingPage(live.url);
    const resident = [];
    for (let listing = 1; listing <= 10; listing++) {
      await eventually(() => (page.listings.length >= listing && gaveBack() >= listing) || page.ended, `listing ${listing} and what its walk freed given back`, 10 * HANG_MS);
      assert.equal(page.ended, null);
      // Nothing else is at work: the loop waits, and no command is being answered.
      resident.push(residentMiB(pid));
      if (listing < 10) page.socket.emit('liveview', { cmd: 'files' });
    }
    assert.deepEqual(page.errors, []);
    // Each walk lands on a worker of the pool, whose heap kept a listing's peak for good: some
    // 37 MiB more for each of the first walks, until every worker had one. (Under the
    // sanitizers' allocator, which is not the C library's, that cannot be seen: there the test
    // holds what it bounds without telling the mend.)
    const grown = resident[9] - resident[0];
    assert.ok(grown < 150, `resident ${resident.map((mib) => mib.toFixed(0)).join(', ')} MiB after each listing`);
    page.socket.close();
  } finally {
    await live.close();
  }
});

it('closes the connection of each page that goes while its listing is written to it', async () => {
  const live = await startLiveRun({ env: asan });
  const links = [];
  try {
    makeTree(live);
    const pid = live.viewer.child.pid;
    const serving = descriptors(pid);
    // Pages on links of 1 MB/s, each of its own: the listing takes some 16 s to cross, and the
    // page goes while it does. The viewer's answer to its close waits behind the listing; then
    // the link's far end, gone, resets the connection.
    for (let round = 0; round < 2; round++) {
      links.push(...await Promise.all(Array.from({ length: 5 }, () => startThrottle(live.url, 1000000))));
      const pages = links.slice(-5).map((link) => rawListingPage(link.url));
      await Promise.all(pages.map((page) => page.listing));
      for (const page of pages) page.gone();
      await eventually(() => descriptors(pid) <= serving, `the viewer back to its ${serving} descriptors (it holds ${descriptors(pid)})`);
    }
  } finally {
    for (const link of links) await link.close();
    await live.close();
  }
});
