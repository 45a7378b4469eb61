// A page that joins a run whose job's reporter is gone, or that has ended, never says that the
// run is live: its greeting says where the run stands. The reporter gone is said from the join,
// before the test suite the page asked for has come (the test holds the suite in the page);
// the run's end only once it is drawn with the suite's counts.
import { afterEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { events, largeSuite } from '../live/support.mjs';
import { openSteeredRun, textMatches } from './support.mjs';

// Installed before the page loads:
// - window.connectionTexts: every text the head's connection element takes, in order, with the
//   counts the head showed then ([text, counts]); each text put in it counts, also two put in
//   one task;
// - the test suites the page asked for are held until window.releaseSuites() (which lets them
//   and any later one through); window.heldSuites counts those held.
function watchJoin() {
  window.connectionTexts = [];
  const seen = (text) => {
    const counts = [...document.querySelectorAll('.live-page .result-facts .chip')].map((chip) => chip.textContent.trim()).join(' · ');
    window.connectionTexts.push([text, counts]);
  };
  new MutationObserver((mutations) => {
    for (const { target, addedNodes } of mutations) {
      if (target.nodeType === Node.ELEMENT_NODE && target.matches('.live-page .connection')) {
        for (const node of addedNodes) if (node.nodeType === Node.TEXT_NODE) seen(node.data);
        continue;
      }
      for (const node of addedNodes) {
        const connection = node.nodeType === Node.ELEMENT_NODE && node.querySelector('.live-page .connection');
        if (connection) seen(connection.textContent);
      }
    }
  }).observe(document, { subtree: true, childList: true });

  const held = [];
  let released = false;
  window.heldSuites = 0;
  window.releaseSuites = () => {
    released = true;
    for (const go of held.splice(0)) go();
  };
  let io;
  Object.defineProperty(window, 'io', {
    configurable: true,
    get: () => io,
    set(real) {
      io = (...args) => {
        const socket = real(...args);
        const on = socket.on.bind(socket);
        socket.on = (event, handler) => (event !== 'liveview' ? on(event, handler) : on(event, (message, acknowledge) => {
          if (released || !message || message.cmd !== 'get_testsuite') return handler(message, acknowledge);
          window.heldSuites += 1;
          held.push(() => handler(message, acknowledge));
          return undefined;
        }));
        return socket;
      };
    },
  });
}

const GONE = 'Connected · the job\'s reporter is gone';
const texts = (seen) => seen.map(([text]) => text);

describe('live page that joins a run that no longer goes on', () => {
  let live;

  afterEach(async () => {
    if (live) await live.close();
    live = null;
  });

  // A run of one task of three test cases, the last running; a client that has its suite, so
  // that the viewer keeps it.
  async function openRun() {
    live = await openSteeredRun();
    await live.reporter.send({ testsuite: largeSuite(live.runDir, 1, 3) });
    live.write('TaskLog.Task-0', 'the log of task 0\n');
    const client = await live.client();
    client.command('get_testsuite');
    await client.cmd('get_testsuite');
    return client;
  }

  // Opens the page, and resolves once the suite it asked for has come and is held.
  async function join() {
    await live.page.addInitScript(watchJoin);
    await live.page.goto(`${live.base}/`);
    await live.page.waitForFunction(() => window.heldSuites > 0);
  }

  it('says that the reporter is gone from its join, and never that the run is live', async () => {
    const client = await openRun();
    await live.reporter.kill();
    await client.take((m) => m.event === 'reporter_gone', 'the word that the reporter is gone');
    await join();
    const { page } = live;
    // The suite is held: the head says so already; the note above the page waits for it.
    assert.equal(await page.locator('.connection').textContent(), GONE);
    assert.equal(await page.locator('.run-ended').isHidden(), true);

    await page.evaluate(() => window.releaseSuites());
    await textMatches(page, '.run-ended', /^The job's reporter is gone: .+ The sections shown are all there will be; /);
    await textMatches(page, '.live-page .result-facts', /1 not finished/);
    assert.deepEqual(texts(await page.evaluate(() => window.connectionTexts)), ['Connecting to the run…', GONE]);
    assert.deepEqual(live.pageErrors, []);
  });

  it('after the run\'s end: says "Connected", then the end with its last counts, and never that the run is live', async () => {
    const client = await openRun();
    await live.reporter.publish({ ...events.stopTestsuite, seq_num: 1 }); // the suite's own stop
    assert.deepEqual(await client.terminated(), {});
    await join();
    const { page } = live;
    assert.equal(await page.locator('.connection').textContent(), 'Connected');

    await page.evaluate(() => window.releaseSuites());
    await textMatches(page, '.run-ended', /^The run has ended\. No archive of it was registered/);
    const seen = await page.evaluate(() => window.connectionTexts);
    assert.deepEqual(texts(seen), ['Connecting to the run…', 'Connected', 'Connected · the run has ended']);
    const counts = await page.evaluate(() => [...document.querySelectorAll('.live-page .result-facts .chip')]
      .map((chip) => chip.textContent.trim()).join(' · '));
    assert.notEqual(counts, '');
    assert.equal(seen.at(-1)[1], counts, 'the end said with the run\'s last counts');
    assert.deepEqual(live.pageErrors, []);
  });
});
