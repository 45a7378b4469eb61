// A job reporter that dies before the end of the run (SIGKILL: no "stop_testsuite", no clean
// close): every client is told once, a client that joins later after its greeting; the test
// suite as the viewer kept it and the run directory's listings can still be had, and follows
// of files go on. And a client's later "files" is answered on its own while its listing fails.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { LiveClient, events, startLiveRun } from './support.mjs';

const isGoneWord = (m) => m.cmd === 'error' && m.event === 'reporter_gone';
const GONE = 'The job\'s reporter is gone: it hung up before the end of the run';
const listingOrError = (m) => m.cmd === 'files' || m.cmd === 'error';

function assertGoneWord(word) {
  assert.deepEqual(Object.keys(word), ['cmd', 'event', 'data']);
  assert.equal(word.cmd, 'error');
  assert.equal(word.event, 'reporter_gone');
  assert.match(word.data, new RegExp(`^${GONE}`));
}

// The client's next listing or error, which must be a listing that holds `mark`, a file
// written just before it was asked for: one without it is a listing that nothing asked for.
async function listingWith(client, mark) {
  const message = await client.take(listingOrError, `a listing with ${mark}`);
  assert.equal(message.cmd, 'files', JSON.stringify(message));
  assert.ok(JSON.stringify(message.data).includes(mark), `a listing without ${mark}: nothing asked for it`);
}

// A late client: its greeting, then the word, before anything else.
async function lateClient(live) {
  const late = new LiveClient(live.url);
  assert.equal((await late.take(() => true, 'the first message')).cmd, 'connect_successfully');
  assertGoneWord(await late.take(() => true, 'the second message'));
  return late;
}

it('tells every client once that the job\'s reporter is gone, and follows files on', async () => {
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
    late = await lateClient(live);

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

it('with keep-alive: tells every client the run\'s end with its result once the run\'s archive appears after the reporter went', async () => {
  // A job whose reporter hung up on the viewer (one that fell silent as the job ended) and
  // that still ends well and writes its archive.
  const live = await startLiveRun({ run: 'run-5', viewerArgs: ['--keepalive'] });
  let late;
  try {
    const client = await live.client();
    live.write('TaskLog.Task-1', 'the whole job\n');
    await live.reporter.kill();
    assertGoneWord(await client.take(isGoneWord, 'the word that the reporter is gone'));
    assert.deepEqual(client.terminations, [], 'no "terminate" before the archive');
    assert.equal((await fetch(`${live.url}/private/v1/standalone/results`)).status, 400, 'no result yet');

    const folder = path.join(live.scratch, 'archives', 'archive', '24-05');
    fs.mkdirSync(folder, { recursive: true });
    execFileSync('zip', ['-q', '-j', path.join(folder, 'run-5.zip'), live.file('TaskLog.Task-1')]);
    assert.deepEqual(await client.terminated(), { result_id: 'LOG0000001' });
    // A client that joins afterwards: its greeting, the word, then the run's end.
    late = await lateClient(live);
    assert.deepEqual(await late.terminated(), { result_id: 'LOG0000001' });
    const list = await fetch(`${live.url}/private/v1/standalone/results`);
    assert.equal(list.status, 200);
    assert.equal((await list.json()).count, 1);
    const files = await (await fetch(`${live.url}/private/v1/standalone/results/LOG0000001/files`)).json();
    assert.ok(JSON.stringify(files).includes('TaskLog.Task-1'), JSON.stringify(files));
    // Told once.
    for (const each of [client, late]) {
      await each.handled();
      assert.deepEqual(each.terminations, [], 'a second "terminate"');
    }
  } finally {
    if (late) late.close();
    await live.close();
  }
});

it('answers "get_testsuite" with the suite as kept, its last snapshot and the events after it, then the word', async () => {
  const live = await startLiveRun();
  let late;
  try {
    const at = '2024-05-12T10:00:00';
    const tree = {
      seq_num: 1, fullid: 'job', type: 'TestSuite', name: 'job', starttime: at, stoptime: null,
      tasks: [{
        seq_num: 2, fullid: 'job.Task-1', type: 'Task', name: 'Task-1', starttime: at, stoptime: null, logfile: live.file('TaskLog.Task-1'),
        sections: [
          { seq_num: 3, fullid: null, type: 'Section', name: 'connect', starttime: at, stoptime: null, logs: { file: 'TaskLog.Task-1', begin: 0 } },
          { seq_num: 4, fullid: null, type: 'Section', name: 'check', starttime: at, stoptime: null, logs: { file: 'TaskLog.Task-1', begin: 10 } },
        ],
      }],
    };
    await live.reporter.send({ testsuite: tree });
    const client = await live.client();
    client.command('get_testsuite');
    const snapshot = (await client.cmd('get_testsuite')).data.sections;

    // After the snapshot: one of its sections stops, and a new one starts.
    const connect = events.section({ seq: 3, parent: 2, name: 'connect', begin: 0, size: 10, result: 'failed' });
    const configure = events.section({ seq: 5, parent: 2, name: 'configure', begin: 20 });
    const records = [];
    for (const event of [connect.stop, configure.start]) {
      await live.reporter.publish(event);
      records.push((await client.cmd('section')).data);
    }
    await live.reporter.kill();
    assertGoneWord(await client.take(isGoneWord, 'the word that the reporter is gone'));

    late = await lateClient(live);
    for (const asking of [client, late]) {
      asking.command('get_testsuite', 'ignored');
      const reply = await asking.take(() => true, 'the reply to "get_testsuite"');
      assert.deepEqual(Object.keys(reply), ['cmd', 'data']);
      assert.equal(reply.cmd, 'get_testsuite');
      assert.deepEqual(Object.keys(reply.data), ['event', 'sections']);
      assert.equal(reply.data.event, 'get_testsuite');
      // The snapshot's records in its order, the stop in place of its section's, the new section last.
      assert.deepEqual(reply.data.sections, [snapshot[0], snapshot[1], records[0], snapshot[3], records[1]]);
      // The word follows: the suite grows no more.
      assertGoneWord(await asking.take(() => true, 'the message after the suite'));
    }
  } finally {
    if (late) late.close();
    await live.close();
  }
});

it('answers "files" with a listing for each command, and "get_testsuite" with its failure when no snapshot was taken', async () => {
  // No snapshot can be translated; and an interval so short that a loop would list between
  // the commands' listings.
  const live = await startLiveRun({ testsuite: { seq_num: 1 }, env: { TEVIK_LIVE_FILES_MS: '1' } });
  try {
    const client = await live.client();
    client.command('get_testsuite');
    assert.match((await client.take(listingOrError, 'the failed snapshot')).data, /^Encounter exception while handling cmd get_testsuite\. /);
    await live.reporter.kill();
    assertGoneWord(await client.take(isGoneWord, 'the word that the reporter is gone'));

    for (let i = 1; i <= 3; i++) {
      live.write(`mark-${i}.log`, '');
      client.command('files');
      await listingWith(client, `mark-${i}.log`);
    }

    client.command('get_testsuite');
    const refused = await client.take((m) => m.cmd === 'error' && m.received_cmd === 'get_testsuite', 'the error for "get_testsuite"');
    assert.deepEqual(refused, {
      cmd: 'error', received_cmd: 'get_testsuite', data: `Encounter exception while handling cmd get_testsuite. ${GONE}`,
    });
    // One listing a command, no loop; no suite and no second word.
    await client.nothing((m) => listingOrError(m) || m.cmd === 'get_testsuite', 'a listing, a suite or a word more');
  } finally {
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
