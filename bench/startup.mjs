// The figures of bench/startup.sh (which see): seconds from the start of a command to the
// viewer's address printed, for `scripts/run` on a built checkout and for the viewer alone.
//   node bench/startup.mjs [RUNS]
import { spawn } from 'node:child_process';
import os from 'node:os';
import { performance } from 'node:perf_hooks';

const runs = Number(process.argv[2] || 5);
const view = ['logs', 'view', 'build/demo.zip', '--no-browser', '--port', '0'];

// Seconds until `program` prints the address; the viewer is stopped then.
async function toAddress(program) {
  const start = performance.now();
  const child = spawn(program, view, { stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  let output = '';
  const announced = await Promise.race([
    new Promise((resolve) => {
      const look = (chunk) => {
        output += chunk;
        if (/View at: \n\s+http\S+/.test(output)) resolve(true);
      };
      child.stdout.on('data', look);
      child.stderr.on('data', look);
    }),
    exited.then(() => false),
  ]);
  const seconds = (performance.now() - start) / 1000;
  child.kill('SIGINT');
  await exited;
  if (!announced) throw new Error(`${program} ended before its address:\n${output}`);
  return seconds;
}

const figures = { 'scripts/run': [], 'build/tevik alone': [] };
// Alternated, so that both meet the same load.
for (let run = 0; run < runs; run++) {
  figures['scripts/run'].push(await toAddress('scripts/run'));
  figures['build/tevik alone'].push(await toAddress('build/tevik'));
}
for (const [what, seconds] of Object.entries(figures)) {
  const sorted = [...seconds].sort((a, b) => a - b);
  console.log(`${what}: ${sorted.map((s) => s.toFixed(2)).join(', ')} s (median ${sorted[Math.floor(sorted.length / 2)].toFixed(2)})`);
}
console.log(`load ${os.loadavg().map((l) => l.toFixed(1)).join(', ')}`);
