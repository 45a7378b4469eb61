// What the live benchmarks that drive a page share: a fast job under the job simulator, a live
// viewer on its run directory, and headless chromium.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

// The first line of a child's output (both streams, which are read on) that `test` accepts.
export function lineOf(child, test) {
  return new Promise((resolve, reject) => {
    let rest = '';
    let found = false;
    const look = (chunk) => {
      rest += chunk;
      if (found) return;
      for (const line of rest.split('\n')) {
        if (test(line)) {
          found = true;
          resolve(line);
          return;
        }
      }
    };
    for (const stream of [child.stdout, child.stderr]) if (stream) stream.setEncoding('utf8').on('data', look);
    child.on('exit', () => reject(new Error(`${child.spawnfile} ended early`)));
  });
}

// Every child started here ends with the benchmark, also one that fails before its clean-up.
const children = new Set();
process.on('exit', () => {
  for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
});
function spawnChild(...args) {
  const child = spawn(...args);
  children.add(child);
  child.on('exit', () => children.delete(child));
  return child;
}

// The job simulator of `build` running `job` as fast as it can once `wait` s have passed for
// its subscribers, and `tevik logs view --liveview --keepalive` on its run directory, in a
// scratch folder of their own: { scratch, jobsim, jobEnded (when it exited), runDir, viewer,
// url }. stop() ends both and removes the folder.
export async function startLiveJob(build, job, { wait, prefix }) {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const env = { ...process.env, HOME: scratch, TMPDIR: scratch, TEVIK_ARCHIVES_DIR: path.join(scratch, 'archives'), TEVIK_CONFIG: path.join(scratch, 'none.conf') };
  const jobsim = spawnChild(path.join(build, 'tevik-jobsim'), ['--root', path.join(scratch, 'archives'), '--run', 'run-1', '--pace', '0', '--wait', String(wait), ...job], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const jobEnded = new Promise((resolve) => jobsim.on('exit', () => resolve(Date.now())));
  const runDir = await lineOf(jobsim, () => true);
  const viewer = spawnChild(path.join(build, 'tevik'), ['logs', 'view', runDir, '--liveview', '--keepalive', '--no-browser', '--host', '127.0.0.1', '--port', '0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const url = (await lineOf(viewer, (line) => /^\s*http:\/\//.test(line))).trim().replace(/\/$/, '');
  const stop = async () => {
    viewer.kill('SIGINT');
    jobsim.kill('SIGKILL');
    await new Promise((resolve) => (viewer.exitCode === null ? viewer.on('exit', resolve) : resolve()));
    fs.rmSync(scratch, { recursive: true, force: true });
  };
  return { scratch, jobsim, jobEnded, runDir, viewer, url, stop };
}

// Headless chromium as the benchmarks run it.
export function launchChromium() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-quic'] });
}
