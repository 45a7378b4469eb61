// The "files" command of the live view channel follows the run directory every 10 seconds
// while the job's reporter is connected, and stops once the job has ended. (About 25 s: the
// interval is the channel's own.)
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { events, sleep, startLiveRun } from './support.mjs';

const names = (message) => JSON.stringify(message.data);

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
    const second = await client.take((m) => m.cmd === 'files', 'the next listing', 12000);
    assert.ok(names(second).includes('later.log'), names(second));

    await live.reporter.publish(events.stopTestsuite);
    assert.deepEqual(await client.terminated(), {});
    await client.nothing((m) => m.cmd === 'files' || m.cmd === 'error', 11000, 'a listing after the end of the job');
  } finally {
    await live.close();
  }
});
