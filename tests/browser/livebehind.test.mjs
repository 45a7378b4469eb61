// A live page on a slow machine (its CPU throttled 4x through the devtools protocol) and a fast
// job of thousands of sections: the page takes the sections in batches that it acknowledges, and
// the viewer sends it no more than it has taken, so that whether it is held still (busy with its
// own work) or reads along slowly, it is caught up with what it missed in a few batches, each
// section once, rather than sent each section event; it is on the run's result within seconds of
// the job's end (the time is printed; bench/live_slowpage.sh measures it), and once it shows the
// suite's stop it no longer says "Live". The page is driven without Playwright
// (launchBarePage), whose record of every WebSocket frame would cost it far more than its own
// work. The job is held before its end until the viewer has taken every section: what is
// measured is the page's catching up, not the viewer's.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { HANG_MS, LiveClient, sandboxEnv } from '../live/support.mjs';
import { launchBarePage, startJobsim, startViewer, stop } from './support.mjs';

const TASKS = 4;
// Test cases a task: with their steps, processors and plugins some 8,000 sections.
const CASES = 250;

// What the page is sent, counted as it comes, and what its head shows each time that changes:
// the connection's word, and whether the facts say how long the run ran (the suite's stop).
const WATCH = `window.heads = [];
  window.read = { messages: {}, records: 0 };
  let io;
  Object.defineProperty(window, 'io', {
    configurable: true,
    get: () => io,
    set(real) {
      io = (...args) => {
        window.liveSocket = real(...args);
        window.liveSocket.on('liveview', (message) => {
          window.read.messages[message.cmd] = (window.read.messages[message.cmd] || 0) + 1;
          if (message.cmd === 'section') window.read.records += 1;
          if (message.cmd === 'sections') window.read.records += message.data.length;
        });
        return window.liveSocket;
      };
    },
  });
  new MutationObserver(() => {
    const connection = document.querySelector('.live-page .connection');
    const facts = document.querySelector('.live-page .result-facts');
    if (!connection || !facts) return;
    const head = { connection: connection.textContent, stopped: / · ran /.test(facts.textContent) };
    const last = window.heads.at(-1);
    if (!last || last.connection !== head.connection || last.stopped !== head.stopped) window.heads.push(head);
  }).observe(document, { subtree: true, childList: true, characterData: true });`;

// A fast job held before its first section (with --hold), its viewer with keep-alive, a
// witness client that reads along, and a page throttled 4x.
async function startRun(scratch) {
  for (const dir of ['home', 'tmp']) fs.mkdirSync(path.join(scratch, dir), { recursive: true });
  // Pings far apart: a page held still is not ended while the job runs.
  const env = { ...sandboxEnv(scratch), TEVIK_SIO_PING_MS: `${10 * HANG_MS},${10 * HANG_MS}` };
  const jobsim = startJobsim(path.join(scratch, 'archives'), ['--hold', '--pace', '0', '-t', String(TASKS), '-s', String(CASES), '--wait', '1']);
  const viewer = startViewer(await jobsim.runDir, env, ['--port', '0', '--liveview', '--keepalive']);
  const base = new URL(await viewer.url).origin;
  const witness = new LiveClient(base);
  await witness.cmd('connect_successfully');
  const page = await launchBarePage(scratch);
  const evaluate = (expression) => page.evaluate(expression);
  const until = (test) => evaluate(`new Promise((resolve) => {
    const look = () => ((${test})() ? resolve(true) : setTimeout(look, 50));
    look();
  })`);
  await page.send('Page.enable');
  await page.send('Page.addScriptToEvaluateOnNewDocument', { source: WATCH });
  await page.send('Emulation.setCPUThrottlingRate', { rate: 4 });
  await page.send('Page.navigate', { url: `${base}/` });
  // Live, on its WebSocket: held still while it upgrades, the page would lose its connection.
  await until(() => (document.querySelector('.connection') || {}).textContent === 'Live'
    && window.liveSocket.io.engine.transport.name === 'websocket' && !window.liveSocket.io.engine.upgrading);
  const run = { jobsim, viewer, witness, page, evaluate, until };
  // Runs the job to its last task's end, then to its end once the witness has every task's
  // end: the viewer then has the whole run.
  run.finish = async () => {
    await jobsim.held();
    for (let task = 0; task < TASKS; task++) await jobsim.order('until stop_task');
    for (let task = 0; task < TASKS; task++) await witness.take((m) => m.cmd === 'section' && m.data.event === 'stop_task', 'a task\'s end', 5 * HANG_MS);
    jobsim.order('go');
    assert.equal((await jobsim.exited).code, 0);
    assert.match(JSON.stringify(await witness.terminated(5 * HANG_MS)), /"result_id":"LOG\d{7}"/);
  };
  // Resolves once the page is on the run's result; fails only a stuck test, saying where it is.
  run.onResult = () => Promise.race([
    until(() => /^\/results\/LOG\d{7}$/.test(location.pathname)),
    new Promise((resolve, reject) => setTimeout(async () => reject(new Error(`the page is not on the result: ${await evaluate('JSON.stringify({path: location.pathname, conn: document.querySelector(".connection") && document.querySelector(".connection").textContent, facts: (document.querySelector(".result-facts")||{}).textContent, ending: (document.querySelector(".run-ended")||{}).textContent, heads: window.heads})')} ${viewer.output()}`)), 5 * HANG_MS).unref()), // a stuck test only
  ]);
  // What the page was sent, beside the run's section events (the four task ends the witness
  // took are section events too); and that it never said "Live" once the suite had stopped.
  run.check = async (what) => {
    const read = await evaluate('window.read');
    const events = witness.messages.filter((m) => m.cmd === 'section').length + TASKS;
    const messages = (read.messages.section || 0) + (read.messages.sections || 0);
    console.log(`${what}: it was sent ${messages} messages with ${read.records} records for ${events} section events, and ${read.messages.get_testsuite || 0} suites`);
    // It takes the sections in batches, never one message a section event (as a page sent each
    // event, or one caught up section by section, is): how many batches it takes depends on how
    // fast the job runs, which the count of messages would hold against a loaded machine.
    assert.equal(read.messages.section || 0, 0, `the page was sent ${read.messages.section} sections one by one`);
    assert.ok(read.records <= events, `the page was sent ${read.records} records for ${events} section events`);
    assert.ok((read.messages.get_testsuite || 0) <= 1, 'the page was sent no suite but the one it asked for');
    const heads = await evaluate('window.heads');
    assert.deepEqual(heads.filter((head) => head.stopped && head.connection === 'Live'), []);
  };
  run.close = async () => {
    witness.close();
    await page.close();
    await stop(viewer);
    await stop(jobsim);
  };
  return run;
}

describe('live mode page on a slow machine and a fast job', () => {
  let scratch;
  let run;

  before(() => {
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tevik-browser-'));
  });

  after(async () => {
    if (run) await run.close();
    fs.rmSync(scratch, { recursive: true, force: true });
  });

  it('held still while the job runs, is on the run\'s result within seconds of reading again, never "Live" once the suite has stopped', async () => {
    run = await startRun(path.join(scratch, 'still'));
    // The page is held still while the job runs to its last task's end, as a page busy with
    // its own work is: the sections it misses pile up.
    await run.page.send('Debugger.enable');
    await run.page.send('Debugger.pause');
    await run.finish();
    const reading = Date.now();
    await run.page.send('Debugger.resume');
    await run.page.send('Debugger.disable');
    await run.onResult();
    console.log(`on the result ${Date.now() - reading} ms after the page read again`);
    await run.check('held still');
    await run.close();
    run = null;
  });

  it('reading along while the job runs, is caught up in batches and on the run\'s result, never "Live" once the suite has stopped', async () => {
    run = await startRun(path.join(scratch, 'reading'));
    await run.finish();
    const ended = Date.now();
    await run.onResult();
    console.log(`on the result ${Date.now() - ended} ms after the viewer told the run's end`);
    await run.check('reading along');
  });
});
