// The move from the live page to the run's result: a page that follows a fast job (the job
// simulator with pace 0, waiting for the page) with keep-alive, in headless chromium, moves to
// /results/LOG... at "terminate". Per run it prints, from that move: when the result's head had
// its facts (the suite's name, the facts line and the summary's chips), when the breadcrumb was
// the result's, what the breadcrumb showed meanwhile, and what the viewer took to answer the
// result's first request. With BEFORE=DIR the same runs go to that build too, turn about, and
// the medians of both and their ratio are printed.
//   bench/live_result_head.sh                         # builds build-rel (Release) when needed
//   BEFORE=DIR bench/live_result_head.sh -t 8 -s 1000   # beside an older build
//   TEVIK_BUILD_DIR=DIR node bench/live_result_head.mjs [JOBSIM OPTIONS...]
// THROTTLE (default 1): the page's CPU slow-down; REPEATS (default 3) runs of each build.
import path from 'node:path';
import { launchChromium, startLiveJob } from './support/live.mjs';

const builds = [['after', process.env.TEVIK_BUILD_DIR]];
if (process.env.BEFORE) builds.unshift(['before', path.resolve(process.env.BEFORE)]);
const throttle = Number(process.env.THROTTLE || 1);
const repeats = Number(process.env.REPEATS || 3);
const job = process.argv.slice(2).length ? process.argv.slice(2) : ['-t', '8', '-s', '1000'];
// Longer than the viewer's search for the run's archive (90 s) after the job's end.
const END_MS = 300000;

async function once(build) {
  const live = await startLiveJob(build, job, { wait: 2, prefix: 'tevik-resulthead-' });
  const { runDir, url } = live;
  const browser = await launchChromium();
  try {
    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    const devtools = await page.context().newCDPSession(page);
    if (throttle !== 1) await devtools.send('Emulation.setCPUThrottlingRate', { rate: throttle });
    // From the move to the result on: when its head had its facts, when the breadcrumb was the
    // result's, and every breadcrumb shown meanwhile.
    await page.addInitScript(() => {
      window.move = null;
      const look = () => {
        const id = /^\/results\/(LOG\d{7})$/.exec(location.pathname);
        if (!id) return;
        const now = performance.now();
        const move = window.move ??= { at: now, head: null, shown: [] };
        const crumbs = [...document.querySelectorAll('#crumbs li')].map((li) => li.textContent).join(' › ');
        if (move.shown.at(-1)?.crumbs !== crumbs) move.shown.push({ crumbs, at: now - move.at });
        const title = document.querySelector('.result-page:not(.live-page) h1');
        const facts = document.querySelector('.result-page:not(.live-page) .result-facts');
        if (move.head === null && title && title.textContent !== id[1] && facts && facts.querySelector('.chip')) move.head = now - move.at;
      };
      new MutationObserver(look).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
      window.addEventListener('popstate', look);
      const push = history.pushState.bind(history);
      history.pushState = (...args) => {
        push(...args);
        look();
      };
    });
    const firstRead = page.waitForResponse((res) => /\/private\/v1\/standalone\/results\/LOG\d{7}$/.test(new URL(res.url()).pathname), { timeout: 0 })
      .then(async (res) => {
        const timing = res.request().timing();
        return timing.responseStart - timing.requestStart;
      });
    firstRead.catch(() => {}); // a page that never moves closes with it unanswered
    await page.goto(`${url}/`);
    await page.waitForFunction(() => document.querySelector('.connection')?.textContent === 'Live', null, { timeout: END_MS });
    const subscriber = await import('node:net').then((net) => net.connect(path.join(runDir, 'reporter.sock')));
    subscriber.on('error', () => {});
    subscriber.write('{"op": "subscribe", "protocol": 1}\n');
    subscriber.resume();
    // A viewer far behind a fast job on a busy machine may lose the run's end (the reporter
    // hangs up on it): the page then never moves, and the run counts as such.
    const moved = await page.waitForFunction(() => window.move && window.move.head !== null, null, { timeout: END_MS, polling: 100 })
      .then(() => true, () => false);
    subscriber.destroy();
    if (!moved) return null;
    // The breadcrumb is the result's from the last change that made it so (the page's last frame
    // of the live run may come after the move).
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
    const move = await page.evaluate(() => window.move);
    const result = (crumbs) => crumbs.startsWith('Archives › ');
    let since = move.shown.length;
    while (since > 0 && result(move.shown[since - 1].crumbs)) since -= 1;
    const crumbs = since < move.shown.length ? move.shown[since].at / 1000 : Infinity;
    return { head: move.head / 1000, crumbs, shown: move.shown.map((each) => each.crumbs), firstRead: (await firstRead) / 1000 };
  } finally {
    await browser.close();
    await live.stop();
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const s = (value) => `${value.toFixed(2)} s`;

console.log(`job: tevik-jobsim --pace 0 ${job.join(' ')}, viewer with --keepalive; page CPU throttled ${throttle}x`);
const runs = new Map(builds.map(([name]) => [name, []]));
for (let i = 0; i < repeats; i++) {
  for (const [name, build] of builds) {
    const r = await once(build);
    if (!r) {
      console.log(`${name} run ${i + 1}: the page never moved to the run's result (the run's end did not reach it)`);
      continue;
    }
    runs.get(name).push(r);
    console.log(`${name} run ${i + 1}: head with its facts ${s(r.head)} after the move, the result's breadcrumb ${s(r.crumbs)}; `
      + `the result's first request answered in ${s(r.firstRead)}; breadcrumbs shown: ${r.shown.map((c) => `"${c}"`).join(', ')}`);
  }
}
for (const [name, build] of builds) {
  const r = runs.get(name);
  if (!r.length) continue;
  console.log(`${name} (${build}), median of ${r.length}: head ${s(median(r.map((x) => x.head)))}, breadcrumb ${s(median(r.map((x) => x.crumbs)))}, first request ${s(median(r.map((x) => x.firstRead)))}`);
}
if (builds.length === 2 && builds.every(([name]) => runs.get(name).length)) {
  const [before, after] = builds.map(([name]) => median(runs.get(name).map((x) => x.head)));
  console.log(`head with its facts: after / before = ${(after / before).toFixed(2)}`);
}
