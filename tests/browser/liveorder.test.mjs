// What the live page says of the whole run, it says once it shows what came before: the run's
// end ("terminate"), the word that the job's reporter is gone, and the move to the run's result
// are taken after the sections that came before them are applied, and drawn with the counts
// they make. A page applies a long list a slice at a time; here the test holds its slices (the
// message the page posts itself between two of them waits until the test lets it through), so
// that the words come while records wait, whatever the machine's speed. And a batch that the
// page fails to apply is still acknowledged: the viewer sends it the rest of the run and its end.
import { after, afterEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { events, largeSuite } from '../live/support.mjs';
import { askListing, keepFilesWorker, openSteeredRun, textMatches } from './support.mjs';

// A suite of 6 tasks of 1,200 test cases, each task's last one running: more records than a
// slice takes (5,000), so that the page applies it in more than one.
const TASKS = 6;
const CASES = 1200;
const AT = '2024-05-12T10:00:00';
const STOPPED = '2024-05-12T10:06:00';
const passed = { value: 'passed', reason: null, data: null };

// The reporter events that end the large suite's run: each task's last test case stops, then
// the task, then the test suite.
function endOfLargeRun(runDir) {
  const ends = [];
  for (let t = 0; t < TASKS; t++) {
    const i = CASES - 1;
    ends.push({
      event: 'stop_section', seq_num: 1000 + t * CASES + i, parent_seq_num: 2 + t, type: 'Section', name: `test_interface_counters_${i}`,
      fullid: `regression.platform_sanity_${t}.test_interface_counters_${i}`, starttime: AT, stoptime: STOPPED, runtime: 360, result: passed,
      logs: { file: `TaskLog.Task-${t}`, begin: i * 4096, size: 4096 },
    });
    ends.push({
      event: 'stop_task', seq_num: 2 + t, type: 'Task', name: `Task-${t}`, fullid: `job.Task-${t}`, starttime: AT, stoptime: STOPPED, runtime: 360,
      result: passed, logfile: path.join(runDir, `TaskLog.Task-${t}`),
    });
  }
  ends.push({ event: 'stop_testsuite', seq_num: 1, type: 'TestSuite', name: 'job', fullid: 'job', starttime: AT, stoptime: STOPPED, runtime: 360 });
  return ends;
}

// Installed before the page loads (`hold`: whether its slices are held from the start):
// - window.slices: the page's slices of a long list wait while `held`; release() lets them go;
// - window.tap: what the live channel brought, counted as it comes, before the page takes it:
//   batches and their records, the acknowledgements the page gave, suites, the reporter's-gone
//   words and "terminate", and for each word whether slices of the page were held then;
// - window.heads: every state of the live page's head, its word above the page and its task
//   log's heading, each time one of them changes.
function watchRun(hold) {
  const slices = { held: hold, waiting: [] };
  slices.release = () => {
    slices.held = false;
    for (const go of slices.waiting.splice(0)) go();
  };
  window.slices = slices;
  const Channel = window.MessageChannel;
  window.MessageChannel = class extends Channel {
    constructor() {
      super();
      if (!/\/livesections\.js:/.test(new Error().stack)) return;
      const port = this.port2;
      const post = port.postMessage.bind(port);
      port.postMessage = (message) => (slices.held ? slices.waiting.push(() => post(message)) : post(message));
    }
  };

  const tap = { batches: 0, records: 0, acked: 0, suites: 0, gone: 0, terminated: 0, heldAt: [] };
  window.tap = tap;
  let io;
  Object.defineProperty(window, 'io', {
    configurable: true,
    get: () => io,
    set(real) {
      io = (...args) => {
        const socket = real(...args);
        const on = socket.on.bind(socket);
        on('terminate', () => {
          tap.terminated += 1;
          tap.heldAt.push(['terminate', slices.waiting.length > 0]);
        });
        socket.on = (event, handler) => on(event, event !== 'liveview' ? handler : (message, acknowledge) => {
          if (message && message.cmd === 'sections') {
            tap.batches += 1;
            tap.records += message.data.length;
            return handler(message, (...args) => {
              tap.acked += 1;
              return acknowledge(...args);
            });
          }
          if (message && message.cmd === 'get_testsuite') tap.suites += 1;
          if (message && message.event === 'reporter_gone') {
            tap.gone += 1;
            tap.heldAt.push(['gone', slices.waiting.length > 0]);
          }
          return handler(message, acknowledge);
        });
        return socket;
      };
    },
  });

  window.heads = [];
  const text = (selector) => {
    const found = document.querySelector(selector);
    return found ? found.textContent : null;
  };
  new MutationObserver(() => {
    if (!document.querySelector('.live-page')) return;
    const head = {
      connection: text('.live-page .connection'),
      facts: text('.live-page .result-facts .muted'),
      counts: [...document.querySelectorAll('.live-page .result-facts .chip')].map((chip) => chip.textContent.trim()).join(' · '),
      above: text('.live-page .run-ended'),
      task: text('.live-page .live-detail h2'),
    };
    const last = window.heads.at(-1);
    if (!last || Object.keys(head).some((key) => head[key] !== last[key])) window.heads.push(head);
  }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['hidden'] });
}

const saysEnded = (head) => /the run has ended/.test(head.connection) || /^The run has ended/.test(head.above || '');
const notesGone = (head) => /sections shown are all/.test(head.above || '');
const saysGone = (head) => /reporter is gone/.test(head.connection) || notesGone(head);

// A steered run whose reporter answers with the large suite, its task logs, and a page that
// watches it (watchRun), its slices held, and whose run directory can be listed when the test
// asks (askListing).
async function openLargeRun(viewerArgs = []) {
  const live = await openSteeredRun({ viewerArgs });
  await live.reporter.send({ testsuite: largeSuite(live.runDir, TASKS, CASES) });
  for (let t = 0; t < TASKS; t++) live.write(`TaskLog.Task-${t}`, `the log of task ${t}\n`);
  await live.page.addInitScript(watchRun, true);
  await live.page.addInitScript(keepFilesWorker);
  return live;
}

// The page has the suite, and holds its slices with records of it still to apply.
async function holdingSuite(page) {
  await page.waitForFunction(() => window.tap.suites >= 1 && window.slices.waiting.length > 0);
}

describe('live page: the run\'s end behind records not applied yet', () => {
  let live;

  afterEach(async () => {
    if (live) await live.close();
    live = null;
  });

  // With and without keep-alive: the page stays and says so, or moves to the run's result.
  for (const keepAlive of [false, true]) {
    const where = keepAlive ? 'moves to the run\'s result once it has shown them' : 'stays';
    it(`says that the run has ended only with its last counts, and ${where}`, async () => {
      live = await openLargeRun(keepAlive ? ['--keepalive'] : []);
      const { page } = live;
      if (keepAlive) {
        // The run's archive, where the viewer looks for it at the end.
        const folder = path.join(live.scratch, 'archives', 'archive', '24-05');
        fs.mkdirSync(folder, { recursive: true });
        execFileSync('zip', ['-q', '-j', path.join(folder, 'run-1.zip'), live.file('TaskLog.Task-0')]);
      }
      await page.goto(`${live.base}/`);
      await holdingSuite(page);
      const ends = endOfLargeRun(live.runDir);
      for (const event of ends) await live.reporter.publish(event);
      // Every stop came in batches, and "terminate" after them, while the page still held
      // records of the suite.
      await page.waitForFunction((count) => window.tap.records >= count && window.tap.terminated === 1, ends.length);
      assert.deepEqual(await page.evaluate(() => window.tap.heldAt), [['terminate', true]]);

      await page.evaluate(() => window.slices.release());
      if (keepAlive) await page.waitForURL(/\/results\/LOG\d{7}$/);
      else await textMatches(page, '.run-ended', /^The run has ended\. No archive of it was registered/);
      const { heads, tap } = await page.evaluate(() => ({ heads: window.heads, tap: window.tap }));
      const last = { connection: 'Connected · the run has ended', counts: `${(TASKS * CASES).toLocaleString('en-US')} passed` };
      const ended = heads.filter(saysEnded);
      assert.ok(ended.length > 0, 'the live page showed the run\'s end');
      for (const head of ended) {
        assert.deepEqual({ connection: head.connection, counts: head.counts }, last, JSON.stringify(head));
        assert.match(head.facts, / · ran 6m 00s · 6 tasks$/);
      }
      // The move comes after the end was shown: the live page's last state says it.
      assert.ok(saysEnded(heads.at(-1)), JSON.stringify(heads.at(-1)));
      assert.equal(tap.acked, tap.batches, 'every batch acknowledged');
      assert.deepEqual(live.pageErrors, []);
    });
  }
});

describe('live page: the reporter\'s gone word behind records not applied yet', () => {
  let live;

  after(async () => {
    if (live) await live.close();
  });

  it('says that the sections shown are all only once it shows them all, and on a reload follows the newest task', async () => {
    live = await openLargeRun();
    const { page } = live;
    // What the page shows once it has every section: those running are not finished.
    const last = `${TASKS} not finished · ${(TASKS * CASES - TASKS).toLocaleString('en-US')} passed`;
    // A page that joined once the reporter was gone says so in its head from its greeting on:
    // there the note above the page is what waits for the counts.
    const check = async (what, { joined = false } = {}) => {
      await textMatches(page, '.run-ended', /^The job's reporter is gone/);
      await page.waitForFunction((counts) => window.heads.at(-1).counts === counts, last);
      const heads = await page.evaluate(() => window.heads);
      const gone = heads.filter(joined ? notesGone : saysGone);
      assert.ok(gone.length > 0, `${what}: the page said that the reporter is gone`);
      for (const head of gone) assert.equal(head.counts, last, `${what}: ${JSON.stringify(head)}`);
      return heads;
    };

    // The page has the suite, then the reporter dies.
    await page.goto(`${live.base}/`);
    await holdingSuite(page);
    await live.reporter.kill();
    await page.waitForFunction(() => window.tap.gone >= 1);
    assert.deepEqual(await page.evaluate(() => window.tap.heldAt), [['gone', true]]);
    await page.evaluate(() => window.slices.release());
    await check('the page that saw it');

    // A page opened afterwards is told at its greeting, before the suite it asks for comes; a
    // listing of the run directory comes while the suite is applied in part.
    await page.reload();
    await holdingSuite(page);
    await page.waitForFunction(() => window.tap.gone >= 1);
    await askListing(page);
    await page.locator('.live-files .tree-link', { hasText: 'TaskLog.Task-0' }).waitFor({ state: 'attached' });
    await page.evaluate(() => window.slices.release());
    const heads = await check('a page opened afterwards', { joined: true });
    // The task log it follows is the newest task's, chosen once the suite is in: none other
    // before it.
    await textMatches(page, '.live-detail h2', new RegExp(`^Task log · Task-${TASKS - 1}$`));
    const tasks = [...new Set(heads.map((head) => head.task).filter((task) => /^Task log · /.test(task || '')))];
    assert.deepEqual(tasks, [`Task log · Task-${TASKS - 1}`]);
    assert.deepEqual(live.pageErrors, []);
  });
});

describe('live page: a batch it fails to apply', () => {
  let live;

  after(async () => {
    if (live) await live.close();
  });

  it('is still acknowledged, the failure is shown, and the page goes on to the run\'s end', async () => {
    live = await openSteeredRun();
    const { page } = live;
    const logged = [];
    page.on('console', (message) => { if (message.type() === 'error') logged.push(message.text()); });
    await page.addInitScript(watchRun, false);
    live.write('TaskLog.Task-1', 'the task log\n');
    await page.goto(`${live.base}/`);
    await textMatches(page, '.connection', /^Live$/);
    // The page's tree cannot place the section "unplaceable" (id 13), however often it tries.
    await page.evaluate(async () => {
      const { TreeView } = await import('/assets/tree.js');
      const { insert, refresh } = TreeView.prototype;
      const refuse = (key) => {
        if (String(key) !== '13') return;
        window.refused = (window.refused || 0) + 1;
        throw new Error('the tree refused section 13');
      };
      TreeView.prototype.insert = function insertOrRefuse(node, ...rest) {
        refuse(node.key);
        return insert.call(this, node, ...rest);
      };
      TreeView.prototype.refresh = function refreshOrRefuse(key, ...rest) {
        refuse(key);
        return refresh.call(this, key, ...rest);
      };
    });

    await live.reporter.publish(events.task(live.runDir).start);
    const before = events.section({ seq: 2, name: 'before', begin: 0 });
    const unplaceable = events.section({ seq: 13, name: 'unplaceable', begin: 0 });
    for (const event of [before.start, before.stop, unplaceable.start]) await live.reporter.publish(event);
    await page.waitForFunction(() => window.refused > 0);
    // The rest of the run comes after the failure.
    const later = [3, 4, 5].map((seq) => events.section({ seq, name: `after_${seq}`, begin: 0 }));
    for (const section of later) {
      await live.reporter.publish(section.start);
      await live.reporter.publish(section.stop);
    }
    await live.reporter.publish(unplaceable.stop);
    await live.reporter.publish(events.task(live.runDir).stop);
    await live.reporter.publish(events.stopTestsuite);
    await textMatches(page, '.run-ended', /^The run has ended\./);
    await textMatches(page, '.connection', /^Connected · the run has ended$/);

    const { tap, heads } = await page.evaluate(() => ({ tap: window.tap, heads: window.heads }));
    assert.equal(tap.acked, tap.batches, 'every batch acknowledged');
    for (const head of heads.filter(saysEnded)) assert.equal(head.counts, '5 passed', JSON.stringify(head));
    for (const section of ['before', 'after_3', 'after_4', 'after_5']) {
      await page.locator('.live-sections .tree-link', { hasText: section }).waitFor();
    }
    // Said in the page's error line and logged.
    await textMatches(page, '.toast', /^A section record could not be shown: the tree refused section 13/);
    assert.ok(logged.some((text) => /the tree refused section 13/.test(text)), JSON.stringify(logged));
    assert.deepEqual(live.pageErrors, []);
  });
});

// Installed before the page loads: the test suite the page asked for reaches it only after
// "terminate", as it does when the viewer sends the end first (a job that ends while its
// reporter is slow to answer). window.heldSuites counts the suites held.
function holdSuiteUntilTerminate() {
  const held = [];
  window.heldSuites = 0;
  let io;
  Object.defineProperty(window, 'io', {
    configurable: true,
    get: () => io,
    set(real) {
      io = (...args) => {
        const socket = real(...args);
        const on = socket.on.bind(socket);
        socket.on = (event, handler) => {
          if (event === 'terminate') {
            return on(event, (...payload) => {
              handler(...payload);
              for (const go of held.splice(0)) go();
            });
          }
          if (event !== 'liveview') return on(event, handler);
          return on(event, (message, acknowledge) => {
            if (!message || message.cmd !== 'get_testsuite') return handler(message, acknowledge);
            window.heldSuites += 1;
            held.push(() => handler(message, acknowledge));
            return undefined;
          });
        };
        return socket;
      };
    },
  });
}

describe('live page: the run\'s end told before the test suite it asked for', () => {
  let live;

  after(async () => {
    if (live) await live.close();
  });

  it('ends with that suite, and asks for no archive list the viewer would refuse', async () => {
    live = await openSteeredRun();
    const { page } = live;
    // The suite the reporter answers with has stopped: the run's end, all but told.
    const suite = { ...largeSuite(live.runDir, 1, 2), stoptime: STOPPED, runtime: 360 };
    suite.tasks[0] = { ...suite.tasks[0], stoptime: STOPPED, runtime: 360, result: passed };
    suite.tasks[0].sections = suite.tasks[0].sections.map((section) => ({ ...section, stoptime: STOPPED, runtime: 360, result: passed }));
    await live.reporter.send({ testsuite: suite });
    const lists = [];
    page.on('request', (request) => {
      if (new URL(request.url()).pathname === '/private/v1/standalone/results') lists.push(request.url());
    });
    await page.addInitScript(holdSuiteUntilTerminate);
    await page.goto(`${live.base}/`);
    await page.waitForFunction(() => window.heldSuites > 0);
    await live.reporter.publish(events.stopTestsuite);
    await textMatches(page, '.run-ended', /^The run has ended\. No archive of it was registered/);
    await textMatches(page, '.connection', /^Connected · the run has ended$/);
    await textMatches(page, '.live-page .result-facts', /2 passed/);
    assert.deepEqual(lists, [], 'the archive list is not asked for: the viewer said that the run ended');
    assert.equal(new URL(page.url()).pathname, '/results');
    assert.deepEqual(live.pageErrors, []);
  });
});
