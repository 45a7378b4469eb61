// The events a second the live viewer takes from a job reporter that publishes as fast as it
// can, and the viewer's CPU time an event, with 0, 1 and 10 pages that read and follow the task
// log, beside an older build in the same run.
//
// First the job simulator runs a job (default -t 8 -s 1000, pace 0) once, and its events are
// recorded. Then, for each build and page count, a reporter of this script's own replays them
// to a fresh `tevik logs view --liveview` as fast as the viewer's socket takes them, growing the
// task logs as the job did between its events, so that a follow has what it had to send. The
// pages are socket.io-client scripts in processes of their own that do what the live page does:
// they join taking the run's sections in batches, acknowledged once taken in, and ask
// "get_testsuite", "files", and a follow ("tasklog") of the newest task's log, moved to each new
// task (the events name the logs in the replay's own run directory, so the follows get their
// bytes). A run starts once every page has its suite and listing, and ends when the viewer has
// handled the run's end (it hangs up on the reporter after "terminate"). Per run it prints the
// events/s, the viewer's CPU (user and system, all its threads) an event and the task-log bytes
// that the least fed page got; then the medians of the runs, after/before, and the CPU an event
// with 10 pages as a multiple of that with one.
//
// Last, with JOB_TOO=1, the job itself with the viewer and one page: the viewer's CPU an event
// and how far behind the job the page got "terminate".
//
//   bench/live_intake.sh                               # builds build-rel when needed
//   BEFORE=DIR bench/live_intake.sh -t 8 -s 1000      # beside the tevik of DIR
//   TEVIK_BUILD_DIR=DIR BEFORE=DIR node bench/live_intake.mjs [JOBSIM OPTIONS...]
// PAGES (default 0,1,10), REPEATS (default 3, alternating the builds), BUSY (default 0): that
// many busy loops of other work on the machine while the runs go.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const script = fileURLToPath(import.meta.url);
// A page's wait on the viewer only ends a run that is stuck.
const STUCK_MS = 600000;

// ---------------------------------------------------------------- shared

// Lines of a child's output, with a wait for the first one that `test` accepts.
function lines(child) {
  const seen = [];
  const waiters = [];
  let rest = '';
  const arrive = (chunk) => {
    rest += chunk;
    let at;
    while ((at = rest.indexOf('\n')) >= 0) {
      const line = rest.slice(0, at);
      rest = rest.slice(at + 1);
      seen.push(line);
      for (const w of [...waiters]) if (w.test(line)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(line); }
    }
  };
  for (const stream of [child.stdout, child.stderr]) if (stream) stream.setEncoding('utf8').on('data', arrive);
  const ended = new Promise((resolve) => child.on('exit', resolve));
  return {
    seen,
    waitFor(test, what, ms = STUCK_MS) {
      const found = seen.find(test);
      if (found !== undefined) return Promise.resolve(found);
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`stuck: no ${what} within ${ms / 1000} s`)), ms);
        waiters.push({ test, resolve: (line) => { clearTimeout(timer); resolve(line); } });
        ended.then(() => setTimeout(() => reject(new Error(`${child.spawnfile} ended before ${what}:\n${seen.join('\n')}`)), 100));
      });
    },
  };
}

const exited = (child) => (child.exitCode !== null || child.signalCode !== null ? Promise.resolve() : new Promise((r) => child.on('exit', r)));

async function stop(child, signal = 'SIGINT') {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill(signal);
  await exited(child);
}

// The CPU time so far of process `pid`, all its threads, in seconds.
function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticks;
}
const ticks = Number(await new Promise((resolve) => {
  const child = spawn('getconf', ['CLK_TCK'], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (c) => { out += c; });
  child.on('exit', () => resolve(out.trim() || '100'));
}));

function sandbox(scratch) {
  for (const dir of ['home', 'tmp', 'archives/runinfo']) fs.mkdirSync(path.join(scratch, dir), { recursive: true });
  return { ...process.env, HOME: path.join(scratch, 'home'), TMPDIR: path.join(scratch, 'tmp'), TEVIK_ARCHIVES_DIR: path.join(scratch, 'archives'), TEVIK_CONFIG: path.join(scratch, 'none.conf') };
}

function startViewer(build, runDir, env, extra = []) {
  const viewer = spawn(path.join(build, 'tevik'), ['logs', 'view', runDir, '--liveview', '--no-browser', '--host', '127.0.0.1', '--port', '0', ...extra], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = lines(viewer);
  const url = out.waitFor((line) => /^\s*https?:\/\//.test(line), 'the viewer\'s URL').then((line) => line.trim().replace(/\/$/, ''));
  return { viewer, url };
}

async function startPages(url, count) {
  const pages = [];
  for (let i = 0; i < count; i++) {
    const child = spawn(process.execPath, [script, '--page', url], { stdio: ['ignore', 'pipe', 'inherit'] });
    pages.push({ child, out: lines(child) });
  }
  await Promise.all(pages.map((p) => p.out.waitFor((line) => line === 'ready' || line.includes('disconnected'), 'a page ready')
    .then((line) => { if (line !== 'ready') throw new Error(`a page was not served: ${line}`); })));
  return pages;
}

// ---------------------------------------------------------------- the job, recorded

// Runs the job once with a subscriber of our own: its event lines, and its run directory.
async function record(build, job, scratch) {
  const env = sandbox(scratch);
  const jobsim = spawn(path.join(build, 'tevik-jobsim'), ['--root', path.join(scratch, 'archives'), '--run', 'recorded', '--pace', '0', '--wait', '1', ...job], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const out = lines(jobsim);
  const runDir = await out.waitFor(() => true, 'the run directory');
  const events = [];
  await new Promise((resolve, reject) => {
    const socket = net.createConnection(path.join(runDir, 'reporter.sock'), () => socket.write('{"op":"subscribe","protocol":1}\n'));
    let rest = '';
    let first = true;
    socket.setEncoding('utf8').on('data', (chunk) => {
      rest += chunk;
      let at;
      while ((at = rest.indexOf('\n')) >= 0) {
        const line = rest.slice(0, at + 1);
        rest = rest.slice(at + 1);
        if (first) first = false;
        else events.push(line);
      }
    });
    socket.on('end', resolve);
    socket.on('error', reject);
  });
  await exited(jobsim);
  return { events, runDir };
}

// What the task logs held by each event: before event i, grow[i] lists [file, length].
function growth(events, runDir) {
  return events.map((line) => {
    const { event } = JSON.parse(line);
    const steps = [];
    if (event.logfile) steps.push([path.basename(event.logfile), 0]);
    if (event.logs && event.logs.file) {
      const size = event.logs.size > 0 ? event.logs.size : 0;
      steps.push([event.logs.file, (event.logs.begin || 0) + size]);
    }
    return steps.filter(([file]) => fs.existsSync(path.join(runDir, file)));
  });
}

// ---------------------------------------------------------------- one replay

// A reporter on `socketPath` that answers snapshots with no tree and, once told, sends the
// recorded events to its subscriber as fast as it takes them, growing the task logs of
// `runDir` from the recorded ones as it goes. Resolves `subscribed` once the viewer has
// subscribed; replay() resolves with the time the viewer hung up after the last event.
function replayReporter(socketPath, recorded, runDir, grow) {
  let subscriber = null;
  let markSubscribed;
  const subscribed = new Promise((resolve) => { markSubscribed = resolve; });
  const server = net.createServer({ allowHalfOpen: true }, (socket) => {
    let request = '';
    const onData = (chunk) => {
      request += chunk;
      if (!request.includes('\n')) return;
      socket.off('data', onData);
      const { op } = JSON.parse(request.slice(0, request.indexOf('\n')));
      if (op === 'testsuite') {
        socket.end('{"op":"testsuite","testsuite":null}\n');
      } else {
        socket.write('{"op":"subscribed","protocol":1}\n');
        subscriber = socket;
        markSubscribed();
      }
    };
    socket.setEncoding('utf8').on('data', onData);
    socket.on('error', () => {});
  });
  server.listen(socketPath);
  const files = new Map(); // name -> { fd, size, source }
  const grown = (name, length) => {
    let file = files.get(name);
    if (!file) {
      file = { fd: fs.openSync(path.join(runDir, name), 'a'), size: 0, source: fs.readFileSync(path.join(recorded, name)) };
      files.set(name, file);
    }
    if (length > file.size) {
      fs.writeSync(file.fd, file.source, file.size, Math.min(length, file.source.length) - file.size);
      file.size = Math.min(length, file.source.length);
    }
  };
  return {
    subscribed,
    async replay(events) {
      const socket = subscriber;
      const hungUp = new Promise((resolve) => socket.once('end', () => { resolve(process.hrtime.bigint()); socket.end(); }));
      for (let i = 0; i < events.length; i++) {
        for (const [name, length] of grow[i]) grown(name, length);
        if (!socket.write(events[i])) await new Promise((resolve) => socket.once('drain', resolve));
      }
      return hungUp;
    },
    close() {
      for (const file of files.values()) fs.closeSync(file.fd);
      server.close();
    },
  };
}

async function replayOnce(build, recording, pages) {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tevik-intake-'));
  const env = sandbox(scratch);
  const runDir = path.join(scratch, 'archives', 'runinfo', 'run-1');
  fs.mkdirSync(runDir);
  // The events name the task logs where the job wrote them: here, in this run's directory.
  const events = recording.events.map((line) => line.split(recording.runDir).join(runDir));
  const reporter = replayReporter(path.join(runDir, 'reporter.sock'), recording.runDir, runDir, recording.grow);
  const { viewer, url } = startViewer(build, runDir, env);
  let crowd = [];
  try {
    await reporter.subscribed;
    crowd = await startPages(await url, pages);
    const cpu0 = cpuSeconds(viewer.pid);
    const t0 = process.hrtime.bigint();
    const t1 = await reporter.replay(events);
    const cpu1 = cpuSeconds(viewer.pid);
    const done = await Promise.all(crowd.map((p) => p.out.waitFor((line) => line.startsWith('{'), 'a page\'s end').then(JSON.parse)));
    const lost = done.filter((d) => d.disconnected || d.gone);
    if (lost.length) throw new Error(`${lost.length} pages were ended: ${JSON.stringify(lost[0])}`);
    const seconds = Number(t1 - t0) / 1e9;
    return { seconds, cpu: cpu1 - cpu0, events: events.length, tasklog: done.length ? Math.min(...done.map((d) => d.done.tasklog)) : 0 };
  } finally {
    await Promise.all(crowd.map((p) => stop(p.child, 'SIGKILL')));
    await stop(viewer);
    reporter.close();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------- the job itself

// The job with the viewer and one page: the viewer's CPU an event, and how long after the job
// wrote its archive (just before it tells the run's end) the page had "terminate".
async function jobOnce(build, job, events) {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tevik-intake-'));
  const env = sandbox(scratch);
  const jobsim = spawn(path.join(build, 'tevik-jobsim'), ['--root', path.join(scratch, 'archives'), '--run', 'run-1', '--pace', '0', '--wait', '1', ...job], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const out = lines(jobsim);
  const runDir = await out.waitFor(() => true, 'the run directory');
  const { viewer, url } = startViewer(build, runDir, env);
  let crowd = [];
  try {
    crowd = await startPages(await url, 1);
    const line = await crowd[0].out.waitFor((text) => text.startsWith('{'), 'the page\'s end');
    const ended = Date.now();
    const page = JSON.parse(line);
    if (page.disconnected) throw new Error(`the page was ended: ${page.disconnected}`);
    const cpu = cpuSeconds(viewer.pid);
    const archive = await out.waitFor((text) => text.endsWith('.zip'), 'the archive');
    await exited(jobsim);
    if (page.gone) return { gone: page.gone, sections: page.counts.sections };
    return { cpu, events, behind: (ended - fs.statSync(archive).mtimeMs) / 1000 };
  } finally {
    await Promise.all(crowd.map((p) => stop(p.child, 'SIGKILL')));
    await stop(viewer);
    await stop(jobsim, 'SIGKILL');
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------- a page (own process)

async function page(url) {
  const { io } = await import('socket.io-client');
  // As the live page joins: it takes the run's sections in batches, and acknowledges each once
  // it has taken it in (static/assets/livechannel.js).
  const socket = io(`${url}/liveview`, { forceNew: true, reconnection: false, transports: ['websocket'], auth: { sections: 'batches' } });
  const counts = { sections: 0, tasklog: 0, files: 0 };
  const waiting = new Set(['get_testsuite', 'files']);
  let followed = null;
  const follow = (file) => {
    if (!file || file === followed) return;
    if (followed) socket.emit('liveview', { cmd: 'stop_tailing', data: { event_name: 'tasklog', name: followed } });
    followed = file;
    socket.emit('liveview', { cmd: 'tasklog', data: file });
  };
  const section = (record) => {
    counts.sections += 1;
    if (record.event === 'start_task') follow(record.log_file);
  };
  socket.on('liveview', (message, acknowledge) => {
    switch (message.cmd) {
      case 'connect_successfully':
        socket.emit('liveview', { cmd: 'get_testsuite' });
        socket.emit('liveview', { cmd: 'files' });
        break;
      case 'get_testsuite': {
        const tasks = message.data.sections.filter((s) => s.section_type === 'task');
        if (tasks.length) follow(tasks[tasks.length - 1].log_file);
        break;
      }
      case 'section': section(message.data); break;
      case 'sections':
        message.data.forEach(section);
        if (typeof acknowledge === 'function') acknowledge();
        break;
      case 'tasklog': counts.tasklog += Buffer.byteLength(message.data); break;
      case 'files': counts.files += 1; break;
      case 'error':
        if (message.event === 'reporter_gone') console.log(JSON.stringify({ gone: message.data, counts }));
        break;
      default: break;
    }
    if (waiting.delete(message.cmd) && waiting.size === 0) console.log('ready');
  });
  socket.on('terminate', () => {
    console.log(JSON.stringify({ done: counts }));
  });
  socket.on('disconnect', (reason) => console.log(JSON.stringify({ disconnected: reason })));
  socket.on('connect_error', (error) => console.log(JSON.stringify({ disconnected: String(error) })));
  setInterval(() => {}, 1 << 30);
}

// ---------------------------------------------------------------- main

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor((sorted.length - 1) / 2)];
};

async function main() {
  const after = process.env.TEVIK_BUILD_DIR;
  const before = process.env.BEFORE;
  const job = process.argv.slice(2).length ? process.argv.slice(2) : ['-t', '8', '-s', '1000'];
  const pageCounts = (process.env.PAGES || '0,1,10').split(',').map(Number);
  const repeats = Number(process.env.REPEATS || 3);
  const busy = Array.from({ length: Number(process.env.BUSY || 0) }, () => spawn('sh', ['-c', 'while :; do :; done'], { stdio: 'ignore' }));
  const builds = [['after', after], ...(before ? [['before', before]] : [])];
  const recordDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tevik-intake-job-'));
  try {
    const { events, runDir } = await record(after, job, recordDir);
    const recording = { events, runDir, grow: growth(events, runDir) };
    console.log(`job: tevik-jobsim --pace 0 ${job.join(' ')}: ${events.length} events recorded, replayed as fast as the viewer takes them; ${busy.length} busy loops beside; ${os.cpus().length} cores, load ${os.loadavg()[0].toFixed(1)}`);
    console.log('build   pages  events/s  CPU µs/event  (seconds, viewer CPU s, task-log bytes the least fed page got)');
    const results = new Map();
    for (let r = 0; r < repeats; r++) {
      for (const pages of pageCounts) {
        for (const [label, build] of (r % 2 ? [...builds].reverse() : builds)) {
          const one = await replayOnce(build, recording, pages);
          const key = `${label}/${pages}`;
          if (!results.has(key)) results.set(key, []);
          results.get(key).push(one);
          console.log(`${label.padEnd(7)} ${String(pages).padStart(5)}  ${(one.events / one.seconds).toFixed(0).padStart(8)}  ${(one.cpu / one.events * 1e6).toFixed(1).padStart(12)}  (${one.seconds.toFixed(2)} s, ${one.cpu.toFixed(2)} s, ${one.tasklog.toLocaleString('en')} B)`);
        }
      }
    }
    console.log(`\nmedians of ${repeats} runs:`);
    console.log('pages  ' + builds.map(([label]) => `${label} events/s  ${label} µs/event`).join('  ') + (before ? '  events/s after/before  CPU before/after' : ''));
    for (const pages of pageCounts) {
      const figures = builds.map(([label]) => {
        const runs = results.get(`${label}/${pages}`);
        return { rate: median(runs.map((x) => x.events / x.seconds)), perEvent: median(runs.map((x) => x.cpu / x.events * 1e6)) };
      });
      const cells = figures.map((f) => `${f.rate.toFixed(0).padStart(8)}  ${f.perEvent.toFixed(1).padStart(8)}`).join('    ');
      const ratios = before ? `    ${(figures[0].rate / figures[1].rate).toFixed(2).padStart(6)}x  ${(figures[1].perEvent / figures[0].perEvent).toFixed(2).padStart(6)}x` : '';
      console.log(`${String(pages).padStart(5)}  ${cells}${ratios}`);
    }
    if (pageCounts.includes(1) && pageCounts.includes(10)) {
      const perEvent = (label, pages) => median(results.get(`${label}/${pages}`).map((x) => x.cpu / x.events));
      console.log(`CPU an event with 10 pages / with 1 page: ${builds.map(([label]) => `${label} ${(perEvent(label, 10) / perEvent(label, 1)).toFixed(2)}x`).join(', ')}`);
    }
    if (process.env.JOB_TOO === '1') {
      console.log(`\nthe job itself (tevik-jobsim --pace 0 ${job.join(' ')}) with the viewer and one page:`);
      for (let r = 0; r < repeats; r++) {
        for (const [label, build] of builds) {
          const one = await jobOnce(build, job, events.length);
          if (one.gone) {
            console.log(`${label.padEnd(7)} the page was told "${one.gone}" after ${one.sections} section messages`);
            continue;
          }
          console.log(`${label.padEnd(7)} viewer CPU ${one.cpu.toFixed(2)} s, ${(one.cpu / one.events * 1e6).toFixed(1)} µs/event; the page had "terminate" ${one.behind.toFixed(2)} s after the archive was written`);
        }
      }
    }
  } finally {
    for (const loop of busy) loop.kill('SIGKILL');
    fs.rmSync(recordDir, { recursive: true, force: true });
  }
}

if (process.argv[2] === '--page') await page(process.argv[3]);
else await main();
