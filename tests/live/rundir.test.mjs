// Files of a run directory that are no ordinary files: a FIFO is listed as one and refused at
// once in words, never waited on, and links are listed without failing, without what lies outside the run directory and
// without a folder twice.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startLiveRun } from './support.mjs';

it('refuses every spelling of a FIFO while other clients are answered', async () => {
  const live = await startLiveRun();
  try {
    live.write('ordinary.log', 'ordinary\n');
    execFileSync('mkfifo', [live.file('pipe.fifo')]);
    // Without a writer, each read of the FIFO held a worker of the pool until one came: ten of
    // them left none for anybody else.
    const reader = await live.client();
    const spellings = Array.from({ length: 10 }, (_, i) => `${'./'.repeat(i + 1)}pipe.fifo`);
    for (const name of spellings) reader.command('readfile', name);
    await reader.handled();

    const other = await live.client();
    other.command('readfile', 'ordinary.log');
    other.command('files');
    assert.equal(await other.text('readfile', 'ordinary\n'), 'ordinary\n');
    const listed = (await other.cmd('files')).data.find((entry) => entry.file_name === 'pipe.fifo');
    assert.deepEqual([listed.is_dir, listed.file_type], [false, 'fifo']);

    for (const _ of spellings) {
      const refusal = await reader.take((m) => m.cmd === 'error' && m.received_cmd === 'readfile', 'a refusal of the FIFO');
      assert.match(refusal.data, /^Encounter exception while handling cmd readfile\. (\.\/)+pipe\.fifo is a named pipe, not a file: it cannot be shown\.$/);
    }
    assert.deepEqual(reader.messages.filter((m) => m.cmd === 'tail_start' || m.cmd === 'readfile'), []);
  } finally {
    await live.close();
  }
});

it('lists a dangling link and a link out of the run directory as entries, one to a folder listed at its place as a folder, never what is outside', async () => {
  const live = await startLiveRun();
  try {
    live.write('TaskLog.Task-1', 'start\n');
    const outside = path.join(live.scratch, 'outside');
    fs.mkdirSync(outside);
    for (let i = 0; i < 20; i++) fs.writeFileSync(path.join(outside, `secret-${i}`), 'x');
    fs.symlinkSync('nowhere', live.file('dangling'));
    fs.symlinkSync(outside, live.file('out'));
    fs.mkdirSync(live.file('logs'));
    fs.symlinkSync('logs', live.file('in'));
    live.write('logs/a.log', 'a\n');

    const client = await live.client();
    client.command('files');
    const listing = (await client.cmd('files')).data;
    const entries = listing.map(({ item_path: item, is_dir: dir }) => `${item}${dir ? '/' : ''}`);
    // "in" leads to "logs", which the listing shows where it lies: the link is a folder (a page
    // offered it as a file, which failed to open), not entered.
    assert.deepEqual(entries, ['dangling', 'in/', 'logs/', 'logs/a.log', 'out', 'reporter.sock', 'TaskLog.Task-1']);
    const size = (item) => listing.find((entry) => entry.item_path === item).file_size;
    assert.equal(size('in'), fs.statSync(live.file('logs')).size);
    assert.equal(size('dangling'), 'nowhere'.length);
  } finally {
    await live.close();
  }
});
