// What the viewer holds for one client stays bounded whatever the client sends: clients that
// keep asking without reading (a WebSocket that pauses, a polling client that fetches now and
// then, a crowd of frozen pages, a page asking for the files again and again) keep the
// viewer's resident memory under a bound while a page that reads along follows its file, and
// get their replies, whole and in order, once they read again.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { HANG_MS, eventually, pollingRequest, startLiveRun } from './support.mjs';

// Under AddressSanitizer freed memory waits in a quarantine before it is reused: a small one
// keeps the resident memory near what the viewer holds.
// The raw polling clients here never answer a ping, which a session that fetched one must:
// pings far apart, so that only a stuck case meets one.
const env = {
  ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'quarantine_size_mb=16'].filter(Boolean).join(':'),
  TEVIK_SIO_PING_MS: `${5 * HANG_MS},${5 * HANG_MS}`,
};
const MiB = 1024 * 1024;
// What a client may make the viewer hold: the bounds (256 MiB, 400 MiB for the crowd of frozen
// pages) less the viewer's own memory, about 16 MiB. Measured as the growth of the peak of
// resident memory over the viewer's own, which the tests' sanitizer build makes much larger.
const GROWTH = 240;
const CROWD_GROWTH = 384;

// The viewer's peak of resident memory so far, in MiB.
function peakMiB(live) {
  const status = fs.readFileSync(`/proc/${live.viewer.child.pid}/status`, 'utf8');
  return Number(status.match(/VmHWM:\s+(\d+) kB/)[1]) / 1024;
}

// Fails once the viewer's peak of resident memory has grown `growth` MiB past `base`.
function assertWithin(live, base, growth, what) {
  const grown = peakMiB(live) - base;
  assert.ok(grown < growth, `the viewer's peak of resident memory grew by ${grown.toFixed(1)} MiB ${what}, over ${growth} MiB`);
}

// The send and receive queues (bytes not yet taken by the peer, and received but not yet
// read) of the TCP socket at local port `local` connected to port `remote`.
function queues(live, local, remote) {
  const hex = (n) => `:${n.toString(16).toUpperCase().padStart(4, '0')}`;
  for (const row of fs.readFileSync(`/proc/${live.viewer.child.pid}/net/tcp`, 'utf8').split('\n').slice(1)) {
    const fields = row.trim().split(/\s+/);
    if (fields.length < 5 || !fields[1].endsWith(hex(local)) || !fields[2].endsWith(hex(remote))) continue;
    const [unsent, unread] = fields[4].split(':').map((n) => parseInt(n, 16));
    return { unsent, unread };
  }
  return { unsent: 0, unread: 0 };
}

// A page that reads along: it follows beat.log, and beat() appends a line and waits for it.
async function steadyReader(live) {
  live.write('beat.log', 'beat 0\n');
  const client = await live.client();
  client.command('readfile', 'beat.log');
  await client.text('readfile', 'beat 0\n');
  let beats = 0;
  return {
    client,
    async beat() {
      beats += 1;
      live.append('beat.log', `beat ${beats}\n`);
      await client.text('readfile', `beat ${beats}\n`);
    },
  };
}

// The client's WebSocket, which pause() stops reading as a busy page does.
const webSocket = (client) => client.socket.io.engine.transport.ws;

// Once the viewer has read everything the paused client sent: each of its commands has begun.
async function allRead(live, client) {
  const ws = webSocket(client);
  const viewerPort = Number(new URL(live.url).port);
  await eventually(() => ws.bufferedAmount === 0 && queues(live, viewerPort, ws._socket.localPort).unread === 0, 'the commands read');
}

// A polling client of "/liveview", joined and greeted: its Engine.IO session id.
async function pollingClient(url) {
  const { sid } = JSON.parse((await pollingRequest(url)).text.slice(1));
  assert.equal((await pollingRequest(url, sid, 'POST', '40/liveview,')).text, 'ok');
  assert.match((await pollingRequest(url, sid)).text, /connect_successfully/);
  return sid;
}

// The "liveview" messages that one fetch of the polling session takes.
async function fetchMessages(url, sid) {
  const { status, text: body } = await pollingRequest(url, sid);
  assert.equal(status, 200, `a fetch of the session: ${body}`);
  const prefix = '42/liveview,';
  return body.split('\x1e').filter((p) => p.startsWith(prefix)).map((p) => JSON.parse(p.slice(prefix.length))[1]);
}

// A polling POST on a connection of its own: `port` resolves with its local port once it is
// connected, `sent` once the whole request has gone, `reply` with its status and body (status
// 0 when the connection failed, as a POST left waiting does when the viewer stops).
function post(url, sid, body) {
  let portOf;
  let sentOf;
  const port = new Promise((resolve) => { portOf = resolve; });
  const sent = new Promise((resolve) => { sentOf = resolve; });
  const reply = new Promise((resolve) => {
    const request = http.request(`${url}/socket.io/?EIO=4&transport=polling&sid=${encodeURIComponent(sid)}`,
      { method: 'POST', agent: false, headers: { 'content-type': 'text/plain;charset=UTF-8' } }, (response) => {
        let text = '';
        response.setEncoding('utf8').on('data', (chunk) => { text += chunk; });
        response.on('end', () => resolve({ status: response.statusCode, text }));
      });
    request.on('socket', (socket) => socket.on('connect', () => portOf(socket.localPort)));
    request.on('finish', sentOf);
    request.on('error', (error) => resolve({ status: 0, text: String(error) }));
    request.end(body);
  });
  return { port, sent, reply };
}

// Whether the viewer holds the POST: it has read all of it, yet leaves it unanswered while it
// serves the page that reads along twice (it answers a POST it is not holding as soon as it
// has read it). False once it is answered.
async function postHeld(live, steady, posting) {
  let answered = false;
  posting.reply.then(() => { answered = true; });
  const port = await posting.port;
  await posting.sent;
  const viewerPort = Number(new URL(live.url).port);
  await eventually(() => answered || (queues(live, port, viewerPort).unsent === 0 && queues(live, viewerPort, port).unread === 0), 'the POST read');
  if (answered) return false;
  await steady.beat();
  await steady.beat();
  return !answered;
}

// A run directory file of `size` bytes of 100-byte lines.
function writeLines(live, name, size) {
  const block = `${'x'.repeat(99)}\n`.repeat(10486);
  const fd = fs.openSync(live.file(name), 'w');
  for (let written = 0; written < size; written += block.length) fs.writeSync(fd, block);
  fs.closeSync(fd);
  return fs.statSync(live.file(name)).size;
}

// A paged request of the stored log of a section spanning all of `name` (of 100-byte lines):
// each a window cut at 4 MiB, starting 1,000 lines after the one before. `pad` adds that many bytes, which the viewer reads and ignores.
function pageOf(name, size, page, pad = 0) {
  const data = { id: 's-1', result: 'passed', log_file: name, log_start: 0, log_size: size, offset: page * 1000, limit: 50000 };
  if (pad) data.pad = 'p'.repeat(pad);
  return data;
}

describe('a client that keeps asking without reading', () => {
  it('over WebSocket has one page in the making at a time, and gets them all in order once it reads', async () => {
    const live = await startLiveRun({ env });
    try {
      const steady = await steadyReader(live);
      const base = peakMiB(live);
      const size = writeLines(live, 'big.log', 64 * MiB);
      const asker = await live.client();
      const ws = webSocket(asker);
      ws.pause();
      // 60 pages of 4 MiB: 240 MiB of replies.
      for (let page = 0; page < 60; page++) asker.command('section_log', pageOf('big.log', size, page));
      await allRead(live, asker);
      await steady.beat();
      assertWithin(live, base, GROWTH, 'while the client asked');

      ws.resume();
      for (let page = 0; page < 60; page++) {
        const reply = await asker.cmd('section_log');
        assert.equal(reply.offset, page * 1000);
        assert.equal(reply.truncated, true);
        assert.ok(reply.data.length > 4 * MiB - 1000 && reply.data.length <= 4 * MiB);
      }
      assert.equal(asker.socket.connected, true);
      await steady.beat();
      assertWithin(live, base, GROWTH, 'in all');
    } finally {
      await live.close();
    }
  });

  it('over polling is held, has its POST answered once its replies go, and fetches them in order', async () => {
    const live = await startLiveRun({ env });
    try {
      const steady = await steadyReader(live);
      const base = peakMiB(live);
      const size = writeLines(live, 'big.log', 64 * MiB);
      const sid = await pollingClient(live.url);

      // POSTs of 15 pages each, padded to 60 kB a page (under the 1 MB a POST may carry), one
      // after the other as a client sends them, until the viewer holds one.
      let page = 0;
      let pending = null;
      for (let posts = 0; posts < 40 && !pending; posts++) {
        const packets = [];
        for (let i = 0; i < 15; i++) packets.push(`42/liveview,${JSON.stringify(['liveview', { cmd: 'section_log', data: pageOf('big.log', size, page++, 60000) }])}`);
        const posting = post(live.url, sid, packets.join('\x1e'));
        if (await postHeld(live, steady, posting)) pending = posting;
        else assert.equal((await posting.reply).text, 'ok');
        assertWithin(live, base, GROWTH, 'while the client posted');
      }
      assert.ok(pending, 'the viewer held a POST');

      // Each fetch takes what waits; the POST is answered once the client is back within its
      // budget, and the pages come in the order asked.
      let next = 0;
      let answered = false;
      pending.reply.then(() => { answered = true; });
      while (!answered || next < 20) {
        for (const message of await fetchMessages(live.url, sid)) {
          if (message.cmd !== 'section_log') continue;
          assert.equal(message.offset, next * 1000);
          next += 1;
        }
        assertWithin(live, base, GROWTH, 'while the client fetched');
      }
      assert.equal((await pending.reply).text, 'ok');
      await pollingRequest(live.url, sid, 'POST', '1');
      await steady.beat();
      assertWithin(live, base, GROWTH, 'in all');
    } finally {
      await live.close();
    }
  });

  it('as forty frozen pages asking for a large test suite fourteen times each, holds it once', async () => {
    const name = 'n'.repeat(1000000);
    const testsuite = {
      seq_num: 1, fullid: 'job', name: 'job', type: 'TestSuite', starttime: '2024-05-12T10:00:00', stoptime: null,
      tasks: [{ seq_num: 2, fullid: 'job.Big', type: 'Task', name, starttime: '2024-05-12T10:00:00', stoptime: null, logfile: 'TaskLog.Big' }],
    };
    const live = await startLiveRun({ env, testsuite });
    try {
      const steady = await steadyReader(live);
      const base = peakMiB(live);
      const pages = [];
      for (let i = 0; i < 40; i++) pages.push(await live.client());
      for (const page of pages) {
        webSocket(page).pause();
        for (let ask = 0; ask < 14; ask++) page.command('get_testsuite');
      }
      for (const page of pages) await allRead(live, page);
      // A snapshot asked for after theirs is answered once theirs are in.
      steady.client.command('get_testsuite');
      await steady.client.cmd('get_testsuite');
      await steady.beat();
      assertWithin(live, base, CROWD_GROWTH, 'while forty pages were frozen');

      for (const page of pages) webSocket(page).resume();
      for (const page of pages) {
        for (let ask = 0; ask < 14; ask++) {
          const reply = await page.cmd('get_testsuite');
          assert.equal(reply.data.sections[1].section_name, name);
        }
        assert.equal(page.socket.connected, true);
        page.close();
      }
      await steady.beat();
      assertWithin(live, base, CROWD_GROWTH, 'in all');
    } finally {
      await live.close();
    }
  });

  it('as a polling page asking for the files again and again, makes one listing at a time and is held', async () => {
    const live = await startLiveRun({ env });
    try {
      const steady = await steadyReader(live);
      const base = peakMiB(live);
      for (let i = 0; i < 2000; i++) live.write(`logs/folder-${i % 20}/file-${i}.log`, '');
      const sid = await pollingClient(live.url);
      // Each command at work counts for the client: 20,000 of them in one POST are past its
      // budget, and the POST waits.
      const posting = post(live.url, sid, Array(20000).fill('42/liveview,["liveview",{"cmd":"files"}]').join('\x1e'));
      assert.equal(await postHeld(live, steady, posting), true, 'the POST held');
      assertWithin(live, base, GROWTH, 'while the page was held');

      // Each fetch takes the listing that waited; one more is made for the next.
      for (let fetches = 0; fetches < 5; fetches++) {
        const messages = await fetchMessages(live.url, sid);
        assert.ok(messages.some((m) => m.cmd === 'files' && m.data.length > 2000));
        assertWithin(live, base, GROWTH, 'while the page fetched');
      }
      await steady.beat();
      assertWithin(live, base, GROWTH, 'in all');
    } finally {
      await live.close();
    }
  });
});
