// A live page on a slow machine (headless chromium with its CPU throttled through the devtools
// protocol) opened at once on a job that runs as fast as it can (the job simulator with pace 0,
// waiting for the viewer), with keep-alive: what the page shows of the run and where it ends.
// Per run it prints the time to the page's first tree, how often its connection was lost, the
// most tasks it showed running at once, what its head showed last on the live page (tasks and
// outcome counts) beside the job's, and where the page ended (the run's result, the archive
// list, or still the live page) with the time from the job's end to it, and the counts its head
// showed as it first said that the run has ended, with how often they changed after that.
//   bench/live_slowpage.sh                         # builds build-rel (Release) when needed
//   BUILD=DIR bench/live_slowpage.sh -t 8 -s 1000   # the tevik and tevik-jobsim of DIR
//   TEVIK_BUILD_DIR=DIR node bench/live_slowpage.mjs [JOBSIM OPTIONS...]
// THROTTLE (default 4): the page's CPU slow-down; REPEATS (default 1) runs.
import { launchChromium, startLiveJob } from './support/live.mjs';

const build = process.env.TEVIK_BUILD_DIR;
const throttle = Number(process.env.THROTTLE || 4);
const repeats = Number(process.env.REPEATS || 1);
const job = process.argv.slice(2).length ? process.argv.slice(2) : ['-t', '8', '-s', '1000'];
// Longer than the viewer's search for the run's archive (90 s) after the job's end.
const END_MS = 150000;

async function once() {
  const live = await startLiveJob(build, job, { wait: 1, prefix: 'tevik-slowpage-' });
  const { jobEnded, url } = live;
  const browser = await launchChromium();
  try {
    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    const devtools = await page.context().newCDPSession(page);
    await devtools.send('Emulation.setCPUThrottlingRate', { rate: throttle });
    const opened = Date.now();
    await page.addInitScript(() => {
      window.seen = { firstTree: null, lost: 0, mostRunningTasks: 0, last: null };
      const look = () => {
        const seen = window.seen;
        const facts = document.querySelector('.live-page .result-facts');
        if (!facts) return;
        if (!seen.firstTree && document.querySelector('.live-sections [role="tree"]')) seen.firstTree = Date.now();
        const connection = document.querySelector('.connection');
        const state = connection ? connection.dataset.state : '';
        if (state === 'lost' && seen.state !== 'lost') seen.lost += 1;
        seen.state = state;
        const runningTasks = [...document.querySelectorAll('.live-sections .node.running .node-type')].filter((type) => /task/i.test(type.textContent)).length;
        seen.mostRunningTasks = Math.max(seen.mostRunningTasks, runningTasks);
        seen.last = {
          tasks: (facts.textContent.match(/(\d+) tasks?/) || [null, '0'])[1],
          counts: [...facts.querySelectorAll('.chip')].map((chip) => chip.textContent.replace(/\s+/g, ' ').trim()).join(' · '),
          connection: connection ? connection.textContent : '',
          ending: (document.querySelector('.run-ended') || {}).textContent || '',
        };
        // The counts the head showed as it first said that the run has ended, and how often and
        // how long they changed after that (a page should say it only with its last counts).
        if (!seen.endSaid && /the run has ended/i.test(`${seen.last.connection} ${seen.last.ending}`)) seen.endSaid = { counts: seen.last.counts, at: Date.now(), changes: 0, lastChange: Date.now() };
        else if (seen.endSaid && seen.last.counts !== seen.endSaid.latest) seen.endSaid.changes += 1, seen.endSaid.lastChange = Date.now();
        if (seen.endSaid) seen.endSaid.latest = seen.last.counts;
      };
      new MutationObserver(look).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await page.goto(`${url}/`);
    const ended = await jobEnded;
    const where = await page.waitForURL(/\/results\/LOG\d{7}$/, { timeout: END_MS }).then(() => 'the run\'s result', () => null);
    const at = Date.now();
    const seen = await page.evaluate(() => window.seen);
    const path_ = new URL(page.url()).pathname;
    const ending = where ?? (path_ === '/results' && seen.last && !seen.last.ending ? 'the archive list' : 'the live page');
    let truth = '';
    if (where) {
      // The result's facts come with its first read by the viewer, which a loaded machine slows.
      await page.locator('.result-facts').waitFor({ timeout: END_MS });
      truth = (await page.locator('.result-facts').textContent()).replace(/\s+/g, ' ').trim();
    }
    const facts = (Date.now() - ended) / 1000;
    return { firstTree: seen.firstTree ? (seen.firstTree - opened) / 1000 : null, lost: seen.lost, mostRunningTasks: seen.mostRunningTasks, last: seen.last, endSaid: seen.endSaid, ending, after: (at - ended) / 1000, facts, truth };
  } finally {
    await browser.close();
    await live.stop();
  }
}

console.log(`job: tevik-jobsim --pace 0 --wait 1 ${job.join(' ')}; page CPU throttled ${throttle}x; viewer ${build}`);
for (let i = 0; i < repeats; i++) {
  const r = await once();
  const first = r.firstTree === null ? 'never' : `${r.firstTree.toFixed(1)} s`;
  console.log(`run ${i + 1}: first tree after ${first}; connection lost ${r.lost} times; at most ${r.mostRunningTasks} tasks shown running at once`);
  if (r.last) console.log(`  live page last showed: ${r.last.tasks} tasks · ${r.last.counts} · "${r.last.connection}" ${r.last.ending ? `· "${r.last.ending}"` : ''}`);
  const end = r.endSaid;
  if (end) console.log(`  said the run has ended at: ${end.counts}; the counts changed ${end.changes} times after, for ${((end.lastChange - end.at) / 1000).toFixed(1)} s`);
  else console.log('  never said the run has ended on the live page');
  const after = r.ending === 'the run\'s result' ? ` ${r.after.toFixed(1)} s after the job's end (its facts ${r.facts.toFixed(1)} s after it)` : '';
  console.log(`  ended on ${r.ending}${after}${r.truth ? `: ${r.truth}` : ''}`);
}
