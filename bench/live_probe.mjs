// The figures of bench/live_probe.sh (which see); TEVIK_BUILD_DIR names the build.
//   node bench/live_probe.mjs [vanish] [spellings] [reporter] [slowreaders] [exit] [followstart] [throughput]
//                             [pausedreader] [blindcrowd] [links] [biglisting] [clientbudget] [largesuite]
//                             [slowlink] [listingcrowd] [listingpages] [largeline] [snapshotwait] [largeevent]
//                             [followburst] [pausingpages] [lateacks] [archivehalves]
import { performance } from 'node:perf_hooks';
import fs from 'node:fs';
import http from 'node:http';
import { spawn } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { io } from 'socket.io-client';
import WebSocket from 'ws';
import { startThrottle } from '../tests/sio/throttle.mjs';
import { startDripRun } from '../tests/live/dripreporter.mjs';
import { HANG_MS, LiveClient, buildDir, descriptors, eventually, events, followAtTheBounds, makeScratch, pingsFromViewerOnly, pollingClient, publishBurstToTheEnd, recordsOf, sessionGone, shownSections, sleep, stalledPoller, startCrowd, startLiveRun, startTevik, tailChildren, tailsBelow } from '../tests/live/support.mjs';
import { buildsBeside } from './support/builds.mjs';

const env = process.env.TEVIK_SIO_PING_MS ? { TEVIK_SIO_PING_MS: process.env.TEVIK_SIO_PING_MS } : {};
// BUSY: that many busy loops of other work beside the parts, as bench/live_intake.sh has them;
// under `taskset` they share the cores it names with the viewer and the clients, which makes a
// busy machine alike on any host. None in a run's own process.
const busy = process.argv[2]?.startsWith('--') ? [] : Array.from({ length: Number(process.env.BUSY || 0) }, () => spawn('sh', ['-c', 'while :; do :; done'], { stdio: 'ignore' }));
process.on('exit', () => { for (const loop of busy) loop.kill('SIGKILL'); });
const TICKS = 100; // clock ticks a second in /proc/PID/stat (USER_HZ)

function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICKS; // utime, stime
}
// A memory figure of the viewer from /proc/PID/status, in MiB: VmRSS (resident now) or VmHWM
// (the peak of resident memory so far).
function statusMiB(pid, field) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`${field}:\\s+(\\d+) kB`));
  return (Number(m[1]) / 1024).toFixed(1);
}
const residentMiB = (pid) => statusMiB(pid, 'VmRSS');
const peakMiB = (pid) => statusMiB(pid, 'VmHWM');
const memoryMiB = (pid) => `resident ${residentMiB(pid)} MiB, peak ${peakMiB(pid)} MiB`;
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
    const before = descriptors(live.viewer.child.pid);
    const clients = await followAtTheBounds(live, shape);
    // Beside one connection for each client.
    const follows = (descriptors(live.viewer.child.pid) - before - clients.length) / 256;
    const start = performance.now();
    live.viewer.child.kill(signal);
    const ended = await live.viewer.exited;
    const ms = performance.now() - start;
    const left = tailsBelow(live.scratch).length;
    console.log(`  ${signal}: ended (${ended.code ?? ended.signal}) after ${ms.toFixed(0)} ms, ${left} tail(s) left; a follow held ${follows.toFixed(2)} descriptors`);
  } finally {
    await live.close();
  }
}

// One request of an Engine.IO polling client: the reply's status and body.
async function polling(url, sid, method = 'GET', body = undefined) {
  const http = await import('node:http');
  const query = sid ? `&sid=${encodeURIComponent(sid)}` : '';
  return new Promise((resolve, reject) => {
    const request = http.request(`${url}/socket.io/?EIO=4&transport=polling${query}`, { method, headers: { 'content-type': 'text/plain;charset=UTF-8' } }, (reply) => {
      let text = '';
      reply.setEncoding('utf8').on('data', (chunk) => { text += chunk; });
      reply.on('end', () => resolve({ status: reply.statusCode, text }));
    });
    request.on('error', reject);
    request.end(body);
  });
}

// A client of "/liveview" over polling that sends `commands` and then stops reading: it never
// polls, so whatever the viewer answers stays queued there. Resolves with its session id once
// the viewer has taken the commands, or has ended the session meanwhile.
async function stalledClient(url, commands) {
  const open = await polling(url);
  const { sid } = JSON.parse(open.text.slice(1));
  const packets = ['40/liveview,', ...commands.map((command) => `42/liveview,${JSON.stringify(['liveview', command])}`)];
  for (const packet of packets) {
    const posted = await polling(url, sid, 'POST', packet);
    if (posted.status === 400 && JSON.parse(posted.text).code === 1) break; // ended
    if (posted.text !== 'ok') throw new Error(`the viewer refused ${packet}: ${posted.status} ${posted.text}`);
  }
  return sid;
}

// A test-suite tree of `count` tasks with long names: about 245 + `name` bytes each in the
// snapshot.
function largeTree(count, name = 220) {
  const tasks = Array.from({ length: count }, (_, i) => ({
    seq_num: i + 2, fullid: `job.Task-${i}`, type: 'Task', name: `Task-${i}-${'n'.repeat(name)}`,
    starttime: '2024-05-12T10:00:00', stoptime: null, logfile: `TaskLog.Task-${i}`,
  }));
  return { seq_num: 1, fullid: 'job', name: 'job', type: 'TestSuite', starttime: '2024-05-12T10:00:00', stoptime: null, tasks };
}

async function slowReaders(count, asks) {
  const live = await startLiveRun({ env });
  try {
    // About 0.85 MiB: 14 of them stay under one client's own bound of 16 MiB.
    await live.reporter.send({ testsuite: largeTree(1900) });
    const pid = live.viewer.child.pid;
    const reader = await live.client();
    reader.command('get_testsuite');
    const size = JSON.stringify(await reader.cmd('get_testsuite')).length;
    console.log(`  a snapshot of ${(size / 1024 / 1024).toFixed(2)} MiB; before: ${memoryMiB(pid)}`);
    const commands = Array.from({ length: asks }, () => ({ cmd: 'get_testsuite' }));
    const sids = await Promise.all(Array.from({ length: count }, () => stalledClient(live.url, commands)));
    // Snapshot requests share the one in flight and the reader's come last: once its second
    // is answered, every request of the stalled clients has been answered too.
    for (let i = 0; i < 2; i++) {
      reader.command('get_testsuite');
      await reader.take((m) => m.cmd === 'get_testsuite', 'a snapshot for the reading client', 120000);
    }
    console.log(`  ${count} clients asked ${asks} times each and stopped reading: ${memoryMiB(pid)}`);
    let ended = 0;
    for (const sid of sids) if (await sessionGone(live.url, sid)) ended++;
    console.log(`  ${ended} of their ${count} sessions ended; the reading client is still connected: ${reader.socket.connected}`);
    reader.close();
  } finally {
    await live.close();
  }
}

// `count` clients follow one file of `size` bytes without a line end: the viewer's peak
// memory once each has its start and a first chunk.
async function followStart(size, count) {
  const live = await startLiveRun();
  try {
    // Sparse: zeros are text without a line end, and nothing is written to the disk.
    fs.writeFileSync(live.file('endless.log'), '');
    fs.truncateSync(live.file('endless.log'), size);
    const pid = live.viewer.child.pid;
    const clients = [];
    for (let i = 0; i < count; i++) clients.push(await live.client());
    const before = peakMiB(pid);
    const start = performance.now();
    for (const client of clients) client.command('readfile', 'endless.log');
    await Promise.all(clients.map((client) => client.take((m) => m.cmd === 'tail_start', 'the tail start', 600000)));
    const found = ((performance.now() - start) / 1000).toFixed(1);
    await Promise.all(clients.map((client) => client.take((m) => m.cmd === 'readfile', 'a first chunk', 60000)));
    console.log(`  peak ${before} MiB before, ${peakMiB(pid)} MiB once every start (found after ${found} s) and a first chunk came`);
    for (const client of clients) client.close();
  } finally {
    await live.close();
  }
}

// `bytes` of 100-byte lines appended at once to a followed file: the chunks that bring them
// and how long they take, cut off after `seconds`.
async function throughput(bytes, seconds) {
  const live = await startLiveRun();
  try {
    live.write('fast.log', 'start\n');
    const client = await live.client();
    client.command('readfile', 'fast.log');
    await client.text('readfile', 'start\n');
    let appended = '';
    for (let i = 0; appended.length < bytes; i++) appended += `${String(i).padStart(9, '0')} ${'x'.repeat(89)}\n`;
    let chunks = 0;
    let arrived = 0;
    let all;
    const complete = new Promise((resolve) => { all = resolve; });
    client.socket.on('liveview', (m) => {
      if (m.cmd !== 'readfile') return;
      chunks += 1;
      arrived += m.data.length;
      if (arrived >= appended.length) all();
    });
    const start = performance.now();
    live.append('fast.log', appended);
    let timer;
    const cutOff = new Promise((resolve) => { timer = setTimeout(resolve, seconds * 1000); });
    await Promise.race([complete, cutOff]);
    clearTimeout(timer);
    const took = (performance.now() - start) / 1000;
    const cut = arrived < appended.length ? ` (cut off after ${seconds} s)` : '';
    const rate = (arrived / took / 1e6).toFixed(3);
    console.log(`  ${arrived.toLocaleString('en')} of ${appended.length.toLocaleString('en')} bytes in ${chunks} chunks over ${took.toFixed(1)} s${cut}: ${rate} MB/s`);
    client.close();
  } finally {
    await live.close();
  }
}

// A settled race: what `promise` gives, or `fallback` once `ms` have passed.
async function within(promise, ms, fallback) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve(fallback), ms); });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

// One client follows a file and stops reading its socket for `pauseMs` while `bytes` of lines
// of `lineBytes` are appended, then reads again: what it receives, whether it is kept, and
// the viewer's peak memory.
async function pausedReader(lineBytes, bytes, pauseMs) {
  const live = await startLiveRun();
  try {
    live.write('long.log', 'start\n');
    const client = await live.client();
    client.command('readfile', 'long.log');
    await client.text('readfile', 'start\n');
    const pid = live.viewer.child.pid;
    const line = (i) => `${String(i).padStart(9, '0')} ${'x'.repeat(lineBytes - 11)}\n`;
    let appended = '';
    for (let i = 0; appended.length < bytes; i++) appended += line(i);
    let received = '';
    let all;
    const complete = new Promise((resolve) => { all = resolve; });
    client.socket.on('liveview', (m) => {
      if (m.cmd !== 'readfile') return;
      received += m.data;
      if (received.length >= appended.length) all('complete');
    });
    const before = peakMiB(pid);
    const ws = client.socket.io.engine.transport.ws;
    ws.pause();
    live.append('long.log', appended);
    await sleep(pauseMs);
    const heldBack = received.length;
    ws.resume();
    const how = await within(Promise.race([complete, client.disconnected.then((reason) => `disconnected (${reason})`)]), 120000, 'cut off after 120 s');
    const kept = client.socket.connected ? 'kept' : 'ended';
    const whole = received === appended ? ', whole and in order' : '';
    console.log(`  ${received.length.toLocaleString('en')} of ${appended.length.toLocaleString('en')} bytes received (${heldBack.toLocaleString('en')} by the end of the pause), ${how}${whole}; the client ${kept}; viewer peak ${before} MiB before, ${peakMiB(pid)} MiB after`);
    client.close();
  } finally {
    await live.close();
  }
}

// One client's "files" of the run directory: what it brings (entries and bytes, or the
// "error"), how long it takes to come, the viewer's CPU time on it, and its memory after.
async function oneListing(live) {
  const pid = live.viewer.child.pid;
  const client = await live.client();
  const cpu = cpuSeconds(pid);
  const start = performance.now();
  client.command('files');
  const answer = await Promise.race([
    client.take((m) => m.cmd === 'files' || m.cmd === 'error', 'the answer to "files"', 600000),
    client.disconnected.then((reason) => ({ disconnected: reason })),
  ]);
  const took = ((performance.now() - start) / 1000).toFixed(2);
  const spent = (cpuSeconds(pid) - cpu).toFixed(2);
  let what;
  if (answer.disconnected) what = `no listing, the session ended (${answer.disconnected})`;
  else if (answer.cmd === 'error') what = `"error": ${answer.data}`;
  else what = `${answer.data.length.toLocaleString('en')} entries, ${Buffer.byteLength(JSON.stringify(answer.data)).toLocaleString('en')} bytes`;
  client.close();
  return `${what}; after ${took} s, ${spent} s of the viewer's CPU; ${memoryMiB(pid)}`;
}

// A run directory of folders d0..d(count - 1), each holding a file and two links to the next
// folder: what one client's "files" brings, and what the viewer spent on it.
async function linkChain(count) {
  const live = await startLiveRun({ env: { ...env, TEVIK_LIVE_FILES_MS: String(3600 * 1000) } });
  try {
    for (let i = 0; i < count; i++) live.write(`d${i}/f.log`, 'a line\n');
    for (let i = 0; i + 1 < count; i++) for (const link of ['a', 'b']) fs.symlinkSync(`../d${i + 1}`, live.file(`d${i}/${link}`));
    console.log(`  ${await oneListing(live)}`);
  } finally {
    await live.close();
  }
}

// A run directory of `count` entries (`folders` folders of empty files): how long one client's
// "files" takes to come, the viewer's CPU time on it, and its peak memory before and after.
async function bigListing(count, folders) {
  const live = await startLiveRun({ env: { ...env, TEVIK_LIVE_FILES_MS: String(3600 * 1000) } });
  try {
    for (let f = 0; f < folders; f++) {
      fs.mkdirSync(live.file(`task-${f}`));
      for (let i = 0; i < count / folders - 1; i++) fs.closeSync(fs.openSync(live.file(`task-${f}/capture-${i}.log`), 'w'));
    }
    console.log(`  before: ${memoryMiB(live.viewer.child.pid)}`);
    console.log(`  ${await oneListing(live)}`);
  } finally {
    await live.close();
  }
}

// A page of "/liveview" that keeps of its listings only when each came and how many entries it
// held (a listing of 100,000 entries parsed stays a heap of its own), and how its session ended.
function listingPage(url) {
  return new Promise((resolve, reject) => {
    const socket = io(`${url}/liveview`, { forceNew: true, reconnection: false, transports: ['websocket'] });
    const page = { socket, listings: [], errors: [], ended: null, asked: 0 };
    socket.on('connect_error', reject);
    socket.on('disconnect', (reason) => { page.ended = reason; });
    socket.on('liveview', (m) => {
      if (m.cmd === 'connect_successfully') resolve(page);
      else if (m.cmd === 'files') page.listings.push({ at: performance.now(), entries: m.data.length });
      else if (m.cmd === 'error') page.errors.push(m.data);
    });
  });
}

// `count` entries in `folders` folders of small files below "jobs/".
function writeTree(live, count, folders) {
  for (let f = 0; f < folders; f++) {
    fs.mkdirSync(live.file(`jobs/task-${f}`), { recursive: true });
    for (let i = 0; i < count / folders - 1; i++) fs.writeFileSync(live.file(`jobs/task-${f}/capture-${i}.log`), 'a line\n');
  }
}

// `pages` pages that ask for the files at once, each a listing of `count` entries (`folders`
// folders): how many got it and when, how many were ended, the viewer's memory, and what it
// holds once they left; one page alone first, the anchor.
async function listingCrowd(count, folders, pages) {
  const live = await startLiveRun({ env: { ...env, TEVIK_LIVE_FILES_MS: String(3600 * 1000) } });
  try {
    writeTree(live, count, folders);
    const pid = live.viewer.child.pid;
    const ask = async (crowd) => {
      const start = performance.now();
      const cpu = cpuSeconds(pid);
      for (const page of crowd) page.socket.emit('liveview', { cmd: 'files' });
      await eventually(() => crowd.every((page) => page.listings.length > 0 || page.errors.length > 0 || page.ended), 'every page answered or ended', 600000);
      const times = crowd.filter((page) => page.listings.length > 0).map((page) => (page.listings[0].at - start) / 1000);
      const ended = crowd.filter((page) => page.ended && page.listings.length === 0).length;
      const errors = crowd.filter((page) => page.errors.length > 0).length;
      const span = times.length ? `after ${Math.min(...times).toFixed(1)}-${Math.max(...times).toFixed(1)} s` : 'none';
      const took = times.length ? Math.max(...times) : NaN;
      return { took, text: `${times.length} of ${crowd.length} got the listing (${span}), ${ended} ended, ${errors} "error"; ${(cpuSeconds(pid) - cpu).toFixed(2)} s of the viewer's CPU; ${memoryMiB(pid)}` };
    };
    const one = await listingPage(live.url);
    const alone = await ask([one]);
    console.log(`  one page alone: ${alone.text}`);
    one.socket.close();
    const crowd = await Promise.all(Array.from({ length: pages }, () => listingPage(live.url)));
    const together = await ask(crowd);
    console.log(`  ${pages} pages at once: ${together.text}; the last came ${(together.took / alone.took).toFixed(1)} times as late as the lone page's`);
    const sids = crowd.map((page) => page.socket.io.engine.id);
    for (const page of crowd) page.socket.close();
    await eventually(async () => (await Promise.all(sids.map((sid) => sessionGone(live.url, sid)))).every(Boolean), 'the pages gone');
    console.log(`  once they left: ${memoryMiB(pid)}`);
  } finally {
    await live.close();
  }
}

// `pages` pages whose "files" loops run with the default interval on a run directory of
// `count` entries: the viewer's CPU over `ms` beside that of one page's loop over as long, and
// how many listings came.
async function listingLoops(count, folders, pages, ms) {
  const live = await startLiveRun({ env });
  try {
    writeTree(live, count, folders);
    const pid = live.viewer.child.pid;
    const run = async (crowd) => {
      for (const page of crowd) page.socket.emit('liveview', { cmd: 'files' });
      await eventually(() => crowd.every((page) => page.listings.length > 0), 'the first listings', 600000);
      const before = crowd.reduce((sum, page) => sum + page.listings.length, 0);
      const cpu = cpuSeconds(pid);
      await sleep(ms);
      const spent = cpuSeconds(pid) - cpu;
      const came = crowd.reduce((sum, page) => sum + page.listings.length, 0) - before;
      return { spent, text: `${spent.toFixed(2)} s of the viewer's CPU over ${ms / 1000} s (${((spent * 1000) / ms * 100).toFixed(0)} % of a core), ${came} listings came` };
    };
    const one = await listingPage(live.url);
    const alone = await run([one]);
    console.log(`  one page's loop: ${alone.text}; ${memoryMiB(pid)}`);
    one.socket.close();
    const crowd = await Promise.all(Array.from({ length: pages }, () => listingPage(live.url)));
    const together = await run(crowd);
    console.log(`  ${pages} pages' loops: ${together.text}; ${(together.spent / alone.spent).toFixed(1)} times the CPU of one page's loop; ${memoryMiB(pid)}`);
    for (const page of crowd) page.socket.close();
  } finally {
    await live.close();
  }
}

// One page reading its "files" loop, listings `everyMs` apart, on a run directory of `count`
// entries (`folders` folders): the viewer's resident memory after each of `listings` listings.
async function listingMemory(count, folders, listings, everyMs) {
  const live = await startLiveRun({ env: { ...env, TEVIK_LIVE_FILES_MS: String(everyMs) } });
  try {
    writeTree(live, count, folders);
    const pid = live.viewer.child.pid;
    const before = residentMiB(pid);
    const page = await listingPage(live.url);
    const resident = [];
    page.socket.on('liveview', (m) => { if (m.cmd === 'files') resident.push(residentMiB(pid)); });
    page.socket.emit('liveview', { cmd: 'files' });
    await eventually(() => resident.length >= listings || page.ended, `${listings} listings`, 600000);
    const grown = (resident[listings - 1] - resident[0]).toFixed(1);
    console.log(`  resident ${before} MiB before, after each listing ${resident.slice(0, listings).join(', ')} MiB: ${grown} MiB more after the ${listings}th than after the first; peak ${peakMiB(pid)} MiB${page.ended ? `; the page was ended (${page.ended})` : ''}`);
    page.socket.close();
  } finally {
    await live.close();
  }
}

// `pages` pages that ask for the files `spreadMs` apart on a run directory of `count` entries
// (`folders` folders) and read their loops at the default interval for `ms`, each through a
// link of its own at `rate` bytes a second (16 KiB receive buffer) or straight: how many
// listings came, how many walks the viewer made and how many pages it ended (and when), its
// memory meanwhile and once the pages left.
async function listingLoopsAlong(count, folders, pages, { spreadMs, rate, ms }) {
  const live = await startLiveRun({ env: { ...env, TEVIK_LIVE_DEBUG: '1' } });
  const links = [];
  try {
    writeTree(live, count, folders);
    const pid = live.viewer.child.pid;
    if (rate) links.push(...await Promise.all(Array.from({ length: pages }, () => startThrottle(live.url, rate))));
    const before = residentMiB(pid);
    const walked = () => live.viewer.output().split('\n').filter((line) => line === 'Walking the run directory').length;
    const walksBefore = walked();
    const start = performance.now();
    const crowd = [];
    let peakResident = 0;
    const watch = setInterval(() => { peakResident = Math.max(peakResident, Number(residentMiB(pid))); }, 500);
    for (let i = 0; i < pages; i++) {
      const page = await listingPage(rate ? links[i].url : live.url);
      page.socket.on('disconnect', () => { page.endedAt = (performance.now() - start) / 1000; });
      page.socket.emit('liveview', { cmd: 'files' });
      crowd.push(page);
      if (spreadMs) await sleep(spreadMs);
    }
    // From here on no page asks: every walk is one of the loops'.
    const joined = performance.now();
    const walksJoined = walked();
    await sleep(Math.max(0, ms - (performance.now() - start)));
    clearInterval(watch);
    const loopWalks = `${walked() - walksJoined} of them in the ${((performance.now() - joined) / 1000).toFixed(0)} s after the last page asked`;
    const listings = crowd.reduce((sum, page) => sum + page.listings.length, 0);
    const ended = crowd.filter((page) => page.ended);
    const when = ended.length ? ` at ${Math.min(...ended.map((p) => p.endedAt)).toFixed(0)}-${Math.max(...ended.map((p) => p.endedAt)).toFixed(0)} s (${[...new Set(ended.map((p) => p.ended))].join(', ')})` : '';
    const fewest = Math.min(...crowd.map((page) => page.listings.length));
    console.log(`  over ${(ms / 1000).toFixed(0)} s: ${walked() - walksBefore} walks (${loopWalks}), ${listings} listings (${fewest} at least for a page), ${ended.length} of ${pages} pages ended${when}; resident ${before} MiB before, at most ${peakResident.toFixed(1)} MiB, peak ${peakMiB(pid)} MiB`);
    const sids = crowd.filter((page) => !page.ended).map((page) => page.socket.io.engine.id);
    for (const page of crowd) page.socket.close();
    for (const link of links.splice(0)) await link.close();
    await eventually(async () => (await Promise.all(sids.map((sid) => sessionGone(live.url, sid)))).every(Boolean), 'the pages gone');
    console.log(`  once they left: ${memoryMiB(pid)}`);
  } finally {
    for (const link of links) await link.close();
    await live.close();
  }
}

// One command of a client of "/liveview" over a WebSocket of its own, which takes a message of
// any size (socket.io-client's bound is 100 MiB): resolves with the text of the first message
// that `answers` accepts, or null when the viewer closes the connection first.
function rawCommand(url, command, answers) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`${url.replace('http', 'ws')}/socket.io/?EIO=4&transport=websocket`, { maxPayload: 2 ** 31 });
    ws.on('error', reject);
    ws.on('close', () => resolve(null));
    ws.on('message', (data) => {
      const text = data.toString();
      if (text.startsWith('0')) ws.send('40/liveview,');
      else if (text === '2') ws.send('3');
      else if (text.startsWith('40/liveview,')) ws.send(`42/liveview,${JSON.stringify(['liveview', command])}`);
      else if (answers(text)) {
        ws.removeAllListeners('close');
        ws.close();
        resolve(text);
      }
    });
  });
}

// The viewer's peak memory while it takes a test-suite snapshot whose reply line is `bytes`
// long (a suite whose name takes nearly all of it) and answers one page with it.
async function largeLine(bytes) {
  const overhead = JSON.stringify({ op: 'testsuite', testsuite: { seq_num: 1, fullid: 'job', name: '', type: 'TestSuite', starttime: '2024-05-12T10:00:00', stoptime: null, tasks: [] } }).length + 1;
  const testsuite = { seq_num: 1, fullid: 'job', name: 'x'.repeat(bytes - overhead), type: 'TestSuite', starttime: '2024-05-12T10:00:00', stoptime: null, tasks: [] };
  const live = await startLiveRun({ env });
  try {
    const pid = live.viewer.child.pid;
    await live.reporter.send({ testsuite });
    const before = residentMiB(pid);
    const reply = await rawCommand(live.url, { cmd: 'get_testsuite' }, (text) => text.startsWith('42/liveview,["liveview",{"cmd":"get_testsuite"') || text.includes('"cmd":"error"'));
    const peak = peakMiB(pid);
    // A reply of that size passes the viewer's bound for all clients (256 MiB), which ends the page.
    const answer = reply === null ? 'the page was ended' : `the reply ${(reply.length / 2 ** 20).toFixed(0)} MiB`;
    console.log(`  a reply line of ${(bytes / 2 ** 20).toFixed(0)} MiB: resident ${before} MiB before, peak ${peak} MiB (${(peak / (bytes / 2 ** 20)).toFixed(2)} times the line), ${residentMiB(pid)} MiB after; ${answer}`);
  } finally {
    await live.close();
  }
}

// A page over a WebSocket of its own, which takes a message of any size: it joins as the live
// page does ({sections: "batches"}), answers pings and acknowledges each batch once it has it;
// `joined` resolves once it is greeted. Keeps the ids of the section records it was sent.
function batchPage(url) {
  const page = { ids: [], waiters: [] };
  const arrived = () => { for (const waiter of [...page.waiters]) waiter(); };
  const ws = new WebSocket(`${url.replace('http', 'ws')}/socket.io/?EIO=4&transport=websocket`, { maxPayload: 2 ** 31 });
  page.ws = ws;
  page.joined = new Promise((resolve, reject) => {
    ws.on('error', reject);
    ws.on('message', (data) => {
      const text = data.toString();
      if (text.startsWith('0')) ws.send('40/liveview,{"sections":"batches"}');
      else if (text === '2') ws.send('3');
      const m = /^42\/liveview,(\d*)\[/.exec(text);
      if (!m) return;
      if (text.includes('"cmd":"connect_successfully"')) resolve();
      for (const record of recordsOf([JSON.parse(text.slice(m[0].length - 1))[1]])) page.ids.push(record.id);
      if (m[1]) ws.send(`43/liveview,${m[1]}[]`);
      arrived();
    });
  });
  // Resolves once `test` holds of the page.
  page.until = (test) => new Promise((resolve) => {
    const look = () => {
      if (!test(page)) return;
      page.waiters.splice(page.waiters.indexOf(look), 1);
      resolve();
    };
    page.waiters.push(look);
    look();
  });
  return page;
}

// The viewer's memory around one reporter event whose line takes `bytes` (a section whose name
// is a log of 100-byte lines), with one page connected: its resident memory before, its peak
// once the page has the section and a small one after it, and its resident memory then, with
// how often the page was sent the long section. Runs in this process's build.
async function largeEventOnce(bytes) {
  const live = await startLiveRun({ env });
  let page;
  try {
    const pid = live.viewer.child.pid;
    page = batchPage(live.url);
    await page.joined;
    const task = events.task(live.runDir);
    await live.reporter.publish(task.start);
    await page.until((p) => p.ids.includes('1'));
    const before = Number(residentMiB(pid));
    await live.reporter.send({ publish: events.section({ seq: 2, name: '', begin: 0 }).start, long: { key: 'name', line: bytes } });
    await live.reporter.publish(events.section({ seq: 3, name: 'after', begin: 0 }).start);
    await page.until((p) => p.ids.includes('2') && p.ids.includes('3'));
    return { before, peak: Number(peakMiB(pid)), after: Number(residentMiB(pid)), longs: page.ids.filter((id) => id === '2').length };
  } finally {
    page?.ws.close();
    await live.close();
  }
}

// largeEventOnce in a process of its own for each build, side by side.
async function largeEvent(bytes) {
  const mib = bytes / 2 ** 20;
  const figures = [];
  for (const [label, dir] of buildsBeside(buildDir)) {
    const child = spawn(process.execPath, [fileURLToPath(import.meta.url), '--largeevent', String(bytes)], { env: { ...process.env, TEVIK_BUILD_DIR: dir }, stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.setEncoding('utf8').on('data', (chunk) => { out += chunk; });
    await new Promise((resolve) => child.on('exit', resolve));
    const one = JSON.parse(out.trim().split('\n').pop());
    figures.push(one.peak / mib);
    console.log(`  ${label}: resident ${one.before.toFixed(1)} MiB before, peak ${one.peak.toFixed(1)} MiB (${(one.peak / mib).toFixed(2)} times the line), ${one.after.toFixed(1)} MiB after; the page was sent the long section ${one.longs} time(s)`);
  }
  if (figures.length === 2) console.log(`  peak before/this build: ${(figures[0] / figures[1]).toFixed(2)}x`);
}

// How long a page waits for the test suite when it joins and asks while another page's snapshot
// is under way, with a reporter whose replies drip for `dripMs` (a blank every `gapMs`): the
// first page's wait beside the late one's, and how many snapshots the reporter was asked for.
async function snapshotWait(dripMs, gapMs) {
  const live = await startDripRun({ tree: { seq_num: 1, fullid: 'job', name: 'job', type: 'TestSuite', starttime: '2024-05-12T10:00:00', stoptime: null, tasks: [] } });
  try {
    const first = await live.client();
    const asked = live.reporter.asked;
    live.reporter.reply = { drip: gapMs };
    // Every reply drips for `dripMs` from its request.
    const timers = [];
    const release = (count) => live.reporter.request(count).then(() => timers.push(setTimeout(() => live.reporter.release(), dripMs)));
    release(asked + 1);
    release(asked + 2);
    const start = performance.now();
    first.command('get_testsuite');
    await live.reporter.request(asked + 1);
    const late = await live.client();
    const lateAsked = performance.now();
    late.command('get_testsuite');
    const waits = await Promise.all([first, late].map(async (page, i) => {
      const reply = await page.take((m) => m.cmd === 'get_testsuite' || m.cmd === 'error', 'the suite', 1200000);
      return `${(((performance.now() - (i ? lateAsked : start))) / 1000).toFixed(1)} s (${reply.cmd})`;
    }));
    console.log(`  the first page waited ${waits[0]}, the late one ${waits[1]}; ${live.reporter.asked - asked} snapshots asked of the reporter`);
    for (const timer of timers) clearTimeout(timer);
  } finally {
    await live.close();
  }
}

// `count` polling sessions each ask for one test-suite snapshot of `sections` sections and
// never fetch again, posting pongs blind every 10 s; a page reads along meanwhile. Then the
// suite grows by 10 sections and three fresh pages and the reading one ask for it, and a
// fresh page once more 70 s after the growth: which sessions end, and when; what the pages get; memory.
async function blindCrowd(count, sections) {
  const live = await startLiveRun({ env });
  const crowd = [];
  try {
    await live.reporter.send({ testsuite: largeTree(sections, 85) });
    const pid = live.viewer.child.pid;
    const steady = await live.client();
    steady.command('get_testsuite');
    const size = JSON.stringify(await steady.cmd('get_testsuite')).length;
    console.log(`  a snapshot of ${(size / 1e6).toFixed(2)} MB; before: ${memoryMiB(pid)}`);
    const start = performance.now();
    const since = () => `${((performance.now() - start) / 1000).toFixed(1)} s`;
    for (let i = 0; i < count; i += 50) crowd.push(...await Promise.all(Array.from({ length: Math.min(50, count - i) }, () => stalledPoller(live.url, { pongMs: 10000 }))));
    await Promise.all(crowd.map((member) => member.send([{ cmd: 'get_testsuite' }])));
    // Snapshot requests share the one in flight and the reading page's come last: once its
    // second is answered, every request of the crowd has been answered too.
    for (let i = 0; i < 2; i++) {
      steady.command('get_testsuite');
      await steady.take((m) => m.cmd === 'get_testsuite', 'a snapshot for the reading page', 120000);
    }
    const gone = async () => (await Promise.all(crowd.map(({ sid }) => sessionGone(live.url, sid)))).filter(Boolean).length;
    console.log(`  ${since()}: the crowd answered, ${await gone()} of its ${count} sessions ended; ${memoryMiB(pid)}`);

    await live.reporter.send({ testsuite: largeTree(sections + 10, 85) });
    for (let i = sections; i < sections + 10; i++) await live.reporter.publish({ ...events.task(live.runDir, `Task-${i}`, i + 2).start, logfile: `TaskLog.Task-${i}` });
    for (let i = 0; i < 10; i++) await steady.take((m) => m.cmd === 'section', 'a section', 120000);
    const ask = async (page) => {
      const asked = performance.now();
      page.command('get_testsuite');
      const replied = page.take((m) => m.cmd === 'get_testsuite', 'a snapshot', 120000).then(() => `a reply after ${((performance.now() - asked) / 1000).toFixed(1)} s`);
      return within(Promise.race([replied, page.disconnected.then((reason) => `disconnected (${reason})`)]), 120000, 'nothing within 120 s');
    };
    const grown = performance.now();
    const fresh = [await live.client(), await live.client(), await live.client()];
    const answers = await Promise.all([steady, ...fresh].map(ask));
    console.log(`  ${since()}: the suite grew by 10; the reading page: ${answers[0]}; three fresh pages: ${answers.slice(1).join('; ')}`);
    console.log(`  ${since()}: ${await gone()} of the crowd's ${count} sessions ended; ${memoryMiB(pid)}`);
    for (const page of fresh) page.close();

    // The rest of the crowd: ended by the ping time-out, or still open 70 s on.
    const until = grown + 70000;
    let left = count - await gone();
    while (left > 0 && performance.now() < until) {
      await sleep(1000);
      left = count - await gone();
    }
    console.log(`  ${since()}: ${left === 0 ? 'every session of the crowd ended' : `${left} of the crowd's sessions still open`}; ${memoryMiB(pid)}`);
    await sleep(Math.max(0, until - performance.now()));
    const late = await live.client();
    console.log(`  ${since()}: a fresh page: ${await ask(late)}; the reading page ${steady.socket.connected ? 'still connected' : 'ended'}; ${memoryMiB(pid)}`);
    for (const page of [late, steady]) page.close();
  } finally {
    for (const member of crowd) member.stop();
    await live.close();
  }
}

// A page that reads along: it follows beat.log, to which a numbered line goes every 100 ms;
// stop() ends the beats and tells how many lines came and how late the latest came at most.
async function readingPage(live) {
  live.write('beat.log', 'beat 0\n');
  const page = await live.client();
  page.command('readfile', 'beat.log');
  await page.text('readfile', 'beat 0\n');
  const sent = new Map();
  let came = 0;
  let latest = 0;
  page.socket.on('liveview', (m) => {
    if (m.cmd !== 'readfile') return;
    for (const [, n] of m.data.matchAll(/beat (\d+)\n/g)) {
      if (!sent.has(Number(n))) continue;
      came += 1;
      latest = Math.max(latest, performance.now() - sent.get(Number(n)));
    }
  });
  let beats = 0;
  const timer = setInterval(() => {
    beats += 1;
    sent.set(beats, performance.now());
    live.append('beat.log', `beat ${beats}\n`);
  }, 100);
  return {
    page,
    stop() {
      clearInterval(timer);
      return `the reading page got ${came} of ${beats} lines of its follow, the latest ${(latest / 1000).toFixed(2)} s after it was written, ${page.socket.connected ? 'and is connected' : 'and was ended'}`;
    },
  };
}

// A paged request of the stored log of a section spanning all of the 64 MiB big.log: a 4 MiB
// window, starting 1,000 lines after the one before.
const page4MiB = (size, page) => ({ cmd: 'section_log', data: { id: 's-1', result: 'passed', log_file: 'big.log', log_start: 0, log_size: size, offset: (page * 1000) % 600000, limit: 50000 } });

function writeBigLog(live) {
  const block = `${'x'.repeat(99)}\n`.repeat(10486);
  const fd = fs.openSync(live.file('big.log'), 'w');
  for (let written = 0; written < 64 * 1024 * 1024; written += block.length) fs.writeSync(fd, block);
  fs.closeSync(fd);
  return fs.statSync(live.file('big.log')).size;
}

// One way of asking without reading, run against a fresh viewer with a page reading along:
// the viewer's memory before, its peak and what it holds at the end.
async function pileUp(run, { testsuite } = {}) {
  const live = await startLiveRun({ env, testsuite });
  try {
    const pid = live.viewer.child.pid;
    const reading = await readingPage(live);
    const before = residentMiB(pid);
    const start = performance.now();
    const what = await run(live);
    const took = ((performance.now() - start) / 1000).toFixed(0);
    console.log(`  ${what}; after ${took} s: viewer resident ${before} MiB before, peak ${peakMiB(pid)} MiB, ${residentMiB(pid)} MiB at the end; ${reading.stop()}`);
  } finally {
    await live.close();
  }
}

// A polling client of "/liveview" that fetches every `fetchMs` and answers the pings it
// fetched, and sends commands as a client does: one POST at a time, with what came meanwhile.
async function pollingAsker(url, fetchMs) {
  const { sid } = JSON.parse((await polling(url)).text.slice(1));
  await polling(url, sid, 'POST', '40/liveview,');
  let queued = [];
  let posting = false;
  let ended = null;
  const post = async () => {
    if (posting || queued.length === 0 || ended) return;
    posting = true;
    const body = queued.join('\x1e');
    queued = [];
    const reply = await polling(url, sid, 'POST', body).catch((error) => ({ status: 0, text: String(error) }));
    if (reply.text !== 'ok') ended = `POST answered ${reply.status} ${reply.text}`;
    posting = false;
    post();
  };
  let fetched = 0;
  let fetching = false; // a fetch waits while nothing is queued: one at a time
  const fetcher = setInterval(async () => {
    if (ended || fetching) return;
    fetching = true;
    const reply = await polling(url, sid).catch((error) => ({ status: 0, text: String(error) }));
    fetching = false;
    if (reply.status !== 200) { ended = `fetch answered ${reply.status} ${reply.text}`; return; }
    fetched += reply.text.length;
    const pings = reply.text.split('\x1e').filter((packet) => packet === '2').length;
    for (let i = 0; i < pings; i++) queued.push('3');
    post();
  }, fetchMs);
  return {
    send(command) { queued.push(`42/liveview,${JSON.stringify(['liveview', command])}`); post(); },
    stop() { clearInterval(fetcher); return ended ?? `kept, ${(fetched / 1e6).toFixed(0)} MB fetched`; },
  };
}

// A job of the job simulator held after `steps` steps (about as many sections) and the viewer
// on its run directory; then `reloads` pages that each join and ask for the test suite while
// the job runs, and as many once its reporter died (killed): how long each waited and the
// viewer's memory after it; how long another page's command waits while the first of them is
// answered from the suite kept; and how long SIGINT takes to end the viewer.
async function largeSuite(tasks, cases, steps, reloads) {
  const scratch = makeScratch();
  const args = ['--root', path.join(scratch, 'archives'), '-t', String(tasks), '-s', String(cases), '-p', '0', '--hold'];
  const job = spawn(path.join(buildDir, 'tevik-jobsim'), args, { stdio: ['pipe', 'pipe', 'inherit'] });
  let said = '';
  const heard = [];
  job.stdout.setEncoding('utf8').on('data', (chunk) => { said += chunk; for (const look of [...heard]) look(); });
  const hear = (pattern) => new Promise((resolve) => {
    const look = () => { const m = said.match(pattern); if (m) { heard.splice(heard.indexOf(look), 1); resolve(m); } };
    heard.push(look);
    look();
  });
  const exited = new Promise((resolve) => job.on('exit', resolve));
  const runDir = (await hear(/^(\/\S+)\n/m))[1];
  await hear(/held at the start/);
  said = '';
  job.stdin.write(`step ${steps}\n`);
  await hear(/held after /);
  const viewer = startTevik(['logs', 'view', runDir, '--liveview', '--no-browser', '--host', '127.0.0.1', '--port', '0'], scratch);
  const url = await viewer.url;
  const pid = viewer.child.pid;
  // Pages that take a suite larger than a socket.io client takes by default (100 MiB).
  const page = async () => {
    const client = new LiveClient(url, { maxPayload: 2 ** 30 });
    await client.take((m) => m.cmd === 'connect_successfully', 'the greeting', 600000);
    return client;
  };
  const reload = async (what) => {
    const client = await page();
    const start = performance.now();
    client.command('get_testsuite');
    const reply = await client.take((m) => m.cmd === 'get_testsuite' || (m.cmd === 'error' && m.event !== 'reporter_gone'), 'the suite', 600000);
    const waited = ((performance.now() - start) / 1000).toFixed(1);
    client.close();
    const got = reply.cmd === 'get_testsuite' ? `${reply.data.sections.length.toLocaleString('en')} sections` : `"${reply.data}"`;
    console.log(`    ${what}: ${got} after ${waited} s; ${memoryMiB(pid)}`);
  };
  try {
    console.log(`  the viewer started: ${memoryMiB(pid)}`);
    for (let i = 1; i <= reloads; i++) await reload(`page ${i} while the job runs`);
    job.kill('SIGKILL');
    await exited;
    const witness = await page();
    await witness.take((m) => m.cmd === 'error' && m.event === 'reporter_gone', 'the word that the reporter is gone', 600000);
    // A page's command meanwhile: it waits only while the loop is held.
    const asker = await page();
    asker.command('get_testsuite');
    const start = performance.now();
    await witness.handled();
    const answered = performance.now() - start;
    await asker.take((m) => m.cmd === 'get_testsuite', 'the suite kept', 600000);
    console.log(`    another page's command answered ${answered.toFixed(0)} ms after the first "get_testsuite" from the suite kept, which took ${(performance.now() - start).toFixed(0)} ms`);
    for (const client of [witness, asker]) client.close();
    for (let i = 1; i <= reloads; i++) await reload(`page ${i} once the reporter died`);
    const stopping = performance.now();
    viewer.child.kill('SIGINT');
    await viewer.exited;
    console.log(`  SIGINT ended the viewer in ${((performance.now() - stopping) / 1000).toFixed(2)} s`);
  } finally {
    if (job.exitCode === null && job.signalCode === null) job.kill('SIGKILL');
    if (viewer.child.exitCode === null && viewer.child.signalCode === null) viewer.child.kill('SIGKILL');
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

// A page behind a link of `rate` bytes a second (tests/sio/throttle.py: a 16 KiB receive buffer)
// sends `commands` (each after `everyMs`, or all at once) and reads what comes for `ms` at most:
// when each answer of the kind `answer` came, and whether the page was kept or when it was
// ended (a client's own ping time-out says "ping timeout", an end from the viewer "transport
// close").
async function slowLink(live, rate, commands, { answer, everyMs = 0, ms = 150000 }) {
  const link = await startThrottle(live.url, rate);
  const page = new LiveClient(link.url);
  try {
    await page.cmd('connect_successfully');
    const start = performance.now();
    const at = () => `${((performance.now() - start) / 1000).toFixed(1)} s`;
    const arrivals = [];
    let all;
    const complete = new Promise((resolve) => { all = resolve; });
    page.socket.on('liveview', (m) => {
      if (m.cmd !== answer) return;
      arrivals.push(at());
      if (arrivals.length === commands.length) all('all came');
    });
    const ended = page.disconnected.then((reason) => `ended at ${at()} (${reason})`);
    const sending = (async () => {
      for (const command of commands) {
        if (!page.socket.connected) break;
        page.socket.emit('liveview', command);
        if (everyMs) await sleep(everyMs);
      }
    })();
    let how = await within(Promise.race([complete, ended]), ms, `cut off after ${ms / 1000} s`);
    await sending;
    if (page.socket.connected) how += `, kept at ${at()}`;
    const shown = arrivals.length > 8 ? [...arrivals.slice(0, 3), '...', ...arrivals.slice(-3)] : arrivals;
    return `${arrivals.length} of ${commands.length} answers (at ${shown.join(', ') || '-'}); ${how}`;
  } finally {
    page.close();
    await link.close();
  }
}

// ---------------------------------------------------------------- pages behind, beside BEFORE
// Each run of these parts goes in a process of its own on one build (support.mjs takes its
// build as it is loaded), the builds by turns; each prints a line a run, then each build's
// figures beside the other's.

// FNV-1a of a text: records are compared by it where a run has too many to keep.
function fnv1a(text) {
  let hash = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) hash = Math.imul(hash ^ text.charCodeAt(i), 0x01000193);
  return hash >>> 0;
}

// What a page makes of the run's section records, kept small for hundreds of thousands of
// sections: by section id, a hash of the record it shows (a running one never takes a finished
// one's place, as shownSections) and of each record it was sent, so that one sent again as it
// was is counted (and its section); with the records' count and bytes.
class Tally {
  constructor() {
    this.shown = new Float64Array(0); // NaN: none; below 0: a running record's
    this.first = new Float64Array(0); // the first record sent of each section
    this.later = new Map(); // id -> hashes of the other records sent of it
    this.again = 0;
    this.againSections = new Set();
    this.records = 0;
    this.bytes = 0;
  }

  add(record) {
    const text = JSON.stringify(record);
    this.records += 1;
    this.bytes += text.length;
    const id = Number(record.id);
    if (!Number.isSafeInteger(id) || id < 0) return; // no section's (a translation error)
    if (id >= this.shown.length) {
      const size = 2 ** Math.ceil(Math.log2(Math.max(1024, id + 1)));
      for (const key of ['shown', 'first']) {
        const grown = new Float64Array(size).fill(NaN);
        grown.set(this[key]);
        this[key] = grown;
      }
    }
    const hash = fnv1a(text);
    const others = this.later.get(id);
    if (Number.isNaN(this.first[id])) this.first[id] = hash;
    else if (this.first[id] === hash || others?.includes(hash)) {
      this.again += 1;
      this.againSections.add(id);
    } else this.later.set(id, [...(others ?? []), hash]);
    const running = record.result === 'running' || record.stop_time === undefined || record.stop_time === null;
    if (running && this.shown[id] >= 0) return;
    this.shown[id] = running ? -hash - 1 : hash;
  }

  // Beside the tally of a page that has the run as it stands: its sections, those this one
  // lacks and those it shows otherwise.
  beside(truth) {
    const figures = { sections: 0, lacks: 0, wrong: 0 };
    for (let id = 0; id < truth.shown.length; id++) {
      if (Number.isNaN(truth.shown[id])) continue;
      figures.sections += 1;
      const have = id < this.shown.length ? this.shown[id] : NaN;
      if (Number.isNaN(have)) figures.lacks += 1;
      else if (have !== truth.shown[id]) figures.wrong += 1;
    }
    return figures;
  }
}

// A page of sections that reads along over a WebSocket: its records go to a tally; `told`
// is when it had "terminate".
async function steadyPage(url) {
  const page = { tally: new Tally(), told: null, ended: null };
  const socket = pingsFromViewerOnly(io(`${url}/liveview`, { forceNew: true, reconnection: false, transports: ['websocket'] }));
  socket.on('liveview', (m) => { for (const record of recordsOf([m])) page.tally.add(record); });
  socket.on('terminate', () => { page.told ??= performance.now(); });
  socket.on('disconnect', (reason) => { page.ended ??= reason; });
  page.close = () => socket.disconnect();
  await new Promise((resolve, reject) => {
    socket.on('connect_error', reject);
    socket.on('liveview', (m) => { if (m.cmd === 'connect_successfully') resolve(); });
  });
  return page;
}

// A page of batches over polling, joined as the live page joins ({sections: "batches"}), on
// connections kept alive (a GET after another would leave thousands of closed ones waiting):
// it reads while it is not paused, answers the pings it reads, and acknowledges each batch
// `ackMs` after it read it (at once by default), one POST at a time. Its records go to a
// tally; `told` is when it had "terminate", `ended` why it was ended.
async function batchPoller(url, { ackMs = 0 } = {}) {
  const agent = new http.Agent({ keepAlive: true });
  const request = (method, sid, body) => new Promise((resolve, reject) => {
    const query = sid ? `&sid=${encodeURIComponent(sid)}` : '';
    const req = http.request(`${url}/socket.io/?EIO=4&transport=polling${query}`, { method, agent, headers: { 'content-type': 'text/plain;charset=UTF-8' } }, (reply) => {
      let text = '';
      reply.setEncoding('utf8').on('data', (chunk) => { text += chunk; });
      reply.on('end', () => resolve({ status: reply.statusCode, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
  const { sid } = JSON.parse((await request('GET')).text.slice(1));
  const page = { tally: new Tally(), told: null, ended: null, stopped: false, paused: null };
  const queued = [];
  let posting = false;
  const post = async (packet) => {
    queued.push(packet);
    if (posting) return;
    posting = true;
    while (queued.length && !page.ended) {
      const body = queued.splice(0).join('\x1e');
      const reply = await request('POST', sid, body).catch((error) => ({ status: 0, text: String(error) }));
      if (reply.text !== 'ok' && !page.stopped) page.ended ??= `a POST answered ${reply.status} ${reply.text}`;
    }
    posting = false;
  };
  let resume = () => {};
  page.pause = () => { page.paused ??= new Promise((resolve) => { resume = resolve; }); };
  page.resume = () => { page.paused = null; resume(); };
  let joined;
  const greeted = new Promise((resolve) => { joined = resolve; });
  page.reading = (async () => {
    while (!page.stopped && !page.ended) {
      if (page.paused) {
        await page.paused;
        continue;
      }
      const reply = await request('GET', sid).catch((error) => ({ status: 0, text: String(error) }));
      if (page.stopped) break;
      if (reply.status !== 200) {
        page.ended ??= `a GET answered ${reply.status} ${reply.text}`;
        break;
      }
      for (const packet of reply.text.split('\x1e')) {
        if (packet === '2') post('3');
        if (packet === '1') page.ended ??= 'closed by the viewer';
        const m = /^42\/liveview,(\d*)(\[.*)$/s.exec(packet);
        if (!m) continue;
        const [event, payload] = JSON.parse(m[2]);
        if (event === 'terminate') page.told ??= performance.now();
        else if (payload?.cmd === 'connect_successfully') joined();
        else for (const record of recordsOf([payload])) page.tally.add(record);
        if (!m[1]) continue;
        const ack = `43/liveview,${m[1]}[]`;
        if (ackMs) setTimeout(() => post(ack), ackMs);
        else post(ack);
      }
    }
    joined(); // never greeted: ended
  })();
  page.stop = async () => {
    page.stopped = true;
    page.resume();
    await request('POST', sid, '1').catch(() => {});
    agent.destroy();
  };
  post('40/liveview,{"sections":"batches"}');
  await greeted;
  if (page.ended) throw new Error(`a page was not greeted: ${page.ended}`);
  return page;
}

// The run that the drip reporter of `live` streams: the task's start, `count` sections each
// started and stopped at `rate` a second (a step of 25 every 10 ms at 2,500 a second), the
// task's stop and the suite's. Resolves once it has published the last.
async function streamRun(live, count, rate) {
  const task = events.task(live.runDir);
  live.reporter.publish(task.start);
  const STEP = 25;
  const started = performance.now();
  for (let first = 0; first < count; first += STEP) {
    for (let seq = first; seq < Math.min(first + STEP, count); seq++) {
      const section = events.section({ seq: seq + 2, name: `s${seq}`, begin: 0, size: 10 });
      live.reporter.publish(section.start);
      live.reporter.publish(section.stop);
    }
    const wait = started + ((first + STEP) / rate) * 1000 - performance.now();
    if (wait > 0) await sleep(wait);
  }
  live.reporter.publish(task.stop);
  live.reporter.publish(events.stopTestsuite);
}

// Waits until `done` holds, or until the time `until` (of performance.now()).
async function waitUntil(done, until) {
  while (!done() && performance.now() < until) await sleep(100);
}

// A page of batches that does not read while a file it follows grows by 200 KB every 25 ms, and
// the run meanwhile: a section whose record alone passes a batch's message (a name of 300 KiB),
// 150 sections that start and finish at once, the task's stop and the suite's. Then it reads
// until "terminate", for `readMs` at most: what it lacks of the run as the page reading along
// has it.
async function followBurstOnce({ readMs }) {
  // The pings of a page that pauses reading end only a stuck run.
  const live = await startLiveRun({ env: { TEVIK_SIO_PING_MS: `25000,${5 * HANG_MS}`, ...env } });
  let appending;
  try {
    const steady = await live.client();
    const page = await pollingClient(live.url, { auth: { sections: 'batches' } });
    const task = events.task(live.runDir);
    await live.reporter.publish(task.start);
    await page.readUntil((m) => recordsOf([m]).some((r) => r.id === '1'));
    live.write('fast.log', '');
    await page.send({ cmd: 'readfile', data: 'fast.log' });
    await eventually(() => tailChildren(live.viewer.child.pid).length > 0, 'the follow');
    const chunk = Array.from({ length: 1000 }, (_, i) => `${String(i).padStart(8, '0')} ${'f'.repeat(190)}\n`).join('');
    let appends = 0;
    appending = setInterval(() => {
      live.append('fast.log', chunk);
      appends += 1;
    }, 25);
    // A second of it: eight times what the page's queue takes before the follow waits.
    await eventually(() => appends >= 40, 'a second of appends');
    await publishBurstToTheEnd(live.reporter, task);
    await steady.terminated(5 * HANG_MS);
    clearInterval(appending);
    const truth = shownSections(recordsOf(steady.messages));

    const reading = performance.now();
    let ended = null;
    try {
      while (page.terminations.length === 0 && performance.now() < reading + readMs) {
        await page.fetch();
        page.messages = page.messages.filter((m) => m.cmd !== 'readfile');
      }
    } catch (error) {
      ended = error.message;
    }
    const told = page.terminations.length ? (performance.now() - reading) / 1000 : null;
    const records = recordsOf(page.messages);
    const shownThere = shownSections(records);
    const seen = new Set();
    const twice = records.map((r) => JSON.stringify(r)).filter((text) => seen.has(text) || !seen.add(text)).length;
    const ids = [...truth.keys()];
    return {
      sections: truth.size,
      lacks: ids.filter((id) => !shownThere.has(id)).length,
      wrong: ids.filter((id) => shownThere.has(id) && JSON.stringify(shownThere.get(id)) !== JSON.stringify(truth.get(id))).length,
      twice,
      told,
      ended,
      appendedMB: (appends * chunk.length) / 1e6,
    };
  } finally {
    clearInterval(appending);
    await live.close();
  }
}

// `pages` pages of batches that pause `pauseMs` and read `readMs`, `rounds` times (each from
// half a second after the one before), while the drip reporter streams `sections` sections
// at `rate` a second; then they read on until "terminate", for `afterMs` after the page reading
// along had it at most. Per page: records sent again as they were (and of how many sections),
// what it lacks or shows otherwise of the run as the page reading along has it, and when it
// was told the run's end.
async function pausingPagesOnce({ pages: count, rounds, pauseMs, readMs, sections, rate, afterMs }) {
  const live = await startDripRun({ env });
  const pages = [];
  let steady;
  try {
    steady = await steadyPage(live.url);
    for (let i = 0; i < count; i++) pages.push(await batchPoller(live.url));
    const pausing = Promise.all(pages.map(async (page, i) => {
      await sleep(i * 500);
      for (let round = 0; round < rounds; round++) {
        page.pause();
        await sleep(pauseMs);
        page.resume();
        await sleep(readMs);
      }
    }));
    const start = performance.now();
    await streamRun(live, sections, rate);
    const streamed = (performance.now() - start) / 1000;
    await pausing;
    await waitUntil(() => steady.told || steady.ended, performance.now() + afterMs);
    const end = steady.told ?? performance.now();
    await waitUntil(() => pages.every((page) => page.told || page.ended), end + afterMs);
    return {
      streamed,
      steady: { ...steady.tally.beside(steady.tally), mb: steady.tally.bytes / 1e6, told: steady.told !== null, ended: steady.ended },
      pages: pages.map((page) => ({
        again: page.tally.again,
        againSections: page.tally.againSections.size,
        ...page.tally.beside(steady.tally),
        told: page.told === null ? null : (page.told - end) / 1000,
        ended: page.ended,
      })),
    };
  } finally {
    for (const page of pages) await page.stop();
    steady?.close();
    await live.close();
  }
}

// A page of batches that reads all along and acknowledges each batch `delayMs` after it read
// it, while the drip reporter streams `sections` sections at `rate` a second: how long after
// the page reading along it was told the run's end, or, if not within `afterMs`, the MB of
// records it had then; with what it lacks of the run as it stands.
async function lateAcksOnce({ delayMs, sections, rate, afterMs }) {
  const live = await startDripRun({ env });
  let steady;
  let page;
  try {
    steady = await steadyPage(live.url);
    page = await batchPoller(live.url, { ackMs: delayMs });
    await streamRun(live, sections, rate);
    await waitUntil(() => steady.told || steady.ended, performance.now() + afterMs);
    const end = steady.told ?? performance.now();
    await waitUntil(() => page.told || page.ended, end + afterMs);
    return {
      told: page.told === null ? null : (page.told - end) / 1000,
      ended: page.ended,
      mb: page.tally.bytes / 1e6,
      steadyMB: steady.tally.bytes / 1e6,
      steadyTold: steady.told !== null,
      again: page.tally.again,
      ...page.tally.beside(steady.tally),
    };
  } finally {
    await page?.stop();
    steady?.close();
    await live.close();
  }
}

// How a job writes its archive: `first` leaves it unfinished, `rest` makes it the whole zip.
const archiveWritings = {
  halves: {
    what: 'the demo zip written in two halves',
    first: (zip, bytes) => fs.writeFileSync(zip, bytes.subarray(0, bytes.length >> 1)),
    rest: (zip, bytes) => fs.appendFileSync(zip, bytes.subarray(bytes.length >> 1)),
  },
  nozip: {
    what: 'a file that is no zip, then the demo zip in its place',
    first: (zip) => fs.writeFileSync(zip, 'not a zip yet\n'),
    rest: (zip, bytes) => {
      fs.writeFileSync(`${zip}.part`, bytes);
      fs.renameSync(`${zip}.part`, zip);
    },
  },
};

// A run with keep-alive whose reporter is killed; then its archive (archive/<yy-mm>/<run>.zip)
// written as `writing` does, the first part `phaseMs` after the page was told that the
// reporter went (the viewer looks for the archive then, and each second after), the rest
// `gapMs` later: when "terminate" came, counted from the first part, and the statuses of a GET
// of the announced result every 100 ms from then until the file was whole, and of one once it
// was.
async function archiveHalvesOnce({ writing, demoZip, phaseMs, gapMs, afterMs }) {
  const live = await startLiveRun({ run: 'run-7', viewerArgs: ['--keepalive'], env });
  try {
    const client = await live.client();
    let told = null;
    client.socket.on('terminate', (payload) => { told ??= { at: performance.now(), payload }; });
    await live.reporter.kill();
    await client.take((m) => m.event === 'reporter_gone', 'the word that the reporter is gone');
    const bytes = fs.readFileSync(demoZip);
    const now = new Date();
    const month = `${String(now.getFullYear() % 100).padStart(2, '0')}-${String(now.getMonth() + 1).padStart(2, '0')}`;
    const folder = path.join(live.scratch, 'archives', 'archive', month);
    fs.mkdirSync(folder, { recursive: true });
    const zip = path.join(folder, 'run-7.zip');
    const result = async () => {
      const reply = await fetch(`${live.url}/private/v1/standalone/results/${encodeURIComponent(told.payload.result_id)}`);
      await reply.arrayBuffer();
      return reply.status;
    };

    await sleep(phaseMs);
    const first = performance.now();
    archiveWritings[writing].first(zip, bytes);
    const early = [];
    for (let tick = first; performance.now() < first + gapMs; tick += 100) {
      if (told?.payload?.result_id) early.push(await result());
      await sleep(Math.max(0, Math.min(tick + 100, first + gapMs) - performance.now()));
    }
    archiveWritings[writing].rest(zip, bytes);
    await waitUntil(() => told, performance.now() + afterMs);
    return {
      told: told ? (told.at - first) / 1000 : null,
      result: told?.payload?.result_id ?? null,
      early,
      after: told?.payload?.result_id ? await result() : null,
    };
  } finally {
    await live.close();
  }
}

const once = { followburst: followBurstOnce, pausingpages: pausingPagesOnce, lateacks: lateAcksOnce, archivehalves: archiveHalvesOnce };

// One run of `mode` (of `once`) in a process of its own on the build in `dir`: what it
// printed last, or {failed}.
async function onceIn(dir, mode, args) {
  const child = spawn(process.execPath, [fileURLToPath(import.meta.url), '--once', mode, JSON.stringify(args)], { env: { ...process.env, TEVIK_BUILD_DIR: dir }, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  for (const stream of [child.stdout, child.stderr]) stream.setEncoding('utf8').on('data', (chunk) => { out += chunk; });
  const code = await new Promise((resolve) => child.on('exit', (status, signal) => resolve(status ?? signal)));
  const last = out.trim().split('\n').filter((line) => line.startsWith('{')).pop();
  if (code === 0 && last) return JSON.parse(last);
  return { failed: `exit ${code}: ${out.trim().split('\n').slice(-3).join(' | ')}` };
}

// `runs` runs of `mode` with `args` on each build, the builds by turns: a line each run
// (`line`), then a line each build (`summary`, of its runs that did not fail).
async function beside(mode, args, runs, line, summary) {
  const builds = buildsBeside(buildDir);
  const results = new Map(builds.map(([label]) => [label, []]));
  for (let run = 0; run < runs; run++) {
    for (const [label, dir] of run % 2 ? [...builds].reverse() : builds) {
      const one = await onceIn(dir, mode, args);
      console.log(`  ${label}, run ${run + 1}: ${one.failed ? `failed (${one.failed})` : line(one)}`);
      if (!one.failed) results.get(label).push(one);
    }
  }
  for (const [label] of builds) console.log(`  ${label}: ${summary(results.get(label))}`);
  return results;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor((sorted.length - 1) / 2)] : NaN;
};
const span = (values) => (values.length ? `${Math.min(...values)}-${Math.max(...values)}` : '-');
const runsOf = (fallback) => Number(process.env.RUNS || fallback);
const runsText = (runs) => `${runs} run${runs === 1 ? '' : 's'}`;
// How long after the run's end a page may take to be told it.
const AFTER_MS = () => Number(process.env.AFTER_S || 240) * 1000;
// What a stream of the drip reporter is made of: SECTIONS sections at RATE a second.
const dripStream = () => ({ sections: Number(process.env.SECTIONS || 250000), rate: Number(process.env.RATE || 2500) });
const machine = () => `${os.availableParallelism()} cores to run on, load ${os.loadavg()[0].toFixed(1)}, ${busy.length} busy loops beside`;

// Its pages' figures in one line.
function pagesLine(one) {
  const { pages, steady } = one;
  const again = pages.map((p) => (p.again ? `${p.again} (${p.againSections})` : '0')).join(', ');
  const asItStands = pages.filter((p) => p.lacks === 0 && p.wrong === 0).length;
  const otherwise = pages.filter((p) => p.lacks || p.wrong).map((p) => `${p.lacks} lacked, ${p.wrong} otherwise`);
  const told = pages.filter((p) => p.told !== null).map((p) => p.told);
  const ended = pages.filter((p) => p.ended).map((p) => p.ended);
  return `${steady.sections.toLocaleString('en')} sections streamed in ${one.streamed.toFixed(0)} s; records sent again, by page (of sections): ${again}; `
    + `${asItStands} of ${pages.length} end on the run as it stands${otherwise.length ? ` (${otherwise.join('; ')})` : ''}; `
    + `${told.length} told the end${told.length ? `, ${Math.min(...told).toFixed(1)}-${Math.max(...told).toFixed(1)} s after the page reading along` : ''}`
    + `${ended.length ? `; ${ended.length} ended (${[...new Set(ended)].join(', ')})` : ''}${steady.told ? '' : '; the page reading along was never told'}`;
}

// The parts named on the command line, else all of them.
const parts = {
  async followburst() {
    const runs = runsOf(6);
    const afterMs = AFTER_MS();
    console.log(`a page of batches (polling) that does not read while a file it follows grows by 200 KB every 25 ms, and a burst of 152 sections, the first a record of 300 KiB; then it reads (${runsText(runs)} of each build; ${machine()}):`);
    await beside('followburst', { readMs: afterMs }, runs, (one) => {
      const end = one.told !== null ? `told the run's end ${one.told.toFixed(1)} s after it read again` : (one.ended ? `ended (${one.ended})` : `not told within ${afterMs / 1000} s`);
      return `lacks ${one.lacks} of ${one.sections} sections${one.wrong ? `, shows ${one.wrong} otherwise` : ''}, ${one.twice} records sent twice; ${end} (${one.appendedMB.toFixed(0)} MB appended meanwhile)`;
    }, (list) => {
      const lacking = list.filter((one) => one.lacks || one.wrong);
      const twice = list.filter((one) => one.twice).length;
      return `lacked sections in ${lacking.length} of ${list.length} runs${lacking.length ? ` (${span(lacking.map((one) => one.lacks))} of ${list[0].sections})` : ''}; records sent twice in ${twice}; never told in ${list.filter((one) => one.told === null).length}`;
    });
  },
  async pausingpages() {
    const args = { pages: Number(process.env.PAGES || 10), rounds: Number(process.env.ROUNDS || 10), pauseMs: Number(process.env.PAUSE_MS || 5000), readMs: Number(process.env.READ_MS || 5000), ...dripStream(), afterMs: AFTER_MS() };
    const runs = runsOf(2);
    console.log(`${args.pages} pages of batches (polling) that pause ${args.pauseMs / 1000} s and read ${args.readMs / 1000} s, ${args.rounds} times, while ${args.sections.toLocaleString('en')} sections stream at ${args.rate.toLocaleString('en')} a second (${runsText(runs)} of each build; ${machine()}):`);
    await beside('pausingpages', args, runs, pagesLine, (list) => {
      const sentAgain = list.map((one) => one.pages.filter((p) => p.again).length);
      const again = list.flatMap((one) => one.pages.filter((p) => p.again).map((p) => p.againSections));
      const whole = list.map((one) => one.pages.filter((p) => !p.lacks && !p.wrong).length);
      return `pages sent a record again: ${sentAgain.join(', ') || '-'} of ${args.pages}${again.length ? ` (for ${span(again)} sections)` : ''}; pages that end on the run as it stands: ${whole.join(', ') || '-'} of ${args.pages}`;
    });
  },
  async lateacks() {
    const delays = (process.env.DELAYS || '1,2,5').split(',').map(Number);
    const runs = runsOf(1);
    const { sections, rate } = dripStream();
    const afterMs = AFTER_MS();
    for (const delay of delays) {
      console.log(`a page of batches (polling) that reads all along and acknowledges each batch ${delay} s after it read it, while ${sections.toLocaleString('en')} sections stream at ${rate.toLocaleString('en')} a second (${runsText(runs)} of each build; ${machine()}):`);
      const results = await beside('lateacks', { delayMs: delay * 1000, sections, rate, afterMs }, runs, (one) => {
        const stands = `${(one.sections - one.lacks - one.wrong).toLocaleString('en')} of ${one.sections.toLocaleString('en')} sections as they stand`;
        const records = `${one.mb.toFixed(1)} MB of records (the page reading along ${one.steadyMB.toFixed(1)} MB)`;
        const again = one.again ? `; ${one.again} records sent again` : '';
        if (one.told !== null) return `told the run's end ${one.told.toFixed(1)} s after the page reading along; ${records}, ${stands}${again}`;
        return `not told ${afterMs / 1000} s after the run's end${one.ended ? ` (ended: ${one.ended})` : ''}: ${records}, ${stands}${again}`;
      }, (list) => {
        const told = list.filter((one) => one.told !== null).map((one) => one.told);
        const untold = list.filter((one) => one.told === null).map((one) => one.mb.toFixed(1));
        return `told in ${told.length} of ${list.length} runs${told.length ? `, median ${median(told).toFixed(1)} s after the end` : ''}${untold.length ? `; the others had ${untold.join(', ')} MB of records ${afterMs / 1000} s after it` : ''}`;
      });
      // A ratio of times within a poll of the end would say nothing.
      const medians = [...results.values()].map((list) => median(list.filter((one) => one.told !== null).map((one) => one.told)));
      if (medians.length === 2 && medians.every((m) => m >= 0.1)) console.log(`  told after the end, before/this build: ${(medians[0] / medians[1]).toFixed(2)}x`);
    }
  },
  async archivehalves() {
    const demoZip = process.env.DEMO_ZIP || path.join(buildDir, 'demo.zip');
    if (!fs.existsSync(demoZip)) throw new Error(`no ${demoZip}: build the target demo_archive, or name a zip in DEMO_ZIP`);
    const runs = runsOf(3);
    const gapMs = 4000;
    // Just before the viewer's next look at the archive, by default.
    const phaseMs = Number(process.env.PHASE_MS ?? 950);
    for (const [writing, { what }] of Object.entries(archiveWritings)) {
      console.log(`a run with keep-alive whose reporter was killed, its archive ${what} ${gapMs / 1000} s apart, the first part ${phaseMs / 1000} s after the page was told that the reporter went; the announced result asked for every 100 ms (${runsText(runs)} of each build; ${machine()}):`);
      await beside('archivehalves', { writing, demoZip, phaseMs, gapMs, afterMs: 120000 }, runs, (one) => {
        if (one.told === null) return 'not told within 120 s of the archive being whole';
        const failed = one.early.filter((status) => status === 500).length;
        const others = one.early.filter((status) => status !== 500);
        return `"terminate" (${one.result ?? 'no result'}) ${one.told.toFixed(2)} s after the first part; ${failed} of ${one.early.length} GETs of the result answered 500 before the file was whole${others.length ? ` (others: ${others.join(', ')})` : ''}; one once it was: ${one.after ?? '-'}`;
      }, (list) => {
        const told = list.filter((one) => one.told !== null).map((one) => one.told);
        const failing = list.filter((one) => one.early.includes(500));
        return `"terminate" ${told.length ? `${Math.min(...told).toFixed(2)}-${Math.max(...told).toFixed(2)} s (median ${median(told).toFixed(2)} s) after the first part` : 'never'}; GETs answered 500 in ${failing.length} of ${list.length} runs${failing.length ? ` (${span(failing.map((one) => one.early.filter((status) => status === 500).length))} each)` : ''}; after the file was whole: ${[...new Set(list.map((one) => one.after))].join(', ')}`;
      });
    }
  },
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
  async slowreaders() {
    console.log('60 clients that ask for a test-suite snapshot of 0.85 MiB 14 times each and stop reading:');
    await slowReaders(60, 14);
  },
  async exit() {
    for (const [what, shape] of [['of 16 files', {}], ['of one task log (16 sections)', { oneFile: true }]]) {
      console.log(`stopping with 256 tails, 16 clients each following 16 logs ${what}, and 16 "files" loops:`);
      for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) for (let run = 0; run < 3; run++) await exit(signal, shape);
    }
  },
  async followstart() {
    console.log('one client follows a 1 GiB file without a line end:');
    await followStart(1024 ** 3, 1);
    console.log('four clients follow a 512 MiB file without a line end:');
    await followStart(512 * 1024 ** 2, 4);
  },
  async pausedreader() {
    for (const [what, lineBytes] of [['64 KiB', 65536], ['100-byte', 100]]) {
      console.log(`a client that stops reading for 10 s while 48 MiB of ${what} lines are appended to the file it follows:`);
      await pausedReader(lineBytes, 48 * 1024 * 1024, 10000);
    }
  },
  async blindcrowd() {
    console.log('300 polling sessions that ask for a 1 MB test-suite snapshot (3,000 sections) and never fetch, posting pongs blind:');
    await blindCrowd(300, 3000);
  },
  async links() {
    for (const count of [14, 17]) {
      console.log(`one "files" of a run directory of ${count} folders, each holding a file and two links to the next:`);
      await linkChain(count);
    }
  },
  async biglisting() {
    for (const [count, folders] of [[25000, 250], [100000, 400]]) {
      console.log(`one "files" of a run directory of ${count.toLocaleString('en')} entries (${folders} folders of empty files):`);
      await bigListing(count, folders);
    }
  },
  async listingcrowd() {
    for (const count of [25000, 100000]) {
      console.log(`40 pages that ask for the files of ${count.toLocaleString('en')} entries (50 folders of small files) at once, beside one page alone:`);
      await listingCrowd(count, 50, 40);
    }
    console.log('the "files" loops of 10 pages on 100,000 entries over 30 s, beside one page\'s loop:');
    await listingLoops(100000, 50, 10, 30000);
  },
  async listingpages() {
    console.log('one page reading its "files" loop on 100,000 entries (50 folders of small files), listings 3 s apart:');
    await listingMemory(100000, 50, 10, 3000);
    console.log('40 pages that ask for the files of 100,000 entries at once and read their loops as fast as they can, for 90 s:');
    await listingLoopsAlong(100000, 50, 40, { spreadMs: 0, ms: 90000 });
    console.log('40 pages that ask for them 0.25 s apart and read their loops as fast as they can, for 90 s:');
    await listingLoopsAlong(100000, 50, 40, { spreadMs: 250, ms: 90000 });
    console.log('40 pages on links of 1 MB/s (16 KiB receive buffers) that ask for them 0.25 s apart, for 90 s:');
    await listingLoopsAlong(100000, 50, 40, { spreadMs: 250, rate: 1000000, ms: 90000 });
  },
  async largeline() {
    for (const mib of [200, 256]) {
      console.log(`a test-suite snapshot whose reply line takes ${mib} MiB, asked by one page:`);
      await largeLine(mib * 2 ** 20 - 64);
    }
  },
  async largeevent() {
    const mib = Number(process.env.EVENT_MIB || 250);
    console.log(`one reporter event whose line takes ${mib} MiB (a section named by a log of 100-byte lines), one page connected:`);
    await largeEvent(mib * 2 ** 20);
  },
  async snapshotwait() {
    console.log('a page that joins and asks for the test suite while a snapshot is under way, the reporter\'s replies dripping for 18 s:');
    await snapshotWait(18000, 100);
  },
  async clientbudget() {
    console.log('a WebSocket client that does not read and asks for 10 pages of 4 MiB (of a 64 MiB file) a second for 40 s:');
    await pileUp(async (live) => {
      const size = writeBigLog(live);
      const asker = await live.client();
      asker.socket.io.engine.transport.ws.pause();
      for (let page = 0; page < 400; page++) {
        asker.socket.emit('liveview', page4MiB(size, page));
        await sleep(100);
      }
      return `the asker ${asker.socket.connected ? 'is connected' : 'was ended'}`;
    });
    console.log('a polling client that fetches every 15 s and answers its pings, asking for the same 10 pages a second for 75 s:');
    await pileUp(async (live) => {
      const size = writeBigLog(live);
      const asker = await pollingAsker(live.url, 15000);
      for (let page = 0; page < 750; page++) {
        asker.send(page4MiB(size, page));
        await sleep(100);
      }
      return `the asker ${asker.stop()}`;
    });
    console.log('40 clients that each ask for a 1 MB test-suite snapshot 14 times and stop reading, for 30 s:');
    await pileUp(async (live) => {
      const pages = [];
      for (let i = 0; i < 40; i++) pages.push(await live.client());
      for (const page of pages) {
        for (let ask = 0; ask < 14; ask++) page.command('get_testsuite');
        page.socket.io.engine.transport.ws.pause();
      }
      await sleep(30000);
      return `${pages.filter((page) => page.socket.connected).length} of the 40 connected`;
    }, { testsuite: largeTree(3000, 85) });
    console.log('a paused client that asks 400 times for the files of a run directory of 1,000 files, for 30 s:');
    await pileUp(async (live) => {
      for (let i = 0; i < 1000; i++) live.write(`logs/folder-${i % 10}/capture-${i}.log`, '');
      const asker = await live.client();
      asker.socket.io.engine.transport.ws.pause();
      for (let ask = 0; ask < 400; ask++) asker.command('files');
      await sleep(30000);
      return `the asker ${asker.socket.connected ? 'is connected' : 'was ended'}`;
    });
  },
  async largesuite() {
    for (const steps of [100000, 200000]) {
      console.log(`a job of the job simulator held after ${steps.toLocaleString('en')} steps (40 tasks of 1,000 test cases), ten pages reloaded while it runs and ten once its reporter died:`);
      await largeSuite(40, 1000, steps, 10);
    }
  },
  async slowlink() {
    const windows = (live, count) => {
      const size = writeBigLog(live);
      return Array.from({ length: count }, (_, page) => page4MiB(size, page));
    };
    const cases = [
      ['one 4 MiB section-log window at 250 kB/s', 250000, (live) => windows(live, 1), 'section_log'],
      ['three 4 MiB section-log windows asked at once at 250 kB/s', 250000, (live) => windows(live, 3), 'section_log'],
      ['two 4 MiB section-log windows asked at once at 100 kB/s', 100000, (live) => windows(live, 2), 'section_log'],
      ['a test suite of 24 MB at 1 MB/s', 1000000, () => [{ cmd: 'get_testsuite' }], 'get_testsuite', largeTree(50000, 230)],
      ['a test suite of 24 MB at 500 kB/s', 500000, () => [{ cmd: 'get_testsuite' }], 'get_testsuite', largeTree(50000, 230)],
    ];
    for (const [what, rate, commands, answer, testsuite] of cases) {
      console.log(`a page on a slow link: ${what}:`);
      const live = await startLiveRun({ env, testsuite });
      try {
        console.log(`  ${await slowLink(live, rate, commands(live), { answer })}`);
      } finally {
        await live.close();
      }
    }
    console.log('a page at 1 MB/s that asks for 10 section-log windows of 4 MiB a second for 60 s, held over its budget:');
    const live = await startLiveRun({ env });
    try {
      const size = writeBigLog(live);
      const asks = Array.from({ length: 600 }, (_, page) => page4MiB(size, page));
      console.log(`  ${await slowLink(live, 1000000, asks, { answer: 'section_log', everyMs: 100, ms: 60000 })}`);
    } finally {
      await live.close();
    }
  },
  async throughput() {
    for (const bytes of [400000, 40000000]) {
      console.log(`${bytes.toLocaleString('en')} bytes of 100-byte lines appended at once to a followed file:`);
      await throughput(bytes, 120);
    }
  },
};
if (process.argv[2] === '--largeevent') console.log(JSON.stringify(await largeEventOnce(Number(process.argv[3]))));
else if (process.argv[2] === '--once') {
  console.log(JSON.stringify(await once[process.argv[3]](JSON.parse(process.argv[4]))));
  process.exit(0); // kept-alive connections and timers of a run that gave up need not end first
} else {
  try {
    for (const name of process.argv.length > 2 ? process.argv.slice(2) : Object.keys(parts)) await parts[name]();
  } finally {
    for (const loop of busy) loop.kill('SIGKILL'); // else they hold the process open
  }
}
