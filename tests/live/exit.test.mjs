// Stopping the viewer while it follows as much as it may: SIGINT, SIGTERM and SIGHUP each end
// it, leaving no `tail` child and no folder behind. (How long the exit takes is measured by
// bench/live_probe.sh; here a generous bound only ends a stuck test.)
import { it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { eventually, sleep, startLiveRun, tailChildren, tailsBelow } from './support.mjs';

for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  it(`${signal} ends a viewer that follows 256 files for 16 clients, with their "files" loops`, async () => {
    const live = await startLiveRun();
    try {
      const files = Array.from({ length: 16 }, (_, i) => `logs/file-${i}.log`);
      for (const name of files) live.write(name, `${name}\n`);
      const clients = [];
      for (let i = 0; i < 16; i++) clients.push(await live.client());
      await Promise.all(clients.map(async (client) => {
        client.command('files');
        for (const name of files) client.command('readfile', name);
        await client.cmd('files');
        for (const _ of files) await client.cmd('tail_start');
      }));
      await eventually(() => tailChildren(live.viewer.child.pid).length === 256, '256 tails');

      live.viewer.child.kill(signal);
      const ended = await Promise.race([live.viewer.exited, sleep(10000).then(() => 'still running')]);
      assert.deepEqual(ended, { code: 0, signal: null });
      assert.deepEqual(tailsBelow(live.scratch), [], 'tails outlived the viewer');
      assert.deepEqual(fs.readdirSync(path.join(live.scratch, 'tmp')), []);
    } finally {
      await live.close();
    }
  });
}
