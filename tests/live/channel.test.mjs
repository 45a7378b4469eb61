// The live view channel end to end: socket.io-client against `tevik logs view RUN_DIR
// --liveview` while the tests play the job (its reporter's events and its files).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { eventually, events, numbered, startLiveRun, tailChildren } from './support.mjs';

const bytes = (text) => Buffer.byteLength(text);

describe('a live run while its job runs', () => {
  let live;
  before(async () => { live = await startLiveRun(); });
  after(async () => { await live.close(); });

  it('greets each joining client alone and answers commands it cannot run with an error', async () => {
    const first = await live.client();
    const second = await live.client();
    assert.deepEqual(second.socket.connected, true);
    // The second greeting went out before the second client had it: a copy to the first
    // would come ahead of the first's next reply.
    await first.nothing((m) => m.cmd === 'connect_successfully', 'second greeting');

    const cases = [
      [{}, { cmd: 'error', data: 'No cmd provided.' }],
      [{ cmd: null }, { cmd: 'error', data: 'No cmd provided.' }],
      [{ cmd: '' }, { cmd: 'error', data: 'No cmd provided.' }],
      [{ cmd: 'TaskLog' }, { cmd: 'error', data: 'cmd TaskLog is not supported.' }],
      [{ cmd: 7 }, { cmd: 'error', data: 'cmd 7 is not supported.' }],
    ];
    for (const [message, reply] of cases) {
      first.socket.emit('liveview', message);
      const got = await first.cmd('error');
      assert.deepEqual(got, reply, JSON.stringify(message));
      assert.deepEqual(Object.keys(got), Object.keys(reply));
    }

    // Failed commands name themselves and their reason; the connection stays open.
    const failures = [
      [{ cmd: 'tasklog', data: 'missing.log' }, 'tasklog', /No such file or directory/],
      [{ cmd: 'readfile', data: '../../../etc/hostname' }, 'readfile', /outside the directory/],
      [{ cmd: 'tasklog', data: null }, 'tasklog', /file name must be text/],
      [{ cmd: 'section_log' }, 'section_log', /^'data'$/],
      [{ cmd: 'section_log', data: { id: 7, result: 'passed', stop_time: 'x' } }, 'section_log', /^Logs file of section 7 is not provided\.$/],
      [{ cmd: 'section_log', data: { id: 8, result: 'passed', stop_time: 'x', log_file: '/etc/hostname' } }, 'section_log', /outside the directory/],
    ];
    for (const [message, cmd, reason] of failures) {
      first.socket.emit('liveview', message);
      const got = await first.cmd('error');
      assert.deepEqual(Object.keys(got), ['cmd', 'received_cmd', 'data']);
      assert.equal(got.received_cmd, cmd);
      const prefix = `Encounter exception while handling cmd ${cmd}. `;
      assert.ok(got.data.startsWith(prefix), got.data);
      assert.match(got.data.slice(prefix.length), reason);
    }

    // Unanswered: a payload that is no map, and every "stop_tailing" that names no tail of its own.
    first.socket.emit('liveview', 'tasklog');
    first.socket.emit('liveview');
    for (const data of [undefined, null, {}, { event_name: 'tasklog' }, { event_name: 'tasklog', name: 'nothing' }, 'text']) first.command('stop_tailing', data);
    // Each ends without waiting on anything: an answer would come ahead of a later reply.
    await first.nothing(() => true, 'replies');
    await second.nothing(() => true, 'messages to the other client');
    assert.ok(first.socket.connected);
  });

  it('tails a task log and a file from their last 21 lines until each is stopped', async () => {
    const client = await live.client();
    const history = numbered(0, 100);
    live.write('TaskLog.Task-1', history);
    live.write('logs/notes.txt', 'one\ntwo\n');

    client.command('tasklog'); // without data: the task log of the first task
    const start = await client.take((m) => m.cmd === 'tail_start' && m.filename === 'TaskLog.Task-1', 'tasklog tail start');
    assert.deepEqual(Object.keys(start), ['cmd', 'data', 'filename']);
    assert.deepEqual(start.data, { start_line: 79, start_bytes: bytes(numbered(0, 79)), section_start_bytes: 0 });
    // tail counts bytes from 1: the line end before the start line comes first.
    assert.equal(await client.text('tasklog', 'line 99\n'), `\n${numbered(79, 21)}`);

    client.command('readfile', 'logs/notes.txt');
    const fileStart = await client.take((m) => m.cmd === 'tail_start' && m.filename === 'logs/notes.txt', 'readfile tail start');
    assert.deepEqual(fileStart.data, { start_line: 0, start_bytes: 0, section_start_bytes: 0 });
    const chunk = await client.cmd('readfile');
    assert.deepEqual(chunk, { cmd: 'readfile', data: 'one\ntwo\n', filename: 'logs/notes.txt' });

    live.append('TaskLog.Task-1', 'line 100\n');
    const grown = await client.cmd('tasklog');
    assert.deepEqual(grown, { cmd: 'tasklog', data: 'line 100\n', task_name: 'TaskLog.Task-1' });
    assert.equal(tailChildren(live.viewer.child.pid).length, 2);

    // A stop ends the follow at once: its tail's child ends though nothing more is written,
    // and what is written after it is not sent.
    client.command('stop_tailing', { event_name: 'tasklog', name: 'TaskLog.Task-1' });
    await client.handled();
    await eventually(() => tailChildren(live.viewer.child.pid).length === 1, 'the tasklog tail ended');
    live.append('TaskLog.Task-1', 'line 101\n');
    live.append('logs/notes.txt', 'three\n');
    assert.equal((await client.cmd('readfile')).data, 'three\n');
    client.command('stop_tailing', { event_name: 'readfile', name: 'logs/notes.txt' });
    await client.handled();
    await eventually(() => tailChildren(live.viewer.child.pid).length === 0, 'the readfile tail ended');
    live.append('logs/notes.txt', 'four\n');
    await client.nothing((m) => m.cmd === 'tasklog' || m.cmd === 'readfile', 'chunks after the stops');
  });

  it('ends an earlier tail of the same file by the same client when a new one starts', async () => {
    const client = await live.client();
    live.write('TaskLog.Task-2', 'first\n');
    client.command('tasklog', 'TaskLog.Task-2');
    await client.text('tasklog', 'first\n');
    client.command('tasklog', 'TaskLog.Task-2');
    await client.text('tasklog', 'first\n');
    // The earlier tail could no longer be stopped: it has ended, with its child, so only the
    // new one reads what comes next.
    await eventually(() => tailChildren(live.viewer.child.pid).length === 1, 'one tail left');
    live.append('TaskLog.Task-2', 'second\n');
    assert.equal(await client.text('tasklog', 'second\n'), 'second\n');
    await client.nothing((m) => m.cmd === 'tasklog', 'the text twice');

    client.command('stop_tailing', { event_name: 'tasklog', name: 'TaskLog.Task-2' });
    await client.handled();
    await eventually(() => tailChildren(live.viewer.child.pid).length === 0, 'no tail left');
    live.append('TaskLog.Task-2', 'third\n');
    await client.nothing((m) => m.cmd === 'tasklog', 'text after the stop');
  });

  it('follows a running section, then sends its stored log once its stop event has come', async () => {
    const [watcher, other, quitter] = [await live.client(), await live.client(), await live.client()];
    const setup = numbered(0, 30, 'setup');
    live.write('TaskLog.Task-1', setup);
    const begin = bytes(setup);
    const task = events.task(live.runDir);
    const section = events.section({ seq: 2, name: 'connect', begin });
    await live.reporter.publish(task.start);
    await live.reporter.publish(section.start);
    const body = numbered(0, 25, 'connect');
    live.append('TaskLog.Task-1', body);

    const started = await watcher.take((m) => m.cmd === 'section' && m.data.event === 'start_section', 'start_section');
    assert.equal(started.data.id, '2');
    assert.equal(started.data.result, 'running');
    for (const client of [other, quitter]) await client.take((m) => m.cmd === 'section' && m.data.event === 'start_section');
    for (const client of [watcher, other, quitter]) client.command('section_log', started.data);

    const start = await watcher.cmd('tail_start');
    assert.deepEqual(start, { cmd: 'tail_start', data: { start_line: 4, start_bytes: begin + bytes(numbered(0, 4, 'connect')), section_start_bytes: begin }, filename: 'TaskLog.Task-1' });
    const running = await watcher.cmd('section_log');
    assert.deepEqual(Object.keys(running), ['cmd', 'data', 'section_id', 'status']);
    assert.deepEqual([running.section_id, running.status], ['2', 'running']);
    const rest = running.data.includes('connect 24\n') ? '' : await watcher.text('section_log', 'connect 24\n');
    assert.equal(running.data + rest, `\n${numbered(4, 21, 'connect')}`);
    await other.text('section_log', 'connect 24\n');
    await quitter.text('section_log', 'connect 24\n');
    quitter.command('stop_tailing', { event_name: 'section_log', name: '2' });
    // The quitter's stop ends its follow at once, ahead of the job's next write and of the
    // section's stop event.
    await quitter.handled();
    await eventually(() => tailChildren(live.viewer.child.pid).length === 2, "the quitter's tail ended");

    live.append('TaskLog.Task-1', 'connect 25\n');
    assert.equal(await watcher.text('section_log', 'connect 25\n'), 'connect 25\n');
    await other.text('section_log', 'connect 25\n');

    const size = bytes(body) + bytes('connect 25\n');
    await live.reporter.publish(events.section({ seq: 2, name: 'connect', begin, size }).stop);
    const stopped = await watcher.take((m) => m.cmd === 'section' && m.data.event === 'stop_section', 'stop_section');
    assert.equal(stopped.data.result, 'passed');
    // The reporter's events are handled one after the other, each to its end: once the next
    // one is broadcast, the stop event has flagged the section's tails.
    await live.reporter.publish(events.section({ seq: 3, name: 'disconnect', begin: begin + size }).start);
    await watcher.take((m) => m.cmd === 'section' && m.data.event === 'start_section' && m.data.id === '3', 'the next start_section');
    // The stop reaches the tails with the job's next write, which is not sent as running text.
    live.append('TaskLog.Task-1', 'next section\n');
    for (const client of [watcher, other]) {
      const stored = await client.take((m) => m.cmd === 'section_log' && m.status !== 'running', 'stored log');
      assert.deepEqual(stored, { cmd: 'section_log', section_id: '2', status: 'passed', data: `${body}connect 25\n` });
      assert.deepEqual(Object.keys(stored), ['cmd', 'section_id', 'status', 'data']);
    }
    // The section's stop found no follow of the quitter's any more; the watcher's stored log
    // came after any text of its follow.
    await quitter.nothing((m) => m.cmd === 'section_log', 'a section log after its own stop');
    await watcher.nothing((m) => m.cmd === 'section_log', 'running text after the stop');
    await eventually(() => tailChildren(live.viewer.child.pid).length === 0, 'the section tails ended');
  });

  it('sends the stored log that a section\'s stop brought to a client that stops its follow before the next chunk', async () => {
    const [late, early] = [await live.client(), await live.client()];
    live.write('TaskLog.Task-4', 'setup\n');
    const begin = bytes('setup\n');
    const isSection = (id, event) => (m) => m.cmd === 'section' && m.data.id === id && m.data.event === event;
    await live.reporter.publish(events.section({ seq: 20, name: 'short', file: 'TaskLog.Task-4', begin }).start);
    const started = await late.take(isSection('20', 'start_section'), 'start_section');
    await early.take(isSection('20', 'start_section'), 'start_section');
    for (const client of [late, early]) client.command('section_log', started.data);
    live.append('TaskLog.Task-4', 'body\n');
    for (const client of [late, early]) await client.text('section_log', 'body\n');
    // Stopped while the section runs: the client asked for nothing more.
    early.command('stop_tailing', { event_name: 'section_log', name: '20' });
    await early.handled();

    const size = bytes('body\n');
    await live.reporter.publish(events.section({ seq: 20, name: 'short', file: 'TaskLog.Task-4', begin, size }).stop);
    await late.take(isSection('20', 'stop_section'), 'stop_section');
    // Once the next event is broadcast, the stop event has marked the section's tails.
    await live.reporter.publish(events.section({ seq: 21, name: 'next', file: 'TaskLog.Task-4', begin: begin + size }).start);
    await late.take(isSection('21', 'start_section'), 'the next start_section');
    // Stopped before the job writes again: the stored log was due already, and comes.
    late.command('stop_tailing', { event_name: 'section_log', name: '20' });
    const stored = await late.take((m) => m.cmd === 'section_log' && m.status !== 'running', 'the stored log');
    assert.deepEqual(stored, { cmd: 'section_log', section_id: '20', status: 'passed', data: 'body\n' });
    assert.deepEqual(early.messages.filter((m) => m.cmd === 'section_log'), [], 'a stored log after a stop while running');
    await eventually(() => tailChildren(live.viewer.child.pid).length === 0, 'the section tails ended');
  });

  it('sends the stored log of a finished section whole, as a page, or empty', async () => {
    const client = await live.client();
    const before = 'before\n';
    const span = numbered(0, 60, 'step');
    live.write('TaskLog.Task-3', before + span + 'after\n');
    live.write('empty.log', '');
    const finished = { id: '5', result: 'failed', stop_time: '2024-05-12T10:03:00', log_file: 'TaskLog.Task-3', log_start: bytes(before), log_size: bytes(span) };
    const cases = [
      [finished, { cmd: 'section_log', section_id: '5', status: 'failed', data: span }],
      [{ ...finished, limit: 5 }, { cmd: 'section_log', section_id: '5', status: 'failed', data: numbered(0, 5, 'step'), offset: 0, limit: 5 }],
      [{ ...finished, offset: 40 }, { cmd: 'section_log', section_id: '5', status: 'failed', data: numbered(40, 20, 'step'), offset: 40, limit: 20 }],
      // A running section with a page request gets the page written so far, untailed.
      [{ ...finished, result: 'running', stop_time: null, log_size: -1, limit: 2, offset: 60 }, { cmd: 'section_log', section_id: '5', status: 'running', data: 'after\n', offset: 60, limit: 2 }],
      // A task's record: the whole log; an empty log is an empty text.
      [{ id: 1, result: 'passed', stop_time: 'x', log_file: live.file('TaskLog.Task-3'), log_start: 0, log_size: -1 }, { cmd: 'section_log', section_id: '1', status: 'passed', data: before + span + 'after\n' }],
      [{ id: 6, result: 'passed', stop_time: 'x', log_file: 'empty.log', log_start: 0, log_size: -1 }, { cmd: 'section_log', section_id: '6', status: 'passed', data: '' }],
      // Not below the run directory, but inside it from the viewer's working directory.
      [{ id: 4, result: 'passed', stop_time: 'x', log_file: 'run-1/empty.log' }, { cmd: 'section_log', section_id: '4', status: 'passed', data: '' }],
    ];
    for (const [record, reply] of cases) {
      client.command('section_log', record);
      const got = await client.cmd('section_log');
      assert.deepEqual(got, reply, JSON.stringify(record));
      assert.deepEqual(Object.keys(got), Object.keys(reply));
    }
    await client.nothing((m) => m.cmd === 'tail_start', 'a tail of a stored log');

    // The working directory does not lead outside the run directory.
    fs.writeFileSync(path.join(path.dirname(live.runDir), 'beside.log'), 'not the job\'s\n');
    client.command('section_log', { id: 3, result: 'passed', stop_time: 'x', log_file: 'beside.log' });
    const refused = await client.cmd('error');
    assert.match(refused.data, /^Encounter exception while handling cmd section_log\. .*outside the directory/);
  });

  it('answers the test suite so far and lists the run directory', async () => {
    const client = await live.client();
    const tree = {
      seq_num: 1, fullid: 'job', name: 'job', type: 'TestSuite', starttime: '2024-05-12T10:00:00', stoptime: null,
      tasks: [{
        seq_num: 2, fullid: 'job.Task-1', type: 'Task', name: 'Task-1', starttime: '2024-05-12T10:00:00', stoptime: null, logfile: live.file('TaskLog.Task-1'),
        sections: [{ seq_num: 3, fullid: null, type: 'Section', name: 'connect', starttime: '2024-05-12T10:00:01', stoptime: null, logs: { file: 'TaskLog.Task-1', begin: 0 } }],
      }],
    };
    await live.reporter.send({ testsuite: tree });
    client.command('get_testsuite', 'ignored');
    const suite = await client.cmd('get_testsuite');
    assert.deepEqual(Object.keys(suite.data), ['event', 'sections']);
    assert.equal(suite.data.event, 'get_testsuite');
    assert.deepEqual(suite.data.sections.map((s) => [s.id, s.section_type, s.section_name]), [['1', 'testsuite', 'job'], ['2', 'task', 'Task-1'], ['3', 'section', 'connect']]);

    client.command('files');
    const files = await client.cmd('files');
    const listed = JSON.stringify(files.data);
    for (const name of ['TaskLog.Task-1', 'notes.txt', 'reporter.sock']) assert.ok(listed.includes(name), `${name} in ${listed}`);
  });

  it('ends only the asking client\'s session on "disconnect_request"', async () => {
    const [leaving, staying] = [await live.client(), await live.client()];
    leaving.socket.emit('disconnect_request');
    assert.equal(await leaving.disconnected, 'io server disconnect');
    await live.reporter.publish(events.section({ seq: 9, name: 'late', begin: 0 }).start);
    const news = await staying.take((m) => m.cmd === 'section' && m.data.id === '9', 'the later broadcast');
    assert.equal(news.data.section_name, 'late');
  });

  it('refuses the archive list while the job runs', async () => {
    const reply = await fetch(`${live.url}/private/v1/standalone/results?offset=0&limit=5`);
    assert.equal(reply.status, 400);
    assert.equal(reply.headers.get('access-control-allow-origin'), '*');
    assert.equal(await reply.text(), '{"detail":"Job is still running, please try liveview with socket connetion","status":"running"}');
  });
});

describe('the end of a live run', () => {
  it('without keep-alive: "terminate" with an empty map, even when the last event cannot be translated', async () => {
    const live = await startLiveRun();
    try {
      const [first, second] = [await live.client(), await live.client()];
      await live.reporter.publish({ ...events.stopTestsuite, stoptime: 'soon' });
      const broken = await first.cmd('section');
      assert.deepEqual(Object.keys(broken.data), ['error', 'section']);
      for (const client of [first, second]) assert.deepEqual(await client.terminated(), {});

      // The reporter client is closed: "files" sends nothing, neither a listing nor an error;
      // the list stays refused.
      first.command('files');
      await first.nothing((m) => m.cmd === 'files' || m.cmd === 'error', 'a listing after the end');
      assert.equal((await fetch(`${live.url}/private/v1/standalone/results`)).status, 400);
    } finally {
      await live.close();
    }
  });

  it('with keep-alive: the run\'s archive, written after the end, is registered and served', async () => {
    const live = await startLiveRun({ run: 'run-7', viewerArgs: ['--keepalive'] });
    try {
      const client = await live.client();
      live.write('TaskLog.Task-1', 'the whole job\n');
      await live.reporter.publish(events.stopTestsuite);
      // The job runner writes its zip once the viewer has the end of the run (its record goes
      // to every client before the viewer looks for the zip), at some depth below "archive".
      await client.take((m) => m.cmd === 'section' && m.data.event === 'stop_testsuite', 'the stop_testsuite record');
      const folder = path.join(live.scratch, 'archives', 'archive', '24-05');
      fs.mkdirSync(folder, { recursive: true });
      execFileSync('zip', ['-q', '-j', path.join(folder, 'run-7.zip'), live.file('TaskLog.Task-1')]);

      assert.deepEqual(await client.terminated(), { result_id: 'LOG0000001' });
      // A client that joins afterwards (a page reloaded, a connection back) learns the end
      // after its greeting, and gets the suite as the run ended.
      const late = await live.client();
      assert.deepEqual(await late.terminated(), { result_id: 'LOG0000001' });
      late.command('get_testsuite');
      const suite = (await late.cmd('get_testsuite')).data.sections;
      assert.deepEqual(suite.map((record) => [record.id, record.event, record.stop_time]), [['0', 'stop_testsuite', '2024-05-12T10:06:00']]);
      const list = await fetch(`${live.url}/private/v1/standalone/results`);
      assert.equal(list.status, 200);
      assert.equal((await list.json()).count, 1);
      const files = await (await fetch(`${live.url}/private/v1/standalone/results/LOG0000001/files`)).json();
      assert.ok(JSON.stringify(files).includes('TaskLog.Task-1'), JSON.stringify(files));
    } finally {
      await live.close();
    }
  });
});
