// The viewer's page in a real browser against `tevik logs view` on the demo archive.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { artifacts, buildDir, openViewer, repo, textMatches as matches } from './support.mjs';

const demoDir = path.join(repo, 'examples/demo-archive');

const SECTION = 'check_prefixes_on_edge';
const FIRST_COMMAND = 'show bgp ipv4 unicast regexp _65020$';
const SUBFOLDER_FILE = 'snapshots/core-r2_running-config.txt';

describe('log viewer page', () => {
  let opened;
  let viewer;
  let base;
  let page;
  let pageErrors;
  let rid;

  const textMatches = (selector, pattern) => matches(page, selector, pattern);
  const firstLineNumber = () => page.locator('.log-lines .ln').first().getAttribute('data-n');
  const shot = (name) => page.screenshot({ path: path.join(artifacts, `viewer-${name}.png`) });
  const downloadBy = async (click) => {
    const [download] = await Promise.all([page.waitForEvent('download'), click()]);
    return { name: download.suggestedFilename(), body: fs.readFileSync(await download.path()) };
  };

  before(async () => {
    opened = await openViewer(path.join(buildDir, 'demo.zip'));
    ({ viewer, base, page, pageErrors } = opened);
  });

  after(async () => {
    if (opened) await opened.close();
  });

  it('lists the archive newest first and opens the result', async () => {
    // "/" leads to the list, or to the result opened on the command line.
    await page.goto(`${base}/`);
    assert.match(new URL(page.url()).pathname, /^\/results(\/LOG\d+)?$/);
    await page.goto(`${base}/results`);
    await page.locator('table.archives tbody tr').first().waitFor();
    const row = page.locator('table.archives tbody tr').first();
    assert.match(await row.textContent(), /completed.*core_routing_regression.*dkarsten/s);
    assert.match(await row.locator('.chips').textContent(), /12 passed.*1 failed.*1 errored/s);
    await shot('list');

    const link = row.locator('a.rid');
    rid = (await link.textContent()).trim();
    assert.match(rid, /^LOG\d{7,}$/);
    await link.click();
    await page.waitForURL(`${base}/results/${rid}`);
    await textMatches('.result-page h1', /core_routing_regression/);
    await textMatches('.overview', /Job information.*ci-exec-03/s);
    const failed = page.locator('[role="tree"] .tree-link', { hasText: SECTION });
    assert.match(await failed.textContent(), /failed/);
    await shot('result');
  });

  it('walks the section tree with the keyboard and pages the section log', async () => {
    await page.locator('[role="tree"] .tree-link[tabindex="0"]').focus();
    for (let i = 0; i < 200; i += 1) {
      const focused = await page.evaluate(() => document.activeElement.textContent);
      if (focused.includes(SECTION)) break;
      await page.keyboard.press('ArrowDown');
    }
    assert.match(await page.evaluate(() => document.activeElement.textContent), new RegExp(SECTION));
    await page.keyboard.press('Enter');
    await page.waitForURL(/\/sections\/\d+$/);
    const sid = new URL(page.url()).pathname.split('/').pop();

    await textMatches('.section-view h2', new RegExp(`${SECTION}\\s*failed`));
    await textMatches('.log-position', /^Lines 1–100$/);
    assert.equal(await firstLineNumber(), '1');
    assert.match(await page.locator('.log-lines .ln').first().textContent(), /Starting testsection 'check_prefixes_on_edge'/);
    await shot('section');

    await page.getByRole('button', { name: 'Next', exact: true }).click();
    await textMatches('.log-position', /^Lines 101–200$/);
    assert.equal(await firstLineNumber(), '101');
    assert.match(page.url(), /[?&]offset=100\b/);

    // The window survives a reload of its address.
    await page.reload();
    await textMatches('.log-position', /^Lines 101–200$/);
    assert.equal(await firstLineNumber(), '101');
    await page.getByRole('button', { name: 'Previous', exact: true }).click();
    await textMatches('.log-position', /^Lines 1–100$/);

    await page.getByRole('button', { name: 'Characters' }).click();
    await textMatches('.log-position', /^Bytes 0–16,348 of 16,348$/);
    await page.getByRole('button', { name: 'Raw' }).click();
    await textMatches('.log-body pre.raw', /Starting testsection 'check_prefixes_on_edge'/);

    // The saved log is the section's span of its task log, byte for byte.
    const record = await (await page.request.get(`${base}/private/v1/standalone/results/${rid}/sections/${sid}`)).json();
    const task = fs.readFileSync(path.join(demoDir, record.log_file));
    const saved = await downloadBy(() => page.getByRole('button', { name: 'Save log' }).click());
    assert.equal(saved.name, `${SECTION}.log`);
    assert.deepEqual(saved.body, task.subarray(record.log_start, record.log_start + record.log_size));
  });

  it('opens the log of a device command and goes back with Escape', async () => {
    const sectionUrl = page.url().split('?')[0];
    const command = page.locator('.commands a', { hasText: FIRST_COMMAND });
    await command.click();
    await page.waitForURL(/\/commands\/[^/]+$/);
    await textMatches('.log-host .pane-title', /show bgp ipv4 unicast regexp _65020\$.*on edge-r1/);
    await textMatches('.log-position', /^\d+ lines$/);
    assert.match(await page.locator('.log-lines .ln').first().textContent(),
      /\+\+\+ edge-r1: executing command 'show bgp ipv4 unicast regexp _65020\$' \+\+\+/);
    // Marked once the section's command list is in, which may come after the log.
    await page.locator('.commands a[aria-current="true"]', { hasText: FIRST_COMMAND }).waitFor();
    await shot('command');

    await page.keyboard.press('Escape');
    await page.waitForURL(sectionUrl);
    await textMatches('.log-position', /^Lines 1–100$/);
    // The focus goes back to the command once the section has been drawn whole.
    await page.waitForFunction((name) => document.activeElement.textContent === name, FIRST_COMMAND);
  });

  it('opens a file of a sub-folder, downloads it and links the HTML report', async () => {
    await page.getByRole('link', { name: 'Files', exact: true }).click();
    await page.waitForURL(`${base}/results/${rid}/files`);
    await page.locator('[role="tree"] .tree-link', { hasText: 'core-r2_running-config.txt' }).click();
    await page.waitForURL(`${base}/results/${rid}/files/${SUBFOLDER_FILE}`);

    const expected = fs.readFileSync(path.join(demoDir, SUBFOLDER_FILE));
    const lines = expected.toString('utf8').split('\n');
    if (lines[lines.length - 1] === '') lines.pop();
    assert.ok(lines.length > 100 && lines.length <= 200, 'the demo file fills one page and part of another');
    await textMatches('.log-position', new RegExp(`^Lines 1–100 of ${lines.length}$`));
    assert.equal(await page.locator('.log-lines .ln').nth(1).textContent(), lines[1]);
    await shot('file');
    await page.getByRole('button', { name: 'Last', exact: true }).click();
    await textMatches('.log-position', new RegExp(`^Lines 101–${lines.length} of ${lines.length}$`));
    assert.equal(await page.locator('.log-lines .ln').last().textContent(), lines[lines.length - 1]);

    const file = await downloadBy(() => page.getByRole('button', { name: 'Download', exact: true }).click());
    assert.equal(file.name, 'core-r2_running-config.txt');
    assert.deepEqual(file.body, expected);

    const archive = await downloadBy(() => page.getByRole('button', { name: 'Download archive' }).click());
    assert.equal(archive.name, 'demo.zip');
    assert.deepEqual(archive.body, fs.readFileSync(path.join(buildDir, 'demo.zip')));

    await page.locator('[role="tree"] .tree-link', { hasText: 'report.html' }).click();
    const report = page.getByRole('link', { name: 'Open report' });
    assert.equal(await report.getAttribute('href'), `/results/${rid}/archive/report.html`);
    const reply = await page.request.get(`${base}/results/${rid}/archive/report.html`);
    assert.equal(reply.status(), 200);
    assert.match(await reply.text(), /<title>core_routing_regression/);
  });

  it('shows the API error of an unknown result', async () => {
    await page.goto(`${base}/results/LOG9999999`);
    await textMatches('.detail .error', /HTTP 404.*Failed to retrive the result/);
    assert.deepEqual(pageErrors, []);
  });

  it('stops on SIGINT with exit status 0', async () => {
    viewer.child.kill('SIGINT');
    const { code, signal } = await viewer.exited;
    assert.equal(signal, null, viewer.output());
    assert.equal(code, 0, viewer.output());
  });
});
