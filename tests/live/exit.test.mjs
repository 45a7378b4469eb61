// Stopping the viewer while it follows as much as it may: SIGINT, SIGTERM and SIGHUP each end
// it, leaving no `tail` child and no folder behind. (How long the exit takes is measured by
// bench/live_probe.sh, never here.)
import { it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { HANG_MS, followAtTheBounds, startLiveRun, tailsBelow } from './support.mjs';

const cases = [
  ['SIGINT', '16 files for each of 16 clients', {}],
  ['SIGTERM', '16 files for each of 16 clients', {}],
  ['SIGHUP', '16 files for each of 16 clients', {}],
  ['SIGINT', 'the logs of 16 sections of one task log for each of 16 clients', { oneFile: true }],
];
for (const [signal, what, shape] of cases) {
  // The time-out only ends a stuck test.
  it(`${signal} ends a viewer that follows ${what} (256 tails), with their "files" loops`, { timeout: 5 * HANG_MS }, async () => {
    const live = await startLiveRun();
    try {
      await followAtTheBounds(live, shape);

      live.viewer.child.kill(signal);
      assert.deepEqual(await live.viewer.exited, { code: 0, signal: null });
      assert.deepEqual(tailsBelow(live.scratch), [], 'tails outlived the viewer');
      assert.deepEqual(fs.readdirSync(path.join(live.scratch, 'tmp')), []);
    } finally {
      await live.close();
    }
  });
}
