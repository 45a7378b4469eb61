// A job reporter that dies before the end of the run (SIGKILL: no "stop_testsuite", no clean
// close): every client is told once, a client that joins later after its greeting, the
// commands that need the reporter are answered with an "error", and follows of files go on.
// And a client's later "files" is answered on its own while its listing fails.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { LiveClient, startLiveRun } from './support.mjs';

const isGoneWord = (m) => m.cmd === 'error' && m.event === 'reporter_gone';
const listingOrError = (m) => m.cmd === 'files' || m.cmd === 'error';

function assertGoneWord(word) {
  assert.deepEqual(Object.keys(word), ['cmd', 'event', 'data']);
  assert.match(word.data, /^The job's reporter is gone: it hung up before the end of the run/);
}

// The client's next listing or error, which must be a listing that holds `mark`, a file
// written just before it was asked for: one without it is a listing that nothing asked for.
async function listingWith(client, mark) {
  const message = await client.take(listingOrError, `a listing with ${mark}`);
  assert.equal(message.cmd, 'files', JSON.stringify(message));
  assert.ok(JSON.stringify(message.data).includes(mark), `a listing without ${mark}: nothing asked for it`);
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

it('answers each later "files" of a client on its own while its listing fails', async () => {
  // An interval no test waits out: every listing is one a command asked for.
  const live = await startLiveRun({ env: { TEVIK_LIVE_FILES_MS: String(3600 * 1000) } });
  try {
    const client = await live.client();
    client.command('files');
    await client.cmd('files');

    // The run directory cannot be listed while it is away. The second command comes while
    // the listing that the first one brought fails: each gets an error of its own.
    const away = `${live.runDir}.away`;
    fs.renameSync(live.runDir, away);
    try {
      client.command('files');
      client.command('files');
      for (const nth of ['first', 'second']) {
        const refused = await client.take(listingOrError, `the ${nth} failed listing`);
        assert.equal(refused.cmd, 'error', JSON.stringify(refused));
        assert.equal(refused.received_cmd, 'files');
        assert.match(refused.data, /^Encounter exception while handling cmd files\. /);
      }
    } finally {
      fs.renameSync(away, live.runDir);
    }

    live.write('back.log', '');
    client.command('files');
    await listingWith(client, 'back.log');
    await client.nothing(listingOrError, 'a listing or an error more than the commands asked for');
  } finally {
    await live.close();
  }
});
