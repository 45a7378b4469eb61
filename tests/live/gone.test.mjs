// A job reporter that dies before the end of the run (SIGKILL: no "stop_testsuite", no clean
// close): every client is told once, a client that joins later after its greeting, the
// commands that need the reporter are answered with an "error", and follows of files go on.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { LiveClient, startLiveRun } from './support.mjs';

const isGoneWord = (m) => m.cmd === 'error' && m.event === 'reporter_gone';

function assertGoneWord(word) {
  assert.deepEqual(Object.keys(word), ['cmd', 'event', 'data']);
  assert.match(word.data, /^The job's reporter is gone: it hung up before the end of the run/);
}

it('tells every client that the job\'s reporter is gone and answers what needs it with an error', async () => {
  const live = await startLiveRun();
  let late;
  try {
    live.write('TaskLog.Task-1', 'first\n');
    const [follower, idle] = [await live.client(), await live.client()];
    follower.command('readfile', 'TaskLog.Task-1');
    await follower.text('readfile', 'first\n');

    await live.reporter.kill();
    for (const client of [follower, idle]) assertGoneWord(await client.take(isGoneWord, 'the word that the reporter is gone'));
    assert.deepEqual(follower.terminations, [], 'no "terminate": the run has not ended');

    // A client that joins now: its greeting, then the word, before anything else.
    late = new LiveClient(live.url);
    assert.equal((await late.take(() => true, 'the first message')).cmd, 'connect_successfully');
    assertGoneWord(await late.take(() => true, 'the second message'));

    // What needs the reporter is refused by name, in place of silence.
    for (const cmd of ['files', 'get_testsuite']) {
      late.command(cmd);
      const refused = await late.take((m) => m.cmd === 'error' && m.received_cmd === cmd, `the error for "${cmd}"`);
      assert.deepEqual(Object.keys(refused), ['cmd', 'received_cmd', 'data']);
      assert.equal(refused.data, `Encounter exception while handling cmd ${cmd}. The job's reporter is gone: it hung up before the end of the run`);
    }

    // Files are still followed, by the new client and by the one that followed before.
    late.command('readfile', 'TaskLog.Task-1');
    assert.equal(await late.text('readfile', 'first\n'), 'first\n');
    live.append('TaskLog.Task-1', 'second\n');
    assert.equal(await late.text('readfile', 'second\n'), 'second\n');
    assert.equal(await follower.text('readfile', 'second\n'), 'second\n');
    // Told once: no second word by the time the viewer has handled each client's commands.
    for (const client of [follower, idle, late]) await client.nothing(isGoneWord, 'the word twice');
  } finally {
    if (late) late.close();
    await live.close();
  }
});
