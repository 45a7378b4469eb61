// The figures of bench/live_probe.sh (which see); TEVIK_BUILD_DIR names the build.
//   node bench/live_probe.mjs [vanish] [spellings] [reporter] [exit]
import { performance } from 'node:perf_hooks';
import fs from 'node:fs';
import { descriptors, eventually, followAtTheBounds, sessionGone, sleep, startCrowd, startLiveRun, tailChildren, tailsBelow } from '../tests/live/support.mjs';

const env = process.env.TEVIK_SIO_PING_MS ? { TEVIK_SIO_PING_MS: process.env.TEVIK_SIO_PING_MS } : {};
const TICKS = 100; // clock ticks a second in /proc/PID/stat (USER_HZ)

function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICKS; // utime, stime
}
function residentMiB(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/);
  return (Number(m[1]) / 1024).toFixed(1);
}
// A share of one core over `ms` of the viewer's life.
async function cpuShare(pid, ms) {
  const before = cpuSeconds(pid);
  await sleep(ms);
  return (((cpuSeconds(pid) - before) * 1000) / ms * 100).toFixed(1);
}
function state(live) {
  const pid = live.viewer.child.pid;
  return `tails ${tailChildren(pid).length}, descriptors ${descriptors(pid)}, resident ${residentMiB(pid)} MiB`;
}

async function vanishing(transport, count) {
  const live = await startLiveRun({ env });
  try {
    live.write('TaskLog.Task-1', 'first\n');
    const pid = live.viewer.child.pid;
    console.log(`  before: ${state(live)}`);
    // Past the bounds a follow is refused: the error answers too.
    const crowd = await startCrowd(live.url, { count, transport, commands: [{ cmd: 'readfile', data: 'TaskLog.Task-1' }, { cmd: 'files' }], answers: [['tail_start', 'error'], 'files'] });
    await eventually(() => tailChildren(pid).length >= Math.min(count, 256), 'the tails started', 60000);
    console.log(`  ${count} clients following: ${state(live)}`);
    const vanished = performance.now();
    await crowd.vanish();
    for (const sid of crowd.sids) await eventually(() => sessionGone(live.url, sid), `session ${sid} ended`, 120000);
    const ended = ((performance.now() - vanished) / 1000).toFixed(1);
    console.log(`  every session ended ${ended} s after the clients vanished: ${state(live)}`);
    console.log(`  CPU over the next 5 s: ${await cpuShare(pid, 5000)} % of a core`);
  } finally {
    await live.close();
  }
}

async function spellings(count) {
  const live = await startLiveRun();
  try {
    live.write('TaskLog.Task-1', 'first\n');
    const client = await live.client();
    const names = Array.from({ length: count }, (_, i) => `${'./'.repeat(i)}TaskLog.Task-1`);
    for (const name of names) client.command('readfile', name);
    // A follow replaced before it started ends without a word; the last one starts.
    const last = names[names.length - 1];
    await client.take((m) => m.cmd === 'tail_start' && m.filename === last, 'the last tail start', 120000);
    await eventually(() => tailChildren(live.viewer.child.pid).length <= 1, 'the replaced tails ended');
    live.append('TaskLog.Task-1', 'appended\n');
    await client.text('readfile', 'appended\n');
    client.command('get_testsuite');
    await client.cmd('get_testsuite');
    const copies = 1 + client.messages.filter((m) => m.cmd === 'readfile' && m.data.includes('appended')).length;
    const refused = client.messages.filter((m) => m.cmd === 'error').length;
    console.log(`  then ${state(live)}, ${refused} refusal(s); an appended line arrived ${copies} time(s)`);
    client.close();
  } finally {
    await live.close();
  }
}

async function slowReporter(count) {
  const live = await startLiveRun();
  try {
    await live.reporter.send({ testsuite: { seq_num: 1, fullid: 'job', name: 'job', type: 'TestSuite', starttime: '2024-05-12T10:00:00', stoptime: null, tasks: [] } });
    const [asker, reader] = [await live.client(), await live.client()];
    live.write('notes.txt', 'read meanwhile\n');
    await live.reporter.send({ hold: true });
    for (let i = 0; i < count; i++) asker.command('get_testsuite');
    // Once a later command is answered, every snapshot request has been made.
    asker.command('no such command');
    await asker.cmd('error');
    const start = performance.now();
    reader.command('readfile', 'notes.txt');
    await reader.take((m) => m.cmd === 'tail_start', 'the tail start', 120000);
    const delay = performance.now() - start;
    await live.reporter.send({ hold: false });
    for (let i = 0; i < count; i++) await asker.take((m) => m.cmd === 'get_testsuite' || m.cmd === 'error', 'a snapshot', 120000);
    console.log(`  "readfile" answered after ${delay.toFixed(0)} ms while ${count} "get_testsuite" hung`);
    for (const client of [asker, reader]) client.close();
  } finally {
    await live.reporter.send({ hold: false });
    await live.close();
  }
}

async function exit(signal, shape) {
  const live = await startLiveRun();
  try {
    await followAtTheBounds(live, shape);
    const start = performance.now();
    live.viewer.child.kill(signal);
    const ended = await live.viewer.exited;
    const ms = performance.now() - start;
    const left = tailsBelow(live.scratch).length;
    console.log(`  ${signal}: ended (${ended.code ?? ended.signal}) after ${ms.toFixed(0)} ms, ${left} tail(s) left`);
  } finally {
    await live.close();
  }
}

// The parts named on the command line, else all of them.
const parts = {
  async vanish() {
    console.log('600 polling clients that vanish:');
    await vanishing('polling', 600);
    console.log('600 WebSocket clients that vanish:');
    await vanishing('websocket', 600);
  },
  async spellings() {
    console.log('1,500 spellings of one file from one client:');
    await spellings(1500);
  },
  async reporter() {
    console.log('a reporter that holds its answer:');
    await slowReporter(40);
  },
  async exit() {
    for (const [what, shape] of [['of 16 files', {}], ['of one task log (16 sections)', { oneFile: true }]]) {
      console.log(`stopping with 256 tails, 16 clients each following 16 logs ${what}, and 16 "files" loops:`);
      for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) for (let run = 0; run < 3; run++) await exit(signal, shape);
    }
  },
};
for (const name of process.argv.length > 2 ? process.argv.slice(2) : Object.keys(parts)) await parts[name]();
