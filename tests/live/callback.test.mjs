// The callback of `tevik logs view --liveview --callback-url`: one POST of where the viewer
// listens to a local HTTP listener standing in for the CI service, before serving starts.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { buildDir, startLiveRun } from './support.mjs';

describe('the callback to the CI service', () => {
  let service;
  let requests;
  let arrived;
  before(async () => {
    service = http.createServer((request, response) => {
      let body = '';
      request.setEncoding('utf8').on('data', (chunk) => { body += chunk; });
      request.on('end', () => {
        requests.push({ method: request.method, url: request.url, headers: request.headers, body });
        arrived();
        response.writeHead(500).end('the service is down'); // not looked at
      });
    });
    await new Promise((resolve) => service.listen(0, '127.0.0.1', resolve));
  });
  after(() => new Promise((resolve) => service.close(resolve)));

  const cases = [
    { name: 'with a token', args: ['--callback-token', 'Bearer s3cret-token', '--job-uid', 'job-42'], job_uid: 'job-42', authorization: 'Bearer s3cret-token' },
    { name: 'without a token', args: [], job_uid: '', authorization: undefined },
  ];
  for (const c of cases) {
    it(`posts host, port and job_uid ${c.name}, then serves`, async () => {
      requests = [];
      const posted = new Promise((resolve) => { arrived = resolve; });
      const callback = `http://127.0.0.1:${service.address().port}/notify?run=1`;
      const live = await startLiveRun({ viewerArgs: ['--callback-url', callback, ...c.args] });
      try {
        await posted;
        assert.equal(requests.length, 1);
        const [request] = requests;
        assert.equal(request.method, 'POST');
        assert.equal(request.url, '/notify?run=1');
        assert.equal(request.headers['content-type'], 'application/json');
        assert.equal(request.headers.authorization, c.authorization);
        const body = JSON.parse(request.body);
        assert.deepEqual(Object.keys(body), ['host', 'port', 'job_uid']);
        assert.match(body.host, /^\d+\.\d+\.\d+\.\d+$/);
        assert.equal(body.port, Number(new URL(live.url).port));
        assert.equal(body.job_uid, c.job_uid);

        // The service's error does not stop the viewer.
        await live.client();
        assert.match(live.viewer.output(), /Post data back to quillan: \{'host': '[\d.]+', 'port': \d+, 'job_uid': '/);
        assert.ok(!live.viewer.output().includes('s3cret'), 'the token is never shown');
      } finally {
        await live.close();
      }
    });
  }

  // A service that takes the callback and never answers it: only a stop signal can end the
  // viewer's start, which it does there, by the signal, leaving behind no extraction folder of
  // the archive it registered and saying nothing more; the request is dropped.
  for (const signal of ['SIGINT', 'SIGTERM']) {
    it(`ends by ${signal} at once while the service holds the callback, leaving nothing`, async () => {
      let held;
      const arrived = new Promise((resolve) => { held = resolve; });
      const holder = http.createServer((request) => { request.resume(); held(request); });
      await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
      const callback = `http://127.0.0.1:${holder.address().port}/notify`;
      const live = await startLiveRun({ viewerArgs: ['--callback-url', callback], archived: [path.join(buildDir, 'demo.zip')] });
      try {
        const request = await arrived;
        const dropped = new Promise((resolve) => request.socket.on('close', resolve));
        live.viewer.child.kill(signal);
        assert.deepEqual(await live.viewer.exited, { code: null, signal });
        await dropped;
        const said = live.viewer.output().trimEnd().split('\n');
        assert.match(said.at(-1), /^Post data back to quillan: /);
      } finally {
        try {
          await live.close();
        } finally {
          holder.closeAllConnections();
          await new Promise((resolve) => holder.close(resolve));
        }
      }
    });
  }

  // A peer that answers at once and then trickles its reply, two bytes every half second
  // (plain or chunked), passes every wait for the reply: only the bound on the whole request
  // ends it, and the command fails as any failed callback does.
  for (const chunked of [false, true]) {
    it(`fails when the service trickles its ${chunked ? 'chunked ' : ''}reply past the whole request's bound`, { timeout: 120000 }, async () => {
      const timers = new Set();
      const trickler = http.createServer((request, response) => {
        request.resume();
        response.writeHead(200, chunked ? {} : { 'content-length': '100000' });
        const timer = setInterval(() => response.write('..'), 500);
        timers.add(timer);
        response.on('close', () => { clearInterval(timer); timers.delete(timer); });
      });
      await new Promise((resolve) => trickler.listen(0, '127.0.0.1', resolve));
      const callback = `http://127.0.0.1:${trickler.address().port}/notify`;
      const live = await startLiveRun({ viewerArgs: ['--callback-url', callback, '--callback-token', 'Bearer s3cret-token'] });
      try {
        const { code } = await live.viewer.exited;
        assert.notEqual(code, 0);
        assert.match(live.viewer.output(), /timed out/i);
        assert.ok(!live.viewer.output().includes('s3cret'), 'the token is never shown');
      } finally {
        // The trickler goes however the run's checks end: its timers would keep the test alive.
        try {
          await live.close();
        } finally {
          for (const timer of timers) clearInterval(timer);
          trickler.closeAllConnections();
          await new Promise((resolve) => trickler.close(resolve));
        }
      }
    });
  }
});
