// Pages that fall behind on a large run (bench/live_largerun.sh runs this beside an older
// build). The tests' steered reporter publishes SECTIONS sections (each started and stopped) at
// RATE a second; one page reads along; PAGES pages, each behind a link with a 16 KiB receive
// buffer (tests/sio/throttle.py) and answering every ping, pause 5 s and read 5 s, ten times,
// then read on. Pages join as the front end does (sections in batches, each acknowledged once
// handled). Prints one JSON line: for the run, the viewer's CPU seconds, its peak resident
// memory, its resident memory as the run ends and 30 s after every page has left; for the pages,
// how many the viewer ended, the suites and records each was sent, and the bytes it read.
//   TEVIK_BUILD_DIR=build-rel node bench/live_largerun.mjs [PAGES]
import fs from 'node:fs';
import { io } from 'socket.io-client';
import { startThrottle } from '../tests/sio/throttle.mjs';
import { events, recordsOf, sleep, startLiveRun } from '../tests/live/support.mjs';

const PAGES = Number(process.argv[2] ?? 10);
const SECTIONS = Number(process.env.SECTIONS ?? 250000);
const RATE = Number(process.env.RATE ?? 2500);
const READ_RATE = 20 * 1000 * 1000; // what a page's link carries while it reads
// A page that all but stops reading: the link passes a piece of 2 KiB every 1/8 s (a rate of
// nothing would hold the piece in flight long after the page reads again).
const PAUSED_RATE = 16 * 1024;

const status = (pid, key) => Number(new RegExp(`^${key}:\\s+(\\d+)`, 'm').exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);
const mib = (kib) => Math.round(kib / 1024);
const cpuSeconds = (pid) => {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100; // utime and stime, in ticks of 10 ms
};

// A page as the front end joins: sections in batches, each acknowledged once handled.
function page(url) {
  const seen = { messages: 0, suites: 0, records: 0, bytes: 0, ended: null, terminated: false };
  const socket = io(`${url}/liveview`, { forceNew: true, reconnection: false, transports: ['websocket'], auth: { sections: 'batches' } });
  socket.on('liveview', (message, ack) => {
    seen.messages += 1;
    seen.bytes += JSON.stringify(message).length;
    if (message.cmd === 'get_testsuite') seen.suites += 1;
    seen.records += recordsOf([message]).length;
    if (typeof ack === 'function') ack();
  });
  socket.on('terminate', () => { seen.terminated = true; });
  const disconnected = new Promise((resolve) => socket.on('disconnect', (reason) => {
    if (!seen.left) seen.ended = reason;
    resolve();
  }));
  const joined = new Promise((resolve) => socket.on('liveview', (m) => m.cmd === 'connect_successfully' && resolve()));
  return { seen, socket, joined, disconnected, leave() { seen.left = true; socket.disconnect(); } };
}

const live = await startLiveRun({});
const pid = live.viewer.child.pid;
const cpuAtStart = cpuSeconds(pid);
const links = [];
const pages = [];
try {
  const along = page(live.url);
  for (let i = 0; i < PAGES; i++) {
    const link = await startThrottle(live.url, READ_RATE);
    links.push(link);
    pages.push(page(link.url));
  }
  await Promise.all([along, ...pages].map((p) => p.joined));

  // The pauses, by the wall clock: ten of 5 s, each after 5 s of reading.
  const pausing = Promise.all(links.map(async (link, i) => {
    await sleep(i * 500); // not all at once
    for (let round = 0; round < 10; round++) {
      await sleep(5000);
      await link.setRate(PAUSED_RATE);
      await sleep(5000);
      await link.setRate(READ_RATE);
    }
  }));

  const task = events.task(live.runDir);
  await live.reporter.publish(task.start);
  // The events go to the reporter's input as they are, each step's once the last step's are
  // published (counted from its "done" lines): its send() looks through every line it has
  // printed, too slow for half a million.
  let done = 0;
  let waiting = null;
  let rest = '';
  live.reporter.child.stdout.on('data', (chunk) => {
    const lines = (rest + chunk).split('\n');
    rest = lines.pop();
    done += lines.filter((line) => line.startsWith('{"done"')).length;
    if (waiting && done >= waiting.count) waiting.resolve();
  });
  const publishedUpTo = (count) => new Promise((resolve) => {
    waiting = { count, resolve };
    if (done >= count) resolve();
  });
  const doneBefore = done;
  let written = 0;
  const started = Date.now();
  const STEP = 25; // sections a step: a step every 10 ms at 2,500 a second
  for (let first = 0; first < SECTIONS; first += STEP) {
    const lines = [];
    for (let seq = first; seq < Math.min(first + STEP, SECTIONS); seq++) {
      const section = events.section({ seq: seq + 2, name: `s${seq}`, begin: 0, size: 10 });
      lines.push(JSON.stringify({ publish: section.start }), JSON.stringify({ publish: section.stop }));
    }
    live.reporter.child.stdin.write(`${lines.join('\n')}\n`);
    written += lines.length;
    await publishedUpTo(doneBefore + written);
    const due = started + ((first + STEP) / RATE) * 1000;
    if (due > Date.now()) await sleep(due - Date.now());
  }
  const publishedIn = (Date.now() - started) / 1000;
  live.reporter.child.stdin.write(`${JSON.stringify({ publish: task.stop })}\n${JSON.stringify({ publish: events.stopTestsuite })}\n`);
  await publishedUpTo(doneBefore + written + 2);
  await pausing;
  // Every page still connected reads on to "terminate".
  for (;;) {
    const open = [along, ...pages].filter((p) => p.seen.ended === null && !p.seen.terminated);
    if (open.length === 0) break;
    await sleep(250);
  }
  const rssAtEnd = status(pid, 'VmRSS');
  for (const p of [along, ...pages]) p.leave();
  await Promise.all([along, ...pages].map((p) => p.disconnected));
  await sleep(30000);
  const result = {
    build: process.env.TEVIK_BUILD_DIR,
    sections: SECTIONS,
    publishedSeconds: Math.round(publishedIn),
    viewerCpuSeconds: Math.round((cpuSeconds(pid) - cpuAtStart) * 10) / 10,
    peakMiB: mib(status(pid, 'VmHWM')),
    atEndMiB: mib(rssAtEnd),
    after30sMiB: mib(status(pid, 'VmRSS')),
    along: { records: along.seen.records, mb: Math.round(along.seen.bytes / 1e6), ended: along.seen.ended },
    pagesEnded: pages.filter((p) => p.seen.ended !== null).length,
    pages: pages.map((p) => ({ suites: p.seen.suites, records: p.seen.records, mb: Math.round(p.seen.bytes / 1e6), ended: p.seen.ended })),
  };
  console.log(JSON.stringify(result));
} finally {
  for (const p of pages) p.socket.disconnect();
  for (const link of links) await link.close();
  await live.close();
}
