// The figures of bench/start_stop.sh (which see): a stop signal at each step of the viewer's
// start, how long the viewer took to end after it, how it ended, and what it left or did after.
//   node bench/start_stop.mjs BUILD_DIR [BEFORE_DIR] [PART...]
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';

const [buildDir, beforeDir, ...wanted] = process.argv.slice(2);
const builds = [['this build', path.resolve(buildDir)]];
if (beforeDir) builds.push(['before', path.resolve(beforeDir)]);
const RUNS = Number(process.env.RUNS || 3);
const NETNS = 'tevik-slowdns';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function scratch() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tevik-startstop-'));
  for (const sub of ['home', 'tmp', 'archives/archive', 'archives/runinfo']) fs.mkdirSync(path.join(dir, sub), { recursive: true });
  // A browser that leaves a mark when it is started.
  fs.writeFileSync(path.join(dir, 'browser.sh'), `#!/bin/sh\ntouch '${dir}/browser-started'\n`, { mode: 0o755 });
  return dir;
}

// A job's reporter listening in a run directory of `dir`, as a viewer in live mode needs.
async function reporter(build, dir) {
  const runDir = path.join(dir, 'archives/runinfo/run-1');
  fs.mkdirSync(runDir, { recursive: true });
  const child = spawn(path.join(build, 'live_reporter'), [runDir], { stdio: ['pipe', 'pipe', 'inherit'] });
  await new Promise((resolve) => child.stdout.setEncoding('utf8').on('data', (chunk) => { if (chunk.includes('ready')) resolve(); }));
  return { runDir, stop: () => { child.stdin.end(); return new Promise((resolve) => child.on('exit', resolve)); } };
}

// Starts the viewer; `when(output)` resolves to the moment to signal; the signal goes then.
// Resolves {after: seconds from the signal to the exit, code, signal, said: what it printed
// after the signal, left: temporary folders left, browser: whether the browser was started}.
async function stopAt({ build, dir, args, env = {}, prefix = [], signal, when }) {
  const tevik = path.join(build, 'tevik');
  const [program, words] = prefix.length ? [prefix[0], [...prefix.slice(1), tevik, ...args]] : [tevik, args];
  const child = spawn(program, words, {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      ...process.env, HOME: path.join(dir, 'home'), TMPDIR: path.join(dir, 'tmp'), TEVIK_ARCHIVES_DIR: path.join(dir, 'archives'),
      VIRTUAL_ENV: path.join(dir, 'venv'), TEVIK_CONFIG: path.join(dir, 'none.conf'), BROWSER: path.join(dir, 'browser.sh'), ...env,
    },
  });
  let output = '';
  const watchers = [];
  const take = (chunk) => { output += chunk; for (const w of watchers) w(); };
  child.stdout.setEncoding('utf8').on('data', take);
  child.stderr.setEncoding('utf8').on('data', take);
  const exited = new Promise((resolve) => child.on('exit', (code, sig) => resolve({ code, signal: sig, at: performance.now() })));
  const waitFor = (test) => new Promise((resolve) => {
    const look = () => { if (test(output)) resolve(); };
    watchers.push(look);
    look();
  });
  await when({ waitFor, output: () => output });
  const before = output.length;
  const sent = performance.now();
  child.kill(signal);
  const end = await Promise.race([exited, sleep(60000).then(() => null)]);
  if (!end) child.kill('SIGKILL');
  const ended = end || await exited;
  const left = fs.readdirSync(path.join(dir, 'tmp')).filter((name) => name.startsWith('tevik.logviewer.'));
  return {
    after: end ? (ended.at - sent) / 1000 : Infinity,
    code: ended.code,
    signal: ended.signal,
    said: output.slice(before).trim(),
    left: left.length,
    browser: fs.existsSync(path.join(dir, 'browser-started')),
  };
}

// A CI service that answers the callback after `delay` ms (never with Infinity), counting the
// requests that reached it.
async function service(delay) {
  const held = new Set();
  const server = http.createServer((request, response) => {
    server.requests += 1;
    request.resume();
    if (delay === Infinity) { held.add(response); return; }
    const timer = setTimeout(() => response.end('ok'), delay);
    response.on('close', () => clearTimeout(timer));
  });
  server.requests = 0;
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/notify`,
    requests: () => server.requests,
    close: () => { server.closeAllConnections(); return new Promise((resolve) => server.close(resolve)); },
  };
}

const demo = (build) => path.join(build, 'demo.zip');

// A network namespace whose resolver is a name server that takes every question and answers
// none (a silent UDP socket on its loopback): every look-up of a name waits for the resolver's
// time-outs.
function slowResolver() {
  try {
    execFileSync('ip', ['netns', 'del', NETNS], { stdio: 'ignore' });
  } catch { /* none yet */ }
  execFileSync('ip', ['netns', 'add', NETNS]);
  execFileSync('ip', ['-n', NETNS, 'link', 'set', 'lo', 'up']);
  fs.mkdirSync(`/etc/netns/${NETNS}`, { recursive: true });
  fs.writeFileSync(`/etc/netns/${NETNS}/resolv.conf`, 'nameserver 127.0.0.1\noptions timeout:5 attempts:2\n');
  fs.writeFileSync(`/etc/netns/${NETNS}/hosts`, '127.0.0.1 localhost\n');
  const silent = spawn('ip', ['netns', 'exec', NETNS, process.execPath, '-e',
    "require('dgram').createSocket('udp4').bind(53, '127.0.0.1', () => console.log('listening'))"], { stdio: ['ignore', 'pipe', 'inherit'] });
  const listening = new Promise((resolve) => silent.stdout.on('data', resolve));
  return {
    listening,
    end() {
      silent.kill();
      execFileSync('ip', ['netns', 'del', NETNS]);
      fs.rmSync(`/etc/netns/${NETNS}`, { recursive: true, force: true });
    },
  };
}

const parts = {
  // At the command's first instant, before anything is caught.
  async instant(build, signal) {
    const dir = scratch();
    return [dir, await stopAt({ build, dir, args: ['logs', 'view', demo(build), '--port', '0'], signal, when: async () => {} })];
  },
  // While it walks an archive location of 60,000 folders (before its Logfile line).
  async walk(build, signal) {
    const dir = scratch();
    const root = path.join(dir, 'archives/archive');
    for (let i = 0; i < 300; i++) for (let j = 0; j < 200; j++) fs.mkdirSync(path.join(root, `d${i}`, `e${j}`), { recursive: true });
    fs.copyFileSync(demo(build), path.join(root, 'd0', 'old.zip'));
    // The walk takes seconds: 0.3 s in, it is walking.
    return [dir, await stopAt({ build, dir, args: ['logs', 'view', demo(build), '--port', '0'], signal, when: () => sleep(300) })];
  },
  // While the resolver keeps it waiting for the name of the host to listen on.
  async lookup(build, signal) {
    const dir = scratch();
    fs.copyFileSync(demo(build), path.join(dir, 'archives/archive/old.zip'));
    return [dir, await stopAt({
      build, dir, prefix: ['ip', 'netns', 'exec', NETNS], signal,
      args: ['logs', 'view', demo(build), '--port', '0', '--host', 'viewer.example.invalid'],
      when: () => sleep(1000),
    })];
  },
  // 0.3 s after "Post data back to quillan", a service that answers after 10 s, and one that
  // never answers.
  async callback(build, signal) { return callbackPart(build, signal, 10000); },
  async callbacknever(build, signal) { return callbackPart(build, signal, Infinity); },
};

async function callbackPart(build, signal, delay) {
  const dir = scratch();
  fs.copyFileSync(demo(build), path.join(dir, 'archives/archive/old.zip'));
  const job = await reporter(build, dir);
  const ci = await service(delay);
  try {
    const result = await stopAt({
      build, dir, signal,
      args: ['logs', 'view', '--liveview', job.runDir, '--port', '0', '--callback-url', ci.url, '--job-uid', 'J1'],
      when: async ({ waitFor }) => { await waitFor((out) => out.includes('Post data back to quillan')); await sleep(300); },
    });
    result.posted = ci.requests();
    return [dir, result];
  } finally {
    await ci.close();
    await job.stop();
  }
}

const chosen = wanted.length ? wanted : Object.keys(parts);
let resolver = null;
if (chosen.includes('lookup')) {
  resolver = slowResolver();
  await resolver.listening;
}
try {
  for (const part of chosen) {
    for (const signal of ['SIGINT', 'SIGTERM']) {
      for (const [name, build] of builds) {
        const seen = [];
        for (let run = 0; run < RUNS; run++) {
          const [dir, r] = await parts[part](build, signal);
          fs.rmSync(dir, { recursive: true, force: true });
          seen.push(r);
        }
        const after = seen.map((r) => (r.after === Infinity ? '>60' : r.after.toFixed(2))).join(', ');
        const how = [...new Set(seen.map((r) => (r.signal ? `by ${r.signal}` : `status ${r.code}`)))].join(' / ');
        const left = seen.map((r) => r.left).join(',');
        const browser = seen.filter((r) => r.browser).length;
        const said = [...new Set(seen.map((r) => r.said.split('\n').filter(Boolean).map((l) => l.slice(0, 40)).join(' | ')))].join(' || ');
        const posted = seen[0].posted === undefined ? '' : `, callbacks posted ${seen.map((r) => r.posted).join(',')}`;
        console.log(`${part} ${signal} ${name}: ended ${after} s after the signal, ${how}; folders left ${left}; browser started ${browser} of ${seen.length}${posted}; said after: ${said || '(nothing)'}`);
      }
    }
  }
} finally {
  if (resolver) resolver.end();
}
console.log(`load ${os.loadavg().map((l) => l.toFixed(1)).join(', ')}`);
