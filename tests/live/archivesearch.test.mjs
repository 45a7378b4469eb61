// With keep-alive, the viewer tells its pages the run's result only once the run's archive
// opens as a whole zip: one that the job is still writing (its first half, or a file that is
// no zip yet) is looked at again on the search's next round, at the run's end as after a
// reporter that went before it. Each case waits for the viewer's line that it looked at the
// unfinished archive, then finishes it. A search that ends without an archive says why on the
// viewer's standard error, as it is configured by default.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { eventually, events, startLiveRun } from './support.mjs';

const LOOKED = /The run's archive \S+run-7\.zip does not open as a zip yet: /;

// How the job writes its archive: `first` leaves it unfinished, `rest` makes it the whole zip
// of `bytes`.
const writings = [
  {
    name: 'the zip written in two halves',
    first: (zip, bytes) => fs.writeFileSync(zip, bytes.subarray(0, bytes.length >> 1)),
    rest: (zip, bytes) => fs.appendFileSync(zip, bytes.subarray(bytes.length >> 1)),
  },
  {
    name: 'a file that is no zip, then the zip in its place',
    first: (zip) => fs.writeFileSync(zip, 'not a zip yet\n'),
    rest: (zip, bytes) => {
      fs.writeFileSync(`${zip}.part`, bytes);
      fs.renameSync(`${zip}.part`, zip);
    },
  },
];

// How the run ends: the end of the test suite, or a reporter killed before it (whose word the
// client takes first).
const ends = [
  { name: 'at the end of the test suite', end: (live) => live.reporter.publish(events.stopTestsuite) },
  {
    name: 'after the reporter went',
    async end(live, client) {
      await live.reporter.kill();
      await client.take((m) => m.event === 'reporter_gone', 'the word that the reporter is gone');
    },
  },
];

describe('the keep-alive search with an archive not yet whole', () => {
  for (const writing of writings) {
    for (const { name, end } of ends) {
      it(`announces ${writing.name} ${name} once it is whole`, async () => {
        const live = await startLiveRun({ run: 'run-7', viewerArgs: ['--keepalive'], env: { TEVIK_LIVE_DEBUG: '1' } });
        try {
          const client = await live.client();
          live.write('TaskLog.Task-1', 'the whole job\n'.repeat(200));
          const made = path.join(live.scratch, 'made.zip'); // away from the search
          execFileSync('zip', ['-q', '-j', made, live.file('TaskLog.Task-1')]);
          const bytes = fs.readFileSync(made);
          const folder = path.join(live.scratch, 'archives', 'archive', '24-05');
          fs.mkdirSync(folder, { recursive: true });
          const zip = path.join(folder, 'run-7.zip');

          writing.first(zip, bytes);
          await end(live, client);
          await eventually(() => client.terminations.length > 0 || LOOKED.test(live.viewer.output()), 'a look at the unfinished archive');
          assert.deepEqual(client.terminations, [], 'the run\'s end told with an archive that does not open');
          assert.equal((await fetch(`${live.url}/private/v1/standalone/results`)).status, 400, 'no result yet');

          writing.rest(zip, bytes);
          assert.deepEqual(await client.terminated(), { result_id: 'LOG0000001' });
          const result = await fetch(`${live.url}/private/v1/standalone/results/LOG0000001`);
          assert.equal(result.status, 200, await result.text());
        } finally {
          await live.close();
        }
      });
    }
  }
});

// The viewer's lines that the search took no archive.
const noArchiveLines = (live) => live.viewer.errors().split('\n').filter((line) => line.includes('No archive of the run was taken'));

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// What the archive folder holds when the search ends, and the reason the viewer gives for it.
const absences = [
  {
    name: 'no zip of the run',
    place() {},
    why: (zip) => new RegExp(`^No archive of the run was taken: none named run-7\\.zip was found below ${escape(path.dirname(path.dirname(zip)))} in 2 s$`),
  },
  {
    name: 'a zip of the run that never opens',
    place: (zip) => fs.writeFileSync(zip, 'not a zip\n'),
    why: (zip) => new RegExp(`^No archive of the run was taken: the last one found in 2 s never opened as a whole zip: ${escape(zip)}: .+`),
  },
];

describe('the keep-alive search that takes no archive', () => {
  for (const absence of absences) {
    for (const { name, end } of ends) {
      it(`says why once, shown by default, with ${absence.name} ${name}`, async () => {
        // Two tries, the second 1 s after the first: the search ends soon.
        const live = await startLiveRun({ run: 'run-7', viewerArgs: ['--keepalive'], env: { TEVIK_ARCHIVE_SEARCH_TRIES: '2' } });
        try {
          const client = await live.client();
          const folder = path.join(live.scratch, 'archives', 'archive', '24-05');
          fs.mkdirSync(folder, { recursive: true });
          const zip = path.join(folder, 'run-7.zip');
          absence.place(zip);
          await end(live, client);
          await eventually(() => noArchiveLines(live).length > 0, 'the line that no archive was taken');
          const [line, ...more] = noArchiveLines(live);
          assert.match(line, absence.why(zip));
          assert.deepEqual(more, []);
        } finally {
          await live.close();
        }
      });
    }
  }
});
