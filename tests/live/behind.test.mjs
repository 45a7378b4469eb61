// A page that falls behind on the run's sections (busy with a large reply, a slow link) is kept,
// not ended: once it reads again it gets the sections it missed, each as it stands then, and
// "terminate" after them, so that it ends on the run as the pages that kept up see it.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { HANG_MS, events, startLiveRun } from './support.mjs';

// The sections a page shows once it has taken `records` in order: the last record of each,
// where a running one never takes a finished one's place (as the page does).
function shown(records) {
  const sections = new Map();
  const running = (r) => r.result === 'running' || r.stop_time === undefined || r.stop_time === null;
  for (const record of records) {
    const known = sections.get(record.id);
    if (known && !running(known) && running(record)) continue;
    sections.set(record.id, record);
  }
  return sections;
}

const sectionsOf = (client) => client.messages.filter((m) => m.cmd === 'section').map((m) => m.data);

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
      paused.socket.on('terminate', () => { atTheEnd = shown(sectionsOf(paused)); });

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
      const truth = shown(sectionsOf(steady));
      assert.equal(truth.size, 3002);
      assert.deepEqual(atTheEnd, truth, 'every section as it stands, before "terminate"');
      await paused.handled();
      assert.equal(paused.socket.connected, true);
    } finally {
      await live.close();
    }
  });
});
