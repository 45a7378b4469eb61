// A page opened on a run whose job's reporter died: what its head said, and when. A job of the
// job simulator (-t 250 -s 1000, held) is stepped 200,000 times, a live viewer with --keepalive
// follows it and takes its test suite once (a client asks for it), the job is killed
// (SIGKILL), and 2 s after the viewer says that the reporter is
// gone a page is opened (headless chromium): from the navigation, how long the head said
// "Live", when it first said that the reporter is gone, and when the page said that the
// sections shown are all there will be. RUNS (3) runs of each build, each on a job of its own.
//   bench/live_joingone.sh                  # builds build-rel (Release) when needed
//   BEFORE=DIR bench/live_joingone.sh       # beside an older build's viewer (the job is this build's)
//   TEVIK_BUILD_DIR=DIR node bench/live_joingone.mjs [STEPS]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { io } from 'socket.io-client';
import { sandboxEnv } from '../tests/live/support.mjs';
import { startJobsim } from '../tests/browser/support.mjs';
import { launchChromium, lineOf } from './support/live.mjs';

const STEPS = Number(process.argv[2] || 200000);
const RUNS = Number(process.env.RUNS || 3);
const builds = [['this build', process.env.TEVIK_BUILD_DIR]];
if (process.env.BEFORE) builds.push(['before', path.resolve(process.env.BEFORE)]);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Set in the page before its own scripts: every text the head's connection takes, with the
// time from the navigation, and when the note above the sections says they are all there is.
const watch = `(() => {
  window.said = [];
  window.allThereIs = null;
  const look = () => {
    const connection = document.querySelector('.live-page .connection');
    const text = connection ? connection.textContent : '';
    if (text && (!said.length || said[said.length - 1].text !== text)) said.push({ text, at: performance.now() });
    const ending = document.querySelector('.live-page .run-ended');
    if (allThereIs === null && ending && /all there will be/.test(ending.textContent)) allThereIs = performance.now();
  };
  new MutationObserver(look).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
})();`;

// Asks the viewer for the test suite once, as a page does, and resolves once it came.
function suiteOnce(url) {
  return new Promise((resolve, reject) => {
    const socket = io(`${url.replace(/\/$/, '')}/liveview`, { forceNew: true, reconnection: false, transportOptions: { websocket: { maxPayload: 2 ** 31 } } });
    socket.io.once('open', () => { socket.io.engine._resetPingTimeout = () => {}; });
    socket.on('connect_error', reject);
    socket.on('liveview', (message) => {
      if (message.cmd === 'connect_successfully') socket.emit('liveview', { cmd: 'get_testsuite' });
      if (message.cmd !== 'get_testsuite') return;
      socket.disconnect();
      resolve();
    });
  });
}

async function run(build, browser) {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tevik-joingone-'));
  for (const dir of ['home', 'tmp', 'archives/runinfo']) fs.mkdirSync(path.join(scratch, dir), { recursive: true });
  const jobsim = startJobsim(path.join(scratch, 'archives'), ['--pace', '0', '--hold', '-t', '250', '-s', '1000']);
  const runDir = await jobsim.runDir;
  await jobsim.held();
  await jobsim.order(`step ${STEPS}`);
  const viewer = spawn(path.join(build, 'tevik'), ['logs', 'view', runDir, '--liveview', '--keepalive', '--no-browser', '--host', '127.0.0.1', '--port', '0'],
    { env: sandboxEnv(scratch), cwd: path.dirname(runDir), stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => viewer.on('exit', resolve));
  const gone = lineOf(viewer, (line) => line.includes("The job's reporter is gone"));
  try {
    const url = (await lineOf(viewer, (line) => /^\s*http:\/\//.test(line))).trim();
    await suiteOnce(url); // the viewer keeps the suite it took
    jobsim.child.kill('SIGKILL');
    await gone;
    await sleep(2000);
    const page = await browser.newPage();
    try {
      await page.addInitScript(watch);
      await page.goto(url);
      await page.waitForFunction(() => window.allThereIs !== null, null, { timeout: 600000, polling: 100 });
      return await page.evaluate(() => ({ said: window.said, allThereIs: window.allThereIs }));
    } finally {
      await page.close();
    }
  } finally {
    viewer.kill('SIGINT');
    await exited;
    await jobsim.exited;
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

const s = (ms) => `${(ms / 1000).toFixed(2)} s`;
const browser = await launchChromium();
try {
  console.log(`a job of tevik-jobsim -t 250 -s 1000 stepped ${STEPS.toLocaleString('en')} times, killed; a page opened 2 s after the viewer said so`);
  for (let i = 0; i < RUNS; i++) {
    for (const [name, build] of builds) {
      const { said, allThereIs } = await run(build, browser);
      const live = said.filter((entry, at) => entry.text === 'Live').map((entry) => {
        const next = said[said.indexOf(entry) + 1];
        return [entry.at, next ? next.at : allThereIs];
      });
      const liveFor = live.length ? `said "Live" from ${s(live[0][0])} to ${s(live[live.length - 1][1])}` : 'never said "Live"';
      const goneAt = said.find((entry) => /reporter is gone/.test(entry.text));
      console.log(`${name} run ${i + 1}: ${liveFor}; said that the reporter is gone at ${goneAt ? s(goneAt.at) : 'never'}; `
        + `"all there will be" at ${s(allThereIs)}; the head said: ${said.map((e) => `${e.text} (${s(e.at)})`).join(' → ')}`);
    }
  }
} finally {
  await browser.close();
}
console.log(`load ${os.loadavg().map((l) => l.toFixed(1)).join(', ')}`);
