// What the viewer holds for one client stays bounded whatever the client sends: clients that
// keep asking without reading (a WebSocket that pauses, a polling client that fetches now and
// then, a crowd of frozen pages, one page asking for the files again and again) keep the
// viewer's resident memory under a bound while a page that reads along follows its file, and
// each gets its replies, whole and in order, once it reads again.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { eventually, pollingRequest, startLiveRun } from './support.mjs';

// Under AddressSanitizer freed memory waits in a quarantine before it is reused: a small one
// keeps the resident memory near what the viewer holds.
const env = { ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'quarantine_size_mb=16'].filter(Boolean).join(':') };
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

// Bytes that the client at local port `port` sent the viewer and the viewer has not read yet.
function unread(live, port) {
  const viewerPort = Number(new URL(live.url).port);
  const hex = (n) => n.toString(16).toUpperCase().padStart(4, '0');
  for (const table of ['tcp', 'tcp6']) {
    for (const row of fs.readFileSync(`/proc/${live.viewer.child.pid}/net/${table}`, 'utf8').split('\n').slice(1)) {
      const fields = row.trim().split(/\s+/);
      if (fields.length < 5 || !fields[1].endsWith(`:${hex(viewerPort)}`) || !fields[2].endsWith(`:${hex(port)}`)) continue;
      return parseInt(fields[4].split(':')[1], 16);
    }
  }
  return 0;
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

// Once the viewer has read everything the paused client sent: its commands have all begun.
async function allRead(live, client) {
  const ws = webSocket(client);
  await eventually(() => ws.bufferedAmount === 0 && unread(live, ws._socket.localPort) === 0, 'the commands read');
}

// Whether the viewer leaves what the client sent unread while it serves the page that reads
// along twice: it holds the client.
async function held(live, steady, port) {
  const before = unread(live, port);
  if (before === 0) return false;
  await steady.beat();
  await steady.beat();
  return unread(live, port) === before;
}

// A run directory file of `size` bytes of 100-byte lines.
function writeLines(live, name, size) {
  const line = `${'x'.repeat(99)}\n`;
  const block = line.repeat(10486);
  const fd = fs.openSync(live.file(name), 'w');
  for (let written = 0; written < size; written += block.length) fs.writeSync(fd, block);
  fs.closeSync(fd);
  return fs.statSync(live.file(name)).size;
}

// A paged request of the stored log of a section spanning all of `name`: each a window cut at
// 4 MiB. `pad` adds that many bytes that the viewer reads and ignores.
function pageOf(name, size, page, pad = 0) {
  const data = { id: 's-1', result: 'passed', log_file: name, log_start: 0, log_size: size, offset: page * 40000, limit: 50000 };
  if (pad) data.pad = 'p'.repeat(pad);
  return data;
}

describe('a client that keeps asking without reading', () => {
  it('over WebSocket is held, and gets its pages in order once it reads', async () => {
    const live = await startLiveRun({ env });
    try {
      const steady = await steadyReader(live);
      const base = peakMiB(live);
      const size = writeLines(live, 'big.log', 64 * MiB);
      const asker = await live.client();
      const ws = webSocket(asker);
      ws.pause();
      // 300 pages of 4 MiB, each request padded to 60 kB: the budget holds the client long
      // before it has read them all.
      for (let page = 0; page < 300; page++) asker.command('section_log', pageOf('big.log', size, page, 60000));
      await eventually(async () => {
        assertWithin(live, base, GROWTH, 'while the client asked');
        return held(live, steady, ws._socket.localPort);
      }, 'the client held');
      assertWithin(live, base, GROWTH, 'while the client was held');

      ws.resume();
      for (let page = 0; page < 3; page++) {
        const reply = await asker.cmd('section_log');
        assert.equal(reply.offset, page * 40000);
        assert.equal(reply.truncated, true);
        assert.ok(reply.data.length > 4 * MiB - 1000 && reply.data.length <= 4 * MiB);
      }
      assert.equal(asker.socket.connected, true);
      asker.close();
      await steady.beat();
      assertWithin(live, base, GROWTH, 'in all');
    } finally {
      await live.close();
    }
  });

  it('over polling has its POST answered once its replies go, and fetches them in order', async () => {
    const live = await startLiveRun({ env });
    try {
      const steady = await steadyReader(live);
      const base = peakMiB(live);
      const size = writeLines(live, 'big.log', 64 * MiB);
      const { sid } = JSON.parse((await pollingRequest(live.url)).text.slice(1));
      assert.equal((await pollingRequest(live.url, sid, 'POST', '40/liveview,')).text, 'ok');
      assert.match((await pollingRequest(live.url, sid)).text, /connect_successfully/);

      // POSTs of 15 padded pages each (under the 1 MB a POST may carry), one after the other
      // as a client sends them, until the viewer holds one.
      let page = 0;
      let pending = null;
      for (let post = 0; post < 40 && !pending; post++) {
        const packets = [];
        for (let i = 0; i < 15; i++) packets.push(`42/liveview,${JSON.stringify(['liveview', { cmd: 'section_log', data: pageOf('big.log', size, page++, 60000) }])}`);
        const posting = postKeepingPort(live.url, sid, packets.join('\x1e'));
        const port = await posting.port;
        let answered = false;
        posting.reply.then(() => { answered = true; });
        await eventually(() => answered || unread(live, port) === 0, 'the POST read');
        await steady.beat();
        await steady.beat();
        assertWithin(live, base, GROWTH, 'while the client posted');
        if (!answered) pending = posting.reply;
        else assert.equal((await posting.reply).text, 'ok');
      }
      assert.ok(pending, 'the viewer held a POST');

      // Each fetch takes what waits; the POST is answered once the client is back within its
      // budget, and the pages come in the order asked.
      let next = 0;
      let answered = false;
      pending.then(() => { answered = true; });
      while (!answered || next < 20) {
        const body = (await pollingRequest(live.url, sid)).text;
        for (const packet of body.split('\x1e')) {
          if (!packet.startsWith('42/liveview,')) continue;
          const [, message] = JSON.parse(packet.slice('42/liveview,'.length));
          if (message.cmd !== 'section_log') continue;
          assert.equal(message.offset, next * 40000);
          next += 1;
        }
        assertWithin(live, base, GROWTH, 'while the client fetched');
      }
      assert.equal((await pending).text, 'ok');
      await pollingRequest(live.url, sid, 'POST', '1');
      await steady.beat();
      assertWithin(live, base, GROWTH, 'in all');
    } finally {
      await live.close();
    }
  });

  it('as forty frozen pages asking for a large test suite fourteen times each, holds them all', async () => {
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
      // A snapshot asked for after theirs is answered once theirs are taken.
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

  it('as one paused page asking for the files again and again, makes one listing at a time', async () => {
    const live = await startLiveRun({ env });
    try {
      const steady = await steadyReader(live);
      const base = peakMiB(live);
      for (let i = 0; i < 2000; i++) live.write(`logs/folder-${i % 20}/file-${i}.log`, '');
      const asker = await live.client();
      webSocket(asker).pause();
      for (let ask = 0; ask < 400; ask++) asker.command('files');
      await allRead(live, asker);
      // The listings are made on the worker pool in the order asked: once a later one of
      // another page is in, every one of these has begun.
      steady.client.command('files');
      await steady.client.cmd('files');
      await steady.beat();
      assertWithin(live, base, GROWTH, 'while the page was paused');

      webSocket(asker).resume();
      for (let ask = 0; ask < 20; ask++) assert.ok((await asker.cmd('files')).data.length > 2000);
      assert.equal(asker.socket.connected, true);
      asker.close();
      await steady.beat();
      assertWithin(live, base, GROWTH, 'in all');
    } finally {
      await live.close();
    }
  });
});

// A polling POST on a connection of its own: `port` resolves with its local port once it is
// connected, `reply` with its status and body.
function postKeepingPort(url, sid, body) {
  let portOf;
  const port = new Promise((resolve) => { portOf = resolve; });
  const reply = new Promise((resolve, reject) => {
    const request = http.request(`${url}/socket.io/?EIO=4&transport=polling&sid=${encodeURIComponent(sid)}`,
      { method: 'POST', agent: false, headers: { 'content-type': 'text/plain;charset=UTF-8' } }, (response) => {
        let text = '';
        response.setEncoding('utf8').on('data', (chunk) => { text += chunk; });
        response.on('end', () => resolve({ status: response.statusCode, text }));
      });
    request.on('socket', (socket) => socket.on('connect', () => portOf(socket.localPort)));
    request.on('error', reject);
    request.end(body);
  });
  return { port, reply };
}
