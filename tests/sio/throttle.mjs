// A slow link for the tests and benchmarks of clients that read along (throttle.py): a proxy on
// 127.0.0.1 in front of `target`, through which what the server sends crosses at
// `bytesPerSecond`, read from the server through a small receive buffer; setRate() changes the
// rate and resolves once the new one is in force.
//   const link = await startThrottle('http://127.0.0.1:8080', 200 * 1000);
//   io(link.url, ...);  ...  await link.setRate(4000);  ...  await link.close();
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const script = path.join(path.dirname(fileURLToPath(import.meta.url)), 'throttle.py');

export async function startThrottle(target, bytesPerSecond) {
  const child = spawn('python3', [script, new URL(target).port, String(bytesPerSecond)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  child.stdin.on('error', () => {}); // a proxy gone is told by its exit
  let output = '';
  const waiters = [];
  child.stdout.setEncoding('utf8').on('data', (chunk) => {
    output += chunk;
    for (const waiter of [...waiters]) waiter();
  });
  // Resolves with what `found` tells of the proxy's output once it tells something.
  const printed = (found, what) => new Promise((resolve, reject) => {
    const look = () => {
      const value = found(output);
      if (value === undefined) return;
      waiters.splice(waiters.indexOf(look), 1);
      resolve(value);
    };
    waiters.push(look);
    look();
    exited.then((code) => reject(new Error(`the throttling proxy ended (${code}) before ${what}`)));
  });
  const port = await printed((text) => text.match(/^port (\d+)$/m)?.[1], 'listening');
  let rates = 0;
  return {
    url: `http://127.0.0.1:${port}`,
    async setRate(rate) {
      const asked = ++rates;
      child.stdin.write(`${rate}\n`);
      await printed((text) => ((text.match(/^rate /gm) ?? []).length >= asked ? true : undefined), `the rate ${rate}`);
    },
    async close() {
      child.kill();
      await exited;
    },
  };
}
