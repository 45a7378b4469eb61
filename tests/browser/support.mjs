// What the browser tests share: `tevik logs view` on one archive, alone on the machine, and
// a fresh headless chromium. Needs a build (TEVIK_BUILD_DIR, default build/) holding tevik,
// the example archives and the page's files.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';
import { HANG_MS, sandboxEnv, startLiveRun, tailsBelow } from '../live/support.mjs';

export const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const buildDir = path.resolve(repo, process.env.TEVIK_BUILD_DIR || 'build');
export const artifacts = path.join(repo, 'test-artifacts');

// Starts the viewer on the archive (or with `--liveview` among `args`, a run directory) and
// resolves `url` once it prints "View at:" and the address.
export function startViewer(archive, env, args = ['--port', '0']) {
  const child = spawn(path.join(buildDir, 'tevik'), ['logs', 'view', archive, '--no-browser', ...args],
    { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const url = new Promise((resolve, reject) => {
    const look = (chunk) => {
      output += chunk;
      const at = output.indexOf('View at:');
      if (at < 0) return;
      const m = output.slice(at).match(/\n\s*(https?:\/\/\S+)/);
      if (m) resolve(m[1]);
    };
    child.stdout.setEncoding('utf8').on('data', look);
    child.stderr.setEncoding('utf8').on('data', look);
    exited.then(({ code, signal }) => reject(new Error(`tevik logs view ended (${code ?? signal}) before its URL:\n${output}`)));
  });
  return { child, url, exited, output: () => output };
}

// Ends a child that is still running: SIGINT (a clean exit), SIGKILL only when it is stuck.
export async function stop({ child, exited }) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGINT');
  const late = setTimeout(() => child.kill('SIGKILL'), HANG_MS);
  await exited;
  clearTimeout(late);
}

// A scratch directory and an environment that sees only it.
// What a page's waits (Playwright's locators, waitForFunction, ...) allow unless they say
// otherwise: they wait on states, and end only a stuck test; a sanitized viewer beside CI's
// other parts on a busy machine took over Playwright's own 30 s.
const PAGE_WAIT_MS = 5 * HANG_MS;

function makeScratch() {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tevik-browser-'));
  for (const dir of ['home', 'tmp']) fs.mkdirSync(path.join(scratch, dir));
  fs.mkdirSync(artifacts, { recursive: true });
  const env = sandboxEnv(scratch);
  return { scratch, env };
}

async function launchBrowser(scratch) {
  const context = await chromium.launchPersistentContext(path.join(scratch, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-quic'],
    viewport: { width: 1400, height: 900 },
    acceptDownloads: true,
  });
  context.setDefaultTimeout(PAGE_WAIT_MS);
  const page = context.pages()[0] || await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (err) => pageErrors.push(err.message));
  return { context, page, pageErrors };
}

// The first group of what `pattern` first matches in the output `stream` of `child`; fails
// when the child cannot start or ends before.
function firstMatch(child, stream, pattern, what) {
  return new Promise((resolve, reject) => {
    let text = '';
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      text += chunk;
      const m = text.match(pattern);
      if (m) resolve(m[1]);
    });
    child.on('error', (err) => reject(new Error(`${what}: ${err.message}`)));
    child.on('exit', (code, signal) => reject(new Error(`${what} never came (${code ?? signal}):\n${text}`)));
  });
}

// Ends a child process of ours and waits for its exit.
async function end(child) {
  if (child.pid === undefined || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.on('exit', resolve));
  child.kill('SIGTERM');
  await exited;
}

// A headed chromium on a virtual display of its own (Xvfb) with one page, for what a headless
// one never does: a page that another tab is brought in front of is hidden, as Chromium itself
// reports it, and gets no frames until it is shown again. Playwright drives it over its
// devtools port without its defaults, whose focus emulation keeps every page visible.
// hide() brings another tab to the front and resolves once the page is hidden; show() brings
// the page back and resolves once it is visible. close() ends the browser and the display.
export async function launchHeadedBrowser(scratch) {
  const display = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1400x900x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let chrome = null;
  let browser = null;
  const close = async () => {
    if (browser) await browser.close().catch(() => {});
    if (chrome) await end(chrome);
    await end(display);
  };
  try {
    const number = await firstMatch(display, display.stdio[3], /^(\d+)\n/, 'the display of Xvfb (scripts/setup installs xvfb)');
    chrome = spawn('/usr/bin/chromium', ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-quic', `--user-data-dir=${path.join(scratch, 'headed')}`,
      '--remote-debugging-port=0', '--window-size=1400,900', 'about:blank'],
    { env: { ...process.env, DISPLAY: `:${number}` }, stdio: ['ignore', 'ignore', 'pipe'] });
    const endpoint = await firstMatch(chrome, chrome.stderr, /DevTools listening on (ws:\/\/\S+)/, 'the devtools address of chromium');
    browser = await chromium.connectOverCDP(endpoint, { noDefaults: true });
    const [context] = browser.contexts();
    context.setDefaultTimeout(PAGE_WAIT_MS);
    const [page] = context.pages();
    const pageErrors = [];
    page.on('pageerror', (err) => pageErrors.push(err.message));
    // Tabs are brought to the front by the devtools port's own request.
    const devtools = `http://${new URL(endpoint).host}`;
    const session = await context.newCDPSession(page);
    const { targetInfo } = await session.send('Target.getTargetInfo');
    await session.detach();
    const other = await (await fetch(`${devtools}/json/new?about:blank`, { method: 'PUT' })).json();
    const front = async (id, state) => {
      await fetch(`${devtools}/json/activate/${id}`);
      await page.evaluate(([want, ms]) => document.visibilityState === want || new Promise((resolve, reject) => {
        document.addEventListener('visibilitychange', () => document.visibilityState === want && resolve(true));
        setTimeout(() => reject(new Error(`the page never became ${want}`)), ms); // a stuck test only
      }), [state, HANG_MS]);
    };
    await front(targetInfo.targetId, 'visible');
    return {
      page,
      pageErrors,
      hide: () => front(other.id, 'hidden'),
      show: () => front(targetInfo.targetId, 'visible'),
      close,
    };
  } catch (err) {
    await close();
    throw err;
  }
}

// A headless chromium with one page, driven over the devtools protocol (a pipe) by a bare client
// rather than Playwright, which enables the protocol's Network domain on every page: its record
// of each WebSocket frame, taken on the page's main thread, costs the page what no reader's
// browser pays (a 17 MB message some 13 s with the CPU throttled 4x). For what measures the
// page's own pace. send(method, params) is a command to the page; evaluate(expression) its
// value, a promise awaited (an exception fails it); close() ends the browser.
export async function launchBarePage(scratch) {
  const chrome = spawn('/usr/bin/chromium', ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-quic',
    `--user-data-dir=${path.join(scratch, 'bare')}`, '--remote-debugging-pipe', '--window-size=1400,900', 'about:blank'],
  { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => chrome.on('exit', resolve));
  const waiting = new Map(); // command id -> {resolve, reject}
  let last = 0;
  let rest = '';
  chrome.stdio[4].setEncoding('utf8').on('data', (chunk) => {
    rest += chunk;
    for (let at = rest.indexOf('\0'); at >= 0; at = rest.indexOf('\0')) {
      const message = JSON.parse(rest.slice(0, at));
      rest = rest.slice(at + 1);
      const waiter = waiting.get(message.id);
      if (!waiter) continue; // an event
      waiting.delete(message.id);
      if (message.error) waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
      else waiter.resolve(message.result);
    }
  });
  exited.then(() => {
    for (const waiter of waiting.values()) waiter.reject(new Error(`chromium ended before the answer to ${waiter.method}`));
  });
  const command = (method, params = {}, sessionId = undefined) => new Promise((resolve, reject) => {
    last += 1;
    waiting.set(last, { resolve, reject, method });
    chrome.stdio[3].write(`${JSON.stringify({ id: last, method, params, sessionId })}\0`);
  });
  const close = async () => {
    if (chrome.exitCode === null && chrome.signalCode === null) chrome.kill('SIGTERM');
    await exited;
  };
  try {
    const { targetId } = await command('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await command('Target.attachToTarget', { targetId, flatten: true });
    const send = (method, params) => command(method, params, sessionId);
    return {
      send,
      async evaluate(expression) {
        const { result, exceptionDetails } = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
        if (exceptionDetails) throw new Error(`${expression}: ${exceptionDetails.exception ? exceptionDetails.exception.description : exceptionDetails.text}`);
        return result.value;
      },
      close,
    };
  } catch (err) {
    await close();
    throw err;
  }
}

// A scratch directory, a viewer on `archive` in its environment, and a browser page. close()
// closes the browser, stops the viewer and removes the scratch.
export async function openViewer(archive) {
  const { scratch, env } = makeScratch();
  const viewer = startViewer(archive, env);
  let context;
  const close = async () => {
    if (context) await context.close();
    await stop(viewer);
    fs.rmSync(scratch, { recursive: true, force: true });
  };
  try {
    const base = new URL(await viewer.url).origin;
    const opened = await launchBrowser(scratch);
    ({ context } = opened);
    return { viewer, base, page: opened.page, pageErrors: opened.pageErrors, close };
  } catch (err) {
    await close();
    throw err;
  }
}

// The job simulator (build/tevik-jobsim) on `root`, as run "run-1", with the options `args`.
// `runDir` resolves once its reporter listens, `archive` once the run's archive is written.
// With "--hold" among `args`, held() resolves with the line of the job's first hold, and
// order(text) gives the held job an order and resolves with the line of its next hold.
export function startJobsim(root, args) {
  const child = spawn(path.join(buildDir, 'tevik-jobsim'), ['--root', root, '--run', 'run-1', ...args],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  child.stdin.on('error', () => {}); // a job that has ended reads no more orders
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const lines = [];
  const waiting = []; // {test, resolve}
  let rest = '';
  child.stdout.setEncoding('utf8').on('data', (chunk) => {
    rest += chunk;
    for (let at = rest.indexOf('\n'); at >= 0; at = rest.indexOf('\n')) {
      const line = rest.slice(0, at);
      lines.push(line);
      rest = rest.slice(at + 1);
      for (const waiter of [...waiting]) if (waiter.test(line, lines.length - 1)) waiter.resolve(line);
    }
  });
  // The first line that `test` accepts (it is given each line and its index).
  const line = (what, test) => {
    const promise = new Promise((resolve, reject) => {
      const found = lines.findIndex((text, at) => test(text, at));
      if (found >= 0) {
        resolve(lines[found]);
        return;
      }
      waiting.push({ test, resolve });
      exited.then(({ code, signal }) => reject(new Error(`tevik-jobsim ended (${code ?? signal}) before ${what}`)));
    });
    promise.catch(() => {}); // a line nobody waits for may never come
    return promise;
  };
  // The n-th (from 1) line that tells a hold.
  const hold = (n) => line(`hold ${n}`, (text, at) => text.startsWith('held ')
    && lines.slice(0, at + 1).filter((each) => each.startsWith('held ')).length === n);
  let holds = 1;
  return {
    child,
    exited,
    runDir: line('its run directory', (text, at) => at === 0),
    archive: line('its archive', (text, at) => at > 0 && text.endsWith('.zip')),
    held: () => hold(1),
    order(text) {
      child.stdin.write(`${text}\n`);
      holds += 1;
      return hold(holds);
    },
  };
}

// A simulated job (`job`: the simulator's options), the viewer in live mode on its run
// directory (`viewer`: further options) and a browser page. The job waits for a second
// subscriber beside the viewer: startJob() subscribes, so that a page opened before sees the
// job from its first section; a held job (`job` with "--hold") is steered with
// `jobsim.order()`. restartViewer() stops the viewer and starts another one on the
// same port. close() ends all of them, checks that no `tail` child and no temporary folder of
// the viewer is left, and removes the scratch.
export async function openLiveRun({ job = [], viewer: viewerArgs = [] } = {}) {
  const { scratch, env } = makeScratch();
  const jobsim = startJobsim(path.join(scratch, 'archives'), ['--wait', '2', ...job]);
  const run = { scratch, jobsim, viewer: null, context: null, subscriber: null };
  const close = async () => {
    if (run.subscriber) run.subscriber.destroy();
    if (run.context) await run.context.close();
    if (run.viewer) await stop(run.viewer);
    await stop(jobsim);
    const tails = tailsBelow(scratch);
    const temporary = fs.readdirSync(path.join(scratch, 'tmp')).filter((name) => name.startsWith('tevik.logviewer.'));
    fs.rmSync(scratch, { recursive: true, force: true });
    assert.deepEqual(tails, [], 'tail children left behind');
    assert.deepEqual(temporary, [], 'temporary folders left behind');
  };
  try {
    run.runDir = await jobsim.runDir;
    run.startJob = () => {
      run.subscriber = net.connect(path.join(run.runDir, 'reporter.sock'));
      run.subscriber.on('error', () => {}); // the job's end closes it
      run.subscriber.write('{"op": "subscribe", "protocol": 1}\n');
      run.subscriber.resume();
    };
    // Address reuse from the first start: a port whose connections linger in TIME_WAIT can be
    // bound again only when they were made on a socket with the same option.
    const live = ['--liveview', '--reuse-port', ...viewerArgs];
    run.viewer = startViewer(run.runDir, env, ['--port', '0', ...live]);
    run.base = new URL(await run.viewer.url).origin;
    run.restartViewer = async () => {
      await stop(run.viewer);
      run.viewer = startViewer(run.runDir, env, ['--port', new URL(run.base).port, ...live]);
      await run.viewer.url;
    };
    const opened = await launchBrowser(scratch);
    run.context = opened.context;
    return Object.assign(run, { page: opened.page, pageErrors: opened.pageErrors, close });
  } catch (err) {
    await close();
    throw err;
  }
}

// A run directory with a steered job reporter and the viewer in live mode on it (startLiveRun
// of tests/live/support.mjs, with its `options`: `reporter.publish(event)`, `write` and
// `append` of its files), and a browser page. close() closes the browser, then does the run's
// own checks.
export async function openSteeredRun(options = {}) {
  const live = await startLiveRun(options);
  const closeRun = live.close;
  let context;
  const close = async () => {
    if (context) await context.close();
    await closeRun();
  };
  try {
    const opened = await launchBrowser(live.scratch);
    ({ context } = opened);
    return Object.assign(live, { base: live.url, page: opened.page, pageErrors: opened.pageErrors, close });
  } catch (err) {
    await close();
    throw err;
  }
}

// Keeps the page's socket of the live channel as window.liveSocket, and the worker that takes
// the run directory's listings over a connection of its own (livefilesworker.js) as
// window.filesWorker, with window.filesWorkerConnected while its connection is up; an init
// script, so it is called before the page loads. A test can then ask the viewer what the page
// asks, when the test needs it: askListing() has the listing loop of the page's worker list
// the run directory at once.
export function keepLiveSocket(page) {
  return page.addInitScript(keepFilesWorker).then(() => page.addInitScript(() => {
    let io;
    Object.defineProperty(window, 'io', {
      configurable: true,
      get: () => io,
      set(real) {
        io = (...args) => {
          window.liveSocket = real(...args);
          return window.liveSocket;
        };
      },
    });
  }));
}

// The init script that keeps the page's worker of the listings (see keepLiveSocket), for a
// test that keeps the page's socket its own way.
export function keepFilesWorker() {
  const Real = window.Worker;
  window.Worker = class extends Real {
    constructor(...args) {
      super(...args);
      if (!String(args[0]).includes('livefilesworker')) return;
      window.filesWorker = this;
      this.addEventListener('message', (event) => {
        if (event.data && event.data.connected !== undefined) window.filesWorkerConnected = event.data.connected;
      });
    }
  };
}

export async function askListing(page) {
  await page.waitForFunction(() => window.filesWorkerConnected === true);
  await page.evaluate(() => window.filesWorker.postMessage({ cmd: 'files' }));
}

// Waits until the first element the selector finds has text that matches the pattern.
export function textMatches(page, selector, pattern) {
  return page.waitForFunction(
    ([sel, source, flags]) => {
      const el = document.querySelector(sel);
      return Boolean(el) && new RegExp(source, flags).test(el.textContent);
    },
    [selector, pattern.source, pattern.flags],
  );
}
