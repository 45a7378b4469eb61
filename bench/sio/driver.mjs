// Broadcast benchmark driver (bench/sio_broadcast.sh runs it):
//   node driver.mjs OURS_URL REFERENCE_URL
// For 1, 10 and 100 socket.io-client clients over WebSocket, asks each server to broadcast
// rounds of ROUND events and measures deliveries per second and the latency from the server's
// send stamp to each client's receipt. A round starts once every client has the previous one,
// so no server's queue grows past one round. Each client count is measured REPEATS times per
// server, alternating which server goes first; the table shows the median rate, the ratio of
// the medians and latency percentiles over all runs. Every wait is bounded: a stall ends the
// run with what stalled, and the table is printed all the same (exit status 1). With OURS_PID and
// REFERENCE_PID set, it also shows the CPU time each server spent per delivery (median of runs):
// on a shared machine a steadier figure than the rate.
// Clients run in up to 4 worker processes so that they are not the bottleneck.
import { fork } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { io } from 'socket.io-client';

const now = () => performance.timeOrigin + performance.now();
const env = (name, fallback) => Number(process.env[name] || fallback);
const ROUND = env('ROUND', 200);
const SIZE = env('SIZE', 100);
const REPEATS = env('REPEATS', 5);
const STALL_MS = env('STALL_MS', 20000);
const PLAN = [
  { clients: 1, rounds: env('ROUNDS_1', 100) },
  { clients: 10, rounds: env('ROUNDS_10', 40) },
  { clients: 100, rounds: env('ROUNDS_100', 10) },
];

class Stall extends Error {}

// CPU seconds (user and system) that process pid has used, when the pid is known.
function cpuSeconds(pid) {
  if (!pid) return NaN;
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100; // utime, stime in clock ticks
}

// Resolves with promise, or fails with `what` once STALL_MS have passed.
function bounded(promise, what) {
  let timer;
  const stall = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Stall(`${what}: nothing for ${STALL_MS / 1000} s`)), STALL_MS);
  });
  return Promise.race([promise, stall]).finally(() => clearTimeout(timer));
}

function connect(url) {
  const socket = io(url, { transports: ['websocket'], forceNew: true, reconnection: false, timeout: STALL_MS });
  return new Promise((resolve, reject) => {
    socket.once('connect', () => resolve(socket));
    socket.once('connect_error', (error) => reject(new Error(`connect to ${url}: ${error.message}`)));
  });
}

async function worker(url, count) {
  // Connects its clients, then reports each round once all of them have its last event.
  const latencies = [];
  const seen = new Array(count).fill(-1);
  let target = Infinity;
  let pending = 0;
  const sockets = await Promise.all(Array.from({ length: count }, () => connect(url)));
  sockets.forEach((socket, k) => {
    socket.on('tick', ({ seq, t }) => {
      latencies.push(now() - t);
      if (seq !== seen[k] + 1) process.send({ error: `client ${k} got event ${seq} after ${seen[k]}` });
      seen[k] = seq;
      if (seq === target && --pending === 0) process.send({ done: target });
    });
    socket.on('disconnect', (reason) => {
      if (reason !== 'io client disconnect') process.send({ error: `a client was disconnected: ${reason}` });
    });
  });
  process.on('message', (message) => {
    if (message.expect !== undefined) {
      target = message.expect;
      pending = seen.filter((s) => s < target).length;
      if (pending === 0) process.send({ done: target });
    } else if (message.progress) {
      process.send({ progress: seen.filter((s) => s >= target).length });
    } else if (message.finish) {
      for (const socket of sockets) socket.disconnect();
      process.send({ latencies }, () => process.exit(0));
    }
  });
  process.send({ ready: true });
}

// A client worker process and its messages in order.
function spawnWorker(url, count, failed) {
  const child = fork(fileURLToPath(import.meta.url), ['--worker', url, String(count)], { stdio: 'inherit' });
  const queue = [];
  const waiters = [];
  const handle = { child, progress: 0, count };
  child.on('message', (message) => {
    if (message.error) return failed(new Error(message.error));
    if (message.progress !== undefined) {
      handle.progress = message.progress;
      return;
    }
    const waiter = waiters.shift();
    if (waiter) waiter(message);
    else queue.push(message);
  });
  child.on('exit', (code, signal) => {
    if (code !== 0 && !child.stopping) failed(new Error(`a client worker ended (${code ?? signal})`));
  });
  const next = () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((resolve) => waiters.push(resolve)));
  const stop = () => {
    child.stopping = true;
    child.kill();
  };
  return Object.assign(handle, { next, stop });
}

// One measurement: `clients` clients of the server at url, `rounds` rounds.
async function measure(url, pid, clients, rounds, label) {
  let fail;
  const failure = new Promise((_, reject) => { fail = reject; });
  failure.catch(() => {});
  const guard = (promise, what) => Promise.race([bounded(promise, `${label}: ${what}`), failure]);
  const workers = [];
  const share = Math.ceil(clients / Math.min(clients, 4));
  for (let left = clients; left > 0; left -= share) workers.push(spawnWorker(url, Math.min(share, left), fail));
  let control;
  try {
    await guard(Promise.all(workers.map((w) => w.next())), 'connecting the clients');
    control = await guard(connect(`${url}/control`), 'connecting the control client');
    const burst = (seq0) => new Promise((resolve) => control.emit('burst', { count: ROUND, size: SIZE, seq0 }, resolve));
    const round = async (r) => {
      const last = (r + 1) * ROUND - 1;
      for (const w of workers) w.child.send({ expect: last });
      const done = Promise.all(workers.map((w) => w.next()));
      await guard(burst(r * ROUND), `round ${r}: the burst's acknowledgement`);
      await guard(done, `round ${r}: the clients' last event`).catch(async (error) => {
        if (!(error instanceof Stall)) throw error;
        for (const w of workers) w.child.send({ progress: true });
        await new Promise((resolve) => setTimeout(resolve, 1000));
        const got = workers.reduce((sum, w) => sum + w.progress, 0);
        throw new Stall(`${error.message} (${got} of ${clients} clients had it)`);
      });
    };
    await round(0); // warm-up
    const started = now();
    const cpu = cpuSeconds(pid);
    for (let r = 1; r <= rounds; r++) await round(r);
    const elapsed = (now() - started) / 1000;
    const deliveries = clients * rounds * ROUND;
    const cpuPerMessage = ((cpuSeconds(pid) - cpu) * 1e6) / deliveries;
    const latencies = [];
    for (const w of workers) {
      w.child.send({ finish: true });
      const { latencies: some } = await guard(w.next(), 'collecting latencies');
      latencies.push(...some.slice(ROUND * (w.count))); // without the warm-up round
    }
    return { rate: deliveries / elapsed, cpu: cpuPerMessage, latencies };
  } finally {
    control?.disconnect();
    for (const w of workers) w.stop();
  }
}

async function identify(url, expected) {
  const control = await bounded(connect(`${url}/control`), `${url}: connecting`);
  try {
    const name = await bounded(new Promise((resolve) => control.emit('name', resolve)), `${url}: its name`);
    if (!String(name).startsWith(expected)) throw new Error(`${url} is "${name}", expected "${expected}"`);
    return name;
  } finally {
    control.disconnect();
  }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

function printTable(results, names) {
  const header = ['clients', 'ours msg/s', 'reference msg/s', 'ratio', 'ours p50/p99 ms', 'reference p50/p99 ms',
    'ratio per run', 'server CPU us/msg ours, reference'];
  const rows = PLAN.map(({ clients }) => {
    const [a, b] = names.map((name) => results.get(`${name}/${clients}`));
    const complete = (r) => r && r.rates.length === REPEATS;
    const rate = (r) => (complete(r) ? String(Math.round(median(r.rates))) : '-');
    const latency = (r) => {
      if (!complete(r)) return '-';
      const sorted = [...r.latencies].sort((x, y) => x - y);
      return `${quantile(sorted, 0.5).toFixed(1)} / ${quantile(sorted, 0.99).toFixed(1)}`;
    };
    const ok = complete(a) && complete(b);
    return [
      String(clients), rate(a), rate(b),
      ok ? (median(a.rates) / median(b.rates)).toFixed(2) : '-',
      latency(a), latency(b),
      ok ? a.rates.map((x, i) => (x / b.rates[i]).toFixed(2)).join(' ') : '-',
      ok ? `${median(a.cpus).toFixed(1)}, ${median(b.cpus).toFixed(1)}` : '-',
    ];
  });
  const widths = header.map((h, i) => Math.max(h.length, ...rows.map((row) => row[i].length)));
  const line = (cells) => cells.map((c, i) => c.padStart(widths[i])).join('  ');
  console.log(line(header));
  for (const row of rows) console.log(line(row));
}

if (process.argv[2] === '--worker') {
  await worker(process.argv[3], Number(process.argv[4]));
} else {
  const servers = [['ours', process.argv[2], process.env.OURS_PID], ['reference', process.argv[3], process.env.REFERENCE_PID]];
  const names = servers.map(([name]) => name);
  const results = new Map();
  let status = 0;
  try {
    await identify(process.argv[2], 'tevik');
    await identify(process.argv[3], 'socket.io');
    for (let repeat = 0; repeat < REPEATS; repeat++) {
      for (const { clients, rounds } of PLAN) {
        for (const [name, url, pid] of repeat % 2 ? [...servers].reverse() : servers) {
          const { rate, cpu, latencies } = await measure(url, pid, clients, rounds, `${name}, ${clients} clients`);
          const entry = results.get(`${name}/${clients}`) ?? { rates: [], cpus: [], latencies: [] };
          entry.rates.push(rate);
          entry.cpus.push(cpu);
          for (const l of latencies) entry.latencies.push(l);
          results.set(`${name}/${clients}`, entry);
        }
      }
    }
  } catch (error) {
    console.error(`stopped: ${error.message}`);
    status = 1;
  }
  console.log(`Broadcast of ${ROUND}-event rounds with a ${SIZE}-byte pad over WebSocket; msg/s: deliveries to ` +
    `clients, median of ${REPEATS} runs; ratio: ours / reference`);
  printTable(results, names);
  process.exit(status);
}
