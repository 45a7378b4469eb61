// A page reloaded on a running job of a large test suite (the job simulator, held in the last
// task's common cleanup: with the default -t 31 -s 1000, some 250,000 sections), beside a
// plain client of the same viewer. Per run, each on a viewer of its own started afresh:
//   plain: a socket.io-client of "/liveview" (the page's transports: polling, then WebSocket)
//     that asks for "get_testsuite" once greeted, as the page does: the time from its connect
//     to the reply parsed;
//   page: the live page loaded in headless chromium, driven by a bare devtools client (its pace
//     is the page's own): the time from the navigation to the tree's rows drawn with the head
//     counting every section below the tasks (as many as the plain client's reply holds), and
//     the page's longest task until then (how long it answered no input at a stretch).
// Runs alternate (plain, page) and builds turn about; the medians and page / plain are printed.
// With BEFORE=DIR the same runs go to the build in DIR too (its viewer and its static assets;
// the job is this build's).
//   bench/live_reload.sh                          # builds build-rel (Release) when needed
//   BEFORE=DIR REPEATS=5 bench/live_reload.sh     # beside an older build
//   TEVIK_BUILD_DIR=DIR node bench/live_reload.mjs [JOBSIM OPTIONS...]
// THROTTLE (default 1): the page's CPU slow-down; REPEATS (default 3) runs of each build.
// SPLIT=1: each page run is profiled (a sampling profile of its main thread), and where its
// time went is printed: parse (the socket.io client's decoding of the suite's message), records
// (the page's model taking them), tree (drawing the tree and the head), other (the page's own
// start, style, layout, paint and garbage collection) and idle.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { io } from 'socket.io-client';
import { sandboxEnv } from '../tests/live/support.mjs';
import { launchBarePage, startJobsim } from '../tests/browser/support.mjs';
import { lineOf } from './support/live.mjs';

const job = process.argv.slice(2).length ? process.argv.slice(2) : ['-t', '31', '-s', '1000'];
const tasks = Number(job[job.indexOf('-t') + 1] || 2);
const REPEATS = Number(process.env.REPEATS || 3);
const SPLIT = process.env.SPLIT === '1';
const THROTTLE = Number(process.env.THROTTLE || 1);
const STUCK_MS = 900000; // a stuck run only

const after = process.env.TEVIK_BUILD_DIR;
const builds = [['after', after]];
if (process.env.BEFORE) builds.unshift(['before', path.resolve(process.env.BEFORE)]);

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tevik-reload-'));
for (const dir of ['home', 'tmp', 'archives/runinfo']) fs.mkdirSync(path.join(scratch, dir), { recursive: true });
const env = {
  ...sandboxEnv(scratch),
  // A snapshot of this size takes the job's reporter longer than the usual bound of silence on
  // a loaded machine.
  TEVIK_SNAPSHOT_SILENCE_MS: String(STUCK_MS),
};
// startJobsim runs the simulator of TEVIK_BUILD_DIR.
const jobsim = startJobsim(path.join(scratch, 'archives'), ['--pace', '0', '--hold', ...job]);
const runDir = await jobsim.runDir;

// A viewer of `build` on the run, until `use` is done with its address.
async function withViewer(build, use) {
  const viewer = spawn(path.join(build, 'tevik'), ['logs', 'view', runDir, '--liveview', '--no-browser', '--host', '127.0.0.1', '--port', '0'],
    { env, cwd: path.dirname(runDir), stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => viewer.on('exit', resolve));
  try {
    const url = (await lineOf(viewer, (line) => /^\s*http:\/\//.test(line))).trim().replace(/\/$/, '');
    return await use(url);
  } finally {
    viewer.kill('SIGINT');
    await exited;
  }
}

// The plain client: seconds from its connect to the suite parsed, and the reply's sections.
function plain(url) {
  return new Promise((resolve, reject) => {
    const started = performance.now();
    const socket = io(`${url}/liveview`, {
      forceNew: true, reconnection: false, transportOptions: { websocket: { maxPayload: 2 ** 31 } },
    });
    // The viewer's pings cross the reply; the client's own clock would end it while it parses.
    socket.io.once('open', () => { socket.io.engine._resetPingTimeout = () => {}; });
    const timer = setTimeout(() => reject(new Error('the plain client never had the suite')), STUCK_MS);
    socket.on('disconnect', (why) => reject(new Error(`the plain client lost its connection: ${why}`)));
    socket.on('liveview', (message) => {
      if (message.cmd === 'connect_successfully') socket.emit('liveview', { cmd: 'get_testsuite' });
      if (message.cmd !== 'get_testsuite') return;
      const seconds = (performance.now() - started) / 1000;
      clearTimeout(timer);
      socket.off('disconnect');
      socket.disconnect();
      const { sections } = message.data;
      const tasksOf = new Set(sections.filter((r) => r.section_type === 'task').map((r) => String(r.id)));
      const counted = sections.filter((r) => tasksOf.has(String(r.parent_id)) && !/plugin$/.test(r.section_type)).length;
      resolve({ seconds, sections: sections.length, counted });
    });
  });
}

// Set in the page before its own scripts: the moment the tree has rows and the head counts
// every section below the tasks, from the navigation's start.
const watch = (counted) => `(() => {
  const counted = () => [...document.querySelectorAll('.live-page .summary-line .chip b')]
    .reduce((sum, b) => sum + Number(b.textContent.replace(/\\D/g, '')), 0);
  window.connectionsLost = 0;
  // The page's longest task until then: how long it did not answer input at a stretch.
  window.longestTask = 0;
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.longestTask = Math.max(window.longestTask, entry.duration);
  }).observe({ type: 'longtask', buffered: true });
  let state = '';
  window.treeShown = new Promise((resolve) => {
    const look = () => {
      const connection = document.querySelector('.live-page .connection');
      if (connection && connection.dataset.state !== state) {
        state = connection.dataset.state;
        if (state === 'lost') window.connectionsLost += 1;
      }
      if (!document.querySelector('.live-sections [role="tree"] li[role="treeitem"]') || counted() < ${counted}) return;
      watch.disconnect();
      resolve(performance.now());
    };
    const watch = new MutationObserver(look);
    watch.observe(document, { subtree: true, childList: true, characterData: true, attributeFilter: ['data-state'] });
  });
})();`;

// Where a profile's time went, in seconds: each sample goes to the first of the page's parts
// that its stack holds, from the innermost frame out (see SPLIT).
function split(profile) {
  const nodes = new Map(profile.nodes.map((node) => [node.id, node]));
  const parent = new Map();
  for (const node of profile.nodes) for (const child of node.children || []) parent.set(child, node.id);
  const part = (id) => {
    const own = nodes.get(id).callFrame.functionName;
    if (own === '(idle)') return 'idle';
    let parse = false;
    for (let at = id; at !== undefined; at = parent.get(at)) {
      const { url, functionName } = nodes.get(at).callFrame;
      const file = url.slice(url.lastIndexOf('/') + 1);
      if (file === 'tree.js' && functionName.endsWith('draw')) return 'tree';
      if (file === 'livesections.js' && /head$/i.test(functionName)) return 'tree';
      if (file === 'livesections.js' || file === 'tree.js') return 'records';
      if (url.includes('/assets/')) return 'other';
      if (file === 'socket.io.min.js') parse = true;
    }
    return parse ? 'parse' : 'other';
  };
  const parts = { parse: 0, records: 0, tree: 0, other: 0, idle: 0 };
  profile.samples.forEach((id, i) => { parts[part(id)] += (profile.timeDeltas[i + 1] || 0) / 1e6; });
  return parts;
}

async function pageRun(browser, url, counted) {
  await browser.send('Page.navigate', { url: 'about:blank' });
  const { identifier } = await browser.send('Page.addScriptToEvaluateOnNewDocument', { source: watch(counted) });
  try {
    if (SPLIT) {
      await browser.send('Profiler.enable');
      await browser.send('Profiler.setSamplingInterval', { interval: 500 });
      await browser.send('Profiler.start');
    }
    await browser.send('Page.navigate', { url: `${url}/` });
    const shown = await browser.evaluate(`Promise.race([window.treeShown,
      new Promise((_, reject) => setTimeout(() => reject(new Error('the tree never showed the suite')), ${STUCK_MS}))])`);
    const parts = SPLIT ? split((await browser.send('Profiler.stop')).profile) : null;
    return {
      seconds: shown / 1000, lost: await browser.evaluate('window.connectionsLost'), parts,
      longest: (await browser.evaluate('window.longestTask')) / 1000,
    };
  } finally {
    await browser.send('Page.removeScriptToEvaluateOnNewDocument', { identifier });
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const s = (value) => `${value.toFixed(2)} s`;

const browserScratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tevik-reload-page-'));
const browser = await launchBarePage(browserScratch);
try {
  await browser.send('Page.enable');
  if (THROTTLE !== 1) await browser.send('Emulation.setCPUThrottlingRate', { rate: THROTTLE });
  // Held in each task's common cleanup in turn: the last one's is where the job stays.
  await jobsim.held();
  for (let t = 0; t < tasks; t++) await jobsim.order('until start_section CommonCleanup');
  console.log(`a running job: tevik-jobsim --pace 0 ${job.join(' ')}, held in the last task's common cleanup; `
    + `page CPU throttled ${THROTTLE}x; ${REPEATS} runs of each build`);
  const runs = new Map(builds.map(([name]) => [name, { plain: [], page: [] }]));
  for (let i = 0; i < REPEATS; i++) {
    for (const [name, build] of builds) {
      const p = await withViewer(build, plain);
      if (i === 0) console.log(`${name}: the suite of ${p.sections.toLocaleString('en')} sections, ${p.counted.toLocaleString('en')} right below the tasks`);
      const g = await withViewer(build, (url) => pageRun(browser, url, p.counted));
      runs.get(name).plain.push(p.seconds);
      runs.get(name).page.push(g.seconds);
      console.log(`${name} run ${i + 1}: plain client ${s(p.seconds)}, page ${s(g.seconds)} (its connection lost ${g.lost} times, its longest task ${s(g.longest)}), page / plain ${(g.seconds / p.seconds).toFixed(2)}`);
      if (g.parts) console.log(`  the page's time: ${Object.entries(g.parts).map(([part, seconds]) => `${part} ${s(seconds)}`).join(', ')}`);
    }
  }
  for (const [name, build] of builds) {
    const r = runs.get(name);
    const [p, g] = [median(r.plain), median(r.page)];
    console.log(`${name} (${build}), medians: plain client ${s(p)}, page ${s(g)}, page / plain ${(g / p).toFixed(2)}`);
  }
  if (builds.length === 2) {
    const [b, a] = builds.map(([name]) => median(runs.get(name).page));
    console.log(`page: after / before = ${(a / b).toFixed(2)}`);
  }
} finally {
  await browser.close();
  jobsim.child.kill('SIGINT');
  await jobsim.exited;
  fs.rmSync(scratch, { recursive: true, force: true });
  // The browser's helpers may still write to its profile as its main process ends.
  fs.rmSync(browserScratch, { recursive: true, force: true, maxRetries: 10 });
}
