// socket.io-client 4.x against the Socket.IO layer, through the test server
// (tests/sio/servers/testserver.cpp). Needs a build (TEVIK_BUILD_DIR, default build/).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { io } from 'socket.io-client';
import { startThrottle } from './throttle.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = path.resolve(repo, process.env.TEVIK_BUILD_DIR || 'build');

// A bound that only ends a stuck test: far above what a loaded machine takes.
const HANG_MS = 60000;

// Starts the test server with its arguments and extra environment; resolves with its base URL,
// printed(pattern) (a line of its output, once printed), left(sid) (the reason of that client's
// leaving "/", once its disconnect handler has run) and a stop function.
async function startServer(args = [], env = {}) {
  const child = spawn(path.join(buildDir, 'sio_testserver'), args.map(String), { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  let output = '';
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const watchers = new Set();
  const port = await new Promise((resolve, reject) => {
    const look = (chunk) => {
      output += chunk;
      const m = output.match(/^port (\d+)$/m);
      if (m) resolve(Number(m[1]));
      for (const watch of watchers) watch();
    };
    child.stdout.setEncoding('utf8').on('data', look);
    child.stderr.setEncoding('utf8').on('data', (chunk) => { output += chunk; });
    exited.then((code) => reject(new Error(`sio_testserver ended (${code}) before listening:\n${output}`)));
  });
  return {
    url: `http://127.0.0.1:${port}`,
    output: () => output,
    // The match of the first line of its output that matches `pattern`, once printed.
    printed(pattern, what) {
      return new Promise((resolve, reject) => {
        const watch = () => {
          const m = output.match(pattern);
          if (!m) return;
          watchers.delete(watch);
          clearTimeout(timer);
          resolve(m);
        };
        const timer = setTimeout(() => {
          watchers.delete(watch);
          reject(new Error(`${what} never came within ${HANG_MS} ms:\n${output}`));
        }, HANG_MS);
        watchers.add(watch);
        watch();
      });
    },
    async left(sid) {
      return (await this.printed(new RegExp(`^left ${sid} (.*)$`, 'm'), `the leaving of ${sid}`))[1];
    },
    async stop() {
      child.kill('SIGTERM');
      await exited;
    },
  };
}

// Polls `check` until it holds; the bound only ends a stuck test.
async function eventually(check, what) {
  const until = Date.now() + HANG_MS;
  while (!(await check())) {
    if (Date.now() > until) assert.fail(`never happened: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

const clients = [];

function connect(url, options = {}) {
  const socket = io(url, { forceNew: true, reconnection: false, ...options });
  clients.push(socket);
  return socket;
}

function once(socket, event) {
  return new Promise((resolve) => socket.once(event, (...args) => resolve(args)));
}

// Switches off the client's own ping time-out (the next ping due within the interval and the
// time-out, by the client's clock) where a case tests the server's: a stall of a loaded machine
// between two pings would otherwise end the client on the client's guess.
function serverPingsOnly(socket) {
  socket.io.once('open', () => { socket.io.engine._resetPingTimeout = () => {}; });
  return socket;
}

// Connects and resolves with the socket once the server's welcome came; with `pingsOff`, the
// client's own ping time-out is off (serverPingsOnly).
async function joined(url, options, { pingsOff = false } = {}) {
  const socket = connect(url, options);
  if (pingsOff) serverPingsOnly(socket);
  const [sid] = await once(socket, 'welcome');
  assert.equal(sid, socket.id);
  return socket;
}

// `promise`, or a failure once `socket` is disconnected first, or once only a stuck test would
// wait on (a large reply on a loaded machine takes long).
function unlessEnded(socket, promise) {
  let timer;
  const ended = new Promise((_, reject) => {
    if (!socket.connected) reject(new Error('disconnected before'));
    socket.once('disconnect', (reason) => reject(new Error(`disconnected: ${reason}`)));
    timer = setTimeout(() => reject(new Error(`nothing within ${5 * HANG_MS} ms`)), 5 * HANG_MS);
  });
  return Promise.race([promise, ended]).finally(() => clearTimeout(timer));
}

function ack(socket, event, ...args) {
  return new Promise((resolve) => socket.emit(event, ...args, (...reply) => resolve(reply)));
}

function closeAll() {
  for (const socket of clients.splice(0)) socket.disconnect();
}

const transports = {
  polling: { transports: ['polling'], upgrade: false },
  websocket: { transports: ['websocket'] },
  upgrade: {},
};

describe('Socket.IO layer with the default settings', () => {
  let server;
  before(async () => { server = await startServer(); });
  after(async () => {
    closeAll();
    await server.stop();
  });

  for (const [name, options] of Object.entries(transports)) {
    it(`joins a namespace, replies and acknowledges over ${name}`, async () => {
      const socket = await joined(server.url, options);
      if (name === 'upgrade' && socket.io.engine.transport.name !== 'websocket') await once(socket.io.engine, 'upgrade');
      assert.equal(socket.io.engine.transport.name, name === 'polling' ? 'polling' : 'websocket');

      const replied = once(socket, 'replied');
      socket.emit('reply', 1, 'two', { three: [true, null] });
      assert.deepEqual(await replied, [1, 'two', { three: [true, null] }]);

      assert.deepEqual(await ack(socket, 'echo', 'a', 2), ['a', 2]);
      assert.deepEqual(await ack(socket, 'echo'), []);
      const [bytes, nested] = await ack(socket, 'echo', Buffer.from([1, 2, 3]), { inner: Buffer.from([4]) });
      assert.deepEqual([...bytes], [1, 2, 3]);
      assert.deepEqual([...nested.inner], [4]);
    });
  }

  it('writes queued packets of every frame length over websocket, in order', async () => {
    const socket = await joined(server.url, transports.websocket);
    // A reply's frame is 16 bytes longer than the text: lengths around 125/126 and 65535/65536
    // take each header form, and texts around 2 KiB are copied into a write or referenced.
    const sizes = [0, 109, 110, 2032, 2033, 5, 65519, 65520, 300000, 1, 2];
    const replies = [];
    const all = new Promise((resolve) => socket.on('replied', (text) => {
      replies.push(text);
      if (replies.length === sizes.length) resolve();
    }));
    for (const n of sizes) socket.emit('reply', String(n % 10).repeat(n));
    await all;
    assert.deepEqual(replies.map((text) => text.length), sizes);
    assert.ok(replies.every((text, k) => text === String(sizes[k] % 10).repeat(sizes[k])));
    const [bytes] = await ack(socket, 'echo', Buffer.alloc(70000, 7));
    assert.ok(Buffer.from(bytes).equals(Buffer.alloc(70000, 7)));
  });

  it('runs each event in a task of its own: a handler that waits does not hold back the next event', async () => {
    const socket = await joined(server.url, transports.websocket);
    let heldAnswered = false;
    const held = ack(socket, 'hold', 'k').then((reply) => { heldAnswered = true; return reply; });
    // Answered while the first event's handler still waits for its release.
    assert.deepEqual(await ack(socket, 'echo', 'meanwhile'), ['meanwhile']);
    assert.equal(heldAnswered, false);
    assert.deepEqual(await ack(socket, 'release', 'k'), ['k']);
    assert.deepEqual(await held, ['k']);
  });

  it('broadcasts to every client of the namespace, and an emit to one session id reaches that client only', async () => {
    const sockets = await Promise.all([0, 1, 2, 3, 4].map(() => joined(server.url, transports.websocket)));
    const received = sockets.map((socket) => once(socket, 'news'));
    sockets[0].emit('broadcast', 'hello', 7);
    for (const args of await Promise.all(received)) assert.deepEqual(args, ['hello', 7]);

    let strays = 0;
    for (const socket of sockets.slice(2)) socket.on('whispered', () => { strays += 1; });
    const whispered = once(sockets[1], 'whispered');
    sockets[0].emit('whisper', sockets[1].id, 'psst');
    assert.deepEqual(await whispered, ['psst']);
    // An emit to a client that has gone completes without harm to the others.
    sockets[0].emit('whisper', 'no-such-session', 'lost');
    assert.deepEqual(await ack(sockets[0], 'echo', 'still here'), ['still here']);
    // A broadcast after the whispers reaches each client after anything whispered to it.
    const after = sockets.slice(2).map((socket) => once(socket, 'news'));
    sockets[0].emit('broadcast', 'after the whispers');
    await Promise.all(after);
    assert.equal(strays, 0);
  });

  it('disconnects one client from the namespace on the server side', async () => {
    const socket = await joined(server.url, transports.websocket);
    const other = await joined(server.url, transports.websocket);
    const left = server.left(socket.id);
    const disconnected = once(socket, 'disconnect');
    socket.emit('kick');
    assert.deepEqual(await disconnected, ['io server disconnect', undefined]);
    assert.equal(await left, 'server namespace disconnect');
    assert.deepEqual(await ack(other, 'echo', 1), [1]);
  });

  it('serves 200 clients at once', async () => {
    const sockets = await Promise.all(Array.from({ length: 200 }, () => joined(server.url, transports.websocket)));
    assert.equal(new Set(sockets.map((s) => s.id)).size, 200);
    const received = sockets.map((socket) => once(socket, 'news'));
    sockets[199].emit('broadcast', 'to all');
    for (const args of await Promise.all(received)) assert.deepEqual(args, ['to all']);
    for (const socket of sockets) socket.disconnect();
  });

  it('answers HTTP routes outside its path, and refuses unknown namespaces', async () => {
    const reply = await fetch(`${server.url}/some/page`);
    assert.equal(await reply.text(), 'route');
    const refused = await fetch(`${server.url}/socket.io/?EIO=3&transport=polling`);
    assert.equal(refused.status, 400);

    const socket = connect(`${server.url}/nowhere`);
    const [error] = await once(socket, 'connect_error');
    assert.equal(error.message, 'Invalid namespace');
  });
});

describe('Socket.IO layer with a small payload bound', () => {
  let server;
  before(async () => { server = await startServer([1000]); });
  after(async () => {
    closeAll();
    await server.stop();
  });

  for (const name of ['websocket', 'polling']) {
    it(`ends a client whose packet is over the payload bound, over ${name}`, async () => {
      const socket = await joined(server.url, transports[name]);
      const left = server.left(socket.id);
      const disconnected = once(socket, 'disconnect');
      socket.emit('echo', 'x'.repeat(5000));
      assert.equal(await left, 'payload too large');
      const [reason] = await disconnected;
      assert.match(reason, /^transport (close|error)$/);
    });
  }
});

describe('Socket.IO layer\'s pings', () => {
  // A ping every second and a short time-out: only the client under test is subject to it,
  // and it answers no ping at all.
  let short;
  // Pings as often, and a time-out that only ends a stuck test.
  let patient;
  before(async () => {
    short = await startServer([], { TEVIK_SIO_PING_MS: '1000,500' });
    patient = await startServer([], { TEVIK_SIO_PING_MS: `100,${HANG_MS}` });
  });
  after(async () => {
    closeAll();
    await Promise.all([short.stop(), patient.stop()]);
  });

  it('ends a client that stops answering pings, then runs the disconnect handler', async () => {
    // The client answers no ping from its start: the time-out ends it in any case. The
    // disconnect handler runs for a client that has joined "/" by then, which a machine that
    // stalls the join past the time-out keeps it from: such a client is ended unjoined, and
    // another one tries.
    let timer;
    const stuck = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`no client joined before its ping time-out within ${HANG_MS} ms`)), HANG_MS);
    });
    try {
      for (;;) {
        const socket = connect(short.url, transports.websocket);
        // The engine is made as the client connects; its handshake comes long before a ping.
        socket.io.once('open', () => {
          const engine = socket.io.engine;
          const send = engine._sendPacket.bind(engine);
          engine._sendPacket = (type, ...rest) => (type === 'pong' ? undefined : send(type, ...rest));
        });
        const sid = await Promise.race([
          once(socket, 'welcome').then(([id]) => id),
          once(socket, 'disconnect').then(() => null),
          once(socket, 'connect_error').then(([error]) => { throw error; }),
          stuck,
        ]);
        if (sid !== null) {
          assert.equal(await short.left(sid), 'ping timeout');
          return;
        }
      }
    } finally {
      clearTimeout(timer);
    }
  });

  it('keeps a client that answers its pings', async () => {
    const socket = await joined(patient.url, transports.websocket);
    // The server pings again only once the last ping was answered: without an answer the
    // second ping would not come before the time-out ends the client.
    await new Promise((resolve, reject) => {
      let pings = 0;
      socket.io.engine.on('ping', () => { if (++pings === 5) resolve(); });
      socket.once('disconnect', (reason) => reject(new Error(`ended after ${pings} pings: ${reason}`)));
    });
    assert.equal(socket.connected, true);
    assert.deepEqual(await ack(socket, 'echo', 'alive'), ['alive']);
  });
});

describe('Socket.IO layer\'s pings for clients on a slow link', { concurrency: true }, () => {
  // Pings every 0.5 s, answered within 6 s: a client that a loaded machine stalls for a few
  // seconds still reads along. Only the server's time-out is tested: socket.io-client's own
  // would end a connection when no ping reached it for the interval and the time-out, while a
  // ping waits behind the replies on the link. A client's budget of 256 KiB and high-water
  // mark of 64 KiB: the 36 replies of 50 kB that a client asks for at once hold it over its
  // budget while they cross a link of 250 kB/s, for more than 7 s.
  const [INTERVAL_MS, TIMEOUT_MS] = [500, 6000];
  const RATE = 250 * 1000;
  const [COUNT, SIZE] = [36, 50 * 1000];
  let server;
  before(async () => {
    server = await startServer([1000000, 256 * 1024 * 1024, 256 * 1024, 64 * 1024], { TEVIK_SIO_PING_MS: `${INTERVAL_MS},${TIMEOUT_MS}` });
  });
  after(async () => {
    closeAll();
    await server.stop();
  });

  // A polling client that keeps its connections open between requests, as a browser does.
  const polling = () => ({ ...transports.polling, agent: new http.Agent({ keepAlive: true }) });

  for (const name of ['websocket', 'polling']) {
    it(`keeps a client that reads along over ${name} while its replies cross, held over its budget meanwhile`, async () => {
      const link = await startThrottle(server.url, RATE);
      try {
        const socket = await joined(link.url, name === 'polling' ? polling() : transports.websocket, { pingsOff: true });
        const sizes = [];
        const all = new Promise((resolve, reject) => {
          socket.on('large', (text) => {
            sizes.push(text.length);
            if (sizes.length === COUNT) resolve();
          });
          socket.once('disconnect', (reason) => reject(new Error(`ended after ${sizes.length} replies: ${reason}`)));
        });
        for (let i = 0; i < COUNT; i++) socket.emit('large', SIZE);
        await all;
        assert.deepEqual(sizes, Array(COUNT).fill(SIZE));
        assert.deepEqual(await ack(socket, 'echo', 'still here'), ['still here']);
      } finally {
        await link.close();
      }
    });
  }

  it('reads the pongs of a client held over its budget by its own commands at work, with nothing to send it', async () => {
    // Five commands that wait for their release hold 320 kB for the client, over its budget of
    // 256 KiB: only its pongs, read while it is held, answer its pings.
    const socket = await joined(server.url, transports.websocket, { pingsOff: true });
    const ended = new Promise((_, reject) => socket.once('disconnect', (reason) => reject(new Error(`ended: ${reason}`))));
    const keys = Array.from({ length: 5 }, (_, i) => `held-${i}`);
    for (const key of keys) socket.emit('hold', key, 'x'.repeat(60000));
    // Held once all five are at work; from then, pings at least an interval apart that span
    // more than the time-out.
    await Promise.race([ended, Promise.all(keys.map((key) => server.printed(new RegExp(`^holding ${key}$`, 'm'), `the hold ${key}`)))]);
    const count = Math.ceil(TIMEOUT_MS / INTERVAL_MS) + 2;
    await Promise.race([ended, new Promise((resolve) => {
      let pings = 0;
      socket.io.engine.on('ping', () => { if (++pings === count) resolve(); });
    })]);
    assert.equal(socket.connected, true);
  });

  it('ends a client held by a message it sent once its ping had reached it, that reads along and never answers', async () => {
    // Five commands at work hold it over its budget for good. It takes all it is sent, a
    // whisper each time it has read the one before, and answers no ping: the message it sends
    // once its pings have come waits unread and holds back no pong.
    const socket = await joined(server.url, transports.websocket, { pingsOff: true });
    const engine = socket.io.engine;
    const send = engine._sendPacket.bind(engine);
    engine._sendPacket = (type, ...rest) => (type === 'pong' ? undefined : send(type, ...rest));
    const keys = Array.from({ length: 5 }, (_, i) => `unanswered-${i}`);
    for (const key of keys) socket.emit('hold', key, 'x'.repeat(60000));
    await Promise.all(keys.map((key) => server.printed(new RegExp(`^holding ${key}$`, 'm'), `the hold ${key}`)));
    // While one is unanswered a ping comes each interval, the server looking at the client
    // before each: by the third it has seen the first reach the client.
    await new Promise((resolve) => {
      let pings = 0;
      engine.on('ping', () => { if (++pings === 3) resolve(); });
    });
    socket.emit('echo', 'held');
    const left = server.left(socket.id);
    const whisperer = await joined(server.url, transports.websocket, { pingsOff: true });
    let whispering = true;
    const whisper = () => { if (whispering) whisperer.emit('whisper', socket.id, 'x'.repeat(1000)); };
    socket.on('whispered', whisper);
    whisper();
    try {
      assert.equal(await left, 'ping timeout');
    } finally {
      whispering = false;
      for (const key of keys) await ack(whisperer, 'release', key);
    }
  });

  it('ends a client that reads nothing at its ping time-out, over websocket and polling', async () => {
    // Joined over WebSocket, and reading nothing after the welcome; its client's own ping
    // time-out, which would end it about as soon, is switched off.
    const paused = serverPingsOnly(connect(server.url, transports.websocket));
    await once(paused, 'welcome');
    paused.io.engine.transport.ws.pause();
    // Joined over polling, and never fetching again after the join's reply.
    const open = await fetch(`${server.url}/socket.io/?EIO=4&transport=polling`);
    const { sid } = JSON.parse((await open.text()).slice(1));
    const query = `${server.url}/socket.io/?EIO=4&transport=polling&sid=${sid}`;
    assert.equal(await (await fetch(query, { method: 'POST', body: '40' })).text(), 'ok');
    const packets = (await (await fetch(query)).text()).split('\x1e');
    const joinedAs = JSON.parse(packets.find((packet) => packet.startsWith('40')).slice(2)).sid;
    const left = await Promise.all([server.left(paused.id), server.left(joinedAs)]);
    assert.deepEqual(left, ['ping timeout', 'ping timeout']);
  });
});

describe('Socket.IO layer\'s bound on what all clients hold', () => {
  const MiB = 1024 * 1024;
  let server;
  // Clients pause for as long as the machine takes to write tens of MiB: pings that end only
  // a stuck test, and no client time-out of their own.
  before(async () => { server = await startServer([1000000, 72 * MiB], { TEVIK_SIO_PING_MS: `${HANG_MS},${HANG_MS}` }); });
  after(async () => {
    closeAll();
    await server.stop();
  });

  // The bytes this process has received and not read on the socket at local port `port`.
  function unread(port) {
    const hex = port.toString(16).toUpperCase().padStart(4, '0');
    for (const row of fs.readFileSync('/proc/self/net/tcp', 'utf8').split('\n').slice(1)) {
      const fields = row.trim().split(/\s+/);
      if (fields.length > 4 && fields[1].endsWith(`:${hex}`)) return parseInt(fields[4].split(':')[1], 16);
    }
    return 0;
  }

  // A client whose socket reads only while asked to, counting what comes.
  async function reader() {
    const socket = await joined(server.url, transports.websocket, { pingsOff: true });
    const ws = socket.io.engine.transport.ws;
    ws.pause();
    const state = { socket, ws, port: ws._socket.localPort, received: 0 };
    ws._socket.on('data', (chunk) => { state.received += chunk.length; });
    return state;
  }

  it('ends the client whose queue waited longest, never one in the middle of a long write that goes on', async () => {
    // A page on a slow link, sent 48 MiB in one message: more than a connection holds in
    // flight (the kernel's buffers, 36 MiB at most here), so the write goes on as it reads.
    const slow = await reader();
    const slowLarge = once(slow.socket, 'large');
    slow.socket.emit('large', 48 * MiB);
    await eventually(() => unread(slow.port) > 0, 'the long write begun');
    // A client that stopped reading, sent 16 MiB after it.
    const stalled = await reader();
    stalled.socket.emit('large', 16 * MiB);
    await eventually(() => unread(stalled.port) > 0, 'the stalled client\'s write begun');
    // The slow page reads on: a paused socket's buffer stays small, so the server has
    // written to it since.
    slow.ws.resume();
    await eventually(() => slow.received >= 8 * MiB, 'the slow page read on');
    slow.ws.pause();

    // A third client's 16 MiB passes the bound of 72 MiB: the stalled client goes.
    const left = server.left(stalled.socket.id);
    const pusher = await joined(server.url, transports.websocket, { pingsOff: true });
    const pushed = once(pusher, 'large');
    pusher.emit('large', 16 * MiB);
    assert.equal(await left, 'outgoing queue full');
    assert.equal((await unlessEnded(pusher, pushed))[0].length, 16 * MiB);
    slow.ws.resume();
    assert.equal((await unlessEnded(slow.socket, slowLarge))[0].length, 48 * MiB);
    assert.equal(slow.socket.connected, true);
  });
});
