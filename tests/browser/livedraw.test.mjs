// The live page's sections under a flood of records, in a real page: the model of a running
// job's sections (livesections.js) in a sidebar of the page's own style, fed as the live
// channel feeds it. However many records come in one go (a test suite of tens of thousands, a
// burst of section events, batches), the tree is drawn at most once a frame, only from frame
// callbacks, with only the rows in view in the page; a long list is applied in slices that let
// other events in before its last one, and what comes meanwhile is applied after it, in order.
// The head says how long the run ran only once it is told that the run has ended: a page behind
// is sent the suite's own stop before the sections it missed.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { HANG_MS } from '../live/support.mjs';
import { buildDir, openViewer } from './support.mjs';

const SUITE = 30000; // records of the large test suite: a suite, 6 tasks, test cases below them

describe('live sections under a flood of records', () => {
  let opened;
  let page;

  before(async () => {
    opened = await openViewer(path.join(buildDir, 'demo.zip'));
    ({ page } = opened);
    // A page of the viewer's own that runs none of its views (whose trees would ask for frames
    // too): one of its scripts, shown as text.
    await page.goto(`${opened.base}/assets/dom.js`);
    // The page's modules and style sheet: a sidebar 440 px high beside nothing else.
    // Every frame callback that the tree asks for is counted while it waits (at most one may:
    // a frame runs each one once), and each change of the tree's rows says whether it was made
    // by one of them.
    await page.evaluate(async () => {
      const { LiveSections } = await import('/assets/livesections.js');
      const { h } = await import('/assets/dom.js');
      let drawing = false;
      const request = window.requestAnimationFrame.bind(window);
      window.requestAnimationFrame = (callback) => {
        if (!/\/tree\.js:/.test(new Error().stack)) return request(callback);
        t.waiting += 1;
        t.mostWaiting = Math.max(t.mostWaiting, t.waiting);
        return request((time) => {
          t.waiting -= 1;
          drawing = true;
          try {
            callback(time);
          } finally {
            // After the observer's own callback, which the callback's changes queued first.
            queueMicrotask(() => { drawing = false; });
          }
        });
      };
      await new Promise((resolve, reject) => {
        document.head.append(h('link', { rel: 'stylesheet', href: '/assets/viewer.css', onload: resolve, onerror: reject }));
      });
      const box = h('div', { class: 'live-sections' });
      const sidebar = h('nav', { class: 'sidebar', style: 'height: 440px; flex: none' }, box);
      const head = { title: h('h1'), started: h('span'), counters: h('span') };
      document.body.replaceChildren(h('div', { style: 'display: flex; flex-direction: column' }, head.title, head.started, head.counters, sidebar));
      const t = {
        box,
        sidebar,
        head,
        changed: [], // [id, before, records in the model then]
        settled: 0,
        draws: [], // for each change of the tree's rows: whether a frame callback of the tree made it
        waiting: 0, // frame callbacks of the tree asked for and not run yet
        mostWaiting: 0,
      };
      t.sections = new LiveSections({
        page: { notify() {}, setTitle() {}, setCrumbs() {} },
        box,
        head,
        show() {},
        changed: (id, before) => t.changed.push([id, before ? before.result : null, t.sections.records.size]),
        settled: () => { t.settled += 1; },
      });
      new MutationObserver((records) => {
        if (records.some((r) => r.target !== box)) t.draws.push(drawing);
      }).observe(box, { subtree: true, childList: true, attributes: true, characterData: true });
      // A section's record: the suite (id 1), a task below it (ids 2-7), or a test case (ids
      // from 100) below a task, 5,000 ids each in turn (100-4999 below task 2); running until
      // it has a result.
      t.record = (id, result = 'passed') => {
        const type = id === 1 ? 'testsuite' : id < 100 ? 'task' : 'testcase';
        const parent = id === 1 ? null : id < 100 ? 1 : 2 + (Math.floor(id / 5000) % 6);
        const done = result !== 'running';
        return {
          id, parent_id: parent, section_type: type, section_name: `${type}_${id}`, result: done ? result : 'running',
          start_time: '2024-05-12T10:00:00', stop_time: done ? '2024-05-12T10:00:01' : null, run_time: done ? 1 : null,
        };
      };
      // What the page shows: the rows in the page, in order, with their tops.
      t.rows = () => [...box.querySelectorAll('[role="treeitem"]')].map((li) => ({
        name: li.querySelector('.node-name').textContent,
        result: li.querySelector('.node-result')?.textContent ?? '',
        top: parseFloat(li.style.top),
        level: Number(li.getAttribute('aria-level')),
      }));
      // Resolves at the first frame at which `shown()` holds (the page draws the model's changes
      // a while after they came), with no draw of the tree still to come.
      t.until = (shown, hang) => new Promise((resolve, reject) => {
        const stuck = setTimeout(() => reject(new Error(`never shown: ${shown}`)), hang); // a stuck test only
        const look = () => {
          if (t.waiting === 0 && shown()) {
            clearTimeout(stuck);
            resolve();
          } else requestAnimationFrame(look);
        };
        look();
      });
      // A model of its own, beside the first one's tree: its box, its head and itself.
      t.freshSections = () => {
        const own = h('div', { class: 'live-sections' });
        sidebar.after(h('nav', { class: 'sidebar', style: 'height: 200px; flex: none' }, own));
        const ownHead = { title: h('h1'), started: h('span'), counters: h('span') };
        const sections = new LiveSections({
          page: { notify() {}, setTitle() {}, setCrumbs() {} }, box: own, head: ownHead, show() {}, changed() {}, settled() {},
        });
        return { box: own, head: ownHead, sections };
      };
      // The sum of the head's counts.
      t.counted = () => [...head.counters.querySelectorAll('.chip b')].reduce((sum, b) => sum + Number(b.textContent.replace(/\D/g, '')), 0);
      window.t = t;
    });
    await page.evaluate((hang) => { window.t.hang = hang; }, HANG_MS);
  });

  after(async () => {
    if (opened) await opened.close();
  });

  // Each change of the tree's rows came from a frame callback of the tree, and the tree never
  // waited for two at once: a frame drew it once at most.
  const assertDrawnOncePerFrame = async () => {
    const { draws, mostWaiting } = await page.evaluate(() => ({ draws: window.t.draws, mostWaiting: window.t.mostWaiting }));
    assert.ok(draws.length > 0, 'the tree was drawn');
    assert.equal(draws.filter((inFrame) => !inFrame).length, 0, 'rows changed outside a frame callback');
    assert.equal(mostWaiting, 1, 'frame callbacks of the tree waiting at once');
  };

  it('applies a large suite in slices, lets other events in before the last one, and draws only the rows in view', async () => {
    const seen = await page.evaluate(async (count) => {
      const { t } = window;
      const suite = [t.record(1, 'running'), ...[2, 3, 4, 5, 6, 7].map((id) => t.record(id, 'running'))];
      for (let id = 100; suite.length < count; id += 1) suite.push(t.record(id, id % 97 ? 'passed' : 'failed'));
      // A message that comes before the suite: in the first pause between its slices, or,
      // were the suite applied in one go, after it.
      const between = new Promise((resolve) => {
        window.addEventListener('message', () => resolve(t.sections.records.size), { once: true });
      });
      window.postMessage('between', '*');
      t.draws.length = 0;
      t.mostWaiting = t.waiting;
      const applied = t.sections.testsuite(suite);
      // Records that come while it is applied follow it, in order: a test case stops, then a
      // late record of it that says it runs does not bring it back.
      t.sections.section(t.record(100, 'failed'));
      t.sections.section(t.record(100, 'running'));
      await applied;
      const whenApplied = t.sections.records.size;
      await t.until(() => t.counted() === count - 7, t.hang); // every test case below the tasks
      return {
        between: await between,
        whenApplied,
        settled: t.settled,
        changed: t.changed.splice(0),
        first: t.sections.get('100').result,
        rows: t.rows(),
        elements: t.box.getElementsByTagName('*').length,
        counts: [...t.head.counters.querySelectorAll('.chip')].map((chip) => chip.textContent.replace(/\s+/g, ' ').trim()).join(' '),
      };
    }, SUITE);
    assert.ok(seen.between < SUITE, `the message came once ${seen.between} records were in`);
    assert.equal(seen.whenApplied, SUITE);
    assert.equal(seen.settled, 1);
    // Each record that came alone is followed once the suite is in.
    assert.deepEqual(seen.changed, [['100', 'passed', SUITE]]);
    assert.equal(seen.first, 'failed');
    // The suite and its 6 tasks open, the rows of the sidebar's 440 px and a few around them.
    assert.ok(seen.rows.length >= 20 && seen.rows.length <= 60, `${seen.rows.length} rows in the page`);
    assert.ok(seen.elements < 600, `${seen.elements} elements in the tree`);
    assert.deepEqual(seen.rows.slice(0, 3).map((r) => r.name), ['testsuite_1', 'task_2', 'testcase_100']);
    assert.match(seen.counts, /^29,[0-9]{3} passed 3[0-9]{2} failed$/);
    await assertDrawnOncePerFrame();
  });

  it('draws the rows at the end of the tree where the sidebar scrolls to', async () => {
    const rows = await page.evaluate(async () => {
      const { t } = window;
      t.sidebar.scrollTop = t.sidebar.scrollHeight;
      await t.until(() => t.rows().some((r) => r.top > 29000 * 22), t.hang);
      return t.rows();
    });
    // Task 7 is the last, and its last test case.
    const last = rows.reduce((a, b) => (b.top > a.top ? b : a));
    assert.equal(last.name, 'testcase_29999');
    assert.equal(last.level, 3);
    // In the page's order, the rows are one below the other, no gap, after the first row, which
    // stays as the tree's tab stop.
    assert.deepEqual([rows[0].name, rows[0].top], ['testsuite_1', 0]);
    const tops = rows.slice(1).map((r) => r.top);
    assert.deepEqual(tops, [...tops].sort((a, b) => a - b));
    assert.ok(tops.every((top, i) => i === 0 || top - tops[i - 1] === 22), 'rows one below the other');
    assert.ok(rows.length <= 60, `${rows.length} rows in the page`);
  });

  it('takes a burst of section events, each in its own task, and draws them once a frame', async () => {
    const seen = await page.evaluate(async () => {
      const { t } = window;
      t.sidebar.scrollTop = 0;
      await t.until(() => t.rows().some((r) => r.name === 'testcase_100'), t.hang);
      t.draws.length = 0;
      t.mostWaiting = t.waiting;
      // 3,000 events: the test cases in view run again and stop, new ones start below task 2.
      const events = [];
      for (let round = 0; round < 100; round += 1) {
        for (let id = 100; id < 110; id += 1) events.push(t.record(id + round * 1000 + 50000, 'running'), t.record(id, round % 2 ? 'passed' : 'failed'));
        events.push(t.record(200000 + round * 6, 'running'));
      }
      // One task each, as the channel's messages come.
      const channel = new MessageChannel();
      let left = events.length;
      await new Promise((resolve) => {
        channel.port1.onmessage = ({ data }) => {
          t.sections.section(data);
          left -= 1;
          if (!left) resolve();
        };
        for (const event of events) channel.port2.postMessage(event);
      });
      channel.port1.close();
      await t.until(() => t.rows().filter((r) => /^testcase_10[0-9]$/.test(r.name) && r.result === 'passed').length === 10, t.hang);
      return { rows: t.rows(), records: t.sections.records.size };
    });
    // The test cases in view show their last state: passed (the last round is odd).
    const shown = seen.rows.filter((r) => /^testcase_10[0-9]$/.test(r.name));
    assert.equal(shown.length, 10, 'test cases in view');
    for (const row of shown) assert.equal(row.result, 'passed');
    assert.ok(seen.rows.length <= 60, `${seen.rows.length} rows in the page`);
    await assertDrawnOncePerFrame();
  });

  it('takes batches of records, resolving once they are in the model, and follows each record once', async () => {
    const seen = await page.evaluate(async () => {
      const { t } = window;
      t.changed.length = 0;
      t.draws.length = 0;
      t.mostWaiting = t.waiting;
      const big = [];
      for (let id = 300000; id < 320000; id += 1) big.push(t.record(id, 'running'));
      const first = t.sections.sections(big);
      // The same sections stop in a second batch, and one of them twice.
      const second = t.sections.sections([t.record(300000, 'passed'), t.record(300001, 'failed'), t.record(300000, 'errored')]);
      const atFirst = await first.then(() => t.sections.records.size);
      await second;
      await t.until(() => t.draws.length > 0, t.hang);
      return {
        atFirst,
        records: t.sections.records.size,
        changed: t.changed.filter(([id]) => id === '300000' || id === '300001'),
        result: t.sections.get('300000').result,
        changedCount: t.changed.length,
      };
    });
    assert.equal(seen.records - seen.atFirst, 0, 'the first batch resolved once all of it was in');
    assert.equal(seen.result, 'errored');
    // Each id once per batch, with the record it had before the batch.
    assert.deepEqual(seen.changed, [['300000', null, seen.records], ['300001', null, seen.records],
      ['300000', 'running', seen.records], ['300001', 'running', seen.records]]);
    assert.equal(seen.changedCount, 20002);
    await assertDrawnOncePerFrame();
  });

  it('keeps a batch that comes before the first test suite, and places it below its parents once the suite is in', async () => {
    const seen = await page.evaluate(async () => {
      const { t } = window;
      const { box, sections } = t.freshSections();
      // A test case that ran and stopped before the suite came: the suite's copy says it runs.
      await sections.sections([t.record(100, 'running'), t.record(100, 'failed')]);
      const before = sections.records.size;
      await sections.testsuite([t.record(1, 'running'), t.record(2, 'running'), t.record(100, 'running')]);
      await t.until(() => box.querySelectorAll('[role="treeitem"]').length === 3, t.hang);
      const rows = [...box.querySelectorAll('[role="treeitem"]')].map((li) => [li.querySelector('.node-name').textContent, li.getAttribute('aria-level')]);
      return { before, result: sections.get('100').result, rows };
    });
    assert.equal(seen.before, 0, 'nothing is placed before the suite');
    assert.equal(seen.result, 'failed');
    assert.deepEqual(seen.rows, [['testsuite_1', '1'], ['task_2', '2'], ['testcase_100', '3']]);
    assert.deepEqual(opened.pageErrors, []);
  });

  it('says how long the run ran only once told that it ended, in the draw of the counts of every record before', async () => {
    const behind = await page.evaluate(async () => {
      const { t } = window;
      const { box, head, sections } = t.freshSections();
      t.ending = { sections, shown: () => `${head.started.textContent} | ${head.counters.textContent}` };
      const cases = Array.from({ length: 10 }, (_, i) => 100 + i);
      await sections.testsuite([t.record(1, 'running'), t.record(2, 'running'), ...cases.map((id) => t.record(id, 'running'))]);
      // A page behind is sent the suite's own stop first, then the sections it missed.
      await sections.sections([t.record(1, 'passed'), t.record(100, 'passed')]);
      await t.until(() => /1 passed/.test(head.counters.textContent), t.hang);
      return t.ending.shown();
    });
    assert.equal(behind, ' · started 2024-05-12 10:00:00 · 1 task | 9 running1 passed');
    const ended = await page.evaluate(() => {
      const { t } = window;
      const { sections, shown } = t.ending;
      sections.sections(Array.from({ length: 9 }, (_, i) => t.record(101 + i, 'passed')));
      return new Promise((resolve) => {
        sections.inOrder(() => sections.end(() => resolve(shown())));
      });
    });
    assert.equal(ended, ' · started 2024-05-12 10:00:00 · ran 1s · 1 task | 10 passed');
    assert.deepEqual(opened.pageErrors, []);
  });
});
