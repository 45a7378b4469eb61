// What a client of the live view owns and what it may ask for: its follows (`tail` children)
// and its "files" loop end with its session however the session ends, follows are bounded,
// every spelling of a file being one follow, and the bounds fit the limit of open files beside
// the connections (or are lowered to fit it), a followed file shows all it holds, the
// reporter's socket is no file to follow, and a reporter slow to answer holds no more than one
// worker of the viewer.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import { HANG_MS, descriptors, eventually, followAtTheBounds, sessionGone, startCrowd, startLiveRun, tailChildren } from './support.mjs';

// Pings every half second: a client that vanishes without a word is seen gone once it has
// missed a ping's time-out. The time-out stays long enough for a client on a loaded machine
// to answer: a shorter one ended clients that had not vanished at all.
const env = { TEVIK_SIO_PING_MS: '500,5000' };

describe('a client\'s follows end with its session', () => {
  let live;
  const tails = () => tailChildren(live.viewer.child.pid).length;
  before(async () => {
    live = await startLiveRun({ env });
    live.write('TaskLog.Task-1', 'first\n');
    live.write('notes.txt', 'one\n');
    // Serving, with everything it keeps open: the descriptors counted from here on.
    const warm = await live.client();
    warm.close();
    await eventually(() => sessionGone(live.url, warm.socket.io.engine.id), 'the first session ended');
  });
  after(async () => { await live.close(); });

  // Each client follows two files and lists the run directory.
  const commands = [{ cmd: 'tasklog' }, { cmd: 'readfile', data: 'notes.txt' }, { cmd: 'files' }];
  const answers = ['tail_start', 'tail_start', 'files'];

  for (const transport of ['websocket', 'polling']) {
    it(`when its clients vanish without a word, over ${transport}`, async () => {
      const baseline = descriptors(live.viewer.child.pid);
      const crowd = await startCrowd(live.url, { count: 5, transport, commands, answers });
      await eventually(() => tails() === 10, 'two tails a client');
      await crowd.vanish();
      // A WebSocket closes; polling sessions end by the ping time-out.
      for (const sid of crowd.sids) await eventually(() => sessionGone(live.url, sid), `session ${sid} ended`);
      await eventually(() => tails() === 0, 'no tail left');
      await eventually(() => descriptors(live.viewer.child.pid) <= baseline, `descriptors back to ${baseline}`);
    });
  }

  const leaving = [
    ['when it disconnects', (client) => client.close()],
    ['when it asks for "disconnect_request"', (client) => client.socket.emit('disconnect_request')],
    ['when it stops answering pings', (client) => {
      const engine = client.socket.io.engine;
      const send = engine._sendPacket.bind(engine);
      engine._sendPacket = (type, ...rest) => (type === 'pong' ? undefined : send(type, ...rest));
    }],
  ];
  for (const [how, leave] of leaving) {
    it(how, async () => {
      const [client, other] = [await live.client(), await live.client()];
      for (const command of commands) client.command(command.cmd, command.data);
      const own = `own-${leaving.findIndex(([name]) => name === how)}.txt`;
      live.write(own, 'one\n');
      other.command('readfile', own);
      for (let i = 0; i < 2; i++) await client.cmd('tail_start');
      await client.cmd('files');
      await other.cmd('tail_start');
      await eventually(() => tails() === 3, 'three tails');
      leave(client);
      await client.disconnected;
      await eventually(() => tails() === 1, 'only the other client\'s tail left');
      // The other client's follow goes on.
      live.append(own, 'two\n');
      assert.equal(await other.text('readfile', 'two\n'), 'one\ntwo\n');
      other.close();
      await eventually(() => tails() === 0, 'no tail left');
    });
  }
});

// A plain HTTP connection of its own that asks for `path`: the reply's status once it has come
// whole; the connection stays open until close(), and again(path) asks on it once more.
async function heldConnection(url, path) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const ask = (where) => new Promise((resolve, reject) => {
    const request = http.get(`${url}${where}`, { agent }, (reply) => {
      reply.resume().on('end', () => resolve(reply.statusCode));
    });
    request.setTimeout(HANG_MS, () => request.destroy(new Error(`no reply to ${where}`))); // a stuck test only
    request.on('error', reject);
  });
  return { status: await ask(path), again: ask, close: () => agent.destroy() };
}

describe('follows are bounded', () => {
  let live;
  const tails = () => tailChildren(live.viewer.child.pid).length;
  // Under the hard limit of open files that the follows and the connections need at their bounds.
  before(async () => { live = await startLiveRun({ nofile: '1024:2048' }); });
  after(async () => { await live.close(); });

  it('serves 256 follows beside its 1,024 connections under a hard limit of 2,048 open files', async () => {
    const limits = fs.readFileSync(`/proc/${live.viewer.child.pid}/limits`, 'utf8');
    assert.match(limits, /^Max open files\s+\d+\s+2048\s/m);
    const clients = await followAtTheBounds(live); // one connection each
    // The rest of the connections, each answered with the page (a file that its reply opens).
    const connections = [];
    while (connections.length < 1024 - clients.length) {
      const count = Math.min(100, 1024 - clients.length - connections.length);
      connections.push(...await Promise.all(Array.from({ length: count }, () => heldConnection(live.url, '/results'))));
    }
    assert.deepEqual([...new Set(connections.map((c) => c.status))], [200]);
    // The next one is refused for the bound on connections, not left waiting for a descriptor.
    const beyond = await heldConnection(live.url, '/results');
    assert.equal(beyond.status, 503);
    // With everything held, a reply still opens its file and the follows go on.
    assert.equal(await connections[0].again('/results'), 200);
    live.append('logs/file-0.log', 'more\n');
    assert.match(await clients[0].text('readfile', 'more\n', (m) => m.filename === 'logs/file-0.log'), /more\n$/);
    for (const connection of [beyond, ...connections]) connection.close();
    for (const client of clients) client.close();
    await eventually(() => tails() === 0, 'no tail left');
  });

  it('counts every spelling of a file as one follow: the newest takes the place of the others', async () => {
    const client = await live.client();
    live.write('TaskLog.Task-1', 'first\n');
    // Longest first, so that a later name may be resolved before an earlier one: the later
    // follow must still be the one that stays.
    const spellings = [...Array.from({ length: 30 }, (_, i) => `${'./'.repeat(40 * (30 - i))}TaskLog.Task-1`), live.file('TaskLog.Task-1'), './/TaskLog.Task-1'];
    // All at once: the last one stays, and one that a later one replaced before it started
    // ends without a word.
    for (const name of spellings) client.command('readfile', name);
    const last = spellings[spellings.length - 1];
    await client.take((m) => m.cmd === 'tail_start' && m.filename === last, 'the last tail start'); // named as sent
    await eventually(() => tails() === 1, 'one tail');
    live.append('TaskLog.Task-1', 'second\n');
    assert.equal(await client.text('readfile', 'second\n', (m) => m.filename === last), 'first\nsecond\n');
    // The earlier spellings name no follow any more; the newest one stops it.
    client.command('stop_tailing', { event_name: 'readfile', name: spellings[0] });
    client.command('stop_tailing', { event_name: 'readfile', name: last });
    client.command('get_testsuite'); // once answered, both stops have been handled
    await client.cmd('get_testsuite');
    assert.deepEqual(client.messages.filter((m) => m.cmd === 'readfile' && m.data.includes('second')), [], 'the line sent once');
    // The stop ended the follow at once: its tail ends before anything more is written.
    await eventually(() => tails() === 0, 'the follow stopped');
    live.append('TaskLog.Task-1', 'third\n');
    await client.nothing((m) => m.cmd === 'readfile' && m.data.includes('third'), 'text after the stop');
    client.close();
  });

  it('refuses a client\'s 17th follow and the viewer\'s 257th, and starts nothing for them', async () => {
    const files = Array.from({ length: 17 }, (_, i) => `logs/file-${i}.log`);
    for (const name of files) live.write(name, `${name}\n`);
    const follow16 = async (client) => {
      for (const name of files.slice(0, 16)) client.command('readfile', name);
      for (let i = 0; i < 16; i++) await client.cmd('tail_start');
    };
    const first = await live.client();
    await follow16(first);
    first.command('readfile', files[16]);
    const refused = await first.cmd('error');
    assert.equal(refused.received_cmd, 'readfile');
    assert.match(refused.data, /this client follows 16 files and logs already, the most one client may/);
    await eventually(() => tails() === 16, 'sixteen tails');

    const others = [];
    for (let i = 0; i < 15; i++) others.push(await live.client());
    await Promise.all(others.map(follow16));
    await eventually(() => tails() === 256, '256 tails');
    const late = await live.client();
    late.command('section_log', { id: 12, result: 'running', log_file: files[0], log_start: 0 });
    // The refusal ends the command: it sends nothing else and starts no tail.
    assert.match((await late.cmd('error')).data, /the viewer follows 256 files and logs already, the most it may/);
    assert.equal(tails(), 256);

    // Room again once a client has gone.
    first.close();
    await eventually(() => tails() === 240, 'the first client\'s follows ended');
    late.command('readfile', files[16]);
    await late.cmd('tail_start');
    for (const client of [late, ...others]) client.close();
    await eventually(() => tails() === 0, 'no tail left');
  });

  it('gives a stopped follow\'s place back at once, though its file is never written again', async () => {
    const files = Array.from({ length: 17 }, (_, i) => `idle/file-${i}.log`);
    for (const name of files) live.write(name, `${name}\n`);
    const client = await live.client();
    for (const name of files.slice(0, 15)) client.command('readfile', name);
    client.command('section_log', { id: 5, result: null, log_file: files[15], log_start: 0 });
    for (let i = 0; i < 16; i++) await client.cmd('tail_start');
    await eventually(() => tails() === 16, 'sixteen tails');
    client.command('stop_tailing', { event_name: 'readfile', name: files[0] });
    client.command('stop_tailing', { event_name: 'section_log', name: '5' });
    await eventually(() => tails() === 14, 'the stopped follows ended');
    // A section with no result yet is not running: its stored log as it stands was due.
    const stored = await client.take((m) => m.cmd === 'section_log' && m.status !== 'running', 'the stored log of section 5');
    assert.deepEqual(stored, { cmd: 'section_log', section_id: '5', status: null, data: `${files[15]}\n` });
    client.command('readfile', files[16]);
    await client.cmd('tail_start');
    // Written again, the stopped follows send nothing more: neither the new line nor a stored log.
    live.append(files[0], 'more\n');
    live.append(files[15], 'more\n');
    client.command('readfile', files[15]);
    assert.equal(await client.text('readfile', 'more\n', (m) => m.filename === files[15]), `${files[15]}\nmore\n`);
    await client.handled();
    const late = client.messages.filter((m) => (m.cmd === 'section_log' && (m.status !== 'running' || m.data.includes('more')))
      || (m.cmd === 'readfile' && m.filename === files[0] && m.data.includes('more')));
    assert.deepEqual(late, []);
    client.close();
    await eventually(() => tails() === 0, 'no tail left');
  });

  it('runs one "files" loop for each client, which a second "files" has list at once', async () => {
    const client = await live.client();
    client.command('files');
    await client.cmd('files');
    client.command('files');
    const again = await client.take((m) => m.cmd === 'files' || m.cmd === 'error', 'the answer to a second "files"');
    assert.equal(again.cmd, 'files', JSON.stringify(again));
    // Another client has a loop of its own.
    const other = await live.client();
    other.command('files');
    await other.cmd('files');
    for (const c of [client, other]) c.close();
  });
});

describe('follows and connections share a hard limit of open files too low for all of them', () => {
  let live;
  before(async () => { live = await startLiveRun({ nofile: '512:512' }); });
  after(async () => { await live.close(); });

  it('follows at least one client\'s 16, says so, refuses by the viewer\'s bound, and answers every connection', async () => {
    const said = /The limit of open files is 512: too low for 256 follows beside 1,024 connections and the rest of the viewer\. It follows at most (\d+) files and logs at once, and one client at most (\d+), and serves at most (\d+) connections at once\./;
    await eventually(() => said.test(live.viewer.output()), 'the warning');
    const [most, perClient, served] = live.viewer.output().match(said).slice(1).map(Number);
    assert.ok(most >= 16 && most < 256, `${most} follows`);
    assert.equal(perClient, 16);
    assert.ok(served < 1024, `${served} connections`);
    const files = Array.from({ length: perClient }, (_, i) => `logs/file-${i}.log`);
    for (const name of files) live.write(name, `${name}\n`);
    const clients = [];
    for (let left = most; left > 0; left -= perClient) {
      const client = await live.client();
      clients.push(client);
      const mine = files.slice(0, Math.min(perClient, left));
      for (const name of mine) client.command('readfile', name);
      for (const _ of mine) await client.cmd('tail_start');
    }
    await eventually(() => tailChildren(live.viewer.child.pid).length === most, `${most} tails`);
    // A client that follows nothing is refused by the viewer's bound, not told to stop one.
    const late = await live.client();
    late.command('readfile', files[0]);
    const refused = await late.cmd('error');
    assert.match(refused.data, new RegExp(`^Encounter exception while handling cmd readfile\\. the viewer follows ${most} files and logs already, the most it may`));

    // 1,000 plain connections beside them: each is answered, with the page or, past the
    // lowered bound, refused. Twenty at a time until the first refusal, then one by one.
    // A refusal holds its descriptor until the viewer has read the client's end, which on a
    // busy machine comes well after the client has gone; past 64 refusals in flight a
    // connection is closed unanswered (a flood's guard), so the next comes once the viewer
    // holds fewer than half that many.
    const viewerPid = live.viewer.child.pid;
    const serving = descriptors(viewerPid);
    const connections = [];
    const statuses = [];
    while (statuses.length < 1000 && !statuses.includes(503)) {
      for (const connection of await Promise.all(Array.from({ length: 20 }, () => heldConnection(live.url, '/results')))) {
        statuses.push(connection.status);
        if (connection.status === 200) connections.push(connection);
        else connection.close();
      }
    }
    const inFlight = () => descriptors(viewerPid) - serving - connections.length;
    while (statuses.length < 1000) {
      await eventually(() => inFlight() < 32, 'the refusals in flight below half their bound');
      const connection = await heldConnection(live.url, '/results');
      statuses.push(connection.status);
      connection.close();
    }
    assert.deepEqual([...new Set(statuses)].sort(), [200, 503]);
    assert.ok(connections.length < served, `${connections.length} served`);
    // With everything held, a reply still opens its file and the follows go on.
    assert.equal(await connections[0].again('/results'), 200);
    live.append(files[0], 'more\n');
    assert.match(await clients[0].text('readfile', 'more\n', (m) => m.filename === files[0]), /more\n$/);
    for (const connection of connections) connection.close();
    for (const client of [late, ...clients]) client.close();
  });
});

describe('a followed file shows all it holds', () => {
  let live;
  before(async () => { live = await startLiveRun(); });
  after(async () => { await live.close(); });

  it('shows an unfinished last line once it has waited for its end, then what continues it', async () => {
    const client = await live.client();
    live.write('partial.log', 'first\nsecond\nLAST');
    client.command('readfile', 'partial.log');
    // Read at once, the whole lines go first, and the last line on its own after a pause.
    assert.equal((await client.cmd('readfile')).data, 'first\nsecond\n');
    assert.equal((await client.cmd('readfile')).data, 'LAST');
    live.append('partial.log', ' and the rest\r');
    assert.equal(await client.text('readfile', 'rest\n'), ' and the rest\n');
    // A "\r\n" split across two writes is one line end.
    live.append('partial.log', '\nnext\n');
    assert.equal(await client.text('readfile', 'next\n'), 'next\n');
    client.close();
  });
});

describe('the reporter\'s socket in the run directory', () => {
  let live;
  before(async () => { live = await startLiveRun(); });
  after(async () => { await live.close(); });

  // A FIFO likewise: tests/live/rundir.test.mjs.
  it('is listed as what it is, and a follow of it is refused at once in words', async () => {
    const client = await live.client();
    client.command('files');
    const listed = (await client.cmd('files')).data.filter((entry) => entry.file_type);
    assert.deepEqual(listed.map((entry) => [entry.item_path, entry.file_type]), [['reporter.sock', 'socket']]);
    const cases = [
      ['readfile', 'reporter.sock', 'reporter.sock is a socket, not a file: it cannot be shown.'],
      ['tasklog', `${live.runDir}/reporter.sock`, `${live.runDir}/reporter.sock is a socket, not a file: it cannot be shown.`],
    ];
    for (const [cmd, name, words] of cases) {
      client.command(cmd, name);
      const refused = await client.take((m) => m.cmd === 'error' || m.cmd === 'tail_start', `the answer to ${cmd} ${name}`);
      assert.deepEqual([refused.received_cmd, refused.data], [cmd, `Encounter exception while handling cmd ${cmd}. ${words}`]);
    }
    live.write('plain.log', 'text\n');
    client.command('readfile', 'plain.log');
    assert.equal(await client.text('readfile', 'text\n'), 'text\n');
    client.close();
  });
});

describe('a reporter slow to answer', () => {
  let live;
  const asked = async () => (await live.reporter.send({ asked: true })).asked;
  before(async () => {
    live = await startLiveRun();
    await live.reporter.send({ testsuite: { seq_num: 1, fullid: 'job', name: 'job', type: 'TestSuite', starttime: '2024-05-12T10:00:00', stoptime: null, tasks: [] } });
    // The viewer asks for a snapshot as it starts: counted from here on, that one would be
    // taken for a second snapshot of the first test.
    await eventually(async () => await asked() >= 1, 'the viewer\'s first snapshot request');
  });
  after(async () => {
    await live.reporter.send({ hold: false });
    await live.close();
  });

  it('holds one snapshot request, which every asker shares, while files are still read', async () => {
    // More askers than the pool has workers.
    const count = Math.max(40, os.availableParallelism() + 8);
    const askers = [await live.client(), await live.client()];
    const before = await asked();
    await live.reporter.send({ hold: true });
    for (let i = 0; i < count; i++) askers[i % 2].command('get_testsuite');
    // A client's commands start in the order they come: once a later one is answered, every
    // snapshot request has been made.
    for (const asker of askers) asker.command('no such command');
    for (const asker of askers) await asker.cmd('error');
    const reader = await live.client();
    live.write('notes.txt', 'read meanwhile\n');
    reader.command('readfile', 'notes.txt');
    assert.equal(await reader.text('readfile', 'meanwhile\n'), 'read meanwhile\n');

    await live.reporter.send({ hold: false });
    const replies = [];
    for (let i = 0; i < count; i++) replies.push(await askers[i % 2].cmd('get_testsuite'));
    for (const reply of replies) assert.deepEqual(reply.data.sections.map((s) => s.section_name), ['job']);
    assert.equal(await asked() - before, 1);
  });

  it('shares the snapshot in flight with a client that joined after it began', async () => {
    const first = await live.client();
    const before = await asked();
    await live.reporter.send({ hold: true });
    first.command('get_testsuite');
    first.command('no such command');
    await first.cmd('error');
    // Joined while the snapshot is held: it waits for that one, not for one more after it.
    const late = await live.client();
    late.command('get_testsuite');
    late.command('no such command');
    await late.cmd('error');
    await live.reporter.send({ hold: false });
    for (const client of [first, late]) {
      const reply = await client.cmd('get_testsuite');
      assert.deepEqual(reply.data.sections.map((s) => s.section_name), ['job']);
    }
    assert.equal(await asked() - before, 1);
  });

  it('gives its failure to every asker', async () => {
    await live.reporter.send({ testsuite: { name: 'no number' } });
    const client = await live.client();
    const before = await asked();
    await live.reporter.send({ hold: true });
    for (let i = 0; i < 5; i++) client.command('get_testsuite');
    // Released only once every request waits for the held snapshot: one that came after it
    // ended would start another.
    await client.handled();
    await live.reporter.send({ hold: false });
    for (let i = 0; i < 5; i++) {
      const failed = await client.cmd('error');
      assert.equal(failed.received_cmd, 'get_testsuite');
      assert.match(failed.data, /^Encounter exception while handling cmd get_testsuite\. .*seq_num/);
    }
    assert.equal(await asked() - before, 1);
  });
});
