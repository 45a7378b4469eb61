// The channel's bounds on what waits for clients end only clients that really stopped: a page
// that pauses reading holds its follow back and is kept, the bound on what all clients hold
// together ends sessions that never fetch, not the pages that read, and a client that reads
// all it is sent but never answers a ping goes, while a slow reader whose ping waits is kept.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startThrottle } from '../sio/throttle.mjs';
import { HANG_MS, LiveClient, eventually, events, numbered, readPosition, sessionGone, sleep, stalledPoller, startLiveRun, tailChildren } from './support.mjs';

// Lines of 64 KiB, numbered: `count` of them from `from` on.
function longLines(from, count) {
  let text = '';
  for (let i = from; i < from + count; i++) text += `${String(i).padStart(8, '0')} ${'x'.repeat(65536 - 10)}\n`;
  return text;
}

// A page that follows `name` (which holds "start\n"), the `tail` child of its follow, and
// heldBack(), which resolves once that follow is held back: the tail's read position stays
// short of the file's end. Each check spans two lines of another page's follow, the second
// read after that follow's pause for want of output: a follow that is not held back reads its
// pipe within such a pause, and its tail reads on.
async function pausingPage(live, name) {
  live.write(name, 'start\n');
  live.write('beat.log', 'beat 0\n');
  const [reader, other] = [await live.client(), await live.client()];
  reader.command('readfile', name);
  await reader.text('readfile', 'start\n');
  const [tail] = tailChildren(live.viewer.child.pid);
  other.command('readfile', 'beat.log');
  await other.text('readfile', 'beat 0\n');
  let beats = 0;
  // A line appended to the other client's follow, once it has come.
  const beat = async () => {
    beats += 1;
    live.append('beat.log', `beat ${beats}\n`);
    await other.text('readfile', `beat ${beats}\n`);
  };
  const heldBack = async () => {
    const size = fs.statSync(live.file(name)).size;
    const position = () => {
      if (!tailChildren(live.viewer.child.pid).includes(tail)) assert.fail('the follow ended: the page was ended');
      return readPosition(tail, live.file(name));
    };
    await eventually(async () => {
      const at = position();
      if (at === null || at >= size) return false;
      for (let check = 0; check < 3; check++) {
        for (let i = 0; i < 2; i++) await beat();
        if (position() !== at) return false;
      }
      return true;
    }, 'the follow held back');
    return position();
  };
  return { reader, heldBack };
}

// A wait for `done`, asked again at each check(): wait() resolves once it holds, and fails a
// stuck test once no check() has come for HANG_MS, saying what() there is. Each check is a
// message that came: a loaded machine may take long over all of them, never that long over one.
function until(done, what) {
  let resolve;
  let reject;
  const reached = new Promise((yes, no) => { resolve = yes; reject = no; });
  let timer = null;
  const arm = () => {
    clearTimeout(timer);
    timer = setTimeout(() => reject(new Error(`${what()}, and nothing more for ${HANG_MS} ms`)), HANG_MS);
  };
  return {
    check() {
      if (done()) resolve();
      else if (timer !== null) arm();
    },
    wait() {
      arm();
      return reached.finally(() => clearTimeout(timer));
    },
  };
}

describe('a page that pauses reading', () => {
  it('holds its follow back, is kept, and gets the file whole and in order once it reads again', async () => {
    // A page paused longer than the ping time-out is rightly ended: here the time-out only
    // ends a stuck test, whatever the pause takes on a loaded machine.
    const live = await startLiveRun({ env: { TEVIK_SIO_PING_MS: `25000,${HANG_MS}` } });
    try {
      const { reader, heldBack } = await pausingPage(live, 'long.log');
      let received = '';
      const appended = longLines(0, 768); // 48 MiB: three times a client's bound of queued bytes
      const complete = until(() => received.length >= appended.length, () => `${received.length} of ${appended.length} bytes`);
      reader.socket.on('liveview', (message) => {
        if (message.cmd !== 'readfile') return;
        received += message.data;
        complete.check();
      });
      // The page stops reading its socket, as a busy page or a slow link does.
      const ws = reader.socket.io.engine.transport.ws;
      ws.pause();
      live.append('long.log', appended);
      await heldBack();
      ws.resume();
      await complete.wait();
      assert.equal(received.length, appended.length);
      assert.ok(received === appended, 'the appended lines whole and in order');
      assert.equal(reader.socket.connected, true);
      await reader.handled();
    } finally {
      await live.close();
    }
  });

  it('gets its file anew, no line spliced, when it was cut back and written past the follow\'s place meanwhile', async () => {
    const live = await startLiveRun({ env: { TEVIK_SIO_PING_MS: `25000,${HANG_MS}` } });
    try {
      const { reader, heldBack } = await pausingPage(live, 'rotated.log');
      const appended = longLines(0, 768);
      // The follow's messages in order, once the page reads again.
      const messages = [];
      // The new file's lines end with their number: its end has come once " 199\n" has.
      const end = ' 199\n';
      let text = '';
      const arrived = until(() => text.endsWith(end), () => `${text.length} bytes without the new file's end`);
      reader.socket.on('liveview', (message) => {
        if (message.filename !== 'rotated.log') return;
        messages.push(message);
        if (message.cmd === 'readfile') text += message.data;
        arrived.check();
      });
      const ws = reader.socket.io.engine.transport.ws;
      ws.pause();
      live.append('rotated.log', appended);
      const place = await heldBack();
      // Rotated by copy and truncate: cut back in place, and 200 lines written anew, together
      // longer than the file was where the follow is held.
      const width = Math.ceil(place / 200) + 100;
      const fresh = Array.from({ length: 200 }, (_, i) => `new ${i} ${'y'.repeat(width)} ${i}\n`).join('');
      fs.writeFileSync(live.file('rotated.log'), fresh);
      ws.resume();
      await arrived.wait();

      const restarts = messages.map((m, i) => (m.cmd === 'tail_start' ? i : -1)).filter((i) => i >= 0);
      assert.equal(restarts.length, 1, 'one new tail start');
      assert.deepEqual(messages[restarts[0]], { cmd: 'tail_start', data: { start_line: 0, start_bytes: 0, section_start_bytes: 0 }, filename: 'rotated.log' });
      const textOf = (list) => list.map((m) => m.data).join('');
      const before = textOf(messages.slice(0, restarts[0]));
      const after = textOf(messages.slice(restarts[0] + 1));
      assert.ok(appended.startsWith(before), 'the old text, with none of the new in it');
      assert.ok(after === fresh, 'the new file whole, from its start');
      await reader.handled();
    } finally {
      await live.close();
    }
  });
});

describe('the bound on what waits for all clients together', () => {
  // The crowd's pings are never fetched: it goes at their time-out, which the pages that read
  // answer long before.
  const env = { TEVIK_SIO_PING_MS: '1000,30000' };
  const BIG = 2 * 1024 * 1024;
  // A test suite with one task named by `big` characters, and `small` tasks more.
  const suite = (big, small) => ({
    seq_num: 1, fullid: 'job', name: 'job', type: 'TestSuite', starttime: '2024-05-12T10:00:00', stoptime: null,
    tasks: [{ seq_num: 2, fullid: 'job.Big', type: 'Task', name: 'n'.repeat(big), starttime: '2024-05-12T10:00:00', stoptime: null, logfile: 'TaskLog.Big' },
      ...Array.from({ length: small }, (_, i) => ({ seq_num: i + 3, fullid: `job.Task-${i}`, type: 'Task', name: `Task-${i}`, starttime: '2024-05-12T10:00:00', stoptime: null, logfile: `TaskLog.Task-${i}` }))],
  });

  it('ends polling sessions that never fetch, never the pages that read', async () => {
    const live = await startLiveRun({ env });
    const crowd = [];
    try {
      const steady = await live.client();
      // 150 sessions that join, never fetch and post pongs blind.
      for (let i = 0; i < 150; i += 50) crowd.push(...await Promise.all(Array.from({ length: 50 }, () => stalledPoller(live.url, { pongMs: 5000 }))));
      // A section of 2 MiB goes to every session: the crowd would hold 300 MiB of it, more than
      // the bound of 256 MiB. A broadcast is queued for all at once: so once the steady page has it.
      await live.reporter.publish({ ...events.task(live.runDir, 'Big', 2).start, name: 'n'.repeat(BIG) });
      await steady.cmd('section');

      // The suite grows by ten sections; a snapshot is larger than what each of the crowd holds.
      await live.reporter.send({ testsuite: suite(BIG + 4096, 10) });
      for (let i = 0; i < 10; i++) await live.reporter.publish(events.task(live.runDir, `Task-${i}`, i + 3).start);
      for (let i = 0; i < 10; i++) await steady.cmd('section');

      // Fresh pages and the steady one each get the snapshot, and stay.
      const pages = [steady, await live.client(), await live.client(), await live.client()];
      for (const page of pages) page.command('get_testsuite');
      for (const page of pages) {
        const ended = page.disconnected.then((reason) => assert.fail(`a page was disconnected: ${reason}`));
        const reply = await Promise.race([page.cmd('get_testsuite'), ended]);
        assert.equal(reply.data.sections.length, 12);
      }

      // The crowd goes, at the latest at its pings' time-out, whatever it posts.
      for (const { sid } of crowd) await eventually(() => sessionGone(live.url, sid), `session ${sid} ended`);
      for (const page of pages) {
        await page.handled();
        assert.equal(page.socket.connected, true);
      }
    } finally {
      for (const member of crowd) member.stop();
      await live.close();
    }
  });
});

describe('pings', () => {
  // A ping every 5 s, answered within 10 s. The slow reader's ping waits behind a reply that its
  // link trickles until the test has seen what it tries: until then the reader owes no pong, so
  // that a stall of the test's process cannot end it.
  const env = { TEVIK_SIO_PING_MS: '5000,10000' };

  it('end a client that reads all it is sent but never answers one, its follow with it, and keep a slow reader whose ping waits behind a long reply', async () => {
    const live = await startLiveRun({ env });
    const link = await startThrottle(live.url, 10 * 1000 * 1000);
    const stored = numbered(0, 400, 'x'.repeat(990));
    live.write('section.log', stored);
    live.write('growing.log', 'first\n');
    let growing = true;
    let grower;
    try {
      // Its own check of the pings would end it first: what is tried here is the viewer's patience.
      const slow = new LiveClient(link.url, {}, { ownPingTimeout: false });
      await slow.cmd('connect_successfully');
      // A finished section's log of 400 kB in one reply, at 4 kB/s: the reader takes its bytes
      // all along, and its ping waits behind it.
      await link.setRate(4000);
      slow.command('section_log', { id: 7, result: 'passed', stop_time: '2024-05-12T10:02:00', log_file: 'section.log', log_start: 0 });

      // Joined after the reader asked: its first ping goes out after the reader's.
      const mute = await live.client();
      const engine = mute.socket.io.engine;
      const send = engine._sendPacket.bind(engine);
      engine._sendPacket = (type, ...rest) => (type === 'pong' ? undefined : send(type, ...rest));
      mute.command('readfile', 'growing.log');
      await mute.text('readfile', 'first\n');
      // The file grows, the mute client reads every line.
      grower = (async () => {
        for (let line = 0; growing; line++) {
          live.append('growing.log', `line ${line}\n`);
          await sleep(100);
        }
      })();
      await eventually(() => sessionGone(live.url, engine.id), 'the mute client\'s session ended');
      assert.equal(await mute.disconnected, 'transport close', 'ended by the viewer');
      await eventually(() => tailChildren(live.viewer.child.pid).length === 0, 'its follow ended');

      // The mute client went at its time-out after its ping; the reader's ping, which went out
      // before, still waits behind the reply.
      assert.equal(slow.messages.some((m) => m.cmd === 'section_log'), false, 'the reply still crossing');
      assert.equal(await sessionGone(live.url, slow.socket.io.engine.id), false, 'the slow reader kept');
      await link.setRate(10 * 1000 * 1000);
      const reply = await slow.take((m) => m.cmd === 'section_log', 'the stored log');
      assert.equal(reply.data, stored);
      assert.equal(slow.socket.connected, true);
    } finally {
      growing = false;
      await grower;
      await link.close();
      await live.close();
    }
  });
});
