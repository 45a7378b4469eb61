// What the live view tests share: a scratch run directory with a steered job reporter
// (live_reporter), `tevik logs view RUN_DIR --liveview` on it, socket.io-client clients of
// "/liveview", and the checks that every run leaves no `tail` child and no temporary folder.
// Needs a build (TEVIK_BUILD_DIR, default build/) holding tevik and live_reporter.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { io } from 'socket.io-client';

export const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const buildDir = path.resolve(repo, process.env.TEVIK_BUILD_DIR || 'build');

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Output lines of a child, with a wait for the first line that matches.
function lines(stream) {
  const seen = [];
  const waiters = [];
  let rest = '';
  stream.setEncoding('utf8').on('data', (chunk) => {
    rest += chunk;
    let at;
    while ((at = rest.indexOf('\n')) >= 0) {
      const line = rest.slice(0, at);
      rest = rest.slice(at + 1);
      seen.push(line);
      for (const waiter of [...waiters]) if (waiter.test(line)) waiter.resolve(line);
    }
  });
  return {
    seen,
    waitFor(test) {
      const found = seen.find(test);
      if (found !== undefined) return Promise.resolve(found);
      return new Promise((resolve) => {
        const waiter = { test, resolve: (line) => { waiters.splice(waiters.indexOf(waiter), 1); resolve(line); } };
        waiters.push(waiter);
      });
    },
  };
}

// The reporter of one run: send() hands it an order and resolves with its "done" line once it
// is handled; asked(k) resolves once the k-th "testsuite" request has come, held or not;
// kill() ends it with SIGKILL.
function startReporter(runDir) {
  const child = spawn(path.join(buildDir, 'live_reporter'), [runDir], { stdio: ['pipe', 'pipe', 'inherit'] });
  child.stdin.on('error', () => {}); // a killed reporter reads no more orders
  const out = lines(child.stdout);
  const exited = new Promise((resolve) => child.on('exit', resolve));
  let orders = 0;
  return {
    child,
    exited,
    ready: out.waitFor((line) => line === 'ready'),
    async send(order) {
      const number = ++orders;
      child.stdin.write(`${JSON.stringify(order)}\n`);
      return JSON.parse(await out.waitFor((line) => line.startsWith(`{"done":${number}`) && JSON.parse(line).done === number));
    },
    publish(event) { return this.send({ publish: event }); },
    asked(count) { return out.waitFor((line) => line === JSON.stringify({ asked: count })); },
    async stop() {
      child.stdin.end();
      await exited;
    },
    // Dies at once, as a job killed with its reporter: no event, no clean close.
    async kill() {
      child.kill('SIGKILL');
      await exited;
    },
  };
}

// An environment that sees only the scratch folder: no archive locations but its own ("archives"),
// no configuration of the machine, and a temporary directory inside it.
export function sandboxEnv(scratch) {
  return {
    ...process.env,
    HOME: path.join(scratch, 'home'),
    TMPDIR: path.join(scratch, 'tmp'),
    TEVIK_ARCHIVES_DIR: path.join(scratch, 'archives'),
    VIRTUAL_ENV: path.join(scratch, 'venv'),
    TEVIK_CONFIG: path.join(scratch, 'none.conf'),
  };
}

// `tevik` with the command-line arguments, in an environment that sees only the scratch folder
// (and the variables of `extraEnv`); with `nofile` ("SOFT:HARD"), under those limits of open
// files (prlimit, which runs it in its own place: the child is tevik). output() is what it
// wrote to both its streams, errors() to its standard error alone.
export function startTevik(args, scratch, cwd = undefined, extraEnv = {}, nofile = undefined) {
  const env = { ...sandboxEnv(scratch), ...extraEnv };
  const tevik = path.join(buildDir, 'tevik');
  const [program, words] = nofile ? ['prlimit', [`--nofile=${nofile}`, tevik, ...args]] : [tevik, args];
  const child = spawn(program, words, { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  let errors = '';
  child.stdout.setEncoding('utf8').on('data', (chunk) => { output += chunk; });
  child.stderr.setEncoding('utf8').on('data', (chunk) => {
    output += chunk;
    errors += chunk;
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const url = new Promise((resolve, reject) => {
    const look = () => {
      const at = output.indexOf('View at:');
      const m = at >= 0 && output.slice(at).match(/\n\s*(https?:\/\/\S+)/);
      if (m) resolve(m[1].replace(/\/$/, ''));
    };
    child.stdout.on('data', look);
    child.stderr.on('data', look);
    exited.then(({ code, signal }) => reject(new Error(`tevik ended (${code ?? signal}) before its URL:\n${output}`)));
  });
  return { child, url, exited, output: () => output, errors: () => errors };
}

export function makeScratch() {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tevik-live-'));
  for (const dir of ['home', 'tmp', 'archives/runinfo', 'archives/archive']) fs.mkdirSync(path.join(scratch, dir), { recursive: true });
  return scratch;
}

// The processes of the machine: pid, parent pid, name and command line, read from /proc.
function processes() {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const m = fs.readFileSync(`/proc/${entry}/stat`, 'utf8').match(/^\d+ \((.*)\) \S+ (\d+)/);
      const args = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      if (m) found.push({ pid: Number(entry), ppid: Number(m[2]), name: m[1], args });
    } catch { /* gone meanwhile */ }
  }
  return found;
}

// The `tail` processes, anywhere, that follow a file below `dir`.
export function tailsBelow(dir) {
  return processes().filter((p) => p.name === 'tail' && p.args.some((arg) => arg.startsWith(dir)));
}

// Process ids of the children of `pid` named tail.
export function tailChildren(pid) {
  return processes().filter((p) => p.name === 'tail' && p.ppid === pid).map((p) => p.pid);
}

// The peak of resident memory so far of the viewer of `live`, in MiB.
export function peakMiB(live) {
  const status = fs.readFileSync(`/proc/${live.viewer.child.pid}/status`, 'utf8');
  return Number(status.match(/VmHWM:\s+(\d+) kB/)[1]) / 1024;
}

// The number of open descriptors of process `pid`.
export function descriptors(pid) {
  return fs.readdirSync(`/proc/${pid}/fd`).length;
}

// Whether the viewer at `url` has ended the Engine.IO session `sid`: it then no longer knows
// the id. (A no-op packet posted to a polling session, a refusal for a WebSocket one, and the
// connection closed after the reply, so that it leaves no descriptor behind.)
export function sessionGone(url, sid) {
  return new Promise((resolve, reject) => {
    const request = http.request(`${url}/socket.io/?EIO=4&transport=polling&sid=${encodeURIComponent(sid)}`,
      { method: 'POST', agent: false, headers: { 'content-type': 'text/plain' } }, (reply) => {
        let body = '';
        reply.setEncoding('utf8').on('data', (chunk) => { body += chunk; });
        reply.on('end', () => resolve(reply.statusCode === 400 && JSON.parse(body).code === 1));
      });
    request.on('error', reject);
    request.end('6');
  });
}

// Clients of "/liveview" in a process of their own (crowd.mjs), so that they can vanish without
// a word: `count` clients over `transport` each send `commands` once greeted, and are ready once
// each has had an answer of every kind in `answers` (a kind is a cmd, or a list of cmds any of
// which answers). Resolves with their Engine.IO session ids and vanish(), which kills them.
export async function startCrowd(url, { count, transport, commands, answers }) {
  const spec = JSON.stringify({ url, count, transport, commands, answers });
  const child = spawn(process.execPath, [path.join(repo, 'tests/live/crowd.mjs'), spec], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const out = lines(child.stdout);
  const first = await Promise.race([out.waitFor(() => true), exited.then((code) => { throw new Error(`the crowd ended (${code}) before it was ready`); })]);
  return {
    sids: JSON.parse(first),
    async vanish() {
      child.kill('SIGKILL');
      await exited;
    },
  };
}

// Switches off the ping time-out of socket.io-client's own (the next ping due within the
// viewer's interval and time-out, by the client's clock), before the socket opens: what a test
// tries is the viewer's time-out, and a test process that a loaded machine stalls, or that
// parses large replies for many clients, would end its clients on its own guess.
export function pingsFromViewerOnly(socket) {
  socket.io.once('open', () => { socket.io.engine._resetPingTimeout = () => {}; });
  return socket;
}

// Polls `check` until it holds. The bound only ends a test that is stuck: it is far above
// what a loaded machine takes.
export const HANG_MS = 60000;

export async function eventually(check, what, ms = HANG_MS) {
  const until = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > until) assert.fail(`never happened: ${what}`);
    await sleep(50);
  }
}

// A client of "/liveview" that keeps every message it gets, in order. `options` go to the
// socket.io client (a larger `maxPayload` than its 100 MiB, say); with `ownPingTimeout`
// false, the client never ends itself for want of a ping (pingsFromViewerOnly).
export class LiveClient {
  constructor(url, options = {}, { ownPingTimeout = true } = {}) {
    this.messages = [];
    this.terminations = [];
    this.waiters = [];
    this.socket = io(`${url}/liveview`, { forceNew: true, reconnection: false, transports: ['websocket'], ...options });
    if (!ownPingTimeout) pingsFromViewerOnly(this.socket);
    this.socket.on('liveview', (message) => this.arrive(message));
    this.socket.on('terminate', (payload) => this.arrive({ terminate: payload }));
    this.disconnected = new Promise((resolve) => this.socket.on('disconnect', resolve));
  }

  arrive(message) {
    if (message.terminate !== undefined) this.terminations.push(message.terminate);
    else this.messages.push(message);
    for (const waiter of [...this.waiters]) waiter();
  }

  command(cmd, data, extra = {}) {
    const message = data === undefined ? { cmd, ...extra } : { cmd, data, ...extra };
    this.socket.emit('liveview', message);
  }

  // The first message not taken yet that `test` accepts, taken; fails only when stuck.
  take(test, what = 'a message', ms = HANG_MS) {
    return new Promise((resolve, reject) => {
      const look = () => {
        const at = this.messages.findIndex((m) => m && test(m));
        if (at < 0) return false;
        const [found] = this.messages.splice(at, 1);
        clearTimeout(timer);
        this.waiters.splice(this.waiters.indexOf(look), 1);
        resolve(found);
        return true;
      };
      const timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(look), 1);
        reject(new Error(`no ${what} within ${ms} ms; got ${JSON.stringify(this.messages)}`));
      }, ms);
      this.waiters.push(look);
      look();
    });
  }

  cmd(name, what) { return this.take((m) => m.cmd === name, what ?? `"${name}" message`); }

  // Resolves once the viewer has handled every command this client sent before: it handles a
  // client's commands in the order they arrive, and answers one without a name at once.
  async handled() {
    this.command('');
    await this.take((m) => m.cmd === 'error' && m.data === 'No cmd provided.', 'the reply to a command without a name');
  }

  // Text of the chunks of `cmd` messages (matching `test`) until it holds `expected`.
  async text(cmd, expected, test = () => true) {
    let all = '';
    while (!all.includes(expected)) all += (await this.take((m) => m.cmd === cmd && test(m), `${cmd} text ${JSON.stringify(expected)}`)).data;
    return all;
  }

  async terminated(ms = HANG_MS) {
    await eventually(() => this.terminations.length > 0, 'terminate', ms);
    return this.terminations.shift();
  }

  // Asserts that no message that `test` accepts is among those not taken yet, once the
  // viewer has handled every command this client sent: the caller makes sure that what it
  // looks for would have been sent by then (a step the viewer handled, a process that
  // ended). Waits on that barrier, never on time.
  async nothing(test, what) {
    if (typeof what !== 'string') throw new TypeError('nothing(test, what) waits on the viewer\'s reply, not on a time');
    await this.handled();
    const found = this.messages.filter(test);
    assert.deepEqual(found, [], `unexpected ${what}`);
  }

  close() { this.socket.disconnect(); }
}

// 16 clients of `live` that follow 16 logs each, the viewer's bound of 256 tails, and list the
// run directory: 16 files each, or with `oneFile` the logs of 16 running sections of one task
// log (as many pages following one job do). Resolves with the clients once every tail runs.
export async function followAtTheBounds(live, { oneFile = false } = {}) {
  const files = Array.from({ length: 16 }, (_, i) => `logs/file-${i}.log`);
  for (const name of files) live.write(name, `${name}\n`);
  live.write('TaskLog.Task-1', 'the task log\n');
  const follow = (client, i) => (oneFile
    ? client.command('section_log', { id: i + 1, result: 'running', log_file: 'TaskLog.Task-1', log_start: 0 })
    : client.command('readfile', files[i]));
  const clients = [];
  for (let i = 0; i < 16; i++) clients.push(await live.client());
  await Promise.all(clients.map(async (client) => {
    client.command('files');
    files.forEach((_, i) => follow(client, i));
    await client.cmd('files');
    for (const _ of files) await client.cmd('tail_start');
  }));
  await eventually(() => tailChildren(live.viewer.child.pid).length === 256, '256 tails');
  return clients;
}

// One running job: a run directory "<scratch>/archives/runinfo/<run>" with its reporter, the
// viewer on it (working in "<scratch>/archives/runinfo"), and the clients made with client() (which
// keep no ping time-out of their own). close() ends all of them and checks
// that no `tail` and no temporary folder outlived the viewer. `testsuite`: the tree the reporter
// answers with from before the viewer starts (null when not given); `nofile`: the viewer's
// limits of open files ("SOFT:HARD").
export async function startLiveRun({ run = 'run-1', viewerArgs = [], env = {}, testsuite, nofile, archived = [] } = {}) {
  const scratch = makeScratch();
  const runDir = path.join(scratch, 'archives', 'runinfo', run);
  fs.mkdirSync(runDir, { recursive: true });
  // Result zips of earlier runs, which the viewer registers as it starts.
  for (const zip of archived) fs.copyFileSync(zip, path.join(scratch, 'archives', 'archive', path.basename(zip)));
  const reporter = startReporter(runDir);
  await reporter.ready;
  if (testsuite !== undefined) await reporter.send({ testsuite });
  const viewer = startTevik(['logs', 'view', runDir, '--liveview', '--no-browser', '--host', '127.0.0.1', '--port', '0', ...viewerArgs], scratch, path.dirname(runDir), env, nofile);
  const clients = [];
  const live = {
    scratch,
    runDir,
    reporter,
    viewer,
    url: await viewer.url,
    file: (name) => path.join(runDir, name),
    write(name, text) { fs.mkdirSync(path.dirname(live.file(name)), { recursive: true }); fs.writeFileSync(live.file(name), text); },
    append(name, text) { fs.appendFileSync(live.file(name), text); },
    async client() {
      const client = new LiveClient(live.url, {}, { ownPingTimeout: false });
      clients.push(client);
      await client.cmd('connect_successfully');
      return client;
    },
    async close() {
      for (const client of clients) client.close();
      if (viewer.child.exitCode === null && viewer.child.signalCode === null) {
        viewer.child.kill('SIGINT');
        const late = setTimeout(() => viewer.child.kill('SIGKILL'), HANG_MS); // a stuck viewer only
        await viewer.exited;
        clearTimeout(late);
      }
      await reporter.stop();
      assert.doesNotMatch(viewer.output(), /Sanitizer|runtime error:/, 'the viewer ran clean');
      await eventually(() => tailsBelow(scratch).length === 0, `no tail left below ${scratch}`);
      const temporary = fs.readdirSync(path.join(scratch, 'tmp')).filter((name) => name.startsWith('tevik.logviewer.'));
      fs.rmSync(scratch, { recursive: true, force: true });
      assert.deepEqual(temporary, [], 'temporary folders left behind');
    },
  };
  return live;
}

// Reporter events of a small job, as a job runner sends them.
export const events = {
  task(runDir, name = 'Task-1', seq = 1) {
    const base = { seq_num: seq, type: 'Task', name, fullid: name, logfile: path.join(runDir, `TaskLog.${name}`) };
    return {
      start: { ...base, event: 'start_task', starttime: '2024-05-12T10:00:00' },
      stop: { ...base, event: 'stop_task', starttime: '2024-05-12T10:00:00', stoptime: '2024-05-12T10:05:00', runtime: 300, result: { value: 'passed', reason: null, data: null } },
    };
  },
  section({ seq, parent = 1, name, file = 'TaskLog.Task-1', begin, size, result = 'passed' }) {
    const base = { seq_num: seq, parent_seq_num: parent, type: 'Section', name, fullid: `Task-1.${name}` };
    return {
      start: { ...base, event: 'start_section', starttime: '2024-05-12T10:01:00', logs: { file, begin } },
      stop: { ...base, event: 'stop_section', starttime: '2024-05-12T10:01:00', stoptime: '2024-05-12T10:02:00', runtime: 60, result: { value: result, reason: null, data: null }, logs: { file, begin, size } },
    };
  },
  stopTestsuite: { event: 'stop_testsuite', seq_num: 0, type: 'TestSuite', name: 'job', starttime: '2024-05-12T10:00:00', stoptime: '2024-05-12T10:06:00', runtime: 360 },
};

// The rest of a run of `task` (events.task): a section whose record alone passes a batch's
// message, then 150 that start and finish at once, so that the shared batch goes out in
// several messages, none of which has room for the first; then the task's end and the run's.
// The run then has 153 sections: the task, the long one, 150 others and the suite.
export async function publishBurstToTheEnd(reporter, task) {
  const long = events.section({ seq: 2, name: '', begin: 0 });
  await reporter.send({ publish: long.start, long: { key: 'name', line: 300 * 1024 } });
  const published = [];
  for (let seq = 3; seq < 153; seq++) {
    const section = events.section({ seq, name: `s${seq}`, begin: 0, size: 10 });
    published.push(reporter.publish(section.start), reporter.publish(section.stop));
  }
  await Promise.all(published);
  await reporter.publish(task.stop);
  await reporter.publish(events.stopTestsuite);
}

// A running job of `tasks` tasks of `cases` test cases each, named as a regression job names
// them, every test case finished but each task's last: the tree the reporter answers with, and
// startLargeRun starts a run whose reporter answers with it (`options` as startLiveRun's).
// 50 tasks of 1,000 make a reply of some 24 MB.
export function largeSuite(runDir, tasks, cases) {
  const started = '2024-05-12T10:00:00';
  const task = (t) => {
    const sections = [];
    for (let i = 0; i < cases; i++) {
      const done = i < cases - 1;
      sections.push({
        seq_num: 1000 + t * cases + i, fullid: `regression.platform_sanity_${t}.test_interface_counters_${i}`, type: 'Section', name: `test_interface_counters_${i}`,
        starttime: started, stoptime: done ? '2024-05-12T10:05:00' : null, ...(done ? { runtime: 300, result: { value: 'passed', reason: null, data: null } } : {}),
        logs: { file: `TaskLog.Task-${t}`, begin: i * 4096, size: 4096 },
      });
    }
    return { seq_num: 2 + t, fullid: `job.Task-${t}`, type: 'Task', name: `Task-${t}`, starttime: started, stoptime: null, logfile: path.join(runDir, `TaskLog.Task-${t}`), sections };
  };
  return { seq_num: 1, fullid: 'job', name: 'job', type: 'TestSuite', starttime: started, stoptime: null, tasks: Array.from({ length: tasks }, (_, t) => task(t)) };
}

export async function startLargeRun(tasks, cases, options = {}) {
  const live = await startLiveRun(options);
  await live.reporter.send({ testsuite: largeSuite(live.runDir, tasks, cases) });
  return live;
}

export function numbered(from, count, prefix = 'line') {
  let text = '';
  for (let i = from; i < from + count; i++) text += `${prefix} ${i}\n`;
  return text;
}

// The read position of process `pid` in `file` (the offset of its descriptor open on it), or
// null when it has none open: how far a `tail` child has read the file it follows.
export function readPosition(pid, file) {
  const real = fs.realpathSync(file);
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    let target;
    try { target = fs.readlinkSync(`/proc/${pid}/fd/${fd}`); } catch { continue; }
    if (target !== real) continue;
    const m = fs.readFileSync(`/proc/${pid}/fdinfo/${fd}`, 'utf8').match(/^pos:\s+(\d+)/m);
    if (m) return Number(m[1]);
  }
  return null;
}

// One request of an Engine.IO polling client, on a connection of its own: the reply's status
// and body.
export function pollingRequest(url, sid, method = 'GET', body = undefined) {
  const query = sid ? `&sid=${encodeURIComponent(sid)}` : '';
  return new Promise((resolve, reject) => {
    const request = http.request(`${url}/socket.io/?EIO=4&transport=polling${query}`,
      { method, agent: false, headers: { 'content-type': 'text/plain;charset=UTF-8' } }, (reply) => {
        let text = '';
        reply.setEncoding('utf8').on('data', (chunk) => { text += chunk; });
        reply.on('end', () => resolve({ status: reply.statusCode, text }));
      });
    request.on('error', reject);
    request.end(body);
  });
}

// A client of "/liveview" over polling that joins and then never fetches anything: what the
// viewer sends it stays queued there, its pings too. With `pongMs` it posts a pong that often
// all the same, answering pings it never fetched, until the viewer no longer knows its session.
// Resolves once it has joined with its Engine.IO session id; send(commands) posts commands and
// resolves once the viewer has taken them (or has ended the session meanwhile); stop() ends
// its pongs.
export async function stalledPoller(url, { pongMs } = {}) {
  const open = await pollingRequest(url);
  const { sid } = JSON.parse(open.text.slice(1));
  let ended = false;
  const post = async (packet) => {
    if (ended) return;
    const posted = await pollingRequest(url, sid, 'POST', packet);
    if (posted.status === 400 && JSON.parse(posted.text).code === 1) ended = true;
    else if (posted.text !== 'ok') throw new Error(`the viewer refused ${packet}: ${posted.status} ${posted.text}`);
  };
  await post('40/liveview,');
  let timer;
  if (pongMs) {
    timer = setInterval(async () => {
      await post('3').catch(() => { ended = true; });
      if (ended) clearInterval(timer);
    }, pongMs);
  }
  return {
    sid,
    async send(commands) {
      for (const command of commands) await post(`42/liveview,${JSON.stringify(['liveview', command])}`);
    },
    stop() { clearInterval(timer); },
  };
}

// A client of "/liveview" over polling that reads only when told: each fetch() is one GET of
// what the viewer queued for it, so that what it does not fetch waits in the viewer's queue,
// not in a socket's buffers. It answers the pings it fetches. With `auth` it joins with that
// payload ({sections: 'batches'}: it takes the run's sections in batches, which it acknowledges
// when it fetches them unless `holdAcks` is set). It keeps every message it fetched, with the
// bytes of them; resolves once it has joined.
export async function pollingClient(url, { auth, holdAcks = false } = {}) {
  const { sid } = JSON.parse((await pollingRequest(url)).text.slice(1));
  const post = async (body) => {
    const posted = await pollingRequest(url, sid, 'POST', body);
    if (posted.text !== 'ok') throw new Error(`the viewer refused ${body.slice(0, 100)}: ${posted.status} ${posted.text}`);
  };
  const client = {
    sid,
    messages: [],
    terminations: [],
    bytes: 0,
    held: [], // ids of batches not acknowledged yet
    holdAcks,
    post,
    // One GET: the packets queued for it, taken in; resolves with how many messages came.
    async fetch() {
      const fetched = await pollingRequest(url, sid);
      if (fetched.status !== 200) throw new Error(`the viewer ended the session: ${fetched.status} ${fetched.text}`);
      let count = 0;
      for (const packet of fetched.text.split('\x1e')) {
        if (packet === '2') await post('3');
        const m = /^42\/liveview,(\d*)(\[.*)$/s.exec(packet);
        if (!m) continue;
        client.bytes += packet.length;
        const [event, payload] = JSON.parse(m[2]);
        count += 1;
        if (event === 'terminate') client.terminations.push(payload);
        else client.messages.push(payload);
        if (m[1]) client.held.push(Number(m[1]));
      }
      if (!client.holdAcks) await client.acknowledge();
      return count;
    },
    // Acknowledges the batches it took.
    async acknowledge() {
      const ids = client.held.splice(0);
      if (ids.length) await post(ids.map((id) => `43/liveview,${id}[]`).join('\x1e'));
    },
    // Fetches until a message that `test` accepts has come (a "terminate" is {terminate}).
    async readUntil(test) {
      for (;;) {
        const found = client.messages.find(test) ?? client.terminations.map((terminate) => ({ terminate })).find(test);
        if (found) return found;
        await client.fetch();
      }
    },
    send: (command) => post(`42/liveview,${JSON.stringify(['liveview', command])}`),
    // Fetches until the viewer has answered a command sent now: it has then fetched all that
    // the viewer queued for it before.
    async handled() {
      const answer = (m) => m.cmd === 'error' && m.data === 'No cmd provided.';
      const before = client.messages.filter(answer).length;
      await client.send({ cmd: '' });
      while (client.messages.filter(answer).length === before) await client.fetch();
    },
    close: () => post('1'),
  };
  await post(`40/liveview,${auth ? JSON.stringify(auth) : ''}`);
  await client.readUntil((m) => m.cmd === 'connect_successfully');
  return client;
}

// The section records that `messages` carry, in order: one a "section", many a "sections" or
// "get_testsuite".
export const recordsOf = (messages) => messages.flatMap((m) => {
  if (m.cmd === 'section') return [m.data];
  if (m.cmd === 'sections') return m.data;
  return m.cmd === 'get_testsuite' ? m.data.sections : [];
});

// The sections a page shows once it has taken `records` in order, by id: the last record of
// each, where a running one never takes a finished one's place (as the page does).
export function shownSections(records) {
  const sections = new Map();
  const running = (r) => r.result === 'running' || r.stop_time === undefined || r.stop_time === null;
  for (const record of records) {
    const known = sections.get(record.id);
    if (known && !running(known) && running(record)) continue;
    sections.set(record.id, record);
  }
  return sections;
}
