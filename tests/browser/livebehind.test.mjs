// A live page far behind a fast job, on a slow machine (its CPU throttled 4x through the
// devtools protocol): busy while the job runs its thousands of sections, it is caught up with
// the suite as the viewer keeps it rather than sent each section it missed, so that it is on
// the run's result within seconds of reading again after the job's end (the time is printed;
// bench/live_slowpage.sh measures it), and once it shows the suite's stop it no longer says
// "Live". The page is driven
// without Playwright (launchBarePage), whose record of every WebSocket frame would cost it far
// more than its own work. The job is held before its end until the viewer has taken every
// section: what is measured is the page's catching up, not the viewer's.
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
// Of the run's section events, at most this share reach a page caught up with the suite: what
// its queue and its socket held when it fell behind (some 16 %). A page sent each section it
// missed gets over half of them.
const CAUGHT_UP_SHARE = 0.25;

describe('live mode page far behind a fast job', () => {
  let scratch;
  let jobsim;
  let viewer;
  let witness;
  let page;

  before(async () => {
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tevik-browser-'));
    for (const dir of ['home', 'tmp']) fs.mkdirSync(path.join(scratch, dir));
    // Pings far apart: a page held still is not ended while the job runs.
    const env = { ...sandboxEnv(scratch), TEVIK_SIO_PING_MS: `${10 * HANG_MS},${10 * HANG_MS}` };
    jobsim = startJobsim(path.join(scratch, 'archives'), ['--hold', '--pace', '0', '-t', String(TASKS), '-s', String(CASES), '--wait', '1']);
    viewer = startViewer(await jobsim.runDir, env, ['--port', '0', '--liveview', '--keepalive']);
    const base = new URL(await viewer.url).origin;
    witness = new LiveClient(base);
    await witness.cmd('connect_successfully');
    page = await launchBarePage(scratch);
    page.base = base;
  });

  after(async () => {
    if (witness) witness.close();
    if (page) await page.close();
    if (viewer) await stop(viewer);
    if (jobsim) await stop(jobsim);
    fs.rmSync(scratch, { recursive: true, force: true });
  });

  it('is on the run\'s result within seconds of reading again, and never "Live" once the suite has stopped', async () => {
    const evaluate = (expression) => page.evaluate(expression);
    // What the page's head shows, each time it changes: the connection's word, and whether the
    // facts say how long the run ran (the suite's stop).
    await page.send('Page.enable');
    await page.send('Page.addScriptToEvaluateOnNewDocument', {
      source: `window.heads = [];
        let io;
        Object.defineProperty(window, 'io', {
          configurable: true,
          get: () => io,
          set(real) {
            io = (...args) => {
              window.liveSocket = real(...args);
              // What the page was sent, by command.
              window.read = {};
              window.liveSocket.on('liveview', (message) => {
                window.read[message.cmd] = (window.read[message.cmd] || 0) + 1;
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
        }).observe(document, { subtree: true, childList: true, characterData: true });`,
    });
    const until = (test) => evaluate(`new Promise((resolve) => {
      const look = () => ((${test})() ? resolve(true) : setTimeout(look, 50));
      look();
    })`);
    await page.send('Emulation.setCPUThrottlingRate', { rate: 4 });
    await page.send('Page.navigate', { url: `${page.base}/` });
    // Live, on its WebSocket: held still while it upgrades, the page would lose its connection.
    await until(() => (document.querySelector('.connection') || {}).textContent === 'Live'
      && window.liveSocket.io.engine.transport.name === 'websocket' && !window.liveSocket.io.engine.upgrading);

    // The page is held still while the job runs to its last task's end, as a page busy with
    // its own work is: the sections it misses pile up.
    await page.send('Debugger.enable');
    await page.send('Debugger.pause');
    await jobsim.held();
    for (let task = 0; task < TASKS; task++) await jobsim.order('until stop_task');
    for (let task = 0; task < TASKS; task++) await witness.take((m) => m.cmd === 'section' && m.data.event === 'stop_task', 'a task\'s end', 5 * HANG_MS);
    jobsim.order('go');
    assert.equal((await jobsim.exited).code, 0);
    assert.match(JSON.stringify(await witness.terminated(5 * HANG_MS)), /"result_id":"LOG\d{7}"/);

    const reading = Date.now();
    await page.send('Debugger.resume');
    await page.send('Debugger.disable');
    await Promise.race([
      until(() => /^\/results\/LOG\d{7}$/.test(location.pathname)),
      new Promise((resolve, reject) => setTimeout(async () => reject(new Error(`the page is not on the result: ${await evaluate('JSON.stringify({path: location.pathname, conn: document.querySelector(".connection") && document.querySelector(".connection").textContent, facts: (document.querySelector(".result-facts")||{}).textContent, ending: (document.querySelector(".run-ended")||{}).textContent, heads: window.heads})')} ${viewer.output()}`)), 5 * HANG_MS)), // a stuck test only
    ]);
    const took = Date.now() - reading;
    const read = await evaluate('window.read');
    // The four task ends the witness took are section events too.
    const events = witness.messages.filter((m) => m.cmd === 'section').length + TASKS;
    console.log(`on the result ${took} ms after the page read again; it was sent ${read.section} of ${events} section events and ${read.get_testsuite} suites`);
    assert.ok(read.section < CAUGHT_UP_SHARE * events, `the page was sent ${read.section} of ${events} section events`);
    assert.ok(read.get_testsuite >= 2, 'the page was caught up with the suite');
    const heads = await evaluate('window.heads');
    assert.deepEqual(heads.filter((head) => head.stopped && head.connection === 'Live'), []);
  });
});
