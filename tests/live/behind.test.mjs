// A page that falls behind on the run's sections (busy with a large reply, a slow link, a slow
// machine) is kept, not ended: once it reads again it gets the sections it missed, each once and
// as it stands then, and "terminate" after them, so that it ends on the run as the pages that
// kept up see it. It is never sent more than the run's events, however often it falls behind;
// and a page that takes batches is sent no more than it has acknowledged taking, so that one
// that reads slowly is caught up as one that does not read.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { HANG_MS, eventually, events, pollingClient, pollingRequest, publishBurstToTheEnd, recordsOf, shownSections as shown, startLiveRun } from './support.mjs';

// What the viewer lets a page of batches hold unacknowledged, and a batch's size at most
// (catchup.hpp): bytes of records, with what a message adds to them.
const PACE_BYTES = 1024 * 1024;
const BATCH_BYTES = 256 * 1024;

// Records sent twice alike: a section sent again as it was.
const repeated = (records) => {
  const seen = new Set();
  return records.map((r) => JSON.stringify(r)).filter((text) => seen.has(text) || !seen.add(text));
};

// Asserts that `records`, all that a page was sent, leave it showing every section as `truth`
// has it, none sent twice.
function assertEndsOnTheRun(records, truth, who) {
  const shownThere = shown(records);
  const wrong = [...truth.keys()].filter((id) => JSON.stringify(shownThere.get(id)) !== JSON.stringify(truth.get(id)));
  assert.deepEqual({ sections: shownThere.size, wrong: wrong.slice(0, 5) }, { sections: truth.size, wrong: [] }, `${who} ends on the run as it stands`);
  assert.deepEqual(repeated(records).map((text) => text.slice(0, 80)).slice(0, 3), [], `${who} was sent no record twice`);
}

describe('a client that falls behind on the run\'s sections', () => {
  it('is kept, and once it reads again gets what it missed as it stands, then "terminate"', async () => {
    // The pause is long only on a loaded machine (over a minute and a half beside CI's
    // builds): the ping time-out only ends a stuck test.
    const live = await startLiveRun({ env: { TEVIK_SIO_PING_MS: `25000,${5 * HANG_MS}` } });
    try {
      const [steady, paused] = [await live.client(), await live.client()];
      for (const client of [steady, paused]) {
        client.command('get_testsuite');
        await client.cmd('get_testsuite');
      }
      const ended = paused.disconnected.then((reason) => assert.fail(`the paused client was ended: ${reason}`));
      // What it has of the sections when "terminate" comes.
      let atTheEnd = null;
      paused.socket.on('terminate', () => { atTheEnd = shown(recordsOf(paused.messages)); });

      // It stops reading its socket as a reply of 4 MiB comes, the log of a finished section,
      // and stays so while the job runs 3,000 sections, each started and stopped, some while
      // others run: more than any bound of what may wait for a client behind that reply.
      live.write('big.log', `${'x'.repeat(1023)}\n`.repeat(8192));
      const ws = paused.socket.io.engine.transport.ws;
      ws.pause();
      paused.command('section_log', { id: 'big', result: 'passed', stop_time: '2024-05-12T10:02:00', log_file: 'big.log' });
      const task = events.task(live.runDir);
      const section = (i) => events.section({ seq: i + 2, name: `s${i}`, begin: 0, size: 10 });
      await live.reporter.publish(task.start);
      const published = [];
      for (let i = 0; i < 3000; i++) {
        published.push(live.reporter.publish(section(i).start));
        if (i >= 2) published.push(live.reporter.publish(section(i - 2).stop));
      }
      for (const i of [2998, 2999]) published.push(live.reporter.publish(section(i).stop));
      await Promise.all(published);
      await live.reporter.publish(task.stop);
      await live.reporter.publish(events.stopTestsuite);
      assert.deepEqual(await steady.terminated(5 * HANG_MS), {});

      ws.resume();
      // Only a stuck test waits this long: catching up takes seconds, more on a loaded machine.
      assert.deepEqual(await Promise.race([paused.terminated(5 * HANG_MS), ended]), {});
      const truth = shown(recordsOf(steady.messages));
      assert.equal(truth.size, 3002);
      assert.deepEqual(atTheEnd, truth, 'every section as it stands, before "terminate"');
      // It missed the sections that came while the reply filled its queue: after the reply each
      // came once, as it stood then, the finished ones finished.
      const records = recordsOf(paused.messages);
      assert.deepEqual(repeated(records), [], 'no record sent twice');
      const reply = paused.messages.findIndex((m) => m.cmd === 'section_log' && m.section_id === 'big');
      const caughtUp = recordsOf(paused.messages.slice(reply));
      assert.ok(caughtUp.length <= 3002, `${caughtUp.length} records after the reply`);
      await paused.handled();
      assert.equal(paused.socket.connected, true);
    } finally {
      await live.close();
    }
  });
});

describe('pages that pause and read while a job streams', () => {
  it('are kept and sent what they missed once, never more than the run, nor more than they took', async () => {
    // Pings far apart: a page that pauses is ended only in a stuck test.
    const live = await startLiveRun({ env: { TEVIK_SIO_PING_MS: `${5 * HANG_MS},${5 * HANG_MS}` } });
    try {
      const steady = await live.client();
      // Pages of both forms: of sections and of batches, pausing by turns; and one of batches
      // that reads all along but holds its acknowledgements while it pauses, as a page whose
      // browser holds what it has not taken in yet.
      const pages = [];
      for (const auth of [undefined, undefined, { sections: 'batches' }, { sections: 'batches' }]) pages.push(await pollingClient(live.url, { auth }));
      const slow = await pollingClient(live.url, { auth: { sections: 'batches' } });
      // A page of batches that reads along: once it has a round's last section, so has every
      // page of batches that takes what the viewer sends.
      const witness = await pollingClient(live.url, { auth: { sections: 'batches' } });
      const task = events.task(live.runDir);
      await live.reporter.publish(task.start);
      const last = (m, id) => recordsOf([m]).some((r) => r.id === id && r.result !== 'running');
      await Promise.all([...pages, slow, witness].map((page) => page.readUntil((m) => recordsOf([m]).some((r) => r.id === '1'))));

      const ROUNDS = 4;
      const SECTIONS = 1500; // a round's sections, each started and stopped: past what a page may hold
      let published = 1;
      let heldBytes = 0; // the most the slow page was sent while it held its acknowledgements
      for (let round = 0; round < ROUNDS; round++) {
        const sent = [];
        const first = 2 + round * SECTIONS;
        for (let seq = first; seq < first + SECTIONS; seq++) {
          const section = events.section({ seq, name: `s${seq}`, begin: 0, size: 10 });
          sent.push(live.reporter.publish(section.start), live.reporter.publish(section.stop));
        }
        published += 2 * SECTIONS;
        const pausing = round % 2 === 0;
        slow.holdAcks = pausing;
        const before = slow.bytes;
        await Promise.all(sent);
        const lastId = String(first + SECTIONS - 1);
        await eventually(() => steady.messages.some((m) => last(m, lastId)), `section ${lastId}`);
        // Half the pages read the round through, the others read nothing meanwhile.
        await Promise.all(pages.filter((_, i) => (i + round) % 2 === 0).map((page) => page.readUntil((m) => last(m, lastId))));
        await witness.readUntil((m) => last(m, lastId));
        if (pausing) {
          // All it is sent while it holds them: what the viewer queued before a command's answer.
          await slow.handled();
          heldBytes = Math.max(heldBytes, slow.bytes - before);
          await slow.acknowledge();
          slow.holdAcks = false;
        }
        await slow.readUntil((m) => last(m, lastId));
      }
      await live.reporter.publish(task.stop);
      await live.reporter.publish(events.stopTestsuite);
      published += 2;
      assert.deepEqual(await steady.terminated(5 * HANG_MS), {});
      const truth = shown(recordsOf(steady.messages));
      for (const [i, page] of [...pages, slow].entries()) {
        await page.readUntil((m) => m.terminate !== undefined);
        const records = recordsOf(page.messages);
        assertEndsOnTheRun(records, truth, `page ${i}`);
        assert.ok(records.length <= published, `page ${i} was sent ${records.length} records for ${published} events`);
      }
      // A page of batches had a few hundred messages where the run had thousands of events.
      for (const page of [pages[2], pages[3], slow]) assert.ok(page.messages.length < published / 10, `${page.messages.length} messages`);
      assert.ok(heldBytes <= PACE_BYTES + BATCH_BYTES + 64 * 1024, `${heldBytes} bytes sent while it held its acknowledgements`);
    } finally {
      await live.close();
    }
  });
});

describe('a page that falls behind while a long section is written to it', () => {
  it('is sent each record of that section once, and then what it missed, once', async () => {
    // Pings far apart: a page that pauses is ended only in a stuck test.
    const live = await startLiveRun({ env: { TEVIK_SIO_PING_MS: `${5 * HANG_MS},${5 * HANG_MS}` } });
    try {
      const steady = await live.client();
      // A page of batches that reads only when told, and a client of sections that stops
      // reading its socket.
      const batches = await pollingClient(live.url, { auth: { sections: 'batches' } });
      const sections = await live.client();
      const task = events.task(live.runDir);
      await live.reporter.publish(task.start);
      await batches.readUntil((m) => recordsOf([m]).some((r) => r.id === '1'));
      await sections.take((m) => m.cmd === 'section' && m.data.id === '1', 'the task');
      const ws = sections.socket.io.engine.transport.ws;
      ws.pause();
      // A section whose name is a log of 8 MiB, started, then sections while neither reads, then
      // its stop with the same long name.
      const long = events.section({ seq: 2, name: '', begin: 0 });
      const longly = { long: { key: 'name', line: 8 * 2 ** 20 } };
      await live.reporter.send({ publish: long.start, ...longly });
      const published = [];
      for (let seq = 3; seq < 403; seq++) {
        const section = events.section({ seq, name: `s${seq}`, begin: 0, size: 10 });
        published.push(live.reporter.publish(section.start), live.reporter.publish(section.stop));
      }
      await Promise.all(published);
      await live.reporter.send({ publish: long.stop, ...longly });
      await live.reporter.publish(task.stop);
      await live.reporter.publish(events.stopTestsuite);
      assert.deepEqual(await steady.terminated(5 * HANG_MS), {});
      const truth = shown(recordsOf(steady.messages));
      assert.equal(truth.size, 403); // the task, the long section, 400 others and the suite

      ws.resume();
      assert.deepEqual(await sections.terminated(5 * HANG_MS), {});
      await batches.readUntil((m) => m.terminate !== undefined);
      for (const [name, page] of [['the client of sections', sections], ['the page of batches', batches]]) {
        const records = recordsOf(page.messages);
        const longOnes = records.filter((r) => r.id === '2');
        assert.ok(longOnes.length >= 1 && longOnes.length <= 2, `${name} was sent the long section ${longOnes.length} times`);
        assert.equal(longOnes.at(-1).result, 'passed', `${name} ends on the long section's stop`);
        assert.equal(longOnes.at(-1).section_name.length, truth.get('2').section_name.length);
        assert.deepEqual(repeated(records).map((text) => text.slice(0, 80)), [], `${name} was sent no record twice`);
        const shownThere = shown(records);
        const wrong = [...truth.keys()].filter((id) => JSON.stringify(shownThere.get(id)) !== JSON.stringify(truth.get(id)));
        assert.deepEqual(wrong, [], `${name} ends on the run as it stands`);
      }
    } finally {
      await live.close();
    }
  });
});

// A raw Engine.IO polling client of "/liveview" that reads only when told: joins as it is made.
async function rawPoller(url) {
  const { sid } = JSON.parse((await pollingRequest(url)).text.slice(1));
  const got = [];
  const post = async (body) => assert.equal((await pollingRequest(url, sid, 'POST', body)).text, 'ok');
  const poller = {
    post,
    // Reads until a packet that `test` accepts has come; returns it.
    async readUntil(test) {
      for (;;) {
        const found = got.find(test);
        if (found) return found;
        got.push(...(await pollingRequest(url, sid)).text.split('\x1e'));
      }
    },
  };
  await post('40/liveview,');
  return poller;
}

describe('a client that leaves before its greeting', () => {
  it('is forgotten by the broadcast, with what it missed', async () => {
    // The debug lines of the channel's broadcast tell its clients and the sections it keeps.
    const live = await startLiveRun({ env: { TEVIK_LIVE_DEBUG: '1', TEVIK_SIO_PING_MS: `25000,${HANG_MS}` } });
    const lines = (pattern) => live.viewer.output().split('\n').filter((line) => pattern.test(line));
    try {
      const steady = await live.client();
      const task = events.task(live.runDir);
      await live.reporter.publish(task.start);
      await steady.take((m) => m.cmd === 'section', 'the task');
      // A client whose queue is full: a reply of 4 MiB it does not read.
      const raw = await rawPoller(live.url);
      const joined = await raw.readUntil((packet) => packet.startsWith('40/liveview,'));
      const first = JSON.parse(joined.slice('40/liveview,'.length)).sid;
      await raw.readUntil((packet) => packet.includes('connect_successfully'));
      live.write('big.log', `${'x'.repeat(1023)}\n`.repeat(4096));
      await raw.post(`42/liveview,${JSON.stringify(['liveview', { cmd: 'section_log', data: { id: 'big', result: 'passed', stop_time: '2024-05-12T10:02:00', log_file: 'big.log' } }])}`);
      // Sections until one finds no room for it there.
      for (let seq = 2; lines(new RegExp(`^${first} is behind`)).length === 0; seq++) {
        await live.reporter.publish(events.section({ seq, name: `s${seq}`, begin: 0 }).start);
        await steady.take((m) => m.cmd === 'section' && m.data.id === String(seq), `section ${seq}`);
      }
      // It joins again on the same connection: its greeting waits behind the reply, and a
      // section meanwhile is one it misses. It leaves before the greeting could go.
      await raw.post('41/liveview,\x1e40/liveview,');
      await eventually(() => lines(/ joined: /).length === 3, 'the second join');
      await live.reporter.publish(events.section({ seq: 1000, name: 'late', begin: 0 }).start);
      await steady.take((m) => m.cmd === 'section' && m.data.id === '1000', 'the late section');
      await raw.post('41/liveview,');
      // A client that comes and goes afterwards: the broadcast keeps the steady client alone.
      const witness = await live.client();
      await eventually(() => lines(/ joined: /).length === 4, 'the witness joined');
      const gone = lines(/ joined: /)[3].split(' ')[0];
      witness.close();
      await eventually(() => lines(new RegExp(`^${gone} left: `)).length === 1, 'the witness gone');
      assert.equal(lines(new RegExp(`^${gone} left: `))[0], `${gone} left: 1 clients, 0 sections missed kept`);
    } finally {
      await live.close();
    }
  });
});

// Fails a test that is stuck: `promise`, or a failure saying `what` after `ms`.
const within = (promise, ms, what) => {
  let timer;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(what)), ms); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
};

describe('a page of batches whose queue is full of a followed file\'s text', () => {
  it('ends with every section of a burst that came meanwhile, each once', async () => {
    // Pings far apart: the page that reads nothing is ended only in a stuck test.
    const live = await startLiveRun({ env: { TEVIK_SIO_PING_MS: `${5 * HANG_MS},${5 * HANG_MS}` } });
    try {
      const steady = await live.client();
      const page = await pollingClient(live.url, { auth: { sections: 'batches' } });
      const task = events.task(live.runDir);
      await live.reporter.publish(task.start);
      await page.readUntil((m) => recordsOf([m]).some((r) => r.id === '1'));
      // Both follow a file that grows by megabytes at once; the page reads nothing meanwhile,
      // and its queue fills with the file's text. Once the steady client, which reads along,
      // has the whole text, the page's follow has filled the page's queue.
      live.write('fast.log', '');
      steady.command('readfile', 'fast.log');
      await page.send({ cmd: 'readfile', data: 'fast.log' });
      await steady.cmd('tail_start');
      const line = (i) => `${String(i).padStart(8, '0')} ${'f'.repeat(190)}\n`;
      live.append('fast.log', Array.from({ length: 40000 }, (_, i) => line(i)).join(''));
      await steady.text('readfile', line(39999));
      await publishBurstToTheEnd(live.reporter, task);
      assert.deepEqual(await steady.terminated(5 * HANG_MS), {});
      const truth = shown(recordsOf(steady.messages));
      assert.equal(truth.size, 153); // the task, the long section, 150 others and the suite

      await page.readUntil((m) => m.terminate !== undefined);
      assertEndsOnTheRun(recordsOf(page.messages), truth, 'the page');
    } finally {
      await live.close();
    }
  });
});

describe('a page of batches that acknowledges late', () => {
  it('is caught up at its pace, and told the run\'s end after every section', async () => {
    const live = await startLiveRun({ env: { TEVIK_SIO_PING_MS: `${5 * HANG_MS},${5 * HANG_MS}` } });
    try {
      const steady = await live.client();
      const page = await pollingClient(live.url, { auth: { sections: 'batches' }, holdAcks: true });
      const task = events.task(live.runDir);
      await live.reporter.publish(task.start);
      await page.readUntil((m) => recordsOf([m]).some((r) => r.id === '1'));
      // It reads nothing while the run's sections pass its pace many times over: it is behind.
      const published = [];
      for (let seq = 2; seq < 4002; seq++) {
        const section = events.section({ seq, name: `section ${seq} ${'n'.repeat(200)}`, begin: 0, size: 10 });
        published.push(live.reporter.publish(section.start), live.reporter.publish(section.stop));
      }
      await Promise.all(published);
      await live.reporter.publish(task.stop);
      await live.reporter.publish(events.stopTestsuite);
      assert.deepEqual(await steady.terminated(5 * HANG_MS), {});
      const truth = shown(recordsOf(steady.messages));

      // Then it reads along, and acknowledges each batch only once the next has come: late by
      // a batch, as a page whose acknowledgements trail what it reads.
      const lateByABatch = async () => {
        while (page.terminations.length === 0) {
          await page.fetch();
          const last = page.held.pop();
          await page.acknowledge();
          if (last !== undefined) page.held.push(last);
        }
      };
      await within(lateByABatch(), 5 * HANG_MS, 'the page was never told the run\'s end: it is sent no more than one batch a round trip');
      assertEndsOnTheRun(recordsOf(page.messages), truth, 'the page');
    } finally {
      await live.close();
    }
  });
});
