// The figures of bench/descriptors_probe.sh (which see); TEVIK_BUILD_DIR names the build, and
// BEFORE an older one whose `tevik` runs first, beside this build's steered reporter.
//   node bench/descriptors_probe.mjs [pages] [connections]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { io } from 'socket.io-client';
import { startThrottle } from '../tests/sio/throttle.mjs';
import { buildDir, descriptors, sleep, startLiveRun } from '../tests/live/support.mjs';
import { buildsBeside } from './support/builds.mjs';

const load = () => os.loadavg()[0].toFixed(1);

// Rounds of `pages` pages on links of 1 MB/s (each of its own) that ask for the files of a
// run directory of 100,000 entries (a listing of 15.8 MB) and close 5 s later, while their
// listing crosses; their links go a second after. Runs in a process of its own per build.
async function pagesRounds(rounds, pages) {
  const live = await startLiveRun();
  try {
    for (let f = 0; f < 50; f++) {
      fs.mkdirSync(live.file(`jobs/task-${f}`), { recursive: true });
      for (let i = 0; i < 1999; i++) fs.writeFileSync(live.file(`jobs/task-${f}/capture-${i}.log`), 'a line\n');
    }
    const pid = live.viewer.child.pid;
    const counts = [descriptors(pid)];
    for (let round = 0; round < rounds; round++) {
      const links = await Promise.all(Array.from({ length: pages }, () => startThrottle(live.url, 1000000)));
      const sockets = links.map((link) => {
        const socket = io(`${link.url}/liveview`, { forceNew: true, reconnection: false, transports: ['websocket'] });
        socket.on('liveview', (m) => { if (m.cmd === 'connect_successfully') socket.emit('liveview', { cmd: 'files' }); });
        return socket;
      });
      await sleep(5000);
      for (const socket of sockets) socket.close();
      await sleep(1000);
      for (const link of links) await link.close();
      await sleep(3000);
      counts.push(descriptors(pid));
    }
    await sleep(30000);
    console.log(`  descriptors before the pages, then after each round: ${counts.join(', ')}; 30 s after the last: ${descriptors(pid)} (load ${load()})`);
  } finally {
    await live.close();
  }
}

// One connection to the viewer at `port` asking for "/": its status ("answered" or "refused"
// for a 503), "closed" when the viewer closed it without a reply, "unanswered" when nothing
// came for 10 s. With `keep`, a connection that was answered stays open.
function connection(port, keep) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    let text = '';
    let done = false;
    const finish = (outcome) => {
      if (done) return;
      done = true;
      clearTimeout(silence);
      if (!keep || outcome === 'closed' || outcome === 'unanswered') socket.destroy();
      resolve({ outcome, socket });
    };
    const silence = setTimeout(() => finish('unanswered'), 10000);
    socket.on('connect', () => socket.write('GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'));
    socket.on('data', (chunk) => {
      text += chunk;
      const m = text.match(/^HTTP\/1\.1 (\d+)/);
      if (m) finish(m[1] === '503' ? 'refused' : 'answered');
    });
    socket.on('error', () => finish('closed'));
    socket.on('end', () => finish('closed'));
  });
}

function tally(results) {
  const counts = { answered: 0, refused: 0, closed: 0, unanswered: 0 };
  for (const { outcome } of results) counts[outcome]++;
  return Object.entries(counts).map(([k, v]) => `${v} ${k}`).join(', ');
}

// The archive viewer of `dir` under a hard limit of 512 open files: 1,000 connections opened
// at once, then 600 opened one at a time and kept.
async function connections(dir) {
  const child = spawn('prlimit', ['--nofile=512:512', path.join(dir, 'tevik'), 'logs', 'view', path.join(buildDir, 'demo.zip'), '--no-browser', '--host', '127.0.0.1', '--port', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const port = await new Promise((resolve, reject) => {
    const look = (chunk) => { output += chunk; const m = output.match(/http:\/\/127\.0\.0\.1:(\d+)/); if (m) resolve(Number(m[1])); };
    child.stdout.on('data', look);
    child.stderr.on('data', look);
    child.on('exit', () => reject(new Error(`the viewer ended:\n${output}`)));
  });
  try {
    // The viewer's warning comes as it starts serving, after its address.
    const bound = await new Promise((resolve) => {
      const look = () => { const m = output.match(/serves at most ([\d,]+) connections/); if (m) resolve(m[1]); };
      look();
      child.stdout.on('data', look);
      child.stderr.on('data', look);
    });
    console.log(`  it serves at most ${bound} connections at once`);
    console.log(`  1,000 connections at once: ${tally(await Promise.all(Array.from({ length: 1000 }, () => connection(port, false))))} (load ${load()})`);
    const kept = [];
    for (let i = 0; i < 600; i++) kept.push(await connection(port, true));
    console.log(`  600 one at a time, kept: ${tally(kept)} (load ${load()})`);
    for (const { socket } of kept) socket.destroy();
  } finally {
    child.kill('SIGINT');
  }
}

const parts = process.argv.slice(2);
const want = (part) => parts.length === 0 || parts.includes(part);
if (process.env.DESCRIPTORS_PROBE_PAGES) {
  await pagesRounds(10, 20);
} else {
  for (const [name, dir] of buildsBeside(buildDir)) {
    if (want('pages')) {
      console.log(`${name}: 10 rounds of 20 pages on links of 1 MB/s that ask for the files of 100,000 entries and close 5 s later:`);
      const script = fileURLToPath(import.meta.url);
      const child = spawn(process.execPath, [script], { stdio: 'inherit', env: { ...process.env, TEVIK_BUILD_DIR: dir, DESCRIPTORS_PROBE_PAGES: '1' } });
      await new Promise((resolve) => child.on('exit', resolve));
    }
    if (want('connections')) {
      console.log(`${name}: the archive viewer under a hard limit of 512 open files:`);
      await connections(dir);
    }
  }
}
