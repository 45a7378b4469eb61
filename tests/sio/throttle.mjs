// A slow link for the tests and benchmarks of clients that read along (throttle.py): a proxy on
// 127.0.0.1 in front of `target`, through which what the server sends crosses at
// `bytesPerSecond`, read from the server through a small receive buffer.
//   const link = await startThrottle('http://127.0.0.1:8080', 200 * 1000);
//   io(link.url, ...);  ...  await link.close();
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const script = path.join(path.dirname(fileURLToPath(import.meta.url)), 'throttle.py');

export async function startThrottle(target, bytesPerSecond) {
  const child = spawn('python3', [script, new URL(target).port, String(bytesPerSecond)], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  let output = '';
  const port = await new Promise((resolve, reject) => {
    child.stdout.setEncoding('utf8').on('data', (chunk) => {
      output += chunk;
      const m = output.match(/^port (\d+)$/m);
      if (m) resolve(Number(m[1]));
    });
    exited.then((code) => reject(new Error(`the throttling proxy ended (${code}) before listening`)));
  });
  return {
    url: `http://127.0.0.1:${port}`,
    async close() {
      child.kill();
      await exited;
    },
  };
}
