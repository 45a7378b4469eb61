// The live page's long tasks while a fast job streams: a page opened at once on a job that runs
// as fast as it can (the job simulator with pace 0, waiting for the page) with keep-alive, its
// main thread watched (PerformanceObserver 'longtask') from its opening to the job's end. Per
// run it prints the longest task, the sum of long tasks, how many went over the goal's bound
// (100 ms unthrottled, 400 ms at 4x: THROTTLE x 100 ms), how often the connection was lost,
// and when the page was on the run's result after the job's end. With BEFORE=DIR the same runs
// go to that build too, turn about, and the medians of both and their ratio are printed.
//   bench/live_longtasks.sh                          # builds build-rel (Release) when needed
//   BEFORE=DIR THROTTLE=4 bench/live_longtasks.sh -t 8 -s 1000
//   TEVIK_BUILD_DIR=DIR node bench/live_longtasks.mjs [JOBSIM OPTIONS...]
// THROTTLE (default 1): the page's CPU slow-down; REPEATS (default 3) runs of each build.
import path from 'node:path';
import { launchChromium, startLiveJob } from './support/live.mjs';

const builds = [['after', process.env.TEVIK_BUILD_DIR]];
if (process.env.BEFORE) builds.unshift(['before', path.resolve(process.env.BEFORE)]);
const throttle = Number(process.env.THROTTLE || 1);
const repeats = Number(process.env.REPEATS || 3);
const job = process.argv.slice(2).length ? process.argv.slice(2) : ['-t', '8', '-s', '1000'];
const bound = 100 * throttle;
// Longer than the viewer's search for the run's archive (90 s) after the job's end.
const END_MS = 150000;

async function once(build) {
  const live = await startLiveJob(build, job, { wait: 1, prefix: 'tevik-longtasks-' });
  const { jobEnded, url } = live;
  const browser = await launchChromium();
  try {
    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    const devtools = await page.context().newCDPSession(page);
    if (throttle !== 1) await devtools.send('Emulation.setCPUThrottlingRate', { rate: throttle });
    // The live page's long tasks and lost connections, told as they come (with the wall clock's
    // time of each task's start), so that the page's move to the result loses none of them and
    // the result page's own are told apart.
    const tasks = [];
    let lost = 0;
    await page.exposeBinding('longTasks', (_, entries) => tasks.push(...entries));
    await page.exposeBinding('connectionLost', () => { lost += 1; });
    await page.addInitScript(() => {
      if (location.pathname.startsWith('/results/')) return;
      new PerformanceObserver((list) => {
        window.longTasks(list.getEntries().map((entry) => ({ at: performance.timeOrigin + entry.startTime, ms: entry.duration })));
      }).observe({ type: 'longtask', buffered: true });
      let state = '';
      const look = () => {
        const connection = document.querySelector('.connection');
        const now = connection ? connection.dataset.state : '';
        if (now === 'lost' && state !== 'lost') window.connectionLost();
        state = now;
      };
      new MutationObserver(look).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await page.goto(`${url}/`);
    const ended = await jobEnded;
    const onResult = await page.waitForURL(/\/results\/LOG\d{7}$/, { timeout: END_MS }).then(() => Date.now(), () => null);
    // The tasks while the job streamed: from the page's opening to the job's end.
    const streamed = tasks.filter((t) => t.at <= ended);
    const longest = Math.max(0, ...streamed.map((t) => t.ms));
    const sum = streamed.reduce((s, t) => s + t.ms, 0);
    const over = streamed.filter((t) => t.ms > bound).length;
    return { longest, sum, over, count: streamed.length, lost, result: onResult === null ? null : (onResult - ended) / 1000 };
  } finally {
    await browser.close();
    await live.stop();
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};

console.log(`job: tevik-jobsim --pace 0 --wait 1 ${job.join(' ')}; page CPU throttled ${throttle}x; bound ${bound} ms`);
const results = Object.fromEntries(builds.map(([name]) => [name, []]));
for (let i = 0; i < repeats; i++) {
  for (const [name, build] of builds) {
    const r = await once(build);
    results[name].push(r);
    const result = r.result === null ? 'never on the result' : `on the result ${r.result.toFixed(1)} s after the job's end`;
    console.log(`${name} run ${i + 1}: longest task ${r.longest.toFixed(0)} ms; ${r.count} long tasks, ${(r.sum / 1000).toFixed(1)} s in all, ${r.over} over ${bound} ms; connection lost ${r.lost} times; ${result}`);
  }
}
for (const [name] of builds) {
  const rs = results[name];
  console.log(`${name}: median longest ${median(rs.map((r) => r.longest)).toFixed(0)} ms, median sum ${(median(rs.map((r) => r.sum)) / 1000).toFixed(1)} s`);
}
if (builds.length === 2) {
  const ratio = median(results.after.map((r) => r.longest)) / median(results.before.map((r) => r.longest));
  console.log(`ratio of the longest task, after / before: ${ratio.toFixed(2)}`);
}
