// A job reporter written here, for the cases that live_reporter cannot play: one whose
// test-suite reply drips (a blank, which JSON allows between its tokens, every `gapMs`) or
// never comes, while it still publishes events to its subscribers. It speaks the reporter's
// protocol (docs/reporter-protocol.md) on RUN_DIR/reporter.sock.
//   const reporter = await startDripReporter(runDir, tree);
//   reporter.reply = { drip: 100 };        // later requests drip until released
//   const asked = await reporter.request(2); // the second request has come
//   reporter.publish(event);
//   reporter.release();                    // the dripping replies end, each with the tree
//                                          // as it was when asked
//   reporter.reply = { hold: true };       // later requests get no byte at all
// startDripRun starts the viewer on it, as startLiveRun does on live_reporter.
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { LiveClient, HANG_MS, makeScratch, startTevik } from './support.mjs';

export async function startDripReporter(runDir, tree = null) {
  const subscribers = new Set();
  const dripping = new Set(); // replies that drip until released
  const sockets = new Set();
  const waiters = [];
  const reporter = {
    tree,
    // How a request is answered: at once ({}), a blank every `drip` ms until release(), or
    // never ({hold: true}).
    reply: {},
    asked: 0,
    // Resolves once `count` test-suite requests have come.
    request(count) {
      if (reporter.asked >= count) return Promise.resolve(reporter.asked);
      return new Promise((resolve) => waiters.push({ count, resolve }));
    },
    publish(event) {
      for (const socket of subscribers) socket.write(`${JSON.stringify({ op: 'event', event })}\n`);
    },
    // Ends every reply that drips now, each with the tree as it was when asked.
    release() {
      for (const end of [...dripping]) end();
    },
    async close() {
      reporter.release();
      for (const socket of sockets) socket.destroy();
      await new Promise((resolve) => server.close(resolve));
      fs.rmSync(path.join(runDir, 'reporter.sock'), { force: true });
    },
  };
  const answer = (socket) => {
    ++reporter.asked;
    for (const waiter of waiters.filter((w) => reporter.asked >= w.count)) {
      waiters.splice(waiters.indexOf(waiter), 1);
      waiter.resolve(reporter.asked);
    }
    const { drip, hold } = reporter.reply;
    // The tree as it is when asked, as a job runner builds it.
    const tree = JSON.stringify(reporter.tree);
    if (hold) return;
    if (!drip) {
      socket.end(`{"op":"testsuite","testsuite":${tree}}\n`);
      return;
    }
    socket.write('{"op":"testsuite","testsuite":');
    const timer = setInterval(() => socket.write(' '), drip);
    const end = () => {
      clearInterval(timer);
      dripping.delete(end);
      if (!socket.destroyed) socket.end(`${tree}}\n`);
    };
    dripping.add(end);
    socket.on('close', () => {
      clearInterval(timer);
      dripping.delete(end);
    });
  };
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('error', () => {});
    socket.on('close', () => {
      sockets.delete(socket);
      subscribers.delete(socket);
    });
    let first = '';
    const onData = (chunk) => {
      first += chunk;
      const at = first.indexOf('\n');
      if (at < 0) return;
      socket.off('data', onData);
      const { op } = JSON.parse(first.slice(0, at));
      if (op === 'subscribe') {
        subscribers.add(socket);
        socket.write(`${JSON.stringify({ op: 'subscribed', protocol: 1 })}\n`);
      } else if (op === 'testsuite') {
        answer(socket);
      } else {
        socket.end(`${JSON.stringify({ op: 'error', message: `unknown request ${op}` })}\n`);
      }
    };
    socket.setEncoding('utf8').on('data', onData);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(path.join(runDir, 'reporter.sock'), resolve);
  });
  return reporter;
}

// The viewer on a run directory whose reporter is startDripReporter's (`tree`: what it answers
// with; the viewer's first snapshot is answered at once). close() ends the clients, the viewer
// and the reporter.
export async function startDripRun({ tree = null, env = {} } = {}) {
  const scratch = makeScratch();
  const runDir = path.join(scratch, 'archives', 'runinfo', 'run-1');
  fs.mkdirSync(runDir, { recursive: true });
  const reporter = await startDripReporter(runDir, tree);
  const viewer = startTevik(['logs', 'view', runDir, '--liveview', '--no-browser', '--host', '127.0.0.1', '--port', '0'], scratch, path.dirname(runDir), env);
  const clients = [];
  const url = await viewer.url;
  await reporter.request(1); // the viewer's own snapshot as it starts
  return {
    scratch,
    runDir,
    reporter,
    viewer,
    url,
    async client() {
      const client = new LiveClient(url);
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
      await reporter.close();
      fs.rmSync(scratch, { recursive: true, force: true });
    },
  };
}
