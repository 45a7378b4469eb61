// What the browser tests share: `tevik logs view` on one archive, alone on the machine, and
// a fresh headless chromium. Needs a build (TEVIK_BUILD_DIR, default build/) holding tevik,
// the example archives and the page's files.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const buildDir = path.resolve(repo, process.env.TEVIK_BUILD_DIR || 'build');
export const artifacts = path.join(repo, 'test-artifacts');

// Starts the viewer on the archive and resolves `url` once it prints "View at:" and the address.
export function startViewer(archive, env) {
  const child = spawn(path.join(buildDir, 'tevik'), ['logs', 'view', archive, '--no-browser', '--port', '0'],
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

// A scratch directory, a viewer on `archive` that sees no archive locations, no configuration
// of the machine and a temporary directory inside the scratch one, and a browser page. close()
// closes the browser, stops the viewer (SIGINT, SIGKILL after 10 s) and removes the scratch.
export async function openViewer(archive) {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tevik-browser-'));
  const home = path.join(scratch, 'home');
  const tmp = path.join(scratch, 'tmp');
  fs.mkdirSync(home);
  fs.mkdirSync(tmp);
  fs.mkdirSync(artifacts, { recursive: true });
  const viewer = startViewer(archive, {
    ...process.env,
    HOME: home,
    TMPDIR: tmp,
    TEVIK_ARCHIVES_DIR: path.join(scratch, 'archives'),
    VIRTUAL_ENV: path.join(scratch, 'venv'),
    TEVIK_CONFIG: path.join(scratch, 'none.conf'),
  });
  let context;
  const close = async () => {
    if (context) await context.close();
    if (viewer.child.exitCode === null && viewer.child.signalCode === null) {
      viewer.child.kill('SIGINT');
      const late = setTimeout(() => viewer.child.kill('SIGKILL'), 10000);
      await viewer.exited;
      clearTimeout(late);
    }
    fs.rmSync(scratch, { recursive: true, force: true });
  };
  try {
    const base = new URL(await viewer.url).origin;
    context = await chromium.launchPersistentContext(path.join(scratch, 'profile'), {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--disable-quic'],
      viewport: { width: 1400, height: 900 },
      acceptDownloads: true,
    });
    const page = context.pages()[0] || await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (err) => pageErrors.push(err.message));
    return { viewer, base, page, pageErrors, close };
  } catch (err) {
    await close();
    throw err;
  }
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
