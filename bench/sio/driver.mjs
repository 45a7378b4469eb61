// Broadcast benchmark driver (bench/sio_broadcast.sh runs it):
//   node driver.mjs OURS_URL REFERENCE_URL
// For 1, 10 and 100 socket.io-client clients over WebSocket, asks each server in turn (same run,
// alternating) to broadcast rounds of events, and measures deliveries per second and the
// latency from the server's send stamp to each client's receipt. The next round starts once
// every client has the previous one, so neither server's queue grows past one round.
// Clients run in up to 4 worker processes so that the clients are not the bottleneck.
import { fork } from 'node:child_process';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { io } from 'socket.io-client';

const now = () => performance.timeOrigin + performance.now();
const ROUND = Number(process.env.ROUND || 200);
const SIZE = Number(process.env.SIZE || 100);
const PLAN = [
  { clients: 1, rounds: Number(process.env.ROUNDS_1 || 50) },
  { clients: 10, rounds: Number(process.env.ROUNDS_10 || 25) },
  { clients: 100, rounds: Number(process.env.ROUNDS_100 || 10) },
];

if (process.argv[2] === '--worker') {
  // A worker: connects its clients, reports each round once all of them have its last event.
  const [url, count] = [process.argv[3], Number(process.argv[4])];
  const sockets = [];
  const latencies = [];
  let target = -1;
  let pending = 0;
  const seen = new Array(count).fill(-1);
  await Promise.all(Array.from({ length: count }, (_, k) => new Promise((resolve, reject) => {
    const socket = io(url, { transports: ['websocket'], forceNew: true, reconnection: false });
    socket.on('connect', resolve);
    socket.on('connect_error', reject);
    socket.on('tick', ({ seq, t }) => {
      latencies.push(now() - t);
      seen[k] = seq;
      if (seq === target && --pending === 0) process.send({ done: target });
    });
    socket.on('disconnect', (reason) => {
      if (reason !== 'io client disconnect') process.send({ error: `client disconnected: ${reason}` });
    });
    sockets.push(socket);
  })));
  process.on('message', (message) => {
    if (message.expect !== undefined) {
      target = message.expect;
      pending = seen.filter((s) => s < target).length;
      if (pending === 0) process.send({ done: target });
    } else if (message.finish) {
      process.send({ latencies });
      for (const socket of sockets) socket.disconnect();
      process.exit(0);
    }
  });
  process.send({ ready: true });
} else {
  const [ours, reference] = process.argv.slice(2);
  const servers = [['tevik', ours], ['reference', reference]];
  const results = {};
  for (const step of PLAN) {
    for (const [name, url] of step.clients === 10 ? [...servers].reverse() : servers) {
      results[`${name}/${step.clients}`] = await measure(url, step.clients, step.rounds);
    }
  }
  const rows = [];
  for (const step of PLAN) {
    const a = results[`tevik/${step.clients}`];
    const b = results[`reference/${step.clients}`];
    rows.push({
      clients: step.clients,
      'tevik msg/s': Math.round(a.rate),
      'reference msg/s': Math.round(b.rate),
      'rate ratio': (a.rate / b.rate).toFixed(2),
      'tevik p50/p99 ms': `${a.p50.toFixed(2)} / ${a.p99.toFixed(2)}`,
      'reference p50/p99 ms': `${b.p50.toFixed(2)} / ${b.p99.toFixed(2)}`,
    });
  }
  console.log(`Broadcast of ${ROUND}-event rounds, ${SIZE}-byte pad, over WebSocket (msg/s: deliveries to clients)`);
  console.table(rows);
}

async function measure(url, clients, rounds) {
  const workers = [];
  const share = Math.ceil(clients / Math.min(clients, 4));
  for (let left = clients; left > 0; left -= share) {
    const child = fork(fileURLToPath(import.meta.url), ['--worker', url, String(Math.min(share, left))]);
    const messages = [];
    const waiters = [];
    child.on('message', (message) => {
      if (message.error) { console.error(message.error); process.exit(1); }
      const waiter = waiters.shift();
      if (waiter) waiter(message); else messages.push(message);
    });
    child.on('exit', (code) => {
      if (code !== 0) { console.error(`a client worker ended with ${code}`); process.exit(1); }
    });
    const next = () => (messages.length ? Promise.resolve(messages.shift()) : new Promise((resolve) => waiters.push(resolve)));
    workers.push({ child, next });
  }
  await Promise.all(workers.map((w) => w.next())); // ready
  const control = io(`${url}/control`, { transports: ['websocket'], forceNew: true, reconnection: false });
  await new Promise((resolve) => control.on('connect', resolve));
  const burst = (seq0) => new Promise((resolve) => control.emit('burst', { count: ROUND, size: SIZE, seq0 }, resolve));

  const started = now();
  for (let r = 0; r < rounds; r++) {
    const last = (r + 1) * ROUND - 1;
    for (const w of workers) w.child.send({ expect: last });
    await burst(r * ROUND);
    await Promise.all(workers.map((w) => w.next()));
  }
  const elapsed = (now() - started) / 1000;
  const latencies = [];
  for (const w of workers) {
    w.child.send({ finish: true });
    latencies.push(...(await w.next()).latencies);
  }
  control.disconnect();
  latencies.sort((x, y) => x - y);
  const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
  return { rate: (clients * rounds * ROUND) / elapsed, p50: at(0.5), p99: at(0.99) };
}
