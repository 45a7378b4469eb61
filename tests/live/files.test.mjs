// The "files" command of the live view channel follows the run directory every 10 seconds
// while the job's reporter is connected, and stops once the job has ended; a later "files" of
// the same client has its one loop list at once. (About 35 s: the interval is the channel's
// own.)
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
    // The next listing made after the write has it (one made before may come first).
    let next;
    do next = await client.take((m) => m.cmd === 'files', 'the next listing');
    while (!names(next).includes('later.log'));

    await live.reporter.publish(events.stopTestsuite);
    assert.deepEqual(await client.terminated(), {});
    // The loop wakes from its pause an interval after its last listing and then sees the end.
    // Nothing a client can ask tells when it has woken, so this one check waits out the
    // interval: a late listing could pass unseen, but none that comes is taken for absent.
    await sleep(11000);
    assert.deepEqual(client.messages.filter((m) => m.cmd === 'files' || m.cmd === 'error'), [], 'a listing after the end of the job');
  } finally {
    await live.close();
  }
});

it('lists at once for a later "files" of the same client, whose one loop goes on from there', async () => {
  const live = await startLiveRun();
  try {
    // A loop begun first, whose next listing, 10 s on, the later commands must not wait for.
    const other = await live.client();
    other.command('files');
    await other.cmd('files');
    const client = await live.client();
    const listings = [];
    // The next message must be a listing that holds `mark`, a file written just before the
    // listing was due: one without it is a listing that nothing asked for.
    const listingWith = async (mark, ms) => {
      const message = await client.take((m) => m.cmd === 'files' || m.cmd === 'error', `a listing with ${mark}`, ms);
      assert.equal(message.cmd, 'files', JSON.stringify(message));
      listings.push(message);
      assert.ok(names(message).includes(mark), `listing ${listings.length} has no ${mark}: nothing asked for it`);
    };
    // Each "files" while the loop waits its 10 s: one listing, before the other client's loop
    // lists again, and never one more.
    for (let i = 1; i <= 4; i++) {
      live.write(`mark-${i}.log`, '');
      client.command('files');
      await listingWith(`mark-${i}.log`);
    }
    assert.deepEqual(other.messages.filter((m) => m.cmd === 'files'), [], 'the listings waited for an interval');
    // The loop goes on with its interval from the last listing, alone: its next listing comes
    // by itself (the bound only ends a stuck test), and nothing beside it before the next
    // command's.
    live.write('mark-5.log', '');
    await listingWith('mark-5.log', 30000);
    live.write('mark-6.log', '');
    client.command('files');
    await listingWith('mark-6.log');
    assert.equal(listings.length, 6);
  } finally {
    await live.close();
  }
});
