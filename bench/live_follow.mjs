// A followed file of the run directory that a writer fills fast: how soon after the writing ends
// the live page's pane shows the file's last line, in headless chromium, beside the same follow
// read by a plain socket.io-client script (the anchor) in the same run. Per rate it prints, for
// the page and the script, the time from the writing's end to the file's last line (and how much
// later the page has it), the lines/s kept up with (lines over the time from the writing's
// start to the last line) and their ratio page/script; for the page also whether its
// connection was lost meanwhile, whether every line it shows has the number of its text, and
// the size its header shows at the end.
//   bench/live_follow.sh [RATE...]          # builds build-rel (Release) when needed
//   TEVIK_BUILD_DIR=DIR node bench/live_follow.mjs [RATE...]
// RATE: lines/s of 80 B, written for WRITE_SECONDS (default 10) s; default rates 2000 and 20000.
// REPEATS (default 3) runs of each, alternating script and page; the medians are printed.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const LINE_BYTES = 80;
// A follow that has not reached the end this long after the writing ended is reported stuck.
const STUCK_MS = 180000;

// Line `n` (from 1) of a written file: its number, then filler, 80 B with the line end.
function line(n) {
  const head = `${String(n).padStart(9, '0')} `;
  return `${head.padEnd(LINE_BYTES - 1, 'x')}\n`;
}

// ---- the writer, a process of its own, so that the drivers' work does not pace it ----------

async function write(file, rate, seconds) {
  const fd = fs.openSync(file, 'a');
  const total = Math.round(rate * seconds);
  const start = Date.now();
  process.stdout.write(`start ${start}\n`);
  let written = 0;
  while (written < total) {
    const due = Math.min(total, Math.floor(((Date.now() - start) / 1000) * rate));
    if (due > written) {
      let text = '';
      for (let n = written + 1; n <= due; n += 1) text += line(n);
      fs.writeSync(fd, text);
      written = due;
    }
    if (written < total) await new Promise((resolve) => setTimeout(resolve, 5));
  }
  fs.closeSync(fd);
  process.stdout.write(`end ${Date.now()} ${written}\n`);
}

if (process.argv[2] === '--write') {
  await write(process.argv[3], Number(process.argv[4]), Number(process.argv[5]));
  process.exit(0);
}

// ---- the drivers --------------------------------------------------------------------------

const { startLiveRun } = await import('../tests/live/support.mjs');
const { chromium } = await import('playwright-core');

const rates = process.argv.slice(2).map(Number).filter((rate) => rate > 0);
if (!rates.length) rates.push(2000, 20000);
const seconds = Number(process.env.WRITE_SECONDS || 10);
const repeats = Number(process.env.REPEATS || 3);
const here = fileURLToPath(import.meta.url);

// Runs the writer on `file`; resolves with {start, end, lines} once it has ended.
function runWriter(file, rate) {
  const child = spawn(process.execPath, [here, '--write', file, String(rate), String(seconds)], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.setEncoding('utf8').on('data', (chunk) => { out += chunk; });
  return new Promise((resolve, reject) => child.on('exit', (code) => {
    const start = out.match(/^start (\d+)$/m);
    const end = out.match(/^end (\d+) (\d+)$/m);
    if (code !== 0 || !start || !end) reject(new Error(`the writer ended (${code}): ${out}`));
    else resolve({ start: Number(start[1]), end: Number(end[1]), lines: Number(end[2]) });
  }));
}

// The figures of one follow: `reached` when its last line came (ms since the epoch).
function figures(written, reached) {
  if (reached === null) return { after: null, rate: null };
  return { after: reached - written.end, rate: written.lines / ((reached - written.start) / 1000) };
}

// The script: a socket.io-client of "/liveview" that follows `name` and counts its lines.
async function followByScript(live, name, rate) {
  const client = await live.client();
  try {
    let lines = 0;
    let last = '';
    let lastAt = 0;
    let target = null;
    let reached = null;
    let arrived = () => {};
    client.socket.on('liveview', (message) => {
      if (message.cmd !== 'readfile' || message.filename !== name) return;
      const text = message.data;
      for (let at = text.indexOf('\n'); at >= 0; at = text.indexOf('\n', at + 1)) lines += 1;
      last = (last + text).slice(-LINE_BYTES);
      lastAt = Date.now();
      if (target !== null && reached === null && lines >= target) {
        reached = lastAt;
        arrived();
      }
    });
    client.command('readfile', name);
    await client.cmd('tail_start');
    const written = await runWriter(live.file(name), rate);
    target = written.lines;
    if (lines >= target) reached = lastAt;
    else {
      await new Promise((resolve) => {
        const stuck = setTimeout(resolve, STUCK_MS);
        arrived = () => {
          clearTimeout(stuck);
          resolve();
        };
      });
    }
    const whole = reached !== null && last === line(written.lines);
    return { written, ...figures(written, reached), whole };
  } finally {
    client.close();
  }
}

// The page: the live page in headless chromium, the file opened from its Files.
async function followByPage(live, context, name, rate) {
  const page = await context.newPage();
  try {
    await page.goto(`${live.url}/results`);
    await page.locator('.connection', { hasText: /^Live$/ }).waitFor({ timeout: STUCK_MS });
    await page.getByRole('button', { name: 'Files' }).click();
    await page.locator('.live-files .tree-link', { hasText: name }).click();
    await page.locator('.followpane .follow-status', { hasText: /^Following$/ }).waitFor({ timeout: STUCK_MS });
    // When the pane's last line last changed, and whether the connection was ever lost.
    await page.evaluate((lineBytes) => {
      window.bench = { n: 0, t: 0, lost: false };
      // A pane made anew (the follow started again after a lost connection) is seen too.
      const look = () => {
        const block = document.querySelector('.followpane .log-lines > :last-child');
        const last = block && (block.classList.contains('ln') ? block : block.lastElementChild);
        const n = last ? Number(last.dataset.n) : 0;
        const whole = Boolean(last) && last.firstChild.data.length === lineBytes - 1;
        const complete = whole ? n : n - 1;
        if (complete !== window.bench.n) window.bench = { ...window.bench, n: complete, t: Date.now() };
      };
      new MutationObserver(look).observe(document.querySelector('.detail'), { childList: true, subtree: true, characterData: true });
      const connection = document.querySelector('.connection');
      new MutationObserver(() => {
        if (connection.dataset.state === 'lost') window.bench.lost = true;
      }).observe(connection, { attributes: true, childList: true, characterData: true, subtree: true });
    }, LINE_BYTES);
    const written = await runWriter(live.file(name), rate);
    let reached = null;
    try {
      const handle = await page.waitForFunction((target) => window.bench.n >= target && window.bench.t, written.lines,
        { timeout: STUCK_MS, polling: 100 });
      reached = await handle.jsonValue();
    } catch { /* stuck: reported */ }
    const seen = await page.evaluate(() => {
      const lines = [...document.querySelectorAll('.followpane .ln')];
      const misnumbered = lines.filter((el) => Number(el.dataset.n) !== Number(el.firstChild.data.slice(0, 9))).length;
      const size = document.querySelector('.file-view .file-size');
      return { n: window.bench.n, lost: window.bench.lost, shown: lines.length, misnumbered, size: size ? size.title : '' };
    });
    return { written, ...figures(written, reached), seen, fileSize: fs.statSync(live.file(name)).size };
  } finally {
    await page.close();
  }
}

const median = (values) => {
  const known = values.filter((v) => v !== null).sort((a, b) => a - b);
  if (known.length < values.length) return null; // a stuck run makes the figure unknown
  return known[Math.floor(known.length / 2)];
};
const seconds3 = (ms) => (ms === null ? 'stuck' : `${(ms / 1000).toFixed(3)} s`);
const perSecond = (rate) => (rate === null ? 'stuck' : `${Math.round(rate).toLocaleString('en-US')} lines/s`);
const ratio = (a, b) => (a === null || b === null || b === 0 ? '-' : (a / b).toFixed(2));

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tevik-follow-bench-'));
const live = await startLiveRun();
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-quic'],
  viewport: { width: 1400, height: 900 },
});
try {
  console.log(`A followed file written at RATE lines/s of ${LINE_BYTES} B for ${seconds} s; medians of ${repeats} runs each.`);
  for (const rate of rates) {
    const script = [];
    const shown = [];
    for (let run = 0; run < repeats; run += 1) {
      const names = { script: `follow-${rate}-${run}-script.log`, page: `follow-${rate}-${run}-page.log` };
      for (const name of Object.values(names)) live.write(name, '');
      script.push(await followByScript(live, names.script, rate));
      shown.push(await followByPage(live, context, names.page, rate));
    }
    const written = median(shown.map((r) => r.written.lines / ((r.written.end - r.written.start) / 1000)));
    const pageAfter = median(shown.map((r) => r.after));
    const scriptAfter = median(script.map((r) => r.after));
    const pageRate = median(shown.map((r) => r.rate));
    const scriptRate = median(script.map((r) => r.rate));
    console.log(`\n${rate.toLocaleString('en-US')} lines/s (written at ${perSecond(written)}):`);
    const behind = pageAfter === null || scriptAfter === null ? 'unknown' : seconds3(pageAfter - scriptAfter);
    console.log(`  last line after the writing's end:  page ${seconds3(pageAfter)}   script ${seconds3(scriptAfter)}   page later by ${behind}`);
    console.log(`  kept up with:                       page ${perSecond(pageRate)}   script ${perSecond(scriptRate)}   ratio page/script ${ratio(pageRate, scriptRate)}`);
    console.log(`  each page run, after the end:       ${shown.map((r) => seconds3(r.after)).join(', ')}`);
    console.log(`  each script run, after the end:     ${script.map((r) => seconds3(r.after)).join(', ')}`);
    const lost = shown.filter((r) => r.seen.lost).length;
    const misnumbered = shown.reduce((sum, r) => sum + r.seen.misnumbered, 0);
    const wrongSize = shown.filter((r) => r.seen.size !== `${r.fileSize} bytes`).map((r) => `"${r.seen.size}" of ${r.fileSize}`);
    console.log(`  page: connection lost in ${lost} of ${repeats} runs; lines shown ${shown.map((r) => r.seen.shown).join(', ')}, `
      + `${misnumbered} numbered wrong; header size ${wrongSize.length ? `wrong: ${wrongSize.join(', ')}` : 'the file\'s at the end'}`);
    const broken = script.filter((r) => !r.whole).length;
    if (broken) console.log(`  script: ${broken} runs did not end with the file's last line`);
  }
} finally {
  await context.close();
  await live.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
