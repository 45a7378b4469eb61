// The greeting tells a client that takes the run's sections where the run stands ("run":
// "going", "reporter_gone" or "ended"), so that a page joining a run that no longer goes on
// never shows it live; the Files tree's connection ({sections: "none"}) hears nothing of the
// run, and its greeting says nothing of it either.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { LiveClient, events, startLiveRun } from './support.mjs';

const isGoneWord = (m) => m.cmd === 'error' && m.event === 'reporter_gone';

// How the run comes to stand as it does before the clients join; `watcher` is a client that
// joined while the job ran.
const stages = [
  { name: 'while the job runs', run: 'going', async reach() {} },
  {
    name: 'once the job\'s reporter is gone',
    run: 'reporter_gone',
    async reach(live, watcher) {
      await live.reporter.kill();
      await watcher.take(isGoneWord, 'the word that the reporter is gone');
    },
  },
  {
    name: 'once the run has ended',
    run: 'ended',
    async reach(live, watcher) {
      await live.reporter.publish(events.stopTestsuite);
      assert.deepEqual(await watcher.terminated(), {});
    },
  },
  {
    name: 'with keep-alive, once the run\'s archive came after the reporter went',
    run: 'ended',
    viewerArgs: ['--keepalive'],
    async reach(live, watcher) {
      live.write('TaskLog.Task-1', 'the whole job\n');
      await live.reporter.kill();
      await watcher.take(isGoneWord, 'the word that the reporter is gone');
      const folder = path.join(live.scratch, 'archives', 'archive', '24-05');
      fs.mkdirSync(folder, { recursive: true });
      execFileSync('zip', ['-q', '-j', path.join(folder, 'run-1.zip'), live.file('TaskLog.Task-1')]);
      assert.deepEqual(await watcher.terminated(), { result_id: 'LOG0000001' });
    },
  },
];

// What a client joins with, and whether its greeting says where the run stands.
const joiners = [
  { name: 'a client of sections', options: {}, told: true },
  { name: 'a page, of batches', options: { auth: { sections: 'batches' } }, told: true },
  { name: 'the Files tree', options: { auth: { sections: 'none' } }, told: false },
];

describe('the greeting', () => {
  for (const { name, run, viewerArgs = [], reach } of stages) {
    it(`${name}: says "${run}" to a client that takes the sections, and nothing of the run to the Files tree`, async () => {
      const live = await startLiveRun({ viewerArgs });
      const joined = [];
      try {
        const watcher = await live.client();
        await reach(live, watcher);
        for (const joiner of joiners) {
          const client = new LiveClient(live.url, joiner.options, { ownPingTimeout: false });
          joined.push(client);
          const greeting = await client.take(() => true, `the greeting of ${joiner.name}`);
          const expected = { cmd: 'connect_successfully', data: 'Connected', ...(joiner.told ? { run } : {}) };
          assert.deepEqual(greeting, expected, joiner.name);
          assert.deepEqual(Object.keys(greeting), Object.keys(expected), joiner.name);
        }
      } finally {
        for (const client of joined) client.close();
        await live.close();
      }
    });
  }
});
