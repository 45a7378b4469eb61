// A page that asks for the test suite while the viewer's snapshot is under way waits for that
// one snapshot, however slowly the reporter sends it, and is answered with the sections
// broadcast before it joined; a snapshot that fails says which of its bounds ran out.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { startDripRun } from './dripreporter.mjs';
import { events } from './support.mjs';

const suite = (tasks) => ({ seq_num: 1, fullid: 'job', name: 'job', type: 'TestSuite', starttime: '2024-05-12T10:00:00', stoptime: null, tasks });
const ids = (reply) => reply.data.sections.map((section) => section.id);

it('answers a page that joins while a snapshot drips in once that one is in, with what went by before it joined', async () => {
  const live = await startDripRun({ tree: suite([]) });
  try {
    const first = await live.client();
    // Answered at once: no snapshot is in flight after it.
    first.command('get_testsuite');
    await first.cmd('get_testsuite');
    const asked = live.reporter.asked;
    live.reporter.reply = { drip: 50 };
    first.command('get_testsuite');
    await live.reporter.request(asked + 1);
    // A task starts while the snapshot drips in without it: the first page sees its record go
    // by, a page that joins afterwards does not.
    const task = events.task(live.runDir, 'Task-1', 2);
    live.reporter.publish(task.start);
    await first.take((m) => m.cmd === 'section' && m.data.id === '2', 'the task\'s record');
    const late = await live.client();
    late.command('get_testsuite');
    await late.handled(); // its request waits for the snapshot in flight
    // A snapshot asked for from now on would be answered at once, with the task.
    live.reporter.tree = suite([{ seq_num: 2, fullid: 'Task-1', name: 'Task-1', type: 'Task', starttime: '2024-05-12T10:00:00', stoptime: null, logfile: task.start.logfile, sections: [] }]);
    live.reporter.reply = {};
    live.reporter.release();

    assert.deepEqual(ids(await first.cmd('get_testsuite')), ['1']);
    assert.deepEqual(ids(await late.cmd('get_testsuite')), ['1', '2']);
    assert.equal(live.reporter.asked - asked, 1, 'snapshots asked of the reporter');
  } finally {
    await live.close();
  }
});

it('says which bound of a snapshot ran out', async () => {
  const live = await startDripRun({ tree: suite([]), env: { TEVIK_SNAPSHOT_SILENCE_MS: '500' } });
  try {
    const page = await live.client();
    page.command('get_testsuite');
    await page.cmd('get_testsuite');
    live.reporter.reply = { hold: true };
    page.command('get_testsuite');
    const failed = await page.cmd('error');
    assert.deepEqual(failed, {
      cmd: 'error', received_cmd: 'get_testsuite',
      data: 'Encounter exception while handling cmd get_testsuite. timed out: the reporter sent nothing for 0.5 s',
    });
  } finally {
    await live.close();
  }
});
